// The two text rules of the team stop, for words that come from the person,
// the cloud or a host. Control characters are U+0000 to U+001F and U+007F to
// U+009F (line breaks and tabs included), dropped rather than replaced, so
// the text on both sides of a line break is joined; trimming removes Unicode
// White_Space; lengths count Unicode scalar values, not bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace corvex::team_stop {

// The longest reason (and release note) the team stop keeps.
inline constexpr std::size_t kReasonMax = 500;
// The longest name, time, host answer or error text it keeps.
inline constexpr std::size_t kTextMax = 200;

// Control characters and the marks that turn text (`utf8::turns_text`)
// removed, the first `limit` characters kept, trimmed.
// The cut comes before the trim, so leading spaces count towards the limit.
// Never fails; the result may be empty.
std::string bounded(std::string_view text, std::size_t limit);

// The person's reason for a stop: control characters and the marks that
// turn text removed, trimmed.
// Fails with "Say why you stop everything." when nothing is left, and with
// "The reason is longer than 500 characters." past 500 characters.
[[nodiscard]] Result<std::string> clean_reason(std::string_view text);

}  // namespace corvex::team_stop
