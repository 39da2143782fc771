#include "pty/pty.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "base/unique_fd.hpp"
#include "command/call.hpp"
#include "platform/process.hpp"

extern char** environ;

namespace corvex::pty {

namespace {

using namespace std::chrono_literals;

constexpr size_t kReadChunk = 65536;
constexpr size_t kHeldInputMax = 65536;
// Input the terminal has not taken yet; past this a write is refused rather
// than letting a stuck program grow our memory without end.
constexpr size_t kOutboxMax = 1 << 20;
constexpr auto kTermGrace = 500ms;
constexpr auto kReapWait = 2000ms;
constexpr auto kReaderWait = 2000ms;

// Steady-clock ticks of the last input to a terminal; kNeverTyped before any.
using Ticks = std::int64_t;
constexpr Ticks kNeverTyped = std::numeric_limits<Ticks>::min();

Ticks ticks_of(std::chrono::steady_clock::time_point at) { return at.time_since_epoch().count(); }

bool typed_within(Ticks typed, std::chrono::steady_clock::time_point now) {
    return typed != kNeverTyped && now.time_since_epoch() - std::chrono::steady_clock::duration(typed) < TYPING_WINDOW;
}

// Writes to a non-blocking descriptor until all is written or it would block;
// the count written, or the errno of a failed write.
std::expected<size_t, int> write_until_full(int fd, std::string_view bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t w = ::write(fd, bytes.data() + off, bytes.size() - off);
        if (w > 0) {
            off += static_cast<size_t>(w);
        } else if (w < 0 && errno == EINTR) {
            continue;
        } else if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        } else {
            return std::unexpected(w < 0 ? errno : EIO);
        }
    }
    return off;
}

std::atomic<std::uint64_t> g_generation{1};
std::atomic<std::int64_t> g_backoff_second_ms{1000};

// What a host terminal's reader keeps of its output: the newest bytes, where
// a start failure's reason is found.
constexpr size_t kTailMax = 8192;
// Waiting for the local ssh's exit status: 100 polls 30 ms apart.
constexpr int kExitPolls = 100;
constexpr auto kExitPoll = 30ms;
// Quick reconnect attempts before the terminal gives up (the session keeps
// running on the host and can be attached again).
constexpr std::uint32_t kMaxQuickAttempts = 30;

// A reader can outlive the last handle and the host it reports to (it holds
// the registry while it reconnects), so every event goes through the host's
// liveness check.
void emit_quietly(command::Host* host, command::Event event, const Json& payload) {
    try {
        (void)command::with_live_host(host, [&](command::Host& h) { h.emit(event, payload); });
    } catch (...) {
        // Emit failures are ignored: the front end may already be gone.
    }
}

// `echo`: the first output after input, which the host sends on at once.
void emit_output_quietly(command::Host* host, const std::string& id, std::string_view bytes,
                         std::shared_ptr<void> receipt, bool echo) {
    try {
        (void)command::with_live_host(host, [&](command::Host& h) {
            if (echo) h.emit_echo(id, bytes, std::move(receipt));
            else h.emit_output(id, bytes, std::move(receipt));
        });
    } catch (...) {
        // As above; a receipt the host did not keep is dropped with the throw.
    }
}

// Reads what the terminal has ready, up to the size of `buf`: a fast writer's
// output goes out in few large chunks, a lone echo at once. The count read;
// `ended` is set at the end of the output (end of file, or EIO once every
// holder of the other side is gone).
size_t gather(int fd, std::string& buf, bool& ended) {
    size_t got = 0;
    while (got < buf.size()) {
        ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
        if (n > 0) {
            got += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) ended = true;
            break;
        }
    }
    return got;
}

// The variables a terminal must not inherit from the app: those that make a
// nested agent believe it runs inside another agent or under the companion,
// and the session's id and name, which a start sets when the session has them.
bool inherited_var_removed(std::string_view name) {
    if (name == "CLAUDECODE") return true;
    if (name.starts_with("CLAUDE_") && name != "CLAUDE_CONFIG_DIR") return true;
    return name == "COR_VEX_AGENT" || name == "COR_VEX_ACTIVE" || name == "COR_VEX_WRAPPED" ||
           name == "COR_VEX_EXEC_DEPTH" || name == "COR_VEX_SESSION_ID" || name == "COR_VEX_SESSION_NAME";
}

std::optional<int> signal_number(std::string_view name) {
    static const std::pair<std::string_view, int> kNames[] = {
        {"HUP", SIGHUP},   {"INT", SIGINT},   {"QUIT", SIGQUIT}, {"KILL", SIGKILL},
        {"TERM", SIGTERM}, {"USR1", SIGUSR1}, {"USR2", SIGUSR2}, {"STOP", SIGSTOP},
        {"CONT", SIGCONT}, {"TSTP", SIGTSTP},
    };
    for (auto [n, s] : kNames)
        if (n == name) return s;
    return std::nullopt;
}

struct ProcEntry {
    pid_t pid, ppid, pgrp, sid;
};

