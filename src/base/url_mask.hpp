// URL credentials hidden in text before it is shown or stored. Many modules
// rely on the exact rule, so there is one.
#pragma once

#include <string>
#include <string_view>

namespace corvex::url_mask {

// `text` with the user information of every "scheme://user@host" replaced by
// "***": the host part (up to white space, a quote or "/") keeps what follows
// its last "@". Addresses without "://" are left as they are; text that is not
// valid UTF-8 has its invalid bytes replaced first.
std::string mask(std::string_view text);

}  // namespace corvex::url_mask
