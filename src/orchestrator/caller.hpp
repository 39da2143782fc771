// Who calls the app's MCP endpoint: identification of each request (the
// session it names, the MCP token the app gave that session's connection,
// the process at the other end, a host's proof, the Lead token) against the
// caller registry its neighbours keep (callers/registry.hpp), and the
// refusal records.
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
#include "callers/registry.hpp"

namespace corvex::caller {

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
Outcome establish(const Knock& knock, std::optional<Pid> pid, World& world);

// Empties the caller registry and forgets the logbook (tests).
void reset_for_tests();

// ---- refusal records ----

Json refusal_event(std::string_view tool, std::string_view session, const std::optional<Subject>& subject,
                   std::string_view pid_label, std::string_view reason);
void log_refusal(const Json& record);
Refusal refuse(std::string reason, const std::optional<Subject>& subject, std::string pid_label);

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