// Every process of the table, from /proc; entries that vanish are skipped.
std::vector<ProcEntry> process_table() {
    std::vector<ProcEntry> out;
    DIR* dir = ::opendir("/proc");
    if (!dir) return out;
    while (dirent* e = ::readdir(dir)) {
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        if (!end || *end != '\0' || pid <= 0) continue;
        std::ifstream f(fmt::format("/proc/{}/stat", pid));
        std::string line;
        if (!std::getline(f, line)) continue;
        // The name may hold spaces and parentheses: fields start after the last ')'.
        auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        long ppid = 0, pgrp = 0, sid = 0;
        if (std::sscanf(line.c_str() + close + 1, " %c %ld %ld %ld", &state, &ppid, &pgrp, &sid) != 4)
            continue;
        out.push_back({static_cast<pid_t>(pid), static_cast<pid_t>(ppid), static_cast<pid_t>(pgrp),
                       static_cast<pid_t>(sid)});
    }
    ::closedir(dir);
    return out;
}

// The process, its group, its session and all their descendants.
// Callers keep `root` from being reused (an unreaped leader holds its id).
void signal_tree(pid_t root, int sig) {
    if (root <= 1) return;
    const pid_t self = ::getpid();
    auto table = process_table();
    std::set<pid_t> targets;
    for (const auto& p : table)
        if (p.pid == root || p.pgrp == root || p.sid == root) targets.insert(p.pid);
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& p : table)
            if (targets.contains(p.ppid) && targets.insert(p.pid).second) grew = true;
    }
    ::kill(-root, sig);
    for (pid_t p : targets)
        if (p != self && p > 1) ::kill(p, sig);
}

// Whether the child has exited, without reaping it: an unreaped child keeps
// its process id (and so its group and session ids) from being reused.
bool exited_unreaped(pid_t pid) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
    return info.si_pid != 0;
}

bool child_ended(const std::optional<process::Child>& maybe) {
    if (!maybe) return true;
    const process::Child& child = *maybe;
    if (child.status()) return true;
    if (child.pid() <= 0) return false;
    return exited_unreaped(child.pid());
}

// Ends the children's whole trees and reaps them: all are signalled first,
// then waited for together, so ending many takes as long as ending one.
void end_children(const std::vector<process::Child*>& children) {
    std::vector<process::Child*> live;
    for (process::Child* child : children) {
        // One reaped before is skipped: its id may belong to someone else by now.
        if (child && child->pid() > 0 && !child->status()) live.push_back(child);
    }
    auto all_exited = [&] {
        return std::all_of(live.begin(), live.end(), [](process::Child* c) { return exited_unreaped(c->pid()); });
    };
    for (process::Child* child : live) {
        if (exited_unreaped(child->pid())) continue;
        // HUP is what a closing terminal sends; interactive shells ignore TERM.
        signal_tree(child->pid(), SIGHUP);
        signal_tree(child->pid(), SIGTERM);
        signal_tree(child->pid(), SIGCONT);
    }
    const auto grace_end = std::chrono::steady_clock::now() + kTermGrace;
    while (!all_exited() && std::chrono::steady_clock::now() < grace_end) std::this_thread::sleep_for(5ms);
    // The leaders are at most zombies here, so their ids are still ours.
    for (process::Child* child : live) signal_tree(child->pid(), SIGKILL);
    const auto reap_end = std::chrono::steady_clock::now() + kReapWait;
    for (process::Child* child : live) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(reap_end - std::chrono::steady_clock::now());
        auto st = child->wait_for(std::max(left, std::chrono::milliseconds(0)));
        if (!st || !*st) child->release();  // stuck in the kernel: a background reaper takes it
    }
}

void end_child(process::Child& child) { end_children({&child}); }

struct Terminal;

// What all of one registry's terminals have on their way to the front end.
// The page runs one batch after another, so whatever is out queues ahead of
// a key's echo: with each terminal alone bounded, eight streams kept up to
// 32 MiB queued and the first key typed waited 250-700 ms for its echo.
// Together they may have UNSHOWN_MAX out; a terminal with less than
// OUTFLOW_FLOOR out reads whatever the others have, so an echo is never held
// by them.
struct Outflow {
    std::atomic<size_t> total{0};
    std::mutex mutex;
    std::vector<std::weak_ptr<Terminal>> waiting;  // held for the total; woken as it falls
    std::atomic<bool> anyone_waiting{false};

    void out(size_t n) { total += n; }
    void shown(size_t n);
    void wait(const std::shared_ptr<Terminal>& term) {
        std::lock_guard lock(mutex);
        waiting.push_back(term);
        anyone_waiting = true;
    }
};

// The part of a terminal that its reader thread shares with the registry.
struct Terminal : std::enable_shared_from_this<Terminal> {
    UniqueFd master;  // non-blocking
    UniqueFd wake;    // eventfd: queued input or stop
    std::mutex io;    // orders writes; guards outbox
    std::string outbox;
    std::atomic<bool> want_out{false};
    std::atomic<bool> stop{false};
    std::atomic<bool> replaced{false};  // a new start of the same id took its place
    std::atomic<std::thread::id> reader{};
    // Output emitted whose receipts the host still keeps. Past UNSHOWN_MAX the
    // reader stops reading until the front end catches up: the terminal fills
    // and the kernel holds the writing program, as a slow screen would.
    std::atomic<size_t> unshown{0};
    std::atomic<bool> held{false};  // the reader waits for receipts to come back
    std::shared_ptr<Outflow> outflow;  // the registry's, shared with the receipts
    std::atomic<bool> waits_on_outflow{false};  // listed in outflow's waiting
    // The last input to this terminal, and to any terminal of the registry.
    std::atomic<Ticks> typed_here{kNeverTyped};
    std::shared_ptr<std::atomic<Ticks>> typed_any;
    std::atomic<bool> paused{false};  // the reader waits out a background pause
    std::atomic<bool> echo_due{false};  // input came since the last read: the next output answers it

