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

// What started a navigation, as the web view reports it.
enum class Started { link_clicked, form_submitted, back_forward, reload, form_resubmitted, other };

// Whether a navigation that `started` that way may go on, besides the rule of
// `navigation_allowed`. A followed link or a sent form never replaces the
// app's page (`current`, the top-level page's address): the page handles its
// links itself, so such a navigation came from markup it did not mean to
// follow, and would drop whatever the person was answering. A link to a
// place in the same document (only the fragment differs) moves nothing and
// passes; so does every other start: the first load, the automation's loads,
// the reload after the web process ended, history.
bool start_allowed(Started started, std::string_view uri, std::string_view current);

// The origin of an absolute URI, or none when it does not parse.
std::optional<Origin> origin_of(std::string_view uri);

}  // namespace corvex::frame_guard
