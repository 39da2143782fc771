// The Orchestrator's conversations as the MCP endpoint sees them: the
// registry of its agent-protocol conversations and the set of its Claude Code
// conversations, the approval gate in front of its tool calls (approval cards
// in its conversation, answered like any permission question), and the path
// resolution its write guard compares places with.
//
// Every table here lives for the whole process (detached request threads
// read them until exit) behind a mutex of its own, held only for one lookup
// or change, never while the person or the front end is waited on.
#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agents/catalog.hpp"
#include "base/error.hpp"
#include "base/json.hpp"

namespace corvex::command {
class Host;
}  // namespace corvex::command
namespace corvex::queen {
class Cancel;
}

namespace corvex::queen_agent {

// The tools the Orchestrator may use without being asked when the person
// wants to be asked first: Claude Code is given them as allowed tools, and
// the gate lets them pass without a card. Fixed, not derived from the catalogue.
inline constexpr std::array<std::string_view, 27> kPassTools = {
    "cloud_overview",    "cloud_session",          "cloud_messages",          "cloud_open",
    "cloud_folder",      "cloud_projects",         "cloud_project",           "cloud_move_sessions",
    "cloud_rename_session", "cloud_notify",        "cloud_status",            "cloud_knowledge",
    "cloud_docs",        "cloud_tasks",            "cloud_pipelines",         "cloud_memory",
    "cloud_remind",      "cloud_reminders",        "cloud_remind_cancel",     "cloud_history",
    "cloud_related",     "cloud_conversation_title", "cloud_conversation_start", "cloud_conversation_message",
    "cloud_roles",       "cloud_budget",           "cloud_propose_plan"};

// The session actions the front end may let through without a card (and
// the permission hook without Claude Code asking).
inline constexpr std::array<std::string_view, 4> kPreApprovable = {
    "cloud_set_role", "cloud_start_session", "cloud_message_session", "cloud_restart_session"};

inline constexpr std::string_view kCardPrefix = "cloud-gate-";
inline constexpr std::string_view kNotOurs = "This call does not come from a Derar conversation of this app.";
inline constexpr std::string_view kDeclined = "The person declined this action.";
inline constexpr std::string_view kLapsed = "The person did not answer in time; nothing was done.";
inline constexpr std::string_view kPoisoned = "poisoned lock: another task failed inside";
inline constexpr std::string_view kAlreadyAnswered = "This question was already answered.";

// One registered agent-protocol Orchestrator conversation.
struct Reg {
    std::string agent;  // the agent profile it runs on
    bool ask = false;   // the person wants to approve its tool calls
    bool brief_due = true;
    bool operator==(const Reg&) const = default;
};

// Inserts or replaces the session's record, its brief due.
void register_session(const std::string& session, std::string agent, bool ask);
std::optional<Reg> reg(const std::string& session);
// A copy of the registry; none when a failed thread damaged it.
std::optional<std::map<std::string, Reg>> regs();
// Removes the session's record (skipped when the registry is damaged), then
// declines its open cards.
void forget(const std::string& session);

// Claude Code Orchestrator conversations started in this run; only grows.
// `ask`: the person approves its tools outside the ones it may use unasked
// (a restart registers it again with its flag then).
void register_claude(const std::string& session, bool ask = false);
// None when damaged.
std::optional<std::set<std::string>> claude_queens();

// The person's answer to Claude Code's own permission question about one of
// the app's tools, as the app relayed it from a headless Claude Code
// Orchestrator: the one road by which such a conversation's call outside
// the unasked tools gets an approval. "allow" lets that exact call (tool and
// input) pass the gate once, within `kApprovedFor` of the answer; "always"
// grants what the question's suggestions said (`grants_of`); any other
// option records nothing. `tool` is as Claude Code names it
// ("mcp__cloud__" and the short name); other tools record nothing. Hands
// back what takes the record back when the answer never reached Claude Code.
std::function<void()> relayed(const std::string& session, std::string_view tool, const Json& input,
                              std::string_view option, const std::optional<Json>& suggestions);
inline constexpr std::chrono::seconds kApprovedFor{600};

// What an "Always allow" grants among the app's tools: short tool names, "*"
// for every tool (a rule for the whole server, or a switch to bypassing
// permissions). `lasting`: saved in settings, which Claude Code reads in every
// Orchestrator conversation; else for this conversation only.
struct Grant {
    std::string tool;
    bool lasting = false;
    bool operator==(const Grant&) const = default;
};
std::vector<Grant> grants_of(const Json& suggestions);

// How Claude Code asks the person about an Orchestrator conversation's tool:
// in the app (headless, its questions relayed), in a terminal (the app never
// sees the answer), or not at all (no asking Claude Code conversation).
enum class ClaudeAsks { No, InApp, InTerminal };
ClaudeAsks claude_asks(const std::string& session, std::string_view tool);
// The permission hook's reason when it lets Claude Code in a terminal go on
// because the app's own card asks the person instead.
inline constexpr std::string_view kCardAsks = "Corvex asks the person on its own card before this runs.";

// Whether a tool call of the Orchestrator session may run: none, or the
// sentence that says why not. Blocks up to the pre-approval limit plus the
// card limit; `cancel` (the request's hang-up) declines an open card.
std::optional<std::string> gate(command::Host* app, const std::string& session, const std::string& tool,
                                const Json& arguments, const std::shared_ptr<queen::Cancel>& cancel = {});

enum class Answer { NotACard, Answered, AlreadyAnswered };
// The person's answer to a card: allowed exactly when `option` is "allow".
Answer answer(const std::string& session, const std::string& request_id, const std::string& option);
// Declines every open card of the session.
void deny_open(const std::string& session);
// Cards open now (tests and the benchmark).
std::size_t open_cards();

// The card's one-line summary of the arguments ("" when none applies).
std::string summary(const Json& arguments);

// How long a relayed Allow stays usable (tests shorten it).
void set_approved_limit(std::chrono::nanoseconds limit);
// Moves the clock that relayed Allows age by (tests).
void advance_clock_for_tests(std::chrono::nanoseconds by);

// How long a card waits for the person (tests shorten it).
void set_card_limit(std::chrono::nanoseconds limit);

// The Orchestrator's two paths, set once at start-up.
struct Paths {
    std::filesystem::path dir;         // its own folder, where every conversation works
    std::filesystem::path mcp_config;  // the app-wide queen-mcp.json
};
// Stores both paths; a second call keeps the first ones.
void init(std::filesystem::path dir, std::filesystem::path mcp_config);
std::optional<std::filesystem::path> dir();
std::optional<Paths> paths();

// After the agent started: the brief is due unless the agent resumed the
// conversation it was asked to resume. Nothing for an unregistered session.
void started(const std::string& session, bool resumed);
// The prompt with the brief before it while the session's brief is due;
// only the first such prompt is changed.
std::string with_brief(const std::string& session, std::string prompt);
// The stdio server "cloud" of a conversation: this executable's "mcp"
// sub-program reading the conversation's own configuration file.
[[nodiscard]] Result<agents::McpServer> cloud_server(const std::string& session);
// Whether a write to `relative` (inside the Orchestrator's folder) would give
// the folder a project identity: any ".git" component, or a manifest at its top.
bool forbidden_write(const std::filesystem::path& relative);
// The refusal of a write to `path` (taken against `cwd`, the session's
// folder): one that lands under a ".git" or puts a manifest at the folder's
// top. Places are compared as the kernel resolves them (`resolved`). The
// protocol client asks it through `set_write_judge` (acp/queen_rules).
std::optional<std::string> judge_write(const std::filesystem::path& cwd, const std::string& path);
// The option to select at once for a permission request of a registered
// conversation naming one of the catalogue's tools; none otherwise.
std::optional<std::string> auto_allow(const std::string& session, const Json& params);

// Empties the registries and the card table, first card id 1 (tests).
void reset_for_tests();
// Sets the paths again, replacing earlier ones (tests).
void init_for_tests(std::filesystem::path dir, std::filesystem::path mcp_config);
// Unsets the paths, as before start-up (tests).
void forget_paths_for_tests();

// The absolute path that `path` (taken against `base`) really names: its
// existing part resolved the way the kernel walks it (links followed where
// they stand, ".." from the real parent, at most 40 links, a loop ending the
// walk), the part that does not exist yet kept as written. Never fails.
std::filesystem::path resolved(const std::filesystem::path& base, const std::string& path);

}  // namespace corvex::queen_agent