    // Input came: this terminal is the one typed into now.
    void typed(std::chrono::steady_clock::time_point now) {
        typed_here = ticks_of(now);
        if (typed_any) typed_any->store(ticks_of(now));
        echo_due = true;
        // A terminal typed into while paused reads its echo at once.
        if (paused) poke();
    }

    // Another terminal is being typed into: the last input went there, not here.
    bool in_background(std::chrono::steady_clock::time_point now) const {
        if (!typed_any) return false;
        const Ticks last = typed_any->load();
        return typed_within(last, now) && typed_here.load() != last;
    }

    // Until when this terminal reads nothing, leaving the cores to the echo
    // of a key just typed into another one (ECHO_ROOM); a time before `now`
    // when it does not.
    std::chrono::steady_clock::time_point echo_room_until(std::chrono::steady_clock::time_point now) const {
        if (!in_background(now)) return {};
        return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(typed_any->load())) + ECHO_ROOM;
    }

    std::mutex done_mutex;
    std::condition_variable done_cv;
    bool done = false;

    void poke() {
        std::uint64_t one = 1;
        ssize_t w = ::write(wake.get(), &one, sizeof one);
        (void)w;
    }

    // Writes what the terminal takes now and queues the rest for the reader thread.
    Status send(std::string_view bytes) {
        std::lock_guard lock(io);
        if (!outbox.empty()) {
            if (outbox.size() + bytes.size() > kOutboxMax)
                return fail("The terminal is not taking input; what you typed was not sent.");
            outbox.append(bytes);
            return {};
        }
        auto written = write_until_full(master.get(), bytes);
        if (!written) return fail(Error::from_errno(written.error(), "write to terminal"));
        const size_t off = *written;
        if (off < bytes.size()) {
            outbox.assign(bytes.substr(off));
            want_out = true;
            poke();
        }
        return {};
    }

    // Called by the reader thread when the terminal takes input again.
    void flush_outbox() {
        std::lock_guard lock(io);
        // A failed write means the terminal is gone, and its input with it.
        const size_t off = write_until_full(master.get(), outbox).value_or(outbox.size());
        outbox.erase(0, off);
        if (outbox.empty()) want_out = false;
    }

    // Whether the reader must wait for the front end before reading more. The
    // flag is raised before the count is looked at again, so a receipt
    // dropped in between still wakes the reader.
    bool hold() {
        if (!over()) return false;
        held = true;
        if (outflow && !waits_on_outflow.exchange(true)) outflow->wait(shared_from_this());
        if (!over()) {
            held = false;
            return false;
        }
        return true;
    }

    bool over() const {
        const size_t own = unshown.load();
        if (own >= UNSHOWN_MAX) return true;
        return outflow && own >= OUTFLOW_FLOOR && outflow->total.load() >= UNSHOWN_MAX;
    }

    // A receipt came back: `n` bytes were shown.
    void shown(size_t n) {
        const size_t left = unshown.fetch_sub(n) - n;
        if (left < UNSHOWN_MAX && held.exchange(false)) poke();
    }

    void mark_done() {
        std::lock_guard lock(done_mutex);
        done = true;
        done_cv.notify_all();
    }

    // Stops the reader thread and waits (bounded) until it has finished.
    void stop_reader() {
        ask_reader_to_stop();
        wait_reader_until(std::chrono::steady_clock::now() + kReaderWait);
    }
    void ask_reader_to_stop() {
        stop = true;
        poke();
    }
    void wait_reader_until(std::chrono::steady_clock::time_point deadline) {
        if (reader.load() == std::this_thread::get_id()) return;
        std::unique_lock lock(done_mutex);
        done_cv.wait_until(lock, deadline, [&] { return done; });
    }
};

struct Session {
    std::string held_input;
    std::optional<std::string> host;
    std::optional<std::uint32_t> pid;
    std::optional<process::Child> child;
    std::shared_ptr<Terminal> term;
    std::uint64_t generation = 0;
    std::uint16_t cols = 0, rows = 0;
    bool link_down = false;
};

void end_session(Session& s) {
    if (s.child) end_child(*s.child);
    if (s.term) s.term->stop_reader();
}

// Ends many terminals within the bound of one.
void end_sessions(std::map<std::string, Session>& sessions) {
    std::vector<process::Child*> children;
    for (auto& [id, s] : sessions) {
        if (s.child) children.push_back(&*s.child);
    }
    end_children(children);
    for (auto& [id, s] : sessions) {
        if (s.term) s.term->ask_reader_to_stop();
    }
    const auto deadline = std::chrono::steady_clock::now() + kReaderWait;
    for (auto& [id, s] : sessions) {
        if (s.term) s.term->wait_reader_until(deadline);
    }
}

struct ReaderStart {
    command::Host* host;
    std::string id;
    std::shared_ptr<Terminal> term;
    std::optional<std::uint32_t> pid;
    std::weak_ptr<PtyManager::Registry> registry;
    std::uint64_t generation;
    SpawnPlan plan;  // what was started; a host terminal reconnects with it
    std::chrono::steady_clock::time_point started;
    std::uint32_t attempt = 0;  // 0 for a fresh start, else the reconnect attempt
    std::shared_ptr<const ReaderHooks> hooks;  // taken at the start, never empty
};

