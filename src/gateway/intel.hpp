// The companion's project intelligence as the app reaches it: the lookups in
// its capabilities document, project documents (providers, policies),
// reading calls of its tools, knowledge writes with proof, and the check and
// connection of providers.
//
// What the installed companion does not offer is answered as not offered.
// Provider settings reach the companion only on its standard input. Only the
// fixed pairs of tool and action below are ever sent, with only their listed
// argument keys.
//
// Everything that talks to the companion blocks: call it from the blocking
// pool or a worker.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace corvex::intel {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Lookups in a capabilities document

// The ways of `verb` in the command group `group`: the first entry naming
// the verb decides (a bare text: {"cli"}; an object: the texts of its `via`,
// an empty list when `via` is no array). None when the group is missing, no
// array, or does not list the verb.
std::optional<std::vector<std::string>> verb_via(const Json& caps, std::string_view group, std::string_view verb);

// True when the verb's ways hold "cli".
bool cli_verb(const Json& caps, std::string_view group, std::string_view verb);

// True when `routes` holds a route of `kind`.
bool has_route(const Json& caps, std::string_view kind);

// `has_route(kind)`, else `cli_verb(group, verb)`.
bool offers(const Json& caps, std::string_view kind, std::string_view group, std::string_view verb);

// True when a project tool call must go through the command line (also
// without a document); false when `tool_calls.project_root` is true or a
// "/v1/tools/call" route takes "projectRoot" or "project_root".
bool via_for(const Json* caps);

// ---------------------------------------------------------------------------
// Project documents

// The outcome of a project document read.
struct DocRead {
    struct NotOffered {};
    struct Failed {
        std::string why;
    };
    std::variant<Json, Failed, NotOffered> outcome;
};

// The answer for the front end: {"available": true, "doc"},
// {"available": false, "why"} or {"available": false, "why": not_offered,
// "code": "not_offered"}.
Json offered(const DocRead& read, std::string_view not_offered);

// One project document of `kind`: the service route (with "project_root")
// when the running service lists it, else "cor-vex <words> --json
// --project-root '<folder>'" when the capabilities give the verb to the
// command line; not offered without a service channel. Only a
// "local-read/1" document that is no refusal counts.
DocRead project_doc(std::string_view kind, std::string_view group, std::string_view verb, std::string_view words,
                    const fs::path& folder);

// The last line of `text` that reads as one JSON object.
std::optional<Json> json_line(std::string_view text);

// The document when it is a "local-read/1" document that is no refusal;
// else the refusal's message, or "Corvex answered something else.".
DocRead local_doc(const std::optional<Json>& doc);

// ---------------------------------------------------------------------------
// Text rules

// The trimmed text when it is not empty, holds at most `limit` characters
// and no control character; else none.
std::optional<std::string> part(std::string_view text, std::size_t limit);

// The first `limit` characters of `text`, then trimmed.
std::string text(std::string_view text, std::size_t limit);

// The sentence of a companion error text: its first non-blank line, "error:",
// a leading "…: Error:" and "Error:" dropped, at most 240 characters;
// "Corvex did not answer." when blank.
std::string first_line(std::string_view text);

// True when `path` is not empty and names an existing folder.
bool folder_ok(const fs::path& path);

// ---------------------------------------------------------------------------
// Tool calls

// A tool call on the command line only, through the login shell in the
// folder: the untrimmed output when it is not blank ("Corvex answered
// nothing." when it is), `first_line` of the error output (else of the
// output) on a failed exit, or the runner's text.
Result<std::string> cli_tool(std::string_view tool, const Json& arguments, const fs::path& folder);

// The text of a tool answer: its `content` texts; `isError` gives their
// `first_line` as the error; blank gives "Corvex answered nothing."; an
// answer without a `content` array "Corvex answered without a result.".
Result<std::string> result_text(const Json& answer);

// ---------------------------------------------------------------------------
// Intel reads

// What this computer's companion offers, for the intel views: {"service",
// "local_read", "version", "tools", "knowledge", "policies",
// "policy_layers", "providers", "provider_check"}. Never fails.
Json caps();

