// Hotspot hints for planned work: which of a work item's files (and of the
// files its text names) are hotspots of the project, or are already changed
// by other open changes; why that matters and what to do. Works on the
// poller's latest view, shared by reference; reads no file.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "landing/view.hpp"

namespace corvex::hotspot_hints {

// One planned work item as the front end sends it: an object, or an array
// of up to four values in the order files, text, number, project.
struct Work {
    std::vector<std::string> files;
    std::optional<std::string> text;
    std::optional<std::uint64_t> number;
    std::optional<std::string> project;

    static std::expected<Work, std::string> from_json(const Json& value);
};

// Another open change touching a file.
struct Other {
    std::uint64_t number = 0;
    std::optional<std::string> title;
    std::string ref;  // "!n" for gitlab projects, else "#n"
};

Other other(const landing::Project& project, std::uint64_t number);
std::string why_of(std::span<const Hotspot* const> hotspots, std::span<const Other> others);
std::string suggestion_of(std::span<const Hotspot* const> hotspots, std::span<const Other> others);

// The answer object {"hints": [...]} of one work item.
Json answer(const landing::Snapshot* view, const Work& work);
// The command's body: one answer per work item, the first 200 items.
Json landing_hotspots(std::span<const Work> works);

}  // namespace corvex::hotspot_hints
