// Where the person writes to for help.
#pragma once

#include <string>
#include <string_view>

namespace corvex::support {

// CORVEX_SUPPORT_ADDRESS when it holds an at sign and no white space, else
// the built-in address.
std::string support_address();

// "mailto:" + address + "?subject=" + the percent-encoded "Corvex " + version.
std::string mail_link(std::string_view address, std::string_view version);

}  // namespace corvex::support
