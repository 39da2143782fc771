// Launch lines and environments of local session terminals: the environment
// every local terminal gets, and the command lines of the terminals that run
// one command (an agent's sign-in, the companion's team actions; the health
// page's actions are `health::action_line`).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvex::terminals::launch {

using EnvPair = std::pair<std::string, std::string>;

// Adds `pairs` to `list`: a name already there gets the new value in place,
// the others are appended in order.
void merge_env(std::vector<EnvPair>& list, const std::vector<EnvPair>& pairs);

// The environment of a local terminal, in order: TERM, COLORTERM,
// TERM_PROGRAM, CORVEX_WS_SESSION, the session part, LANG = "en_US.UTF-8"
// when `app_lang` (this process's LANG) is unset, empty or not valid UTF-8,
// then the model-access pairs.
std::vector<EnvPair> terminal_env(const std::string& id, const std::vector<EnvPair>& session_part,
                                  const std::optional<std::string>& app_lang,
                                  const std::vector<EnvPair>& model_access = {});

// The companion's team-connect line.
std::string connect_line();
// The consent line for a sharing request; none for an id of the wrong form.
std::optional<std::string> consent_line(std::string_view consent_id);
// One variable as a POSIX shell assignment in front of a command on a host:
// the name unchanged, "=", the value in single quotes (each ' written as
// '\''), then one space. Assignments of several pairs are simply joined.
std::string host_env_assignment(const EnvPair& pair);

// The folder plain shell terminals start in: "shell" in the data folder,
// created when missing; the home folder when it cannot be made.
std::filesystem::path shell_dir();

// An agent's sign-in command, each word quoted; none for an unknown agent or
// one without a sign-in command.
std::optional<std::string> login_line(std::string_view agent);

}  // namespace corvex::terminals::launch