Result<std::uint32_t> start(const std::shared_ptr<PtyManager::Registry>& reg, command::Host* host,
                            const std::string& id, SpawnPlan plan, std::uint64_t generation,
                            std::uint32_t attempt = 0, bool link_down = false);

void reader_main(ReaderStart r);

// Kept by the front end until it has shown a chunk; gives the chunk's bytes
// back to its terminal, if the terminal is still there.
void Outflow::shown(size_t n) {
    const size_t left = total.fetch_sub(n) - n;
    if (left >= UNSHOWN_MAX || !anyone_waiting.load()) return;
    std::vector<std::weak_ptr<Terminal>> woken;
    {
        std::lock_guard lock(mutex);
        woken.swap(waiting);
        anyone_waiting = false;
    }
    // Each looks again; one that still has too much out lists itself anew.
    for (const auto& w : woken) {
        if (auto term = w.lock()) {
            term->waits_on_outflow = false;
            if (term->held.exchange(false)) term->poke();
        }
    }
}

class Receipt {
public:
    Receipt(const std::shared_ptr<Terminal>& term, size_t bytes)
        : m_term(term), m_outflow(term->outflow), m_bytes(bytes) {
        term->unshown += bytes;
        if (m_outflow) m_outflow->out(bytes);
    }
    ~Receipt() {
        if (auto term = m_term.lock()) term->shown(m_bytes);
        // Counted even when the terminal is gone, or the others would stay held.
        if (m_outflow) m_outflow->shown(m_bytes);
    }
    Receipt(const Receipt&) = delete;
    Receipt& operator=(const Receipt&) = delete;

private:
    std::weak_ptr<Terminal> m_term;
    std::shared_ptr<Outflow> m_outflow;
    size_t m_bytes;
};

}  // namespace

struct PtyManager::Registry {
    std::mutex mutex;
    bool poisoned = false;
    std::map<std::string, Session> sessions;
    EndHooks hooks;
    // Shared with the readers, which may outlive the registry.
    std::shared_ptr<const ReaderHooks> reader_hooks = std::make_shared<const ReaderHooks>();
    // The last input to any of its terminals, shared with their readers.
    std::shared_ptr<std::atomic<Ticks>> typed = std::make_shared<std::atomic<Ticks>>(kNeverTyped);
    // What its terminals have out, shared with their readers and receipts.
    std::shared_ptr<Outflow> outflow = std::make_shared<Outflow>();

    // The registry lock. An exception escaping while it is held leaves the
    // map in an unknown state: the registry is then unusable for good.
    class Lock {
    public:
        explicit Lock(Registry& r)
            : m_reg(r), m_lock(r.mutex), m_exceptions(std::uncaught_exceptions()) {}
        ~Lock() {
            if (std::uncaught_exceptions() > m_exceptions) m_reg.poisoned = true;
        }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        Registry& m_reg;
        std::unique_lock<std::mutex> m_lock;
        int m_exceptions;
    };

    ~Registry() {
        std::map<std::string, Session> left;
        {
            std::lock_guard lock(mutex);
            left.swap(sessions);
        }
        end_sessions(left);
    }
};

namespace {

bool is_current(const std::shared_ptr<PtyManager::Registry>& reg, const std::string& id,
                std::uint64_t generation) {
    if (!reg) return false;
    PtyManager::Registry::Lock lock(*reg);
    if (reg->poisoned) return false;
    auto it = reg->sessions.find(id);
    return it != reg->sessions.end() && it->second.generation == generation;
}

// The terminal's output has ended: once its program has ended too (it
// normally has by then), reap it, so that it does not stay a zombie until the
// terminal is killed. The record stays. A program that still runs after the
// wait is left to `kill`, as is one whose terminal is being ended meanwhile.
void reap_after_output(const ReaderStart& r) {
    if (!r.pid) return;
    const auto pid = static_cast<pid_t>(*r.pid);
    const auto deadline = std::chrono::steady_clock::now() + kReapWait;
    for (;;) {
        if (r.term->stop) return;
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return;  // reaped
        if (info.si_pid != 0) break;
        if (std::chrono::steady_clock::now() >= deadline) return;
        std::this_thread::sleep_for(5ms);
    }
    auto reg = r.registry.lock();
    if (!reg) return;
    PtyManager::Registry::Lock lock(*reg);
    if (reg->poisoned) return;
    auto it = reg->sessions.find(r.id);
    if (it == reg->sessions.end() || it->second.generation != r.generation || !it->second.child) return;
    (void)it->second.child->try_wait();
}

// Whether the registry holds a terminal of another generation under `id`.
bool held_by_another(const std::shared_ptr<PtyManager::Registry>& reg, const std::string& id,
                     std::uint64_t generation) {
    PtyManager::Registry::Lock lock(*reg);
    if (reg->poisoned) return false;
    auto it = reg->sessions.find(id);
    return it != reg->sessions.end() && it->second.generation != generation;
}

// Marks the host terminal's link down (typed input is held from now on)
// while the registry still holds this generation.
void mark_link_down(const std::shared_ptr<PtyManager::Registry>& reg, const ReaderStart& r) {
    PtyManager::Registry::Lock lock(*reg);
    if (reg->poisoned) return;
    auto it = reg->sessions.find(r.id);
    if (it != reg->sessions.end() && it->second.generation == r.generation) it->second.link_down = true;
}

// The host terminal ends for good: its entry goes (with its held input), the
// session's callers are revoked and, unless the run is kept for a later
// attach, everything the app holds for it is forgotten.
void host_give_up(const ReaderStart& r, const std::shared_ptr<PtyManager::Registry>& reg,
                  const std::optional<std::string>& reason, bool keep_run) {
    std::optional<Session> removed;
    {
        PtyManager::Registry::Lock lock(*reg);
        if (!reg->poisoned) {
            auto it = reg->sessions.find(r.id);
            if (it != reg->sessions.end() && it->second.generation == r.generation) {
                removed = std::move(it->second);
                reg->sessions.erase(it);
            }
        }
    }
    if (removed) {
        const EndHooks& hooks = reg->hooks;
        if (hooks.revoke) hooks.revoke(r.id);
        if (!keep_run) {
            if (hooks.forget) hooks.forget(r.id);
            if (hooks.forget_run) hooks.forget_run(r.id);
            if (hooks.registration_ended) hooks.registration_ended(r.id);
        }
        end_session(*removed);
    }
    if (r.hooks->exited) r.hooks->exited(r.id);
    emit_quietly(r.host, "pty-exit", exit_payload(r.id, reason));
}

// Sleeps `d` unless the terminal is ended meanwhile; false when it was.
bool backoff_sleep(const Terminal& t, std::chrono::milliseconds d) {
    const auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until) {
        if (t.stop) return false;
        std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(10ms, until - std::chrono::steady_clock::now()));
    }
    return !t.stop;
}

