// The doc page reader: any shape the companion answers for one page becomes
// one page document (`id`, `title`, `status`, `kind`, `updated`,
// `anchor_state`, `anchors`, `notes`, `sections`, `to_verify`, `gone`,
// `open_notes`): sections in page order with heading, level and text; every
// anchor and note placed in the section it belongs to, the rest kept on the
// page. Never fails; a value that is no object gives an empty page.
//
// Bounded whatever the page holds: at most `kMaxItems` sections, and at most
// as many anchors and notes from each list read; an anchor placed by mention
// is found by one pass per section over all anchors' needles at once, and at
// most `kMaxPlaced` copies are placed that way, the first found in page order
// (an anchor that got none stays on the page). A page cut by any of these bounds ends with `truncated` true.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace corvex::docs {

inline constexpr std::size_t kMaxItems = 5000;
inline constexpr std::size_t kMaxPlaced = 20000;
inline constexpr std::size_t kSectionText = 60000;

Json page(const Json& raw);

// One section record from its source at `position` in page order.
Json section(const Json& source, std::size_t position, const std::string& title,
             const std::optional<std::string>& page_state, bool* truncated = nullptr);

// Whether `text` mentions the anchor: its symbol (3 bytes or more), its
// path when it holds "/", or its file name when that holds "." and has 4
// bytes or more; exact bytes.
bool mentions(std::string_view text, const Json& anchor);

}  // namespace corvex::docs
