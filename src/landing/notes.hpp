// The note added to the Orchestrator's work-starting tool answers: which
// open changes in Landing already change the files and code the call names.
// Also the two readers the hotspot hints share: what a text mentions, and
// which units each change holds.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "landing/view.hpp"

namespace corvex::landing_overlap {

struct Mentions {
    std::set<std::string> paths;
    std::set<std::string> words;
};

// The file paths and the words a free text names.
Mentions mentions(std::string_view text);

// Change number to the units the claims hold for it (a trunk claim's units
// go to its `a` only).
using Held = std::map<std::uint64_t, std::set<std::string>>;
Held held(std::span<const landing::Claim> claims);

// One line of a note.
struct Hint {
    std::string project;
    std::uint64_t number = 0;
    std::optional<std::string> title;
    std::vector<std::string> units;
    std::uint32_t score = 0;
};

// The hints of a view for a call text's mentions, best three first.
std::vector<Hint> hints_for(const landing::Snapshot& view, const Mentions& named);
// The note's text for hints (at least one).
std::string note_of(std::span<const Hint> hints);

// The note for a call of one of the three work-starting tools, from this
// computer's status read now; none for any other tool or any obstacle.
std::optional<std::string> for_tool(std::string_view tool, const Json& arguments);

}  // namespace corvex::landing_overlap
