// Display forms of paths with "~" for the home folder, as the MCP editor and
// the chat's step notes show them. Always text, never a failure.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace corvex::plugins {

// `text` with each occurrence of `home` (trailing "/" and "\" removed) that
// stands as a path of its own replaced by "~": it must begin the text or
// follow a character that is neither alphanumeric (Unicode) nor one of
// "\ _ ~ - . /", and end the text or be followed by one of "/ \ : ; , ' \""
// or a space. A home of separators only leaves the text unchanged.
std::string home_short(std::string_view text, std::string_view home);

// `home_short` with this process's home (`HOME` when set and absolute; none
// leaves the text unchanged).
std::string tilde_in(std::string_view text);

// The path as text (invalid UTF-8 replaced) through `tilde_in`.
std::string tilde(const std::filesystem::path& path);

}  // namespace corvex::plugins
