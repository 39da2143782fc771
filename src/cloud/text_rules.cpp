/*
 * Filters control characters and direction marks out of text, then either cuts the text or checks
 * its length. Both entry points share one filter: one gives it a limit and cannot fail, the other
 * lets it keep everything, so that an overlong text is refused rather than shortened.
 */
#include "cloud/text_rules.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace corvex::team_stop {
namespace {

// The text without control characters nor the marks that turn text, at
// most `limit` of what remains.
std::string without_controls(std::string_view text, std::size_t limit) {
    const std::string valid = utf8::lossy(text);
    std::string kept;
    std::size_t pos = 0;
    std::size_t count = 0;
    while (count < limit) {
        auto c = utf8::next(valid, pos);
        if (!c) break;
        // A dropped character does not use up the limit: with limit 3, "a", a line break and "bcd"
        // give "abc".
        if (utf8::is_control(*c) || utf8::turns_text(*c)) continue;
        utf8::append(kept, *c);
        ++count;
    }
    return kept;
}

}  // namespace

std::string bounded(std::string_view text, std::size_t limit) {
    return std::string(utf8::trim(without_controls(text, limit)));
}

Result<std::string> clean_reason(std::string_view text) {
    const std::string kept = without_controls(text, std::string_view::npos);
    const std::string_view trimmed = utf8::trim(kept);
    if (trimmed.empty()) return fail("Say why you stop everything.");
    // Counted after the trim, so spaces around the reason do not use up its 500 characters.
    if (utf8::count(trimmed) > kReasonMax)
        return fail(fmt::format("The reason is longer than {} characters.", kReasonMax));
    return std::string(trimmed);
}

}  // namespace corvex::team_stop
