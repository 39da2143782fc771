// Two small adapters other modules lean on.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace corvex::lib {

// "write: " followed by the error's text, as in "write: Permission denied (os
// error 13)". Used for every failure of putting a file in place by a
// temporary file.
std::string write_error_text(const std::error_code& error);

// Whether `text` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool valid_utf8(std::string_view text);

// The process environment variable `name`: its value (also when empty) when
// set and valid UTF-8, else none.
std::optional<std::string> env_var(const std::string& name);

}  // namespace corvex::lib
