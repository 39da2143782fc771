/*
 * Keeps one cached answer to where the companion's service listens and what it can do, and starts
 * the service when nothing listens. `channel_with` is the full path: cache, look-up lock, cache
 * again, socket search, perhaps `start_service`, then `read_caps` and `store`. `channel_now` and
 * `service_state` take no look-up lock and start nothing. The hold flag, loaded by `init_hold` and
 * changed by `set_held`, bars new starts. Cache ages and the start limit follow the replaceable
 * `now`; request times and waits follow the steady clock directly.
 */
#include "companion/instance_channel.hpp"

#include <atomic>
#include <mutex>
#include <thread>

#include "base/json_parse.hpp"
#include "base/poison_lock.hpp"
#include "base/state_file.hpp"
#include "companion/instance_find.hpp"
#include "companion/instance_http.hpp"
#include "companion/own_daemon.hpp"

namespace corvex::instance {

using namespace std::chrono_literals;
using std::chrono::duration_cast;
using std::chrono::seconds;
using SteadyClock = std::chrono::steady_clock;

namespace {

// The look-up lock: one look-up (and start) at a time.
std::mutex g_probe;
// When this process last tried to start the service.
std::mutex g_started_lock;
std::optional<Clock::time_point> g_started;  // guarded by g_started_lock

// There are two levels of nothing: an empty optional means no look-up is stored, while a `State`
// without a socket is the stored finding that nothing listens.
Poisonable<std::optional<State>>& cache() {
    static Poisonable<std::optional<State>> slot;
    return slot;
}

std::atomic<bool> g_hold{false};
std::mutex g_hold_file_lock;
std::optional<fs::path> g_hold_file;  // guarded by g_hold_file_lock; set once

constexpr std::string_view kCapsPath = "/v1/local/capabilities";

// `Unusable` is a recent failure that `channel_with` passes on as none without trying again;
// `LookAgain` means the cache cannot decide.
enum class Fresh { LookAgain, Unusable, Usable };

struct Cached {
    Fresh fresh = Fresh::LookAgain;
    std::optional<Channel> channel;
};

// The cache's answer; with `stale_ok` the age is not considered.
Cached cached(bool stale_ok) {
    auto held = cache().lock();
    if (!held || !**held) return {};
    const State& s = ***held;
    if (!stale_ok) {
        // Whole seconds, rounded down: an entry with capabilities still counts at 119.9 s and no
        // longer at 120 s; one without them ends at 30 s.
        auto age = duration_cast<seconds>(now() - s.at);
        if (age >= (s.caps ? kUsableFor : kUnusableFor)) return {};
    }
    if (!s.socket || !s.caps) return {.fresh = Fresh::Unusable, .channel = std::nullopt};
    return {.fresh = Fresh::Usable, .channel = Channel{.socket = *s.socket, .caps = *s.caps}};
}

void store(State s) {
    // A damaged cache takes nothing, so later callers look up again each time.
    if (auto held = cache().lock()) **held = std::move(s);
}

State nothing_found() { return State{.socket = std::nullopt, .caps = std::nullopt, .at = now()}; }

std::optional<Json> read_caps(const fs::path& socket, bool note) {
    const auto started = SteadyClock::now();
    auto answer = http_with(socket, "GET", kCapsPath, std::nullopt, 5000ms);
    if (note) {
        // The call is noted as good on status 200 alone, even if the body then proves to be no
        // valid document.
        record("socket GET /v1/local/capabilities", SteadyClock::now() - started, answer && answer->status == 200);
    }
    if (!answer || answer->status != 200) return std::nullopt;
    auto doc = parse_json(answer->body);
    if (!doc || !valid_caps(*doc)) return std::nullopt;
    return std::move(*doc);
}

// Starts the service and waits up to 3 s for its socket; records the daemon
// as the app's own when it can be identified.
std::optional<fs::path> start_service(const std::optional<Printed>& printed) {
    auto before_folders = pid_dirs();
    if (printed && printed->socket.has_parent_path()) before_folders.push_back(printed->socket.parent_path());
    // Must be taken before the start: `note_started` gets this earlier picture together with the
    // folders as they are afterwards.
    const auto before = own_daemon::look(before_folders);

    // A failed or timed-out run does not end the attempt. The sockets are still tried, and the
    // run's result only goes into `note_started`.
    auto run = run_binary({"serve", "--daemon"}, 10s);
    std::optional<own_daemon::Pid> announced;
    if (run) {
        announced = own_daemon::announced_pid(run->err);
        if (!announced) announced = own_daemon::announced_pid(run->out);
    }

    std::vector<fs::path> candidates;
    if (printed) {
        candidates.push_back(printed->socket);
    } else {
        for (const auto& folder : data_dirs()) candidates.push_back(folder / "daemon.sock");
    }
    const auto begin = SteadyClock::now();
    std::optional<fs::path> socket;
    for (;;) {
        for (const auto& candidate : candidates) {
            if (connect(candidate, 2s)) {
                socket = candidate;
                break;
            }
        }
        // Tested after a whole round, so a candidate that answers is found even if the time is
        // already up, and at least one round takes place.
        if (socket || SteadyClock::now() - begin >= 3s) break;
        std::this_thread::sleep_for(100ms);
    }
    if (socket) own_daemon::note_started(run && run->success, announced, before, *socket, pid_dirs());
    return socket;
}

}  // namespace

bool valid_caps(const Json& doc) {
    // The `contains` tests must come before `[]`, which on a const document may not be used with a
    // missing key.
    return doc.is_object() && doc.contains("kind") && doc["kind"] == "capabilities" && doc.contains("routes") &&
           doc["routes"].is_array();
}

std::optional<Channel> channel_with(Wait wait) {
    if (auto c = cached(false); c.fresh != Fresh::LookAgain) return c.channel;

    std::unique_lock probe(g_probe, std::defer_lock);
    if (wait == Wait::Yes) {
        probe.lock();
    } else if (!probe.try_lock()) {
        return cached(true).channel;
    }
    // Another thread may have stored its result between the first test and the lock. Without this
    // second test, each waiting thread would repeat the look-up.
    if (auto c = cached(false); c.fresh != Fresh::LookAgain) return c.channel;

    auto found = listening_socket();
    std::optional<fs::path> socket = found.path;
    if (!socket) {
        if (held()) {
            // Stored so that callers do not search again for 30 s. Releasing the hold through
            // `set_held` clears this entry, so the service can be looked for at once.
            store(nothing_found());
            return std::nullopt;
        }
        {
            std::lock_guard started(g_started_lock);
            // After a start at 0 s, look-ups at 40 s and 299 s that find nothing only store that
            // finding; one at 300 s may start the service again.
            if (g_started && duration_cast<seconds>(now() - *g_started) < kStartEvery) {
                store(nothing_found());
                return std::nullopt;
            }
            // Stamped before the attempt, so a failed start counts too, and the lock is free again
            // during the slow start.
            g_started = now();
        }
        socket = start_service(found.printed);
        if (!socket) {
            store(nothing_found());
            return std::nullopt;
        }
    }
    auto caps = read_caps(*socket, true);
    // Also stored without capabilities: `cached_socket` and `reach` can then still tell a silent
    // or unfit service from an absent one. The document is copied here because the returned
    // channel takes the original.
    store(State{.socket = socket, .caps = caps, .at = now()});
    if (!caps) return std::nullopt;
    return Channel{.socket = *socket, .caps = std::move(*caps)};
}

std::optional<Channel> channel_now() {
    // A fresh `Unusable` entry does not stop this function: 5 s after a failed look-up
    // `channel_with` still answers none, while this one searches again. Its own failures leave the
    // cache as it was.
    if (auto c = cached(false); c.fresh == Fresh::Usable) return c.channel;
    auto found = listening_socket();
    if (!found.path) return std::nullopt;
    auto caps = read_caps(*found.path, false);
    if (!caps) return std::nullopt;
    store(State{.socket = found.path, .caps = caps, .at = now()});
    return Channel{.socket = *found.path, .caps = std::move(*caps)};
}

void invalidate() {
    // Empties the stored optional, not the guard around it. The start stamp stays, so forgetting
    // the cache does not permit an earlier start.
    if (auto held = cache().lock()) held->operator*().reset();
}

std::optional<fs::path> cached_socket() {
    auto held = cache().lock();
    if (!held || !**held) return std::nullopt;
    return (**held)->socket;
}

std::optional<Json> capabilities() {
    auto c = channel_with(Wait::No);
    if (!c) return std::nullopt;
    return std::move(c->caps);
}

std::optional<Json> capabilities_now() {
    auto c = channel_now();
    if (!c) return std::nullopt;
    return std::move(c->caps);
}

ServiceState service_state() {
    if (cached(false).fresh == Fresh::Usable) return {.listening = true, .local_read = true};
    auto found = listening_socket();
    if (!found.path) return {};
    auto answer = http_with(*found.path, "GET", kCapsPath, std::nullopt, 5000ms);
    if (!answer || answer->status != 200) return {.listening = true, .local_read = false};
    auto doc = parse_json(answer->body);
    if (!doc) return {.listening = true, .local_read = false};
    auto kind = doc->is_object() ? doc->find("kind") : doc->end();
    // Looser than `valid_caps`, since `routes` is not examined: this can be true where
    // `channel_with` gives none.
    return {.listening = true, .local_read = doc->is_object() && kind != doc->end() && *kind == "capabilities"};
}

int reach() {
    auto held = cache().lock();
    if (!held || !**held) return 0;
    const State& s = ***held;
    if (!s.socket) return 1;
    if (!s.caps) return 2;
    return 3;
}

void init_hold(const fs::path& data_dir) {
    own_daemon::init(data_dir);
    fs::path file;
    {
        std::lock_guard lock(g_hold_file_lock);
        if (!g_hold_file) g_hold_file = data_dir / kHoldFile;
        file = *g_hold_file;
    }
    std::error_code ec;
    // `symlink_status` looks at the name itself, so even a link that leads nowhere counts as a
    // hold.
    g_hold = fs::exists(fs::symlink_status(file, ec));
}

void set_held(bool held_now) {
    // The flag changes first, so the hold applies to later look-ups even while the file is being
    // written. Without a known folder it lasts only as long as this process.
    g_hold = held_now;
    std::optional<fs::path> file;
    {
        std::lock_guard lock(g_hold_file_lock);
        file = g_hold_file;
    }
    if (file) {
        if (held_now) {
            (void)state_file::write_atomic(*file, kHoldText, {.mode = 0600});
        } else {
            std::error_code ignored;
            fs::remove(*file, ignored);
        }
    }
    invalidate();
}

bool held() { return g_hold; }

std::expected<std::chrono::nanoseconds, std::string> wait_up(std::chrono::nanoseconds deadline) {
    invalidate();
    const auto start = SteadyClock::now();
    std::string problem = "no attempt fit in the time limit";
    bool up = false;
    while (SteadyClock::now() - start < deadline) {
        auto remaining = deadline - (SteadyClock::now() - start);
        // At most 2 s and at least 1 ms: with 5 s left an attempt gets 2000 ms, with 700 ms left
        // 700 ms, and with 0.4 ms, which rounds down to 0, it gets 1 ms.
        auto attempt = std::max(1ms, duration_cast<std::chrono::milliseconds>(std::min<std::chrono::nanoseconds>(remaining, 2s)));
        auto found = listening_socket();
        if (found.path) {
            auto answer = http_with(*found.path, "GET", "/health", std::nullopt, attempt);
            if (answer) {
                up = true;
                break;
            }
            if (answer.error().is_connect()) {
                // Each round overwrites `problem`, so a timeout reports what the last attempt met.
                problem = "nothing accepts a connection on " + found.path->string();
            } else {
                problem = found.path->string() + " took the connection but gave no answer (" + answer.error().text + ")";
            }
        } else if (found.printed) {
            problem = "nothing listens on " + found.printed->socket.string();
        } else {
            problem = "nothing listens on " + (data_dirs().front() / "daemon.sock").string();
        }
        auto left = deadline - (SteadyClock::now() - start);
        if (left <= std::chrono::nanoseconds(0)) break;
        std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(left, 250ms));
    }
    // Other threads may have stored a failed look-up during the wait; clearing it lets the next
    // caller see the service now.
    invalidate();
    if (up) return SteadyClock::now() - start;
    return std::unexpected(problem);
}

namespace testing::detail {
void reset_channel() {
    invalidate();
    {
        std::lock_guard lock(g_started_lock);
        g_started.reset();
    }
    g_hold = false;
    std::lock_guard lock(g_hold_file_lock);
    // Forgetting the path lets the next `init_hold` choose another folder, as only the first one
    // given is kept.
    g_hold_file.reset();
}
}  // namespace testing::detail

}  // namespace corvex::instance