// The end of a host terminal's output: the local ssh's exit code says
// whether the link dropped (255: reconnect with back-off), the session could
// not be attached (86: the reason from the output) or the session ended.
// Every step that acts on the entry first checks that it still carries this
// generation; a kill or a new start meanwhile ends this thread silently.
void host_end(const ReaderStart& r, const std::shared_ptr<PtyManager::Registry>& reg, const std::string& tail) {
    mark_link_down(reg, r);
    std::optional<int> code;
    for (int i = 0; i < kExitPolls && !code; ++i) {
        {
            PtyManager::Registry::Lock lock(*reg);
            if (reg->poisoned) return;
            auto it = reg->sessions.find(r.id);
            if (it == reg->sessions.end() || it->second.generation != r.generation) return;
            if (it->second.child) {
                if (auto st = it->second.child->status()) {
                    code = st->shell_code();
                } else if (auto polled = it->second.child->try_wait(); polled && *polled) {
                    code = (*polled)->shell_code();
                }
            }
        }
        if (!code) std::this_thread::sleep_for(kExitPoll);
    }
    if (!code) return host_give_up(r, reg, std::nullopt, false);
    if (*code == 86) {
        std::optional<std::string> reason;
        if (r.hooks->start_failure) reason = r.hooks->start_failure(tail);
        return host_give_up(r, reg, reason.value_or("no reason given"), false);
    }
    if (*code != 255) return host_give_up(r, reg, std::nullopt, false);

    mark_link_down(reg, r);
    const std::uint32_t n = std::chrono::steady_clock::now() - r.started > 60s ? 0 : r.attempt;
    if (n >= kMaxQuickAttempts) return host_give_up(r, reg, std::nullopt, true);
    const std::uint64_t delay = backoff_seconds(n);
    emit_text(r.host, r.id, reconnect_notice(r.plan.host.value_or(""), delay));
    if (!backoff_sleep(*r.term, std::chrono::milliseconds(static_cast<std::int64_t>(delay) * g_backoff_second_ms.load())))
        return;
    std::uint16_t cols = 0, rows = 0;
    {
        PtyManager::Registry::Lock lock(*reg);
        if (reg->poisoned) return;
        auto it = reg->sessions.find(r.id);
        if (it == reg->sessions.end() || it->second.generation != r.generation) return;
        cols = it->second.cols;
        rows = it->second.rows;
    }
    SpawnPlan next = r.plan;
    next.cols = cols;
    next.rows = rows;
    auto argv = r.plan.reconnect();
    if (!argv) {
        emit_text(r.host, r.id, "\x1b[2m[Corvex] " + argv.error() + "\x1b[0m\r\n");
    } else {
        next.argv = std::move(*argv);
        if (start(reg, r.host, r.id, next, r.generation, n + 1, false)) return;
    }
    // A process that only exits with 255 carries the back-off on, its
    // reader taking the next step; typed input stays held meanwhile.
    next.argv = {"/bin/sh", "-c", "exit 255"};
    (void)start(reg, r.host, r.id, std::move(next), r.generation, n + 1, true);
}

}  // namespace

