// Local terminals: the registry of pseudo-terminal sessions by workspace
// session id, their start, input, size and end, and the reader thread that
// streams each terminal's output to the front end.
//
// Guarantees:
// - every terminal's program is a session leader with the pseudo-terminal as
//   its controlling terminal, so its whole tree can be found and ended;
// - output is emitted in order as "pty-output" {"id", "data": standard
//   Base64}, one event for what one wake of the reader finds ready (up to
//   64 KiB): a fast writer's output goes out in few large chunks, a lone
//   keystroke's echo at once; the byte stream is exactly the terminal's.
//   What else reads the output (the status reports) is the registry's
//   owner's to say, in the `ReaderHooks` it makes the registry with;
// - at most about 4 MiB of a terminal's output is on its way to the front end
//   (emitted, its receipt not yet back from the host); past that the reader
//   stops reading that terminal until the front end catches up, so the
//   kernel holds the writing program as a real terminal would. Input,
//   resizing and ending work all the while;
// - "pty-exit" {"id"} is emitted once when a terminal's output ends, also
//   when it was killed or detached (`kill` returns after it was sent); only a
//   terminal replaced by a newer start of the same id stays silent, so a late
//   exit can never be taken for the exit of the newer terminal;
// - the registry lock is never held while blocking on a terminal: typed input
//   that the terminal cannot take at once is queued and written by the
//   terminal's own thread;
// - ending a terminal ends its whole process tree (HUP and TERM, a grace of
//   500 ms, then KILL) and reaps its program within about 3 s; ending many
//   (dropping the registry) signals them all first and takes no longer;
// - a program that ends by itself is reaped when its output ends, so it does
//   not stay a zombie; its record stays until the terminal is killed.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace corvex::command {
class Host;
}  // namespace corvex::command

