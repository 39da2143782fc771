// A proposed team decision saved as a new draft file in the project's
// ".corvex/decisions/drafts". A draft never replaces anything: an id taken
// by an accepted decision or a draft is refused with a sentence naming the
// file, and the file itself is only ever created new.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "hostfs/hostfs.hpp"

namespace corvex::decisions {

inline constexpr std::uint64_t kDraftMax = 32'768;

// "dec-" then lowercase ASCII words of a-z and 0-9 joined by single hyphens,
// 5 to 80 bytes in all.
bool valid_draft_id(std::string_view id);

// Whether a line of `text`, without its line break and trimmed, is exactly
// `id = "<id>"`.
bool carries_id(std::string_view text, std::string_view id);

// {"ok": true, "path": ".corvex/decisions/drafts/<id>.toml"}, or a sentence.
Result<Json> save_draft(const hostfs::At& at, std::string_view root, std::string_view id, std::string_view text);

}  // namespace corvex::decisions
