// The guide for agents: how to connect to the running app, its sub-programs,
// its tools and who may call each, the files that matter and the settings
// that change what an agent may do. Generated from the live tool catalogue
// and caller rights, never edited by hand, so it always matches this build.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/neighbours.hpp"
#include "base/error.hpp"
#include "base/json.hpp"

namespace corvex::command {
class Registry;
}  // namespace corvex::command

namespace corvex::agent_help {

// None when a caller of `kind` may call `tool`, else why not.
using Authorize = std::function<std::optional<std::string>(agents::CallerKind kind, std::string_view tool)>;

// What the guide is made from: the tool catalogue and the caller rights.
// Empty members are the app's own (`queen::tools`, `caller::authorize`);
// tests hand in others.
struct Sources {
    std::function<Json()> tools = {};
    Authorize authorize = {};
};

// The whole guide (Markdown) for the data folder `folder`. Cannot fail.
std::string current(const std::filesystem::path& folder, const Sources& sources = {});

// Writes `agent-help.md` into `folder` through a temporary sibling created
// exclusively, flushed and renamed over it; answers the file's path. On
// failure the temporary is removed and the error returned.
[[nodiscard]] Result<std::filesystem::path> write(const std::filesystem::path& folder);

// The "agent-help" sub-program: prints the guide for the app's data folder to
// standard output, nothing added. Always 0, also when the app is not running.
int main();

// The front-end command: {"version","text","path","command"} for `folder`;
// "path" is null when `agent-help.md` is not a regular file there.
Json describe(const std::filesystem::path& folder);

// Who may call one tool, in words: "every agent", "Orchestrator only",
// "Orchestrator and Lead", "Orchestrator, workers and Lead", "nobody", ...
std::string access(std::string_view tool, const Authorize& authorize = {});

// The path of the running executable; "corvex-workspace" when it cannot be told.
std::string exe();

// "" for no names; otherwise " " + label + ": " + the names in backticks
// joined by ", " + ".".
std::string also(std::string_view label, const std::vector<std::string>& names);

void register_commands(command::Registry& registry);

}  // namespace corvex::agent_help
