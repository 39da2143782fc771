// Home paths shortened to "~" in text, as the MCP editor and the chat's step
// notes show them. Always text, never a failure.
#pragma once

#include <string>
#include <string_view>

namespace corvex::platform {

// `text` with each occurrence of `home` (trailing "/" and "\" removed) that
// stands as a path of its own replaced by "~": it must begin the text or
// follow a character that is neither alphanumeric (Unicode) nor one of
// "\ _ ~ - . /", and end the text or be followed by one of "/ \ : ; , ' \""
// or a space. A home of separators only leaves the text unchanged.
std::string home_short(std::string_view text, std::string_view home);

// `home_short` with this process's home (`HOME` when set and absolute; none
// leaves the text unchanged).
std::string tilde_in(std::string_view text);

}  // namespace corvex::platform
