// What the Orchestrator's own sessions may not do through the protocol
// client: turn its private folder into a repository, or link it to a vault.
//
// The rules judge the command that really runs. A command handed to a shell
// ("/bin/sh -c text", or any shell with "-c", or "eval") is judged by its
// text, split into words as the shell splits them; a text the shell would
// change before it runs anything (operators, substitutions, expansions,
// redirections, patterns, an open quote) cannot be judged word by word and
// is refused for the sessions the rules govern.
//
// Which sessions are governed, and what a write of theirs may not touch, is
// the Orchestrator runtime's to say (the slots "acp/governed" and
// "acp/write_judge", filled by app/'s wiring); until then no session is,
// and nothing is refused or allowed here.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace corvex::queen_agent {

// The sentences go to the agent, to which the Orchestrator is "the Derar".
inline constexpr std::string_view kGitRefusal =
    "Not in the Derar's folder: no git repository there (her memory stays private).";
inline constexpr std::string_view kLinkRefusal =
    "Not in the Derar's folder: only the person links it to a vault (Settings \u203a Derar's memory).";
inline constexpr std::string_view kOpaqueRefusal =
    "Not in the Derar's folder: this command has shell syntax (an operator, a substitution, an expansion, a "
    "redirection or a pattern) that cannot be checked word by word. Run one plain command.";

// The refusal for one command of a governed session, by its argument list,
// or none. Every word position is looked at: "git" (any folder, any case)
// whose first word after its options is exactly "init"; "cor-vex" whose
// first two plain words are "cloud" and "connect", "sync" or "link"; a shell
// with "-c" (or "eval") whose text is judged in its turn (see the header).
std::optional<std::string> judge_command(const std::vector<std::string>& argv);

// The words of a shell text as the shell would split them (quotes and
// backslashes removed), or none when the text holds anything but plain
// words, quotes, backslashes and comments.
std::optional<std::vector<std::string>> plain_words(std::string_view text);

// Whether the Orchestrator's rules govern a workspace session.
using Governs = std::function<bool(const std::string& ws_session)>;

// Installs the Orchestrator runtime's answer; an empty function restores
// the stand-in (no session is governed).
void set_governed(Governs governs);

// `judge_command` for a governed session; none for any other.
std::optional<std::string> refuse_command(const std::string& ws_session, const std::vector<std::string>& argv);

// The Orchestrator runtime's refusal of a write to `path` (taken against
// `cwd`, the session's folder), or none.
using WriteJudge = std::function<std::optional<std::string>(const std::filesystem::path& cwd, const std::string& path)>;

// Installs the runtime's write judge; an empty function restores the
// stand-in (no write is refused).
void set_write_judge(WriteJudge judge);

// The installed write judge's answer for a governed session; none for any
// other.
std::optional<std::string> refuse_write(const std::string& ws_session, const std::filesystem::path& cwd,
                                        const std::string& path);

}  // namespace corvex::queen_agent
