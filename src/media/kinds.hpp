// The small rules every media operation shares: the preview kind and MIME
// type of a file name, and the files noted per session (attached by the
// person or written by the agent), which may be shown even outside the
// session's folder.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvex::media {

// "image", "svg" or "pdf" by the text after the last "." of the whole name
// (ASCII case ignored); none otherwise.
std::optional<std::string_view> kind_of(std::string_view name);

// The MIME type by the same extension; "application/octet-stream" otherwise.
std::string_view mime_of(std::string_view name);

// The canonical form of `path` (every link resolved); none on any error.
std::optional<std::string> canon(std::string_view path);

// Notes the canonical form of `path` for the session. An empty key or a
// path that cannot be made canonical notes nothing. A session's set holds at
// most 4096 paths: a full set is emptied before the next goes in.
void note(std::string_view session, std::string_view path);

// Whether exactly `path` (callers pass a canonical path) is noted for the
// session; false for an empty key.
bool noted(std::string_view session, std::string_view path);

}  // namespace corvex::media
