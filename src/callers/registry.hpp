// The app's MCP callers as its parts record them: which sessions are
// expected and as what kind of caller, the tokens issued to their
// connections, the workers' starting chains, the store of host proofs, and
// the tool rights of each kind of caller. The parts that start and end
// sessions (the protocol client, the conversation files, the worker MCP
// files, the terminals, a stop) write it directly; the Orchestrator's
// endpoint reads it when it identifies a request (orchestrator/caller.hpp).
//
// One process-wide state behind one mutex. Tokens are keyed by their
// SHA-256, so the table holds nothing a reader could present; they live in
// memory only and are never logged.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace corvex::caller {

// Who calls the app's MCP endpoint.
enum class Kind { Queen, Worker, External, Lead };
using Pid = std::uint32_t;

std::string_view label(Kind kind);

struct LocalBind {
    Pid root = 0;
};
struct HostBind {
    std::string alias;
    Pid pane = 0;
};
using Bind = std::variant<LocalBind, HostBind>;

// Whether `session` is a session id as the caller state accepts it.
bool session_ok(std::string_view session);

// None, or "invalid session id" / "busy".
std::optional<std::string> expect(std::string_view session, Kind kind);
std::string issue(const std::string& session, Kind kind, Bind bind);
void revoke(std::string_view session);
void revoke_root(std::string_view session, Pid root);
void forget(std::string_view session);
void session_ended(std::string_view session, bool local, Pid root, bool forget_too);

// The kind a session is expected as; none when it is not expected (or the
// state is damaged).
std::optional<Kind> expected_kind(std::string_view session);
// Whom an issued token belongs to; none for a token the app did not give.
struct Holder {
    std::string session;
    Bind bind;
    Kind kind;
};
std::optional<Holder> holder_of(std::string_view token);

// A worker's starting chain: the session at its top and when it ended.
struct Root {
    std::string root;
    std::optional<std::chrono::steady_clock::time_point> ended;
    bool operator==(const Root&) const = default;
};
// Records a worker started by `starter`: an existing entry lives again,
// else its root is the starter's own root, or the starter.
void record_root(std::string_view session, std::string_view starter);
// A copy of the starting chains (none when the state is damaged).
std::optional<std::map<std::string, Root>> roots();

// The clock of pruning and host proofs; tests install their own.
using Clock = std::function<std::chrono::steady_clock::time_point()>;
void set_clock(Clock clock);
// Empties the state and restores the clock and limits (tests; the
// endpoint's `reset_for_tests` also forgets the logbook).
void reset_registry_for_tests();
// Damages the state as a failed thread would (tests).
void poison_for_tests();

// ---- tool rights ----

inline constexpr std::array<std::string_view, 12> kReadOnlyTools = {
    "cloud_overview", "cloud_session",   "cloud_messages", "cloud_status",   "cloud_tasks",    "cloud_pipelines",
    "cloud_knowledge", "cloud_docs",     "cloud_history",  "cloud_related",  "cloud_projects", "cloud_roles"};
inline constexpr std::array<std::string_view, 5> kWorkerExtras = {
    "cloud_start_session", "cloud_restart_session", "cloud_close_session", "cloud_set_role", "cloud_request_secret"};
inline constexpr std::array<std::string_view, 5> kLeadExtras = {
    "cloud_message_session", "cloud_conversation_message", "cloud_remind", "cloud_notify", "cloud_start_session"};
inline constexpr std::array<std::string_view, 28> kOrchestratorTools = {
    "cloud_message_session", "cloud_start_session",      "cloud_close_session",      "cloud_restart_session",
    "cloud_resume_session",  "cloud_move_sessions",      "cloud_move_everything",    "cloud_folder",
    "cloud_rename_session",  "cloud_set_role",           "cloud_project",            "cloud_task_decide",
    "cloud_propose_task",    "cloud_task_priority",      "cloud_budget",             "cloud_start_on_task",
    "cloud_propose_plan",    "cloud_post",               "cloud_notify",             "cloud_remind",
    "cloud_remind_cancel",   "cloud_reminders",          "cloud_memory",             "cloud_conversation_title",
    "cloud_conversation_start", "cloud_conversation_message", "cloud_open",          "cloud_request_secret"};
inline constexpr std::string_view kPersonAreas = "approvals, plan scope, budget, task decisions, merges, verify";

// None when `kind` may call `tool`, else the refusal text.
std::optional<std::string> authorize(Kind kind, std::string_view tool);

// ---- host proofs ----

struct ProofLimits {
    std::chrono::seconds window{1800};
    std::size_t per_holder = 4096;
    std::size_t queen = 32768;
    std::size_t others = 262144;
    std::size_t per_host = 4096;
};
void set_proof_limits(ProofLimits limits);

using HostCheck = std::function<std::expected<std::pair<Pid, Pid>, std::string>(
    const std::string& alias, const std::string& session, const std::string& challenge)>;

// Records the proof, asks the host without the lock, settles the record.
std::expected<std::pair<Pid, Pid>, std::string> host_prove(const std::string& alias, const std::string& session,
                                                           Kind kind, bool counted, std::string_view proof,
                                                           std::string_view body, const HostCheck& host_check);

// The challenge a host checks: sha256(proof + sha256(body)), lowercase hex.
std::string challenge(std::string_view proof, std::string_view body);

}  // namespace corvex::caller
