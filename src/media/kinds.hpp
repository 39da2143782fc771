// The small rules every media operation shares: the preview kind and MIME
// type of a file name, and the files noted per session (attached by the
// person or written by the agent), which may be shown even outside the
// session's folder.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace corvex::media {

// Nanoseconds since 1970, as wide as file times need.
__extension__ typedef unsigned __int128 Nanos;

// "image", "svg" or "pdf" by the text after the last "." of the whole name
// (ASCII case ignored); none otherwise.
std::optional<std::string_view> kind_of(std::string_view name);

// The MIME type by the same extension; "application/octet-stream" otherwise.
std::string_view mime_of(std::string_view name);

// "image", "svg", "pdf", "text" (a known text extension or one of the
// usual extension-less names) or "file".
std::string_view file_kind(std::string_view path);

// What an excerpt of a file shows; the JSON is the `media_excerpt` record.
struct Excerpt {
    std::string path;
    std::string name;
    std::string kind;
    std::uint64_t size = 0;
    std::optional<std::string> text;
    bool truncated = false;
    bool binary = false;
    bool missing = false;
    bool too_large = false;
    std::optional<std::string> hidden;
};

// The head of a text file (at most 32 KiB, at most 200 lines) into the
// excerpt's text, `truncated` and `binary`; `size` is the file's size as
// the caller found it. Fails with the system's message.
// The name is opened without following a link at its end and without
// waiting for a pipe, and only a regular file is read.
std::expected<void, std::string> read_head(const std::filesystem::path& path, std::uint64_t size,
                                           Excerpt& excerpt);
// The same from a file already open (read from its start, its offset left
// alone), for a file that was checked through this descriptor.
std::expected<void, std::string> read_head(int fd, std::uint64_t size, Excerpt& excerpt);

// What a PDF count fails with while the system reads no PDF.
inline constexpr std::string_view kNoPages = "Pages show on macOS only — open the PDF instead.";

// Pages and page aspect of a PDF version, from the memo nothing fills yet.
std::expected<std::pair<std::uint32_t, double>, std::string> pdf_count(const std::filesystem::path& path,
                                                                       std::uint64_t size,
                                                                       Nanos modified);

// A transcript's file name made absolute: "~/" from the home folder, an
// absolute name as it is, anything else joined to `base`.
std::filesystem::path absolute(const std::filesystem::path& base, std::string_view name);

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