namespace corvex::pty {

using EnvPair = std::pair<std::string, std::string>;

// How much of a terminal's output may be on its way to the front end before
// its reader waits: a few screens' worth of scrolling text many times over,
// small enough that five busy terminals stay far below the app's own size.
inline constexpr std::size_t UNSHOWN_MAX = 4 << 20;
// All of an app's terminals together may have UNSHOWN_MAX out as well (what
// is out queues ahead of a key's echo); one with less than this out still
// reads whatever the others have, so an echo is never held behind them.
inline constexpr std::size_t OUTFLOW_FLOOR = 256 << 10;

// While a person types into one terminal (the one with the last input),
// every other terminal reads its output only after pauses, until
// TYPING_WINDOW after the last key: the programs streaming behind it are held
// by their full terminals, so they leave the cores to the typed key's echo.
// Nothing is dropped; they just print more slowly meanwhile. The pauses are
// sized so that a terminal keeps BACKGROUND_KEEP of the rate it read at with
// nobody typing: a fixed 40 ms held eight streams to about 3.7 MiB/s whatever
// their own rate, a quarter of it where they ran at 14 MiB/s. 0.6 kept
// 0.69-0.82 of the rate with the echo's median 1.54x quiet. On four loaded
// cores a background read comes back 1.0-1.4 ms after its pause at the
// median, 5-8 ms at the 90th percentile and 11-18 ms at the 99th, after
// pauses of 16-40 ms (a full terminal gives 20-40 KiB a read). With the
// budget (ReadPace), 0.55 kept 0.53-0.60 where the streams ran at
// 9.5-11.6 MiB/s, the echo's median 1.25-1.33x quiet, and 0.50-0.57 at
// 17-20 MiB/s with the median 1.36-1.52x: there one read's share is about
// 13 ms, so the shortest pause and a late wake-up leave it little room.
// 0.58 kept 0.56 at 17 MiB/s with the median 1.68x.
//
// Most of that cost was not the app's: a program printing short lines to
// a terminal costs the kernel about a third of a core for each MiB/s it
// writes on these machines (the writers took 90% of four cores with nobody
// typing), and each background read lets it write again at once. So for
// ECHO_ROOM after each key no other terminal reads at all: the key's echo
// and the frame that draws it get the cores. The budget credits the wait,
// and a shortest pause of 5 ms lets the reads after it catch up (with 10,
// 0.55 kept 0.53). With the room and the echo sent at once (shell/window),
// on four cores with the others busy, 0.55 kept 0.54-0.57 where the streams
// ran at 18-20 MiB/s, the echo's median 1.15-1.33x quiet, and 0.58 kept
// 0.56-0.59 at 21-24 MiB/s with the median 1.16-1.29x.
inline constexpr std::chrono::milliseconds TYPING_WINDOW{1000};
inline constexpr std::chrono::milliseconds BACKGROUND_PAUSE{40};      // the longest
inline constexpr std::chrono::milliseconds BACKGROUND_PAUSE_MIN{5};  // the shortest
// The most a terminal may have saved up toward its next pauses, in time at
// its share: a usual wake-up's lateness and what two shortest pauses gave
// beyond their short reads' bytes, but not a stall, which is not paid back.
inline constexpr std::chrono::milliseconds BACKGROUND_CREDIT_MAX{20};
inline constexpr double BACKGROUND_KEEP = 0.58;
inline constexpr std::chrono::milliseconds ECHO_ROOM{15};

// The pace of one terminal's reads: its rate with nobody typing, in bytes a
// second over whole seconds of reading, and in the background a budget of
// bytes that grows at BACKGROUND_KEEP of that rate over the time that really
// passed since the last read (so a late wake-up is credited, up to
// BACKGROUND_CREDIT_MAX) and shrinks by each read. The pause after a read is
// the time the budget takes to be out of debt, between BACKGROUND_PAUSE_MIN
// and BACKGROUND_PAUSE: at most one read per shortest pause, so a terminal
// that holds less than a shortest pause's worth keeps less than its share,
// and one that holds more than a longest pause's worth keeps more (its debt
// past that is dropped). A rate not known yet pauses the longest.
class ReadPace {
public:
    using Clock = std::chrono::steady_clock;
    // A read of `got` bytes at `at`; answers the pause before the next one
    // (zero when not in the background). A read in front ends the budget:
    // the next background read starts a new one with nothing saved or owed.
    Clock::duration read(Clock::time_point at, std::size_t got, bool background);
    double free_rate() const { return rate_; }

private:
    Clock::time_point from_{};     // the free window's start (none: the next read starts it)
    Clock::time_point last_{};     // the last background read (none: not in the background)
    std::size_t bytes_ = 0;
    double rate_ = 0;
    double budget_ = 0;            // bytes; below zero: owed
};

// What a terminal starts.
struct SpawnPlan {
    std::vector<std::string> argv{};  // program and arguments; must not be empty
    std::string cwd{};              // the program's folder; empty: this process's
    std::vector<EnvPair> env{};     // set in list order, a later pair wins
    std::optional<std::string> host{};  // the host alias when the terminal shows a host session
    // Host terminals: attaches the same host session again after the link
    // dropped (the local ssh ended with 255). Answers the new program and
    // arguments, or the sentence shown in the terminal before the next try.
    std::function<std::expected<std::vector<std::string>, std::string>()> reconnect{};
    std::uint16_t cols = 80;
    std::uint16_t rows = 24;
};

// What the end of a terminal tells the subsystems that keep per-session
// rights and registrations. Every member may be empty.
struct EndHooks {
    // The MCP callers identified by the terminal's root process on this computer.
    std::function<void(const std::string& id, std::uint32_t pid)> revoke_root{};
    // Every MCP caller entry of the session (host terminals).
    std::function<void(const std::string& id)> revoke{};
    // Everything the caller state holds for the session.
    std::function<void(const std::string& id)> forget{};
    // The session's registration with the companion is to be removed.
    std::function<void(const std::string& id)> registration_ended{};
    // A host terminal ended for good: its pinned host run is forgotten.
    std::function<void(const std::string& id)> forget_run{};
};

// What every terminal's reader does besides moving bytes, for the folders
// above that read the output or track the runs. Every member may be empty.
struct ReaderHooks {
    // Watches one terminal's output: made when its reader starts, given each
    // chunk right after its "pty-output", dropped when the output ends and
    // before "pty-exit".
    using Watch = std::function<void(std::string_view chunk)>;
    std::function<Watch(command::Host* host, const std::string& id)> watch_output{};
    // Told right before each "pty-exit" of the terminal.
    std::function<void(const std::string& id)> exited{};
    // A host terminal whose ssh ended with 86 could not be attached: the
    // reason found in the last of its output, if any ("no reason given").
    std::function<std::optional<std::string>(std::string_view tail)> start_failure{};
};

// The "pty-output" payload: {"id", "data"} with the bytes in standard Base64.
Json output_payload(const std::string& id, std::string_view bytes);
// The "pty-exit" payload: {"id"} and "reason" only when there is one.
Json exit_payload(const std::string& id, const std::optional<std::string>& reason);
// Emits `text` as output of terminal `id`, as if the terminal had printed it.
// Emit failures are ignored.
void emit_text(command::Host* host, const std::string& id, std::string_view text);

// The line a host terminal shows when its link dropped.
std::string reconnect_notice(std::string_view alias, std::uint64_t delay_s);

// Back-off before reconnect attempt `n` (0 after more than a minute up):
// 1, 2, 4, 8, 16, then 30 s.
std::uint64_t backoff_seconds(std::uint32_t n);

namespace testing {
// How long one back-off second lasts (tests shorten it); 1000 ms by default.
void set_backoff_second(std::chrono::milliseconds ms);
}  // namespace testing

// Sends a signal to a process tree: the process, its process group, every
// process of its session and every descendant. `signal` is a name such as
// "KILL", "TERM" or "HUP"; nothing happens for pid 0 or 1, an empty name, a
// name with anything but ASCII letters and digits, or an unknown name.
void kill_group(std::string_view signal, std::uint32_t pid);

// The registry handle. Copies share one map. When the last handle goes,
// every terminal still registered is ended, all together.
class PtyManager {
public:
    // Every terminal's end tells `hooks`; every terminal's reader uses `reader`.
    explicit PtyManager(EndHooks hooks = {}, ReaderHooks reader = {});

