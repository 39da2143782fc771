// The front end embedded at build time from dist/, and how the app's own
// scheme maps a request path onto it.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvex::shell {

struct Asset {
    std::string_view path;   // relative to dist/, with forward slashes ("index.html")
    std::string_view bytes;
};

// Every embedded file, sorted by path.
std::span<const Asset> embedded_assets();

// The asset a request path names: "/" and "" give "index.html"; a leading "/"
// is dropped; a query or fragment is ignored. Paths with "..", "." segments,
// backslashes or percent escapes match nothing (the table has no such names).
std::optional<Asset> find_asset(std::string_view request_path);

// The Content-Type for a file name by its extension; unknown extensions give
// "application/octet-stream".
std::string_view mime_type_for(std::string_view path);

}  // namespace corvex::shell
