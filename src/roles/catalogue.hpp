// The role catalogue: the roles in which the person starts agent sessions and
// three stored settings, kept in "roles.json" in the app's data folder.
//
// There is no copy in memory: every lookup reads the file again, validates it
// and migrates it to version 6, so a saved change applies to every session
// started afterwards. Loading never fails: an absent, unreadable, unparsable
// or invalid file gives the built-in catalogue and is left untouched (never
// moved aside) until the next save or reset replaces it. The migrated
// catalogue is not written back.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "roles/records.hpp"

namespace corvex::roles {

namespace fs = std::filesystem;

// The catalogue format version that loading migrates to.
inline constexpr std::uint32_t kVersion = 6;
inline constexpr std::size_t kMaxRoles = 40;

struct Registry {
    std::vector<Role> roles;
    std::uint32_t limit = 6;  // stored and normalised to 1..50; nothing acts on it
    std::uint32_t version = 0;
    bool enforce_rights = true;
    bool share_builds = true;

    bool operator==(const Registry&) const = default;

    // The first role whose id is `id` byte for byte, else the first whose id
    // is `canonical(id)`; none otherwise.
    const Role* get(std::string_view id) const;

    // Reads the object form (or an array of up to five values in key order)
    // of a parsed value, as the `registry` argument of roles_save arrives.
    static std::expected<Registry, std::string> from_json(const Json& v);
};

// A new built-in catalogue: the sixteen built-in roles, version 6, limit 6,
// both flags on.
Registry defaults();

// Reads the catalogue from JSON text (roles.json); errors carry a position.
[[nodiscard]] Result<Registry> registry_from_text(std::string_view text);

// {"roles", "limit", "version", "enforce_rights", "share_builds"} in that order.
Json to_json(const Registry& registry);
// Without white space: the answers of the catalogue commands.
std::string compact(const Registry& registry);
// Two spaces per level, no line break after the closing brace: the file.
std::string pretty(const Registry& registry);

// The catalogue of `data_dir`, validated and migrated; the built-in catalogue
// for any problem with the file. Never fails, never writes.
Registry load(const fs::path& data_dir);

// Validates and writes roles.json (0600, through a temporary sibling and a
// rename); answers the catalogue as validated and written. Errors: the
// validation sentence, or the sentence of a failed write (roles.json is then
// unchanged).
[[nodiscard]] Result<Registry> save(const fs::path& data_dir, Registry registry);

// The normalised catalogue, or the first problem as a sentence.
[[nodiscard]] Result<Registry> validate(Registry registry);

// A copy of `load(data_dir).get(id)`; the id is not trimmed.
std::optional<Role> find(const fs::path& data_dir, std::string_view id);

// A role fitted to how the session gets its model: a role on Corvex models
// keeps its own model when the session runs on the balance (the override is
// dropped) and runs on the agent's default model otherwise; any other role
// and the override pass unchanged.
std::pair<Role, std::optional<std::string>> for_route(const Role& role, std::optional<std::string> model,
                                                      bool balance);

// At most 64 bytes of ASCII letters, digits and "-", ".", "/", ":", "[", "]",
// "_"; the empty text passes.
bool model_ok(std::string_view model);

// The text without leading and trailing white space, U+FEFF counted as such.
std::string trim_id(std::string_view text);

// "now": the availability of a profile that names none.
std::string now();

}  // namespace corvex::roles
