// One role of the catalogue (`Role`), its rights profile (`Profile`) and
// where its model comes from (`ModelSource`): plain values, their JSON
// readers (from text and from parsed values) and their writers.
//
// Readers keep texts exactly as given (no trimming, no case folding; the
// catalogue's validation does that) and refuse with an error, never with a
// partial record. Writers never write null or the array form, and what a
// writer wrote reads back as an equal record.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace corvex::roles {

enum class ModelSource {
    Own,     // the person's own subscription of the agent ("Your subscription")
    Corvex,  // the product's model gateway; runs only with Claude Code
};

struct Profile {
    std::vector<std::string> stages = {};
    std::string delivers = {};
    std::vector<std::string> read = {};
    std::vector<std::string> write = {};
    std::vector<std::string> deny_write = {};
    bool may_stop = false;
    bool outside_development = false;
    bool needs_person_to_publish = false;
    bool deletes_by_rule_only = false;
    std::optional<std::string> write_until = {};
    std::string availability = "now";

    bool operator==(const Profile&) const = default;
    // Reads the object or array form of a parsed value.
    static std::expected<Profile, std::string> from_json(const Json& v);
};

struct Role {
    std::string id = {};
    std::string name = {};
    std::string skill = {};  // the prompt, the core of the role brief
    std::string model = {};
    std::string effort = {};
    std::string permission = "default";
    std::vector<std::string> allow = {};
    std::vector<std::string> deny = {};
    std::vector<std::string> skills = {};
    std::vector<std::string> rules = {};
    bool cloud = false;
    std::optional<Profile> profile = {};  // present: the role has a rights profile
    std::optional<std::string> agent = {};
    std::optional<ModelSource> source = {};
    bool needs_shell = false;

    bool operator==(const Role&) const = default;
    // Reads the object or array form of a parsed value (a command argument).
    static std::expected<Role, std::string> from_json(const Json& v);
};

// "own" or "corvex".
std::string_view source_text(ModelSource source);

// Readers from JSON text; errors carry the line and column where reading stopped.
[[nodiscard]] Result<Role> role_from_text(std::string_view text);
[[nodiscard]] Result<Profile> profile_from_text(std::string_view text);
[[nodiscard]] Result<ModelSource> source_from_text(std::string_view text);

// Readers from parsed values; errors carry no position.
[[nodiscard]] Result<Role> role_from_value(const Json& v);
[[nodiscard]] Result<Profile> profile_from_value(const Json& v);
[[nodiscard]] Result<ModelSource> source_from_value(const Json& v);

// The object form, keys in field order; optional keys only when present or true.
Json to_json(const Profile& profile);
Json to_json(const Role& role);

// Without any white space.
std::string compact(const Role& role);
// Two spaces per level, each key and list element on a line of its own.
std::string pretty(const Role& role);

}  // namespace corvex::roles
