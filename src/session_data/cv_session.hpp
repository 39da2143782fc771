// The companion's saved context sessions (tool `ctx_session`) and hand-off
// packages (tool `ctx_handoff`) of a session's project: list, show, save,
// status and restore; list, show, pull, export, merge, create and import.
// Nothing is kept: every call asks the companion afresh, through its
// service or its command line; answers name the way as `via`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace corvex::cv_session {

namespace fs = std::filesystem;

// The saved sessions read from a list answer: {rows, more}.
struct SessionList {
    std::string text;
    Json rows = Json::array();
    std::uint64_t more = 0;
};

// The refusal sentence inside a tool's text answer, or none.
std::optional<std::string> refusal(std::string_view text);
// A text the refusal reader recognises becomes its sentence as the error.
[[nodiscard]] Result<std::string> checked(Result<std::string> result);

// An optional "+" and digits within 64 bits; none otherwise.
std::optional<std::uint64_t> number(std::string_view text);

// The rows and count of a `ctx_session` list text.
SessionList read_list(std::string_view text);
// The package paths of a `ctx_handoff` list text.
std::vector<std::string> read_ledgers(std::string_view text);
// "key: value" lines after the first line, first value of a key wins.
Json fields(std::string_view text);
// Both lists non-empty, every picked path known, none picked twice.
bool listed(const std::vector<std::string>& known, const std::vector<std::string>& picked);
// An absolute path whose canonical form is a ".json" file (ASCII case
// ignored) inside the canonical root.
bool import_path_ok(const fs::path& root, std::string_view path);

[[nodiscard]] Result<SessionList> saved_sessions(bool& cli, const fs::path& cwd);
[[nodiscard]] Result<Json> session(std::string_view cwd, std::string_view action, const std::optional<std::string>& id,
                                   const std::optional<std::string>& app);

[[nodiscard]] Result<std::pair<std::string, std::vector<std::string>>> ledgers(bool& cli, const fs::path& cwd);
[[nodiscard]] Result<Json> handoff(std::string_view cwd, std::string_view action, std::string_view path,
                                   const std::vector<std::string>& paths);

}  // namespace corvex::cv_session