ReadPace::Clock::duration ReadPace::read(Clock::time_point at, size_t got, bool background) {
    if (background) {
        // Paused reads say nothing of the free rate; its next window starts after them.
        from_ = {};
        const Clock::time_point last = std::exchange(last_, at);
        if (!(rate_ > 0)) return BACKGROUND_PAUSE;
        const double share = BACKGROUND_KEEP * rate_;  // bytes a second
        // The time since the last read, pause and lateness alike, is what the
        // share allows. Pacing read by read, with at most half of the last
        // lateness taken off, lost the spare part of every shortest pause
        // after a short read and much of a late wake-up before a short
        // pause. Saving up without a bound (all lateness made up since the
        // background began) took the echo's median to 1.5-2.1x quiet and its
        // p99 to 3-6x: after a stall the reads came back to back.
        if (last == Clock::time_point{}) budget_ = 0;
        else if (at > last) budget_ += share * std::chrono::duration<double>(at - last).count();
        budget_ = std::min(budget_, share * std::chrono::duration<double>(BACKGROUND_CREDIT_MAX).count());
        budget_ -= static_cast<double>(got);
        const std::chrono::duration<double> due(-budget_ / share);
        if (!(due < BACKGROUND_PAUSE)) {
            // Owed past the longest pause is dropped: what the terminal held
            // was more than the share allows in one, and the next read owes
            // only its own bytes.
            budget_ = -share * std::chrono::duration<double>(BACKGROUND_PAUSE).count();
            return BACKGROUND_PAUSE;
        }
        // The time a shortest pause gives beyond the debt is saved up for
        // the next pauses, within the bound.
        if (!(due > BACKGROUND_PAUSE_MIN)) return BACKGROUND_PAUSE_MIN;
        return std::chrono::duration_cast<Clock::duration>(due);  // rounds down: never below the share
    }
    last_ = {};
    if (from_ == Clock::time_point{}) {
        from_ = at;
        bytes_ = 0;
        return {};
    }
    bytes_ += got;
    const std::chrono::duration<double> span = at - from_;
    if (span >= 1s) {
        rate_ = static_cast<double>(bytes_) / span.count();
        from_ = at;
        bytes_ = 0;
    }
    return {};
}

