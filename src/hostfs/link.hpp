// The connection to each host's file service.
//
// One `ssh` child per host runs the host's python3 with the host service
// program (sent as text on its standard input right after the start); after
// that the pipe carries messages both ways: one compact JSON head line, then
// exactly `len` raw body bytes. Any number of callers share the connection;
// each request carries an id and its reply is matched by it, so a slow git
// run never holds up a stat. A failed start is not tried again for 4 s; a
// lost link is started again on the next use.
//
// Errors are texts. One that begins with "offline:" means the host cannot be
// reached; replies asked with `memo` are then served from the memo of good
// replies.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/unique_fd.hpp"
#include "platform/process.hpp"

namespace corvex::hostfs {

// One reply: the whole parsed head (every field kept) and the body.
struct Reply {
    Json head;
    std::string body;
};

using Answer = std::expected<Reply, std::string>;

// What callers and the front end see of a host's link.
struct Link {
    bool up = false;
    bool reconnecting = false;
    std::optional<std::string> error;
    std::uint64_t since_ms = 0;
    std::optional<std::uint64_t> rtt_ms;
    std::optional<std::string> home;
};
// {"up", "reconnecting", "error", "since_ms", "rtt_ms", "home"}, in this order.
Json to_json(const Link& link);

// Reply heads are read up to this size; a longer one breaks the link.
inline constexpr std::size_t kHeadMax = std::size_t{64} << 20;
// Reply bodies over this size are not read: the link is treated as broken.
inline constexpr std::uint64_t kBodyMax = 168'820'736;

// Requests waiting for their replies, by id; shared with the reader thread.
struct Pending {
    struct Slot {
        std::mutex mutex;
        std::condition_variable ready;
        std::optional<Answer> answer;
    };
    std::mutex mutex;
    std::map<std::uint64_t, std::shared_ptr<Slot>> slots;
};

// One live connection, shared by reference among its callers. The last
// reference ends the `ssh` child (its standard input is closed first, so the
// host program ends its language servers) and reaps it.
class Conn {
public:
    Conn(process::Child child, UniqueFd input);
    ~Conn();
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    pid_t pid() const { return m_pid; }
    bool alive() const { return alive_flag->load(); }

    // Shared with the reader thread and `send`.
    std::shared_ptr<Pending> pending = std::make_shared<Pending>();
    std::shared_ptr<std::atomic<bool>> alive_flag = std::make_shared<std::atomic<bool>>(true);
    std::mutex write_lock;
    UniqueFd in;
    std::atomic<std::uint64_t> next{1};

private:
    std::mutex m_child_lock;
    process::Child m_child;
    pid_t m_pid;
};

// The one entry point for host requests: `request` is an object with "op"
// and the operation's fields. 45 s limit. A reply without "ok" true fails
// with "missing", its "err", or "failed". With `memo`, good replies (bodies up
// to 8 MiB) are kept and served while the host is offline.
[[nodiscard]] Answer call(const std::string& alias, const Json& request, std::string_view body, bool memo);

// The host's live connection, started when there is none.
[[nodiscard]] std::expected<std::shared_ptr<Conn>, std::string> conn(const std::string& alias);

// One request on `connection` and its reply, whatever its "ok". Sets the
// request's "id" and "len".
[[nodiscard]] Answer send(const std::shared_ptr<Conn>& connection, const std::string& alias, Json request,
                          std::string_view body, std::chrono::milliseconds limit);

Link link(const std::string& alias);

// The host's home folder as its service reported it; connects when it is
// not known yet; none when the host cannot be reached.
std::optional<std::string> home(const std::string& alias);

// Drops the host's connection (requests under way keep it until they end).
void close(const std::string& alias);

// Drops every host's connection (at exit).
void close_all();

// What must hold before a host's connection starts; an error ends the
// attempt with its text.
using Ensure = std::function<std::expected<void, std::string>(const std::string& alias)>;

// From now on `first` is asked before each connection start. The shell's
// start-up calls it once with the app's check (the host's shared SSH
// connection, made with the app's tokens); a later call is ignored until
// `testing::reset`. Before it, and in programs that start no service,
// connections start at once.
void set_ensure(Ensure first);

// "offline: <reason>".
bool is_offline(std::string_view error);


namespace testing {
// What tests replace: how a connection's child starts (default: the OpenSSH
// client with the fixed options, "-T", the alias, "--" and `remote_command()`),
// the clocks and the time limits.
struct Hooks {
    std::function<Result<process::Command>(const std::string& alias)> start;
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<std::uint64_t()> wall_ms;
    std::chrono::milliseconds take_limit{25'000};
    std::chrono::milliseconds hello_limit{25'000};
    std::chrono::milliseconds echo_limit{10'000};
    std::chrono::milliseconds call_limit{45'000};
    std::chrono::milliseconds retry_after{4'000};
};
// Replaces the hooks (empty functions keep the defaults).
void set_hooks(Hooks hooks);
// Back to the defaults; drops every record, the memo and the check `set_ensure` gave.
void reset();
// How many connection children were started since the last reset.
int starts();
}  // namespace testing

}  // namespace corvex::hostfs
