// Two tests of the desktop session for setting up the web view on Linux.
#pragma once

#include <optional>
#include <string_view>

namespace corvex::linux_webkit {

// True exactly when `value`, trimmed of white space, is "1" (the form of the
// graphics driver's render-offload switch).
bool prime_offload(std::optional<std::string_view> value);

// True when `display` is present and not empty, or when `session_type` is
// "wayland" in any ASCII case.
bool wayland_session(std::optional<std::string_view> display, std::optional<std::string_view> session_type);

}  // namespace corvex::linux_webkit
