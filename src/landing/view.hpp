// The Landing status document and the view built from it.
//
// `parse` is the one reader of the document that the local Landing host
// writes as "status.json" and the person's team service serves. Records are
// read strictly (a repeated key, a wrong type, null for a typed key or a
// count that is not an integer literal reject the whole document); the
// elements of the lists are read leniently (a bad element is skipped alone).
// Every text is bounded and every list capped, so a view costs at most one
// pass over 1 MiB and stays small. A view is a plain value, never changed
// once built; the poller shares it by reference count.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.hpp"

namespace corvex::hotspot_hints {

// One hotspot of a project: a file (or one unit of it) that many changes
// touch. Kept in the view for the hints; never sent to the front end.
struct Hotspot {
    std::optional<std::uint64_t> writes;
    std::string key;   // the path, or the path "#" unit (at most 300 characters)
    std::string path;  // relative to the project (at most 300 characters)
    std::optional<std::string> pattern;  // at most 40 characters
    bool whole_file = true;

    // True when the unit text (a path, optionally "#" and a unit) falls under
    // this hotspot; byte for byte.
    bool covers(std::string_view unit) const;
    bool operator==(const Hotspot&) const = default;
};

// One `hotspots` element: an object (`tip_path`/`path`, `key`, `level`,
// `pattern`, `writes`) or a unit text; none when rejected (no path, an
// absolute path, a ".." part, another JSON type).
std::optional<Hotspot> one(const Json& value);

}  // namespace corvex::hotspot_hints

namespace corvex::landing {

// "The Landing status is too large to read." and the other sentences.
inline constexpr std::size_t kStatusMaxBytes = 1048576;
inline constexpr std::string_view kTooLarge = "The Landing status is too large to read.";
inline constexpr std::string_view kNotValid = "The Landing status is not valid.";

enum class LandState { Waiting, Checking, Landing, Landed, Refused, Reverted };

// The lowercase name ("waiting" ...).
std::string_view name_of(LandState state);
// The state of exactly that lowercase name.
std::optional<LandState> land_state(std::string_view name);

enum class ClaimKind { Conflict, Trunk };

struct Claim {
    std::uint64_t a = 0;
    std::optional<std::uint64_t> b;
    ClaimKind kind = ClaimKind::Conflict;
    std::vector<std::string> units;
    bool operator==(const Claim&) const = default;
};

struct Entry {
    std::uint64_t number = 0;
    std::string title;
    LandState state = LandState::Waiting;
    std::optional<std::string> reason;
    std::optional<std::string> since;
    std::optional<std::uint64_t> position;
    std::optional<std::string> branch;
    std::optional<std::string> held;
    // Kept for the overlap and hint readers; never sent to the front end.
    std::optional<std::string> head_sha;
    std::optional<std::string> web_url;
    bool operator==(const Entry&) const = default;
};

struct Landed {
    std::uint64_t number = 0;
    std::optional<std::string> at;
    std::optional<double> seconds;
    bool operator==(const Landed&) const = default;
};

struct Today {
    std::uint64_t landed = 0;
    std::uint64_t refused = 0;
    std::uint64_t reverted = 0;
    bool operator==(const Today&) const = default;
};

struct Frozen {
    std::optional<std::string> since;
    std::string source = "local";  // "cloud" or "local"
    std::optional<std::string> reason;
    std::optional<std::uint64_t> generation;
    bool operator==(const Frozen&) const = default;
};

struct Project {
    std::string name;
    std::string forge;
    std::string target_branch;
    std::string trunk_state;
    std::vector<Entry> queue;
    std::vector<Landed> landed;
    Today today;
    // Not sent to the front end.
    std::vector<Claim> claims;
    std::vector<hotspot_hints::Hotspot> hotspots;
    bool operator==(const Project&) const = default;
};

struct Snapshot {
    std::string mode;
    std::string generated_at;
    std::vector<Project> projects;
    std::optional<Frozen> frozen;
    bool operator==(const Snapshot&) const = default;
};

// The view of a document, or one of the three sentences: too large (checked
// before any parsing), not valid, or the version sentence.
[[nodiscard]] std::variant<Snapshot, std::string> parse(std::string_view text);
// The same with another size limit.
[[nodiscard]] std::variant<Snapshot, std::string> parse(std::string_view text, std::size_t max_bytes);

// The largest view JSON (`to_json`, compact) that a valid status can give.
// A view writes every key of every record, so it outgrows its status: a
// queue entry of 29 bytes ({"number":0,"state":"landed"}) becomes 109, a
// landed change of 12 becomes 37, and the 32 projects and the freeze add a
// fixed part of a few kilobytes. Read back with the status's own cap, a view
// of a status well under 1 MiB was refused; four times the cap holds them all.
inline constexpr std::size_t kViewMaxBytes = 4 * kStatusMaxBytes;

// Control characters dropped, the first `n` characters kept, Unicode white
// space trimmed (in that order, so leading blanks count toward `n`).
std::string bounded(std::string_view text, std::size_t n);
inline std::string text(std::string_view t) { return bounded(t, 200); }
// A string through `text`, none when that is empty; any other value (or none) gives none.
std::optional<std::string> opt_text(const Json* value);

// The distinct non-empty unit texts (bounded to 300) of the string elements,
// in first-appearance order, at most 64.
std::vector<std::string> units_of(const Json& array);

// The view's JSON, keys in their fixed order; absent optionals are null.
Json to_json(const Snapshot& snapshot);
Json to_json(const Project& project);
Json to_json(const Entry& entry);
Json to_json(const Landed& landed);
Json to_json(const Today& today);
Json to_json(const Frozen& frozen);

// A deterministic text of the parts of a project the view does not send
// (its claims and hotspots), for the poller's fingerprint.
std::string claims_text(const Project& project);
std::string hotspots_text(const Project& project);

}  // namespace corvex::landing
