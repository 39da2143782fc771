// Who calls the app's MCP endpoint: identification of each request (the
// session it names, the MCP token the app gave that session's connection,
// the process at the other end, a host's proof, the Lead token), the tool
// rights of each kind of caller, and the refusal records.
//
// One process-wide caller state behind one mutex holds the expected
// sessions, the issued tokens (keyed by the token's SHA-256, so the table
// holds nothing a reader could present), the workers' starting chains and
// the store of host proofs. Tokens live in memory only and are never logged.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/json.hpp"
#include "agents/neighbours.hpp"

namespace corvex::caller {

using Kind = agents::CallerKind;
using Pid = std::uint32_t;

std::string_view label(Kind kind);

struct Caller {
    std::string session;                    // empty for external and Lead callers
    std::optional<Pid> pid;
    std::string_view pid_source = "socket";  // "socket" or "host"
    Kind kind = Kind::External;

    // {"session", "kind", "pid", "pid_source"}, in that order.
    Json to_json() const;
    // "pid N (source)" or "pid unknown".
    std::string pid_label() const;
};

struct Subject {
    std::string session;
    Kind kind;
};

struct Refusal {
    std::string reason;
    std::string pid_label;
    std::optional<Subject> subject;
    bool gone = false;
};

struct Knock {
    std::string_view session = {};
    std::string_view token = {};
    std::string_view proof = {};
    std::string_view body = {};
    std::string_view lead = {};
    bool queen_route = false;
    bool initialize = false;
    bool calls_tool = false;
};

struct Identified {
    Caller caller;
    std::optional<std::string> token;  // issued for this connection just now
};
using Outcome = std::variant<Identified, Refusal>;

struct LocalBind {
    Pid root = 0;
};
struct HostBind {
    std::string alias;
    Pid pane = 0;
};
using Bind = std::variant<LocalBind, HostBind>;

// The environment identification asks; the app's is `AppWorld`.
class World {
public:
    virtual ~World() = default;
    virtual std::optional<Pid> local_root(const std::string& session) = 0;
    virtual bool descends(Pid pid, Pid root) = 0;
    virtual std::optional<std::string> master_alias(Pid pid) = 0;
    virtual std::expected<std::pair<Pid, Pid>, std::string> host_check(const std::string& alias,
                                                                       const std::string& session,
                                                                       const std::string& challenge) = 0;
    // The host a session runs on, none for one on this computer or unknown.
    virtual std::optional<std::string> host_of(const std::string&) { return std::nullopt; }
};

// Whether `pid` is `root` or below it: parent links read afresh from
// `proc_root` at each step, at most 64 comparisons.
bool descends_in(Pid pid, Pid root, const std::filesystem::path& proc_root = "/proc");

// The app's world: a session's live terminal or agent process, the process
// table, the host registry and the hosts' proof check.
class AppWorld final : public World {
public:
    // `local_pid`: the live local terminal process of a session (none without the app state).
    explicit AppWorld(std::function<std::optional<Pid>(const std::string&)> local_pid = {});
    std::optional<Pid> local_root(const std::string& session) override;
    bool descends(Pid pid, Pid root) override;
    std::optional<std::string> master_alias(Pid pid) override;
    std::expected<std::pair<Pid, Pid>, std::string> host_check(const std::string& alias, const std::string& session,
                                                               const std::string& challenge) override;
    std::optional<std::string> host_of(const std::string& session) override;

private:
    std::function<std::optional<Pid>(const std::string&)> m_local_pid;
};

// ---- the caller state ----

// Once at start: the logbook folder (a second call keeps the first) and the
// removal of a leftover "cloud-callers.json".
void init(const std::filesystem::path& data_dir, const std::filesystem::path& logbook_dir);
// None, or "invalid session id" / "busy".
std::optional<std::string> expect(std::string_view session, Kind kind);
Outcome establish(const Knock& knock, std::optional<Pid> pid, World& world);
std::string issue(const std::string& session, Kind kind, Bind bind);
void revoke(std::string_view session);
void revoke_root(std::string_view session, Pid root);
void forget(std::string_view session);
void session_ended(std::string_view session, bool local, Pid root, bool forget_too);

// Whether `session` is a session id as the caller state accepts it.
bool session_ok(std::string_view session);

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
// Empties the state and restores the clock and limits (tests).
void reset_for_tests();
// Damages the state as a failed thread would (tests).
void poison_for_tests();

// ---- refusal records ----

Json refusal_event(std::string_view tool, std::string_view session, const std::optional<Subject>& subject,
                   std::string_view pid_label, std::string_view reason);
void log_refusal(const Json& record);
Refusal refuse(std::string reason, const std::optional<Subject>& subject, std::string pid_label);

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

// ---- the connection's process ----

// One end of a TCP connection over IPv4: the address in network byte order
// (as in `in_addr::s_addr`) and the port.
struct End {
    std::uint32_t addr = 0;
    std::uint16_t port = 0;
    bool operator==(const End&) const = default;
};

// An accepted connection as the server sees it: both ends, and the inode of
// the server's own accepted socket (0: unknown, then not checked).
struct Ends {
    End local;   // the receiver's
    End remote;  // the client's
    std::uint64_t inode = 0;
};

// The ends of the accepted socket `fd` (zeros where the system cannot say).
Ends ends_of(int fd);

// The process at the other end of a loopback TCP connection. Only a client
// at 127.0.0.1 talking to 127.0.0.1 is looked up: Linux routes all of
// 127.0.0.0/8 here, and a client bound to another of those addresses with
// the port of a session's own connection must not be taken for it. The
// client socket is the one whose ends are exactly `ends` mirrored (both
// addresses and ports), owned by our uid, found while the server's socket
// with those ends is still the one of inode `ends.inode`; its holders: one
// holder is it; several, the lowest, only when all descend from `root`. The
// chosen process must still hold the socket after the walk. None when
// nothing readable holds it. The kernel's socket table is asked over
// netlink (`proc_root` "/proc" only), else `proc_root`/net/tcp is read.
std::optional<Pid> peer(const Ends& ends, std::optional<Pid> root, const std::filesystem::path& proc_root = "/proc");

// The process to identify a request by: a request the host channel relayed
// (its client socket is the relay's own upstream one, matched by both ends
// and inode) carries the shared connection's process (handed over by the
// relay); any other is `peer` with the named session's root.
std::optional<Pid> connection_pid(const Ends& ends, std::string_view session, World& world);

// ---- hook events ----

// Whether a hook event naming `session`, posted by `pid` (as
// `connection_pid` finds it), is that session's own: over a host's channel
// (the pid is the host's shared connection) for a session on that host,
// else from a process below the session's live root on this computer. None
// when it is, else why not, as a sentence for the log.
std::optional<std::string> hook_refusal(std::optional<Pid> pid, const std::string& session, World& world);
// The logbook record of a refused hook event, in the members the logbook
// keeps: the session, the poster as "pid N", and the event and why.
Json hook_refusal_event(const std::string& session, std::string_view event, std::optional<Pid> pid,
                        std::string_view reason);

}  // namespace corvex::caller
