// The Landing status poller: one poll resolves the source, fetches the team
// service's status with curl or reads this computer's Landing host status
// file, and wraps the view (or the failure's sentence) in the Landing answer.
// One thread, "landing", started by the first `landing_status`, polls for the
// life of the process with a back-off and emits "landing-status" only when
// the answer changes.
//
// Shared state (lives for the whole process): `LAST` (the last answer) and
// `LAST_SNAP` (the last good view, shared immutable by reference count), each
// under its own mutex and never held together; `WAKE` (source.hpp).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "landing/view.hpp"

namespace corvex::command {
class Host;
}  // namespace corvex::command

namespace corvex::landing {

enum class Outcome { Changed, Same, Failed, Off };

// The next delay after each outcome, from 5 s: Changed 5 s; Same 1.5 × the
// larger of the last and 5 s, at most 30 s; Failed 2 × the last, 5 s to
// 120 s; Off 60 s.
class Backoff {
public:
    std::chrono::nanoseconds next(Outcome outcome);
    std::chrono::nanoseconds last() const { return m_delay; }

private:
    std::chrono::nanoseconds m_delay = std::chrono::seconds(5);
};

// What a poll needs of the world; tests inject the clock and the variables.
struct PollDeps {
    // Wall-clock now (file ages, `generated_at`).
    std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
    // The sign-in variable by name: the app's environment, else the login
    // environment (a desktop start lacks the shell's variables).
    std::function<std::optional<std::string>(std::string_view)> env;
};
PollDeps default_deps();

struct Polled {
    Json answer;
    Outcome outcome = Outcome::Off;
};

// One poll: never fails, every failure is an answer. Updates `LAST_SNAP`
// (then releases it) and then `LAST`.
Polled poll_once(const PollDeps& deps);
Polled poll_once();

// A copy of the last answer; none before the first poll.
std::optional<Json> last();
// The view of the latest poll when it was good; none otherwise.
std::shared_ptr<const Snapshot> last_snapshot();

// The fingerprint of the parts of the projects the view does not show.
std::string hints(const Snapshot& snapshot);

// The fixed answer when the status command's own poll ended without one.
Json no_answer();

// One turn of the poll loop: poll, emit through `emit` when the answer
// differs from `previous`, and give the next delay.
struct PollLoop {
    std::optional<Json> previous;
    Backoff backoff;
    std::chrono::nanoseconds turn(const PollDeps& deps, const std::function<void(const Json&)>& emit);
};

// Sleeps `delay` on `WAKE`; true (and `WAKE` lowered) when a wake cut the wait short.
bool wait_out(std::chrono::nanoseconds delay);

// Starts the poll thread once per process (later calls do nothing). Events
// reach the front end through `host` while it lives.
void ensure_started(command::Host* host);

namespace testing {
// Empties `LAST` and `LAST_SNAP`.
void reset();
// Uses up the one start, so that `landing_status` in a test process never
// starts the poll thread (which would poll for the rest of the run).
void never_start();
}  // namespace testing

}  // namespace corvex::landing
