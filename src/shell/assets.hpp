// The front end embedded at build time (web/, built into the build folder and
// gzip-compressed), and how the app's own scheme maps a request path onto it.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvex::shell {

struct Asset {
    std::string_view path;        // relative to the built front end, with forward slashes ("index.html")
    std::string_view compressed;  // the file's bytes, gzip-compressed
    std::size_t size;             // the file's own size
};

// Every embedded file, sorted by path.
std::span<const Asset> embedded_assets();

// The asset a request path names: "/" and "" give "index.html"; a leading "/"
// is dropped; a query or fragment is ignored. Paths with "..", "." segments,
// backslashes or percent escapes match nothing (the table has no such names).
std::optional<Asset> find_asset(std::string_view request_path);

// The file's own bytes; empty when the embedded bytes do not inflate to the
// recorded size (a broken build).
std::string inflate(const Asset& asset);

// The Content-Security-Policy every page of the app's scheme is served with:
// scripts, styles, fonts and frames of the app's own origin only (styles may
// also be set inline, which the terminal and the editor do), images also
// from data: and "cloudmedia", no plugins, no base or form targets elsewhere.
std::string_view page_policy();

// The Content-Type for a file name by its extension; unknown extensions give
// "application/octet-stream".
std::string_view mime_type_for(std::string_view path);

}  // namespace corvex::shell
