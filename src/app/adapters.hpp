// The write-error text of putting a file in place by a temporary file. (The
// environment reader that goes with it is `platform::process_env`.)
#pragma once

#include <string>
#include <system_error>

namespace corvex::app {

// "write: " followed by the error's text, as in "write: Permission denied (os
// error 13)". Used for every failure of putting a file in place by a
// temporary file.
std::string write_error_text(const std::error_code& error);

}  // namespace corvex::app
