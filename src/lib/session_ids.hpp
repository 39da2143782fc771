// The accepted forms of ids that reach a session start from outside and end
// up in file names, command lines and scripts.
#pragma once

#include <string_view>

namespace corvex::lib {

// 1 to 64 bytes, each an ASCII hexadecimal digit (either case) or "-".
bool valid_session_id(std::string_view id);
// "cns_" followed by 16 of "a"-"z" and "2"-"7" (20 bytes in all).
bool valid_consent_id(std::string_view id);

}  // namespace corvex::lib
