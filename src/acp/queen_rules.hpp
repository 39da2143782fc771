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
// the Orchestrator runtime's to say: its start hands both in with the session
// (`agents::SessionRules`), and a governed session started without a write
// judge writes nothing.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/start_records.hpp"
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
inline constexpr std::string_view kNoWriteRule =
    "Not in the Derar's folder: this session was started without the Derar's write rule, so it writes nothing.";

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

// `judge_command` for a governed session; none for any other.
std::optional<std::string> refuse_command(const agents::SessionRules& rules, const std::vector<std::string>& argv);

// For a governed session the answer of the write judge its start brought, or
// `kNoWriteRule` when it brought none; none for any other session.
std::optional<std::string> refuse_write(const agents::SessionRules& rules, const std::filesystem::path& cwd,
                                        const std::string& path);

}  // namespace corvex::queen_agent