    // Ends a terminal registered under `id` as `kill` does, then starts
    // `plan` in a new pseudo-terminal and registers it under a new generation.
    // Answers the program's process id, or: "empty command", "openpty: ...",
    // "spawn: ..." (the operating system's text), "reader: ...",
    // "lock poisoned", "thread: ...". Only the last leaves a record behind.
    // `host` receives the terminal's events and must outlive the terminal.
    [[nodiscard]] Result<std::uint32_t> spawn(command::Host* host, const std::string& id,
                                              SpawnPlan plan) const;

    // Typed input. Fails with "lock poisoned", "no such session", the
    // operating system's text of a failed write, or when the terminal has
    // not taken more than 1 MiB of earlier input. While a host terminal's link
    // is down the input is held (at most 65,536 bytes in all) instead.
    [[nodiscard]] Status write(const std::string& id, std::string_view bytes) const;

    // Records the size exactly as asked and gives the terminal at least 10
    // columns and 2 rows. Fails with "lock poisoned", "no such session" or
    // the operating system's text.
    [[nodiscard]] Status resize(const std::string& id, std::uint16_t cols,
                                std::uint16_t rows) const;

    // Removes the terminal and ends its process tree, waiting for its end
    // (bounded). Answers the host the terminal was attached to; none for an
    // unknown id, a local terminal or a poisoned registry.
    std::optional<std::string> kill(const std::string& id) const;

    // (id, process id) of every terminal, ended ones included; no order.
    std::vector<std::pair<std::string, std::uint32_t>> pids() const;
    // The process id of a local terminal whose program still runs.
    std::optional<std::uint32_t> live_local_pid(const std::string& id) const;
    // The host alias of a host terminal whose local program still runs.
    std::optional<std::string> live_host(const std::string& id) const;
    // The size last asked for (cols, rows), as stored.
    std::optional<std::pair<std::uint16_t, std::uint16_t>> size_of(const std::string& id) const;

    struct Registry;

private:
    std::shared_ptr<Registry> m_reg;
};

}  // namespace corvex::pty
