// The tokens that guard the hook receiver's routes, and the identifier its
// token-free "/cloud-ping" route answers.
#pragma once

#include <string>
#include <string_view>

namespace corvex::hooks {


// The token of the routes used by sessions on hosts (`remote::remote_token`:
// the shared connections hand it to the hosts).
std::string remote_token();

// True when CORVEX_CLOUD_HOST, trimmed, is exactly "1"; read at every call.
bool host_mode();

// "cloud-host:" + token in host mode, else the token.
std::string ping_value(bool host_mode, std::string_view token);

// The ping identifier: made once, at the first call, from a token of its own.
std::string ping_id();

}  // namespace corvex::hooks