namespace {

void reader_main(ReaderStart r) {
    {
        std::string name = "pty-" + r.id;
        name.resize(std::min<size_t>(name.size(), 15));
        ::pthread_setname_np(::pthread_self(), name.c_str());
    }
    Terminal& t = *r.term;
    std::string buf(kReadChunk, '\0');
    std::string tail;
    bool stopped = false;
    {
        const ReaderHooks::Watch watch = r.hooks->watch_output ? r.hooks->watch_output(r.host, r.id) : nullptr;
        // Until when a background pause lasts (min: none).
        auto read_after = std::chrono::steady_clock::time_point::min();
        ReadPace pace;
        for (;;) {
            const auto now = std::chrono::steady_clock::now();
            read_after = std::max(read_after, t.echo_room_until(now));
            // Raised before the input time is looked at, so input that comes
            // in between still wakes the reader.
            t.paused = now < read_after;
            if (t.paused && !t.in_background(now)) {
                read_after = std::chrono::steady_clock::time_point::min();
                t.paused = false;
            }
            const bool pausing = now < read_after;
            const int timeout =
                pausing ? static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(read_after - now).count()) : -1;
            // While held or paused the master is not polled for output (its
            // hang-up is still reported); input, resizing and ending go on meanwhile.
            const short want =
                static_cast<short>((pausing || t.hold() ? 0 : POLLIN) | (t.want_out ? POLLOUT : 0));
            pollfd fds[2] = {
                {t.master.get(), want, 0},
                {t.wake.get(), POLLIN, 0},
            };
            int n = ::poll(fds, 2, timeout);
            if (n < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (fds[1].revents & POLLIN) {
                std::uint64_t v;
                ssize_t rd = ::read(t.wake.get(), &v, sizeof v);
                (void)rd;
                if (t.stop) {
                    stopped = true;
                    break;
                }
            }
            if (fds[0].revents & POLLOUT) t.flush_outbox();
            // Output that came while a key's echo has the room waits it out
            // (the loop's top pauses until then); an end does not.
            if (const auto woke = std::chrono::steady_clock::now();
                (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == POLLIN && woke < t.echo_room_until(woke))
                continue;
            if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
                bool ended = false;
                const size_t got = gather(t.master.get(), buf, ended);
                if (got > 0) {
                    std::string_view chunk(buf.data(), got);
                    emit_output_quietly(r.host, r.id, chunk, std::make_shared<Receipt>(r.term, got), t.echo_due.exchange(false));
                    const auto read_at = std::chrono::steady_clock::now();
                    const bool background = t.in_background(read_at);
                    const auto pause = pace.read(read_at, got, background);
                    if (background) read_after = read_at + pause;
                    if (watch) watch(chunk);
                    if (r.plan.reconnect) {
                        tail.append(chunk);
                        if (tail.size() > kTailMax) tail.erase(0, tail.size() - kTailMax);
                    }
                }
                if (ended) break;
            }
        }
    }
    auto reg = r.registry.lock();
    if (reg && !stopped && r.plan.reconnect) {
        host_end(r, reg, tail);
        reg.reset();
        t.mark_done();
        return;
    }
    if (reg && !stopped) {
        const bool current = is_current(reg, r.id, r.generation);
        const EndHooks& hooks = reg->hooks;
        if (r.pid && hooks.revoke_root) hooks.revoke_root(r.id, *r.pid);
        if (current) {
            if (hooks.forget) hooks.forget(r.id);
            if (hooks.registration_ended) hooks.registration_ended(r.id);
        }
    }
    // A killed or detached terminal reports its end too: the front end may be
    // waiting for it. One that a new start of the same id replaced stays
    // silent, since the id names its successor now; so does every terminal
    // once the registry itself is gone.
    if (reg && !t.replaced && !held_by_another(reg, r.id, r.generation)) {
        if (r.hooks->exited) r.hooks->exited(r.id);
        emit_quietly(r.host, "pty-exit", exit_payload(r.id, std::nullopt));
    }
    const bool ended_by_itself = reg && !stopped;
    reg.reset();
    if (ended_by_itself) reap_after_output(r);
    t.mark_done();
}

Result<std::uint32_t> start(const std::shared_ptr<PtyManager::Registry>& reg, command::Host* host,
                            const std::string& id, SpawnPlan plan, std::uint64_t generation,
                            std::uint32_t attempt, bool link_down) {
    if (plan.argv.empty()) return fail("empty command");
    const auto started = std::chrono::steady_clock::now();

    winsize ws{};
    ws.ws_row = std::max<std::uint16_t>(plan.rows, 2);
    ws.ws_col = std::max<std::uint16_t>(plan.cols, 10);
    int mfd = -1, sfd = -1;
    if (::openpty(&mfd, &sfd, nullptr, nullptr, &ws) != 0)
        return fail("openpty: " + os_error_text(errno));
    UniqueFd master(mfd), slave(sfd);
    ::fcntl(master.get(), F_SETFD, FD_CLOEXEC);
    ::fcntl(slave.get(), F_SETFD, FD_CLOEXEC);
    ::fcntl(master.get(), F_SETFL, ::fcntl(master.get(), F_GETFL) | O_NONBLOCK);

    process::Command cmd(plan.argv.front(),
                         std::vector<std::string>(plan.argv.begin() + 1, plan.argv.end()));
    cmd.cwd = plan.cwd;
    for (char** e = environ; e && *e; ++e) {
        std::string_view kv(*e);
        auto eq = kv.find('=');
        if (eq == std::string_view::npos) continue;
        if (std::string_view name = kv.substr(0, eq); inherited_var_removed(name))
            cmd.unset_env(std::string(name));
    }
    for (const auto& [name, value] : plan.env) cmd.set_env(name, value);
    cmd.in = process::Stdio::from_fd(slave.get());
    cmd.out = process::Stdio::from_fd(slave.get());
    cmd.err = process::Stdio::from_fd(slave.get());
    cmd.group = process::Group::NewSession;
    cmd.controlling_tty = true;

    auto child = process::Child::start(std::move(cmd));
    if (!child) return fail("spawn: " + child.error().message, child.error().detail);
    slave.reset();

    auto term = std::make_shared<Terminal>();
    term->master = std::move(master);
    term->wake = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    term->typed_any = reg->typed;
    term->outflow = reg->outflow;
    if (!term->wake) {
        int err = errno;
        end_child(*child);
        return fail("reader: " + os_error_text(err));
    }

    const pid_t raw_pid = child->pid();
    std::optional<std::uint32_t> pid;
    if (raw_pid > 0) pid = static_cast<std::uint32_t>(raw_pid);

    std::optional<Session> replaced;
    std::string held;
    {
        PtyManager::Registry::Lock lock(*reg);
        if (reg->poisoned) {
            child->release();
            return fail("lock poisoned");
        }
        Session s;
        if (auto it = reg->sessions.find(id); it != reg->sessions.end()) {
            // Another start of the same id got in between: its terminal is
            // ended below rather than left running unseen.
            s.held_input = std::exchange(it->second.held_input, {});
            replaced = std::move(it->second);
            reg->sessions.erase(it);
        }
        s.host = plan.host;
        s.pid = pid;
        s.child = std::move(*child);
        s.term = term;
        s.generation = generation;
        s.cols = plan.cols;
        s.rows = plan.rows;
        s.link_down = link_down;
        // The link is back: what was typed meanwhile goes first.
        if (!link_down) held = std::exchange(s.held_input, {});
        reg->sessions.emplace(id, std::move(s));
    }
    if (!held.empty()) (void)term->send(held);
    if (replaced) {
        if (replaced->term) replaced->term->replaced = true;
        end_session(*replaced);
    }

    try {
        std::thread th(reader_main,
                       ReaderStart{host, id, term, pid, std::weak_ptr(reg), generation, std::move(plan), started,
                                   attempt, reg->reader_hooks});
        term->reader = th.get_id();
        th.detach();
    } catch (const std::system_error& e) {
        term->mark_done();
        return fail(std::string("thread: ") + e.what());
    }
    return pid.value_or(0);
}

}  // namespace

Json output_payload(const std::string& id, std::string_view bytes) {
    Json j = Json::object();
    j["id"] = id;
    j["data"] = base64::encode(bytes);
    return j;
}

Json exit_payload(const std::string& id, const std::optional<std::string>& reason) {
    Json j = Json::object();
    j["id"] = id;
    if (reason) j["reason"] = *reason;
    return j;
}

std::string reconnect_notice(std::string_view alias, std::uint64_t delay_s) {
    return fmt::format(
        "\r\n\x1b[2m[Corvex] The connection to {} dropped; the agent keeps running there. Reconnecting in {} s\u2026 "
        "What you type now is sent once it is back.\x1b[0m\r\n",
        alias, delay_s);
}

std::uint64_t backoff_seconds(std::uint32_t n) { return std::min<std::uint64_t>(std::uint64_t{1} << std::min<std::uint32_t>(n, 5), 30); }

namespace testing {
void set_backoff_second(std::chrono::milliseconds ms) { g_backoff_second_ms = ms.count(); }
}  // namespace testing

void emit_text(command::Host* host, const std::string& id, std::string_view text) {
    emit_output_quietly(host, id, text, nullptr, false);
}

