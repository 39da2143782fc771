// A title cut to a number of characters, as session and pipeline lists show
// them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvex::title {

// At most `limit` characters (UTF-8), cut late at a space, with "…" when cut.
std::string cut(std::string_view text, std::size_t limit);

}  // namespace corvex::title
