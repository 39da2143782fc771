// The app's own schemes and origin: the page is served as corvex://localhost/...
// and media as cloudmedia:..., never over http. Both the window and the answer
// pages' navigation rule read them.
#pragma once

#include "shell/frame_guard.hpp"

namespace corvex::shell {

inline constexpr const char* APP_SCHEME = "corvex";
inline constexpr const char* APP_HOST = "localhost";
inline constexpr const char* MEDIA_SCHEME = "cloudmedia";

// The app's pages' origin: its scheme and host, no port.
inline frame_guard::Origin app_origin() { return frame_guard::Origin{APP_SCHEME, APP_HOST, -1}; }

}  // namespace corvex::shell