void kill_group(std::string_view signal, std::uint32_t pid) {
    if (pid == 0 || pid == 1 || signal.empty()) return;
    for (char c : signal) {
        bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (!alnum) return;
    }
    auto sig = signal_number(signal);
    if (!sig) return;
    signal_tree(static_cast<pid_t>(pid), *sig);
}

PtyManager::PtyManager(EndHooks hooks, ReaderHooks reader) : m_reg(std::make_shared<Registry>()) {
    m_reg->hooks = std::move(hooks);
    m_reg->reader_hooks = std::make_shared<const ReaderHooks>(std::move(reader));
}

Result<std::uint32_t> PtyManager::spawn(command::Host* host, const std::string& id,
                                        SpawnPlan plan) const {
    {
        // The terminal this start replaces reports no end: the id is the new one's.
        Registry::Lock lock(*m_reg);
        auto it = m_reg->sessions.find(id);
        if (!m_reg->poisoned && it != m_reg->sessions.end() && it->second.term) it->second.term->replaced = true;
    }
    (void)kill(id);
    const std::uint64_t generation = g_generation.fetch_add(1);
    return start(m_reg, host, id, std::move(plan), generation);
}

Status PtyManager::write(const std::string& id, std::string_view bytes) const {
    std::shared_ptr<Terminal> term;
    std::uint64_t generation = 0;
    bool on_host = false;
    {
        Registry::Lock lock(*m_reg);
        if (m_reg->poisoned) return fail("lock poisoned");
        auto it = m_reg->sessions.find(id);
        if (it == m_reg->sessions.end()) return fail("no such session");
        Session& s = it->second;
        if (s.link_down) {
            if (s.held_input.size() + bytes.size() > kHeldInputMax)
                return fail("The connection is down and the typed input is full; it is sent once "
                            "the session is back.");
            s.held_input.append(bytes);
            return {};
        }
        term = s.term;
        generation = s.generation;
        on_host = s.host.has_value();
    }
    // Outside the registry lock: a terminal that is slow to take input holds
    // up nobody else.
    term->typed(std::chrono::steady_clock::now());
    auto sent = term->send(bytes);
    if (sent || !on_host) return sent;
    Registry::Lock lock(*m_reg);
    if (m_reg->poisoned) return fail("lock poisoned");
    auto it = m_reg->sessions.find(id);
    if (it == m_reg->sessions.end() || it->second.generation != generation) return sent;
    Session& s = it->second;
    if (s.held_input.size() + bytes.size() > kHeldInputMax) return sent;
    s.link_down = true;
    s.held_input.append(bytes);
    return {};
}

Status PtyManager::resize(const std::string& id, std::uint16_t cols, std::uint16_t rows) const {
    Registry::Lock lock(*m_reg);
    if (m_reg->poisoned) return fail("lock poisoned");
    auto it = m_reg->sessions.find(id);
    if (it == m_reg->sessions.end()) return fail("no such session");
    Session& s = it->second;
    s.cols = cols;
    s.rows = rows;
    winsize ws{};
    ws.ws_row = std::max<std::uint16_t>(rows, 2);
    ws.ws_col = std::max<std::uint16_t>(cols, 10);
    if (::ioctl(s.term->master.get(), TIOCSWINSZ, &ws) != 0) return fail(os_error_text(errno));
    return {};
}

std::optional<std::string> PtyManager::kill(const std::string& id) const {
    std::optional<Session> removed;
    {
        Registry::Lock lock(*m_reg);
        if (m_reg->poisoned) return std::nullopt;
        auto it = m_reg->sessions.find(id);
        if (it == m_reg->sessions.end()) return std::nullopt;
        removed = std::move(it->second);
        m_reg->sessions.erase(it);
    }
    const EndHooks& hooks = m_reg->hooks;
    if (removed->host) {
        if (hooks.revoke) hooks.revoke(id);
    } else if (removed->pid) {
        if (hooks.revoke_root) hooks.revoke_root(id, *removed->pid);
    }
    end_session(*removed);
    return removed->host;
}

std::vector<std::pair<std::string, std::uint32_t>> PtyManager::pids() const {
    std::vector<std::pair<std::string, std::uint32_t>> out;
    Registry::Lock lock(*m_reg);
    if (m_reg->poisoned) return out;
    for (const auto& [id, s] : m_reg->sessions)
        if (s.pid) out.emplace_back(id, *s.pid);
    return out;
}

std::optional<std::uint32_t> PtyManager::live_local_pid(const std::string& id) const {
    Registry::Lock lock(*m_reg);
    if (m_reg->poisoned) return std::nullopt;
    auto it = m_reg->sessions.find(id);
    if (it == m_reg->sessions.end() || it->second.host || child_ended(it->second.child))
        return std::nullopt;
    return it->second.pid;
}

std::optional<std::string> PtyManager::live_host(const std::string& id) const {
    Registry::Lock lock(*m_reg);
    if (m_reg->poisoned) return std::nullopt;
    auto it = m_reg->sessions.find(id);
    if (it == m_reg->sessions.end() || child_ended(it->second.child)) return std::nullopt;
    return it->second.host;
}

std::optional<std::pair<std::uint16_t, std::uint16_t>> PtyManager::size_of(
    const std::string& id) const {
    Registry::Lock lock(*m_reg);
    if (m_reg->poisoned) return std::nullopt;
    auto it = m_reg->sessions.find(id);
    if (it == m_reg->sessions.end()) return std::nullopt;
    return std::pair{it->second.cols, it->second.rows};
}

}  // namespace corvex::pty
