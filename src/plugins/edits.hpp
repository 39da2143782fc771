// Putting one server definition into an agent's file and taking one out.
// JSON files are changed as documents (key order, indentation and final
// line feed kept); Codex's TOML file is never re-serialised: a new table is
// appended as text and a removed server's lines are cut out, so every other
// byte stays. Both go through `rewrite`.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "plugins/places.hpp"

namespace corvex::plugins {

// Adds `definition` under `name`: for a JSON place the definition object,
// for the Codex file a JSON string holding the server's whole table.
[[nodiscard]] Status insert(const Loc& place, std::string_view name, const Json& definition);

// Removes the server; answers the removed definition (null for Codex).
[[nodiscard]] Result<Json> take_out(const Loc& place, std::string_view name);

// The edits themselves, on a file's text (none: no file), for tests and for
// the switch of Codex servers.
[[nodiscard]] Result<std::string> insert_json_text(const Loc& place, std::string_view name, const Json& definition,
                                                   const std::optional<std::string>& text);
[[nodiscard]] Result<std::string> insert_toml_text(const fs::path& file, std::string_view name, std::string_view table,
                                                   const std::optional<std::string>& text);
[[nodiscard]] Result<std::string> take_out_toml_text(const fs::path& file, std::string_view name, const std::optional<std::string>& text);

// A new Codex text must still read for Codex when the old one did: else
// "~/.codex/config.toml would not read as TOML after this change (…); it
// was not changed."
[[nodiscard]] Result<std::string> toml_checked(const std::optional<std::string>& old, std::string next);

inline constexpr std::string_view kCodexUnreadable = "~/.codex/config.toml does not read as TOML; it was not changed.";

}  // namespace corvex::plugins