// `caps()` from its facts: the service's capabilities document (none
// without a channel) and whether the executable is found.
Json caps_answer(const std::optional<Json>& doc, bool binary_found);

// True unless the capabilities list tool names (`server.tools.names`) and
// `tool` is not among them.
bool tool_listed(const Json* caps, std::string_view tool);

// The arguments of a reading call: the row of `tool` and the `action` of
// `args`, its further rule, and only the row's keys with boolean, number or
// string values (strings cut to 2000 characters and trimmed), then the
// row's folder key. Or the refusal sentence.
Result<Json> read_args(std::string_view tool, const Json& args, const fs::path& folder);

// One reading call of a companion tool: {"ok": true, "text", "json"} or a
// sentence.
Result<Json> read(const fs::path& folder, std::string_view tool, const Json& args);

// ---------------------------------------------------------------------------
// Providers and policies

// {"available", ...} of the project's providers / policies.
Json providers(const fs::path& folder);
Json policies(const fs::path& folder);

// True for 1 to 64 of ASCII letters, digits, "-", ".", ":" and "_".
bool provider_name_ok(std::string_view name);

// The companion's check document of one provider, or a sentence.
Result<Json> provider_check(const fs::path& folder, std::string_view provider);

// Settings checked for a connect: the text handed on standard input
// ("NAME=value\n" per set value) and the optional settings to clear.
struct Checked {
    std::string text;
    std::vector<std::string> clear;
};

// Checks the pairs of a connect of `provider` (one of the four from the
// app), in order; the first fault is the sentence.
Result<Checked> connect_settings(std::string_view provider,
                                 const std::vector<std::pair<std::string, std::string>>& pairs);

// Checks the settings with the companion, then stores them when it connects:
// {"stored", "check"}, or a sentence.
Result<Json> provider_connect(const fs::path& folder, std::string_view provider,
                              const std::vector<std::pair<std::string, std::string>>& pairs);

// Stores `checked.text` and clears `checked.clear`; when the clear fails the
// stored settings are removed again.
Status store_checked(const Checked& checked, const fs::path& folder);

// {"available": true, "installed"} from the service's "policy.sessions"
// document, else {"available": false}. Never fails.
Json enforced_policy();

// ---------------------------------------------------------------------------
// Knowledge writes

// How a write is proven, codes 0 to 3.
enum class Proof { Changed = 0, Created = 1, NotThere = 2, Unconfirmed = 3 };

// How an action is carried out.
enum class WriteWay { Socket, Tool, None };

// The way of each action ("remember", "edit", "relate", "remove") for a
// capabilities document (null: none): {"remember": "socket" | "tool" | null,
// ...}.
Json write_ways(const Json* caps);

// The confirming kind of an action ("knowledge.remembered", ...), or none.
std::optional<std::string_view> confirming_kind(std::string_view action);

// An entry id "category/key", checked, trimmed; or "Not an entry: <text>".
Result<std::string> checked(const Json& value);

// The checked entry of a write, or the first fault's sentence.
Result<Json> entry_of(std::string_view action, const Json& args);

// The id an entry names: "category/key".
std::string entry_id(const Json& entry);

// The request body of the knowledge route of `action`.
Json route_body(std::string_view action, const Json& entry, const fs::path& folder);

// The proof in a route's answer.
Proof route_proof(std::string_view action, const Json& entry, const Json& answer);

// The proof in the knowledge tool's text.
Proof tool_proof(std::string_view action, const Json& entry, std::string_view text);

// The write answer {"ok", "confirmed", "via", "message", "fact", "edge"};
// `way` is "socket", "service" or "cli", `route_answer` null off the route.
Json written(std::string_view way, std::string_view action, const Json& entry, Proof proof, const Json& route_answer);

// The knowledge tool call: on the command line when `cli`, else through the
// service (falling back to the command line when no service takes it).
// The text, none when sent but unconfirmed, or the error sentence.
Result<std::optional<std::string>> tool_change(bool cli, const Json& arguments, const fs::path& folder);

// One knowledge write, checked, sent the way the companion offers and
// proven from its answer; or a sentence.
Result<Json> knowledge_write(const fs::path& folder, std::string_view action, const Json& args);

}  // namespace corvex::intel
