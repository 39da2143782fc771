// The pieces of the "cloudmedia" handler (`media::serve` in
// media/cloudmedia.hpp) that are rules of their own.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/unique_fd.hpp"

namespace corvex::media {

// The size limits of what is served: PDFs, and images and drawings; exact.
inline constexpr std::uint64_t kPdfMax = 209'715'200;
inline constexpr std::uint64_t kImageMax = 41'943'040;
// Only images above this size are worth a thumbnail.
inline constexpr std::uint64_t kThumbOver = 1'048'576;

// The request's parameters; a value that is not plain decimal within its
// type (an optional "+" allowed) leaves its parameter absent.
struct Query {
    std::optional<std::uint64_t> g;
    std::optional<std::uint32_t> thumb;
    std::optional<std::uint32_t> page;
    std::optional<std::uint32_t> w;
};
Query read_query(std::string_view query);

// The path ("/" when missing) and the query of a URI, the authority dropped.
struct UriParts {
    std::string_view path;
    std::string_view query;
};
UriParts split_uri(std::string_view uri);

// Opens an absolute path for reading by a walk from "/" that follows no link
// on the way or at the end; only a regular file is opened (never a pipe or a
// device), and it is opened without waiting. An errno on failure: ELOOP for
// a link at the end, EINVAL for anything else that is no regular file.
std::expected<UniqueFd, int> open_nofollow(const std::string& path);

}  // namespace corvex::media
