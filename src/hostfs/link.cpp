/*
 * Keeps one live connection per host and runs requests over it, many at a time. `call` asks `conn`
 * for the host's connection, which starts the ssh child when none is alive; `send` writes a JSON
 * head line and a body under a fresh id and sleeps on a slot; the reader thread of that connection
 * matches each reply to its slot by id. Host states, hooks and remembered replies sit in one
 * process-wide `Globals`, split over several mutexes. A lost link fails the waiting requests with
 * an "offline:" text, and for memo requests `call` then answers with the last good reply it kept.
 */
#include "hostfs/link.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_parse.hpp"
#include "base/utf8.hpp"
#include "hostfs/program.hpp"
#include "hostfs/ssh_start.hpp"

namespace corvex::hostfs {
namespace {

using Clock = std::chrono::steady_clock;

// What is known of one host, guarded by `hosts_mutex`. It outlives its connection: `home` stays
// after a failure or a close, so it can be answered without connecting again.
struct HostState {
    std::optional<std::uint64_t> rtt_ms;
    // The reason of the last failed attempt, without the "offline:" prefix; `conn` quotes it while
    // the retry pause lasts.
    std::optional<std::string> error;
    std::optional<std::string> home;
    // Wall-clock time of the last attempt's outcome, good or bad; a link that drops later does not
    // change it.
    std::uint64_t since_ms = 0;
    bool up = false;
    bool reconnecting = false;
    // Start of the retry pause on the steady clock, so a change of the system time does not
    // stretch or cut it. A successful start clears it.
    std::optional<Clock::time_point> failed_at;
    std::shared_ptr<Conn> conn;
};

struct MemoEntry {
    std::uint64_t stamp = 0;
    Reply reply;
};

// `entries` finds a reply by its key and `by_stamp` orders the same keys by when they were stored;
// both must change together. `total` counts body, key and a flat 256 bytes per entry.
struct Memo {
    std::map<std::string, MemoEntry> entries;
    std::map<std::uint64_t, std::string> by_stamp;
    std::uint64_t stamp = 0;
    std::uint64_t total = 0;
};

// With these two limits eight bodies of exactly 8 MiB do not fit: their keys and the 256 bytes
// each push the sum past 64 MiB, so seven stay.
constexpr std::size_t kMemoBodyMax = std::size_t{8} << 20;
constexpr std::uint64_t kMemoTotalMax = std::uint64_t{64} << 20;

// Lock order: a host's own mutex from `connect` may be held while `hosts_mutex` is taken, and
// nothing here does the reverse. `hosts_mutex` is not held while a connection is being started, so
// `link` answers during a slow start.
struct Globals {
    std::mutex hosts_mutex;
    std::map<std::string, HostState> hosts;
    std::mutex connect_mutex;
    std::map<std::string, std::shared_ptr<std::mutex>> connect;
    std::mutex memo_mutex;
    Memo memo;
    std::mutex hooks_mutex;
    testing::Hooks hooks;
    std::atomic<int> starts{0};
    std::mutex first_mutex;
    Ensure first;  // what `set_ensure` was given; none before it
};

// Never destroyed: reader threads may still touch it while the program exits.
Globals& hostfs_globals() {
    static auto* globals = new Globals;
    return *globals;
}

// Returns a copy, so the hooks are called without `hooks_mutex` and one operation sees the same
// set throughout.
testing::Hooks hostfs_hooks() {
    std::lock_guard lock(hostfs_globals().hooks_mutex);
    return hostfs_globals().hooks;
}

// `conn` calls this and `hostfs_wall_ms` with `hosts_mutex` held, so a hook must not call back
// into `conn`, `link` or `close`.
Clock::time_point hostfs_now(const testing::Hooks& hooks) { return hooks.now ? hooks.now() : Clock::now(); }

std::uint64_t hostfs_wall_ms(const testing::Hooks& hooks) {
    if (hooks.wall_ms) return hooks.wall_ms();
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

// `is_offline` recognises this prefix and `conn` strips its 8 characters, so the three must change
// together.
std::string hostfs_offline(std::string_view reason) { return fmt::format("offline: {}", reason); }

std::string hostfs_dropped(std::string_view alias) { return hostfs_offline(fmt::format("{} dropped the link", alias)); }

// Rounds down: a limit of 1500 ms reads as "1".
std::string hostfs_seconds(std::chrono::milliseconds limit) {
    return fmt::format("{}", std::chrono::duration_cast<std::chrono::seconds>(limit).count());
}

// The whole text to a pipe; SIGPIPE is held back on this thread, so a gone
// reader is an error here and not the end of the program.
bool hostfs_write_all(int fd, std::string_view bytes) {
    sigset_t pipe_set;
    sigset_t old_mask;
    ::sigemptyset(&pipe_set);
    ::sigaddset(&pipe_set, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
    sigset_t pending_before;
    ::sigpending(&pending_before);
    // A SIGPIPE that was already pending belongs to someone else; it is noted here so that the
    // clean-up below does not swallow it.
    const bool was_pending = ::sigismember(&pending_before, SIGPIPE) == 1;
    int err = 0;
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (err == EPIPE && !was_pending) {
        struct timespec zero {};
        // Takes the SIGPIPE of our own failed write off the pending set without waiting. This has
        // to come before the old mask returns, or the signal would be delivered at that moment.
        while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    return err == 0;
}

// The answer is set under the slot's mutex, the one the waiter checks it with, so a wake-up cannot
// fall between its check and its sleep.
void hostfs_deliver(const std::shared_ptr<Pending::Slot>& slot, Answer answer) {
    {
        std::lock_guard lock(slot->mutex);
        slot->answer = std::move(answer);
    }
    slot->ready.notify_all();
}

// A whole number of 0 or more, else none: 5 gives 5, while -1, 3.0, "5" and an absent key give
// none. The signed branch serves values stored as signed integers.
std::optional<std::uint64_t> hostfs_unsigned(const Json& head, const char* key) {
    if (!head.is_object()) return std::nullopt;
    const auto it = head.find(key);
    if (it == head.end()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return std::nullopt;
}

// Reads replies for the connection's life: heads up to 64 MiB through the
// JSON entry point, bodies straight into their buffer.
void hostfs_reader(UniqueFd out, std::string alias, std::shared_ptr<Pending> pending,
                   std::shared_ptr<std::atomic<bool>> alive) {
    constexpr std::size_t kChunk = std::size_t{1} << 20;
    std::string buffer;
    // `start` is the first byte not yet consumed and `scanned` is where the newline search
    // resumes, so a long head is not searched again after each read. `start` <= `scanned` <= the
    // buffer's size holds throughout.
    std::size_t start = 0;
    std::size_t scanned = 0;
    // Drops the consumed front, then appends one read of up to 1 MiB. False means end of stream or
    // a read error. It moves the bytes, so no view into the buffer may be kept across a call.
    const auto more = [&]() -> bool {
        if (start > 0) {
            buffer.erase(0, start);
            scanned -= start;
            start = 0;
        }
        const std::size_t old = buffer.size();
        buffer.resize(old + kChunk);
        for (;;) {
            const ssize_t n = ::read(out.get(), buffer.data() + old, kChunk);
            if (n < 0 && errno == EINTR) continue;
            buffer.resize(old + (n > 0 ? static_cast<std::size_t>(n) : 0));
            return n > 0;
        }
    };
    for (;;) {
        const std::size_t nl = buffer.find('\n', scanned);
        if (nl == std::string::npos) {
            scanned = buffer.size();
            if (scanned - start > kHeadMax) break;
            if (!more()) break;
            continue;
        }
        const std::string_view line(buffer.data() + start, nl - start);
        start = nl + 1;
        scanned = start;
        // A head that is not UTF-8 ends the connection, whereas a line that is UTF-8 but not JSON
        // is skipped and reading goes on behind it.
        if (!utf8::valid(line)) break;
        auto parsed = parse_json(line);
        if (!parsed) continue;
        Json head = std::move(*parsed);
        std::string body;
        const bool sized = head.is_object() && head.contains("len");
        const auto len = hostfs_unsigned(head, "len");
        if (sized && len) {
            // Checked before the body is allocated. Without reading those bytes the next head
            // cannot be found, so the connection ends here.
            if (*len > kBodyMax) break;
            const auto want = static_cast<std::size_t>(*len);
            // The part of the body that arrived along with the head. For "len" 5 with 2 bytes
            // buffered, 2 are copied and the other 3 are read from the pipe; with 8 buffered, 5
            // are copied and 3 stay as the start of the next head.
            const std::size_t have = std::min(want, buffer.size() - start);
            std::size_t got = 0;
            // Read straight into the body, which is not zero-filled first.
            body.resize_and_overwrite(want, [&](char* data, std::size_t) {
                std::copy_n(buffer.data() + start, have, data);
                got = have;
                while (got < want) {
                    const ssize_t n = ::read(out.get(), data + got, want - got);
                    if (n < 0 && errno == EINTR) continue;
                    if (n <= 0) break;
                    got += static_cast<std::size_t>(n);
                }
                return got;
            });
            start += have;
            scanned = start;
            // The stream ended inside the body. The short body is not delivered; its request is
            // failed with the others below.
            if (got < want) break;
        }
        const auto id = hostfs_unsigned(head, "id");
        if (!id) continue;
        std::shared_ptr<Pending::Slot> slot;
        {
            std::lock_guard lock(pending->mutex);
            const auto it = pending->slots.find(*id);
            // Nobody waits for this id any more, as after a time limit. The body has been consumed
            // by now, so the next head is still found in the right place.
            if (it == pending->slots.end()) continue;
            slot = it->second;
            pending->slots.erase(it);
        }
        hostfs_deliver(slot, Reply{std::move(head), std::move(body)});
    }
    alive->store(false);
    std::map<std::uint64_t, std::shared_ptr<Pending::Slot>> waiting;
    {
        std::lock_guard lock(pending->mutex);
        // Taken out in one step, so the answers are delivered without holding the pending lock.
        waiting.swap(pending->slots);
    }
    for (auto& [id, slot] : waiting) hostfs_deliver(slot, std::unexpected(hostfs_dropped(alias)));
    // Declared outside the block so that the connection, whose destructor ends a child process, is
    // let go after `hosts_mutex` is released.
    std::shared_ptr<Conn> dropped;
    {
        auto& g = hostfs_globals();
        std::lock_guard lock(g.hosts_mutex);
        const auto it = g.hosts.find(alias);
        if (it != g.hosts.end() && it->second.conn && !it->second.conn->alive()) {
            // Ours only when its flag is the one this reader cleared; a newer
            // connection of the host is alive and left alone.
            dropped = std::move(it->second.conn);
            it->second.up = false;
            it->second.reconnecting = true;
        }
    }
}

struct Started {
    std::shared_ptr<Conn> conn;
    std::optional<std::string> home;
    std::optional<std::uint64_t> rtt_ms;
};

// Starts the host program and returns a connection that has answered a hello; it does not touch
// the host's state, which is left to `conn`. On a failed hello the only reference to the
// connection goes, and its destructor ends the child.
std::expected<Started, std::string> hostfs_start(const std::string& alias, const testing::Hooks& hooks) {
    auto& g = hostfs_globals();
    // Copied out under the lock and called without it, since this step may take long.
    const Ensure first = [&] {
        std::lock_guard lock(g.first_mutex);
        return g.first;
    }();
    if (first) {
        if (auto ok = first(alias); !ok) return std::unexpected(ok.error());
    }
    Result<process::Command> made = hooks.start ? hooks.start(alias) : ssh_command(alias, remote_command());
    if (!made) return std::unexpected(made.error().message);
    process::Command command = std::move(*made);
    command.in = process::Stdio::pipe();
    command.out = process::Stdio::pipe();
    command.err = process::Stdio::null();
    // A group of its own lets the child and whatever it started be signalled together, without
    // reaching this program.
    command.group = process::Group::NewGroup;
    auto child = process::Child::start(std::move(command));
    if (!child) return std::unexpected(ssh_spawn_error(child.error()));
    // Counts started children, including those whose hello fails afterwards.
    g.starts.fetch_add(1);

    // The program text goes in on a thread of its own, so a host that does
    // not read it cannot hold the caller past the limit.
    struct Handover {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        UniqueFd in;
    };
    // Shared with the detached thread, which may outlive this call when the time limit is hit.
    auto handover = std::make_shared<Handover>();
    handover->in = std::move(child->stdin_fd());
    std::thread([handover] {
        (void)hostfs_write_all(handover->in.get(), program_text());
        {
            std::lock_guard lock(handover->mutex);
            handover->finished = true;
        }
        handover->done.notify_all();
    }).detach();
    UniqueFd input;
    {
        std::unique_lock lock(handover->mutex);
        if (!handover->done.wait_for(lock, hooks.take_limit, [&] { return handover->finished; })) {
            lock.unlock();
            // Ending the group closes the reading end of the pipe, so the thread still writing
            // gets an error and finishes.
            child->signal_group(SIGKILL);
            (void)child->wait();
            return std::unexpected(hostfs_offline(
                fmt::format("{} did not take the file service within {} s", alias, hostfs_seconds(hooks.take_limit))));
        }
        // The same pipe carries the requests after the program text, so it is taken back only once
        // the text has been written. A failed write is not reported here; it shows as a failed
        // hello.
        input = std::move(handover->in);
    }
    UniqueFd output = std::move(child->stdout_fd());
    auto connection = std::make_shared<Conn>(std::move(*child), std::move(input));
    // The reader gets the pending table and the flag but not the `Conn`. If it held the
    // connection, the last reference could not go while it is reading, and the child would not be
    // ended.
    std::thread(hostfs_reader, std::move(output), alias, connection->pending, connection->alive_flag).detach();

    auto hello = send(connection, alias, Json{{"op", "hello"}}, {}, hooks.hello_limit);
    if (!hello) return std::unexpected(hello.error());
    if (!hello->head.is_object() || hello->head.value("ok", Json()) != Json(true))
        return std::unexpected(fmt::format("{}: the file service did not start", alias));
    Started started{connection, std::nullopt, std::nullopt};
    if (const auto it = hello->head.find("home"); it != hello->head.end() && it->is_string())
        started.home = it->get<std::string>();
    // The time is taken on a second hello, because the first also waits for the program to start.
    // If this one fails the connection is still returned, with no `rtt_ms`.
    const auto sent = Clock::now();
    if (send(connection, alias, Json{{"op", "hello"}}, {}, hooks.echo_limit)) {
        started.rtt_ms = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent).count());
    }
    return started;
}

}  // namespace

// Every key is present; a value that is not known is null.
Json to_json(const Link& link) {
    Json out = Json::object();
    out["up"] = link.up;
    out["reconnecting"] = link.reconnecting;
    out["error"] = link.error ? Json(*link.error) : Json(nullptr);
    out["since_ms"] = link.since_ms;
    out["rtt_ms"] = link.rtt_ms ? Json(*link.rtt_ms) : Json(nullptr);
    out["home"] = link.home ? Json(*link.home) : Json(nullptr);
    return out;
}

bool is_offline(std::string_view error) { return error.starts_with("offline:"); }

// `m_pid` reads `m_child`, since `child` has been moved from by then; this needs `m_child`
// declared before `m_pid` in the class.
Conn::Conn(process::Child child, UniqueFd input)
    : in(std::move(input)), m_child(std::move(child)), m_pid(m_child.pid()) {}

// Runs when the last holder lets go, which may be a request still in `send` after a `close`.
// Ending the child can take a moment, so the code here drops connections after releasing
// `hosts_mutex`.
Conn::~Conn() {
    // End of input first: the host program then ends its language servers
    // and exits; the child's group is ended and reaped after that.
    in.reset();
    std::lock_guard lock(m_child_lock);
    if (m_child.running()) (void)m_child.terminate(std::chrono::milliseconds(200));
}

// Sends one request and waits for its reply. It returns whatever head the host sent, "ok" or not;
// judging it is left to the caller. Any "id" or "len" in `request` is overwritten.
Answer send(const std::shared_ptr<Conn>& connection, const std::string& alias, Json request, std::string_view body,
            std::chrono::milliseconds limit) {
    const std::uint64_t id = connection->next.fetch_add(1);
    if (!request.is_object()) request = Json::object();
    request["id"] = id;
    request["len"] = body.size();
    auto slot = std::make_shared<Pending::Slot>();
    {
        std::lock_guard lock(connection->pending->mutex);
        // Registered before anything is written, since the reply may arrive before this thread
        // gets to wait, and the reader discards replies without a slot.
        connection->pending->slots[id] = slot;
    }
    const auto forget = [&] {
        std::lock_guard lock(connection->pending->mutex);
        connection->pending->slots.erase(id);
    };
    // The reader clears the flag before it fails the waiting requests, so a
    // request added after that sees it here.
    if (!connection->alive()) {
        forget();
        return std::unexpected(hostfs_dropped(alias));
    }
    // The dump has no line breaks of its own and escapes those inside strings, so the newline
    // added here ends the head. Bytes that are not UTF-8 are replaced instead of throwing.
    const std::string line = request.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    {
        // Held over head and body together; otherwise another thread's head could land between
        // them and be read as part of this body.
        std::lock_guard lock(connection->write_lock);
        if (!hostfs_write_all(connection->in.get(), line) || !hostfs_write_all(connection->in.get(), body)) {
            // Part of a request may have gone out, so the stream cannot be used again. With the
            // flag cleared, the next `conn` starts a new connection.
            connection->alive_flag->store(false);
            forget();
            return std::unexpected(hostfs_dropped(alias));
        }
    }
    std::unique_lock lock(slot->mutex);
    if (!slot->ready.wait_for(lock, limit, [&] { return slot->answer.has_value(); })) {
        lock.unlock();
        // Only this request is given up; the connection stays in use. The text has no "offline:"
        // prefix, so `call` does not turn to the memo for it.
        forget();
        return std::unexpected(fmt::format("{} did not answer within {} s", alias, hostfs_seconds(limit)));
    }
    return std::move(*slot->answer);
}

std::expected<std::shared_ptr<Conn>, std::string> conn(const std::string& alias) {
    if (!alias_ok(alias)) return std::unexpected("invalid host");
    auto& g = hostfs_globals();
    const testing::Hooks hooks = hostfs_hooks();
    using Found = std::optional<std::expected<std::shared_ptr<Conn>, std::string>>;
    // Gives the live connection, the remembered failure while the retry pause lasts, or nothing
    // when a start is due.
    const auto look = [&]() -> Found {
        std::lock_guard lock(g.hosts_mutex);
        HostState& state = g.hosts[alias];
        if (state.conn && state.conn->alive()) return state.conn;
        if (state.failed_at && hostfs_now(hooks) - *state.failed_at < hooks.retry_after)
            return std::unexpected(
                hostfs_offline(fmt::format("{} is not reachable ({})", alias, state.error.value_or(""))));
        return std::nullopt;
    };
    if (auto found = look()) return std::move(*found);
    // One mutex per host: callers of the same host share one attempt, while a slow host does not
    // hold up the others.
    std::shared_ptr<std::mutex> host_lock;
    {
        std::lock_guard lock(g.connect_mutex);
        auto& slot = g.connect[alias];
        if (!slot) slot = std::make_shared<std::mutex>();
        host_lock = slot;
    }
    std::lock_guard attempt(*host_lock);
    // Whoever waited for the lock finds the outcome of the attempt just made, a connection or a
    // fresh failure, and does not start another.
    if (auto found = look()) return std::move(*found);
    auto started = hostfs_start(alias, hooks);
    // Declared before the lock, so it is destroyed after the lock is released.
    std::shared_ptr<Conn> older;
    std::lock_guard lock(g.hosts_mutex);
    HostState& state = g.hosts[alias];
    if (started) {
        older = std::move(state.conn);
        state.conn = started->conn;
        state.failed_at.reset();
        state.rtt_ms = started->rtt_ms;
        state.error.reset();
        state.home = started->home;
        state.since_ms = hostfs_wall_ms(hooks);
        state.up = true;
        state.reconnecting = false;
        return started->conn;
    }
    std::string_view reason = started.error();
    // Avoids a doubled prefix: "offline: box dropped the link" is stored as "box dropped the link"
    // and gets its prefix back in the return below.
    if (reason.starts_with("offline:")) reason.remove_prefix(8);
    const std::string why(utf8::trim(reason));
    older = std::move(state.conn);
    state.failed_at = hostfs_now(hooks);
    state.since_ms = hostfs_wall_ms(hooks);
    state.rtt_ms.reset();
    state.error = why;
    // True only for a host that has been up before; one that was never reached shows just its
    // error.
    state.reconnecting = state.up || state.reconnecting;
    state.up = false;
    return std::unexpected(hostfs_offline(why));
}

// Sends a request and turns the host's refusal into an error, so a reply returned from here has
// "ok" true. With `memo` the reply is also kept for the time the host is offline.
Answer call(const std::string& alias, const Json& request, std::string_view body, bool memo) {
    auto& g = hostfs_globals();
    std::string key;
    // The body is not part of the key, so memoised requests must be told apart by their heads
    // alone.
    if (memo) key = alias + '\x01' + request.dump(-1, ' ', false, Json::error_handler_t::replace);
    const testing::Hooks hooks = hostfs_hooks();
    Answer answer = [&]() -> Answer {
        auto connection = conn(alias);
        if (!connection) return std::unexpected(connection.error());
        return send(*connection, alias, request, body, hooks.call_limit);
    }();
    if (!answer) {
        // Only an offline error is answered from the memo. A time limit or a refusal by the host
        // is passed on, as the host may have something newer to say.
        if (memo && is_offline(answer.error())) {
            std::lock_guard lock(g.memo_mutex);
            if (const auto it = g.memo.entries.find(key); it != g.memo.entries.end()) return it->second.reply;
        }
        return answer;
    }
    const Json& head = answer->head;
    if (!head.is_object() || head.value("ok", Json()) != Json(true)) {
        // Callers compare this exact word, so "missing" wins over any "err" text in the same head.
        if (head.is_object() && head.value("missing", Json()) == Json(true)) return std::unexpected("missing");
        if (head.is_object() && head.contains("err") && head["err"].is_string())
            return std::unexpected(head["err"].get<std::string>());
        return std::unexpected("failed");
    }
    if (memo && answer->body.size() <= kMemoBodyMax) {
        std::lock_guard lock(g.memo_mutex);
        Memo& m = g.memo;
        // The old reply is taken out of both maps and its size subtracted before the new one goes
        // in, or its stale stamp would later evict the new entry.
        if (const auto it = m.entries.find(key); it != m.entries.end()) {
            const std::uint64_t size = it->second.reply.body.size() + key.size() + 256;
            m.total = m.total > size ? m.total - size : 0;
            m.by_stamp.erase(it->second.stamp);
            m.entries.erase(it);
        }
        const std::uint64_t stamp = ++m.stamp;
        m.entries[key] = MemoEntry{stamp, *answer};
        m.by_stamp[stamp] = key;
        m.total += answer->body.size() + key.size() + 256;
        // Stamps only grow, so the first one is the reply stored longest ago; serving a reply from
        // the memo does not renew it. The entry just stored has the highest stamp and is kept.
        while (m.total > kMemoTotalMax && m.entries.size() > 1) {
            const auto oldest = m.by_stamp.begin();
            const auto entry = m.entries.find(oldest->second);
            const std::uint64_t size = entry->second.reply.body.size() + entry->first.size() + 256;
            m.total = m.total > size ? m.total - size : 0;
            m.entries.erase(entry);
            m.by_stamp.erase(oldest);
        }
    }
    return answer;
}

// A copy of the state as it is now; it does not connect, and an unknown host gives the default
// `Link`. The values are listed in the order of the struct's fields.
Link link(const std::string& alias) {
    auto& g = hostfs_globals();
    std::lock_guard lock(g.hosts_mutex);
    const auto it = g.hosts.find(alias);
    if (it == g.hosts.end()) return {};
    const HostState& s = it->second;
    return Link{s.up, s.reconnecting, s.error, s.since_ms, s.rtt_ms, s.home};
}

// A home known from an earlier connection is returned even if the host is down now; only an
// unknown one leads to a connection attempt.
std::optional<std::string> home(const std::string& alias) {
    if (auto known = link(alias).home) return known;
    if (!conn(alias)) return std::nullopt;
    return link(alias).home;
}

// Forgets the connection but does not block the host: the next `conn` may start a new one.
// `dropped` is declared before the lock so that the child is ended after the release.
void close(const std::string& alias) {
    auto& g = hostfs_globals();
    std::shared_ptr<Conn> dropped;
    std::lock_guard lock(g.hosts_mutex);
    HostState& state = g.hosts[alias];
    dropped = std::move(state.conn);
    state.up = false;
}

void close_all() {
    auto& g = hostfs_globals();
    std::vector<std::shared_ptr<Conn>> dropped;
    {
        std::lock_guard lock(g.hosts_mutex);
        for (auto& [alias, state] : g.hosts) {
            if (state.conn) dropped.push_back(std::move(state.conn));
            state.up = false;
        }
    }
}

// The first non-empty function stays; later calls and empty ones change nothing.
void set_ensure(Ensure first) {
    auto& g = hostfs_globals();
    std::lock_guard lock(g.first_mutex);
    if (first && !g.first) g.first = std::move(first);
}


namespace testing {

void set_hooks(Hooks hooks) {
    std::lock_guard lock(hostfs_globals().hooks_mutex);
    hostfs_globals().hooks = std::move(hooks);
}

void reset() {
    auto& g = hostfs_globals();
    // Connections are closed before the states are cleared, since clearing them first would end
    // the children while `hosts_mutex` is held.
    close_all();
    {
        std::lock_guard lock(g.hosts_mutex);
        g.hosts.clear();
    }
    {
        std::lock_guard lock(g.memo_mutex);
        g.memo = Memo{};
    }
    {
        std::lock_guard lock(g.first_mutex);
        g.first = nullptr;
    }
    set_hooks(Hooks{});
    g.starts.store(0);
}

int starts() { return hostfs_globals().starts.load(); }

}  // namespace testing

}  // namespace corvex::hostfs
