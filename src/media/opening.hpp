// Leaving the app for a file: opening or revealing a path by mode, and
// opening a host file's local copy only when it is an image or a PDF.
//
// Opening goes through the desktop's safe opening: something that could run
// is revealed in its folder instead. These sit here, below the session data
// that also opens its files through them (`session_data::open_path`).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/error.hpp"
#include "platform/desktop.hpp"

namespace corvex::media {

// "Open it in the editor: files of a host only open here as text."
inline constexpr std::string_view kHostCopyRefused = "Open it in the editor: files of a host only open here as text.";

// Opens a host file's local copy with its default program only when its first
// bytes are a PNG, JPEG, GIF, WebP or PDF signature (`kHostCopyRefused`
// otherwise, a link or anything that is no regular file included); `reveal`
// shows it in the file manager instead.
[[nodiscard]] Status open_host_copy(const std::filesystem::path& path, bool reveal,
                                    platform::Desktop& desktop = platform::system_desktop());

// Mode 0 and 1: the default program; 2: the file manager; 3 and above: the
// text editor.
[[nodiscard]] Status open_path(const std::filesystem::path& path, std::uint32_t mode,
                               platform::Desktop& desktop = platform::system_desktop());

}  // namespace corvex::media
