/*
 * Keeps the highest sign-in run told to stop, and derives a device label from the environment or,
 * failing that, from the `hostname` program. Both sources pass through `clean_label`, so they
 * follow the same rules.
 */
#include "app/cloud_connect.hpp"

#include <chrono>

#include "base/utf8.hpp"
#include "platform/off_main.hpp"
#include "platform/platform.hpp"

namespace corvex::cloud_connect {

std::atomic<std::uint64_t> STOPPED{0};

// With STOPPED at 7, a call with 5 changes nothing and a call with 9 makes it 9.
void raise_stop(std::uint64_t run) {
    std::uint64_t seen = STOPPED.load();
    // compare_exchange reloads `seen` on failure, so a concurrent higher value ends the loop.
    while (seen < run && !STOPPED.compare_exchange_weak(seen, run)) {
    }
}

std::optional<std::string> clean_label(std::string_view text) {
    const std::string decoded = utf8::lossy(text);
    std::string kept;
    std::size_t pos = 0;
    while (auto c = utf8::next(decoded, pos)) {
        if (!utf8::is_control(*c)) utf8::append(kept, *c);
    }
    const std::string_view trimmed = utf8::trim(kept);
    std::string first;
    std::size_t count = 0;
    pos = 0;
    // Counts code points, not bytes, so the label can take up to 256 bytes. The cut may fall just
    // after a space, hence the second trim.
    while (count < 64) {
        auto c = utf8::next(trimmed, pos);
        if (!c) break;
        utf8::append(first, *c);
        ++count;
    }
    const std::string_view label = utf8::trim(first);
    if (label.empty() || label.front() == '-') return std::nullopt;
    return std::string(label);
}

std::optional<std::string> device_label() {
    if (auto name = platform::env_text("COMPUTERNAME")) {
        // A name that cleans to nothing does not end the search; `hostname` is tried next.
        if (auto label = clean_label(*name)) return label;
    }
    process::Command command("hostname");
    auto ran = off_main::output_within(std::move(command), std::chrono::seconds(5));
    if (!ran || !ran->status.success()) return std::nullopt;
    const std::string out = utf8::lossy(ran->out);
    std::string_view line = std::string_view(out).substr(0, out.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = utf8::trim(line);
    // "studio.local" becomes "studio". Without a dot `find` gives npos and the whole line is kept.
    return clean_label(line.substr(0, line.find('.')));
}

}  // namespace corvex::cloud_connect
