/*
 * Parses a URL to its origin, refuses schemes it does not know and leaves the final match to the
 * frame guard. A URL that does not parse is refused at once.
 */
#include "shell/guard.hpp"

#include "shell/app_scheme.hpp"
#include "shell/frame_guard.hpp"

namespace corvex::answer_page {

bool navigation_allowed(std::string_view url, std::optional<std::string_view> base) {
    auto target = frame_guard::origin_of(url);
    if (!target) return false;
    const std::string& scheme = target->scheme;
    std::optional<frame_guard::Origin> extra;
    // The base counts only for web targets, so about pages and app URLs are judged without it.
    if (base && (scheme == "http" || scheme == "https")) extra = frame_guard::origin_of(*base);
    if (scheme != "about" && scheme != "http" && scheme != "https" && scheme != shell::APP_SCHEME) return false;
    // An opaque or hostless origin never matches.
    if (extra && extra->host.empty()) extra.reset();
    return frame_guard::navigation_allowed(url, frame_guard::Origin{shell::APP_SCHEME, shell::APP_HOST, -1}, extra);
}

}  // namespace corvex::answer_page
