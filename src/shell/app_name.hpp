// The application's two names: the display name the person sees and the
// package name that standard menu entries carry by default.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvex::app_name {

inline constexpr std::string_view DISPLAY_NAME = "Corvex Code";
inline constexpr std::string_view PACKAGE_NAME = "corvex-workspace";

// The new text of a standard menu entry: "Hide", "Quit" or "About" followed by
// one space and the package name (mnemonic "&"s removed first) becomes that
// word, a space and the display name. Any other text gives none.
std::optional<std::string> relabelled(std::string_view text);

// True when `file_name`, after removing one trailing ".exe" or ".EXE", is
// exactly the display name or the package name (case-sensitive).
bool is_app_binary(std::string_view file_name);

}  // namespace corvex::app_name
