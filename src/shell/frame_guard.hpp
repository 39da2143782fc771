// Which navigations a web view of the app may make: its frames (iframes) and
// its top-level page stay on the app's own pages.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvex::frame_guard {

// Scheme, host and port of a page; port -1 means none written.
struct Origin {
    std::string scheme;
    std::string host;
    int port = -1;
};

// True for "about:blank" and "about:srcdoc", for any page of `app` (same
// scheme and host, no explicit port), and for any page of `extra` when given.
// Everything else is false, and so is a URI that is not an absolute URL.
bool navigation_allowed(std::string_view uri, const Origin& app,
                        const std::optional<Origin>& extra = std::nullopt);

// The origin of an absolute URI, or none when it does not parse.
std::optional<Origin> origin_of(std::string_view uri);

}  // namespace corvex::frame_guard
