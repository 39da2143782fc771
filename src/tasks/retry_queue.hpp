// Sending the person's task actions, and the retry queue for a computer that
// the team's cloud rate-limits.
//
// One action at a time per task (32 sending locks shared by hash). An action
// answered with a rate limit is queued and sent again with a growing,
// jittered delay, for at most 900 s from its first queuing, by one of at
// most four retry workers: they wait for the earliest planned attempt, and
// end when nothing is left to wait for, so any number of queued actions
// costs a few threads;
// how it ended reaches the front end as "cloud-task-retry", standard error,
// and the `earlier` of the next answer on the task.
//
// The queue survives restarts and kills: it lives in "task-retry.json" in
// the data folder (entries, `next_serial`, the last 64 outcomes), written
// under the queue's lock before any answer, send or event that depends on
// it. The reason is kept as it is sent (cut to `kReasonChars`), and a change
// that would make the file larger than the start reads is refused, so the
// file always reads back. An answer that says "queued" means the entry is on disk; an entry is
// marked "sending" on disk before its retry runs, and resolved (queued again,
// or removed with its outcome) in one write after. At start a "queued" entry
// is queued again; a "sending" one is never sent again (the companion
// may have carried it out) and ends with the outcome "interrupted". Without
// `init` the queue works in memory only and emits no event.
//
// Tasks are keyed by their resolved place and, on this computer, canonical
// folder, so two spellings of one task share a lock and a queue entry; the
// outcome record keeps the host and folder as given.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "command/event.hpp"
#include "tasks/actions.hpp"

namespace corvex::command {
class Host;
}  // namespace corvex::command

namespace corvex::tasks {

using WallClock = std::chrono::system_clock;
using Wall = WallClock::time_point;

inline constexpr std::chrono::seconds kGiveUpAfter{900};
inline constexpr std::size_t kOutcomesKept = 64;
inline constexpr std::string_view kRetryFile = "task-retry.json";
inline constexpr command::Event kRetryEvent = "cloud-task-retry";
// The start reads no larger queue file, so no write makes one.
inline constexpr std::uintmax_t kRetryFileMaxBytes = 4u << 20;

// The text tests of a rate limit; `lowered` is already lower-cased.
bool rate_words(std::string_view lowered);
std::optional<std::uint64_t> retry_in(std::string_view lowered);
// The server's wait in whole seconds (1 to 900) when the answer is a rate
// limit; none otherwise (also for anything that is not an object).
std::optional<std::uint64_t> rate_limited(const Json& answer);
// The delay before the next attempt: the larger of `wait` and the back-off
// (0, then 20 s doubling to 640 s), times 0.8 to 1.2 by the sub-second part
// of `now`, at least 1 s.
std::chrono::nanoseconds jittered(std::chrono::nanoseconds wait, std::uint32_t attempt, Wall now);

// {ok false, code "rate_limited", queued, retry_in_s, error}.
Json queued_answer(std::uint64_t seconds, std::string_view message, bool queued = true);

// The key of one task: resolved place, NUL, folder (canonical on this
// computer when it exists), NUL, number.
std::string task_key(const std::optional<std::string>& host, const std::string& cwd, std::uint64_t number);

// The entry of a task action; never fails, every failure is an answer.
Json act(const std::string& cwd, const std::optional<std::string>& host, const std::string& verb,
         std::uint64_t number, std::optional<bool> accept, const std::string& reason);

// At start: keeps `app` for events (a later call keeps the first), reads the
// queue file from `data_dir` and restores it (see the header). Returns how
// many entries were queued again for the workers.
std::size_t init(command::Host* app, const std::filesystem::path& data_dir);

// At exit: every waiting retry worker ends without sending (its entries stay
// queued on disk); waits up to `bound` for them. False when a worker was
// still in a send at the bound.
bool stop(std::chrono::milliseconds bound);

namespace testing {
// Replaces the queue's wall clock; empty restores the system clock.
void set_clock(std::function<Wall()> clock);
// Wakes waiting threads after the test moved its clock.
void wake();
// Replaces the single send; empty restores the action runner.
using Send = std::function<Json(const ActionRunner&, const ActionArgs&)>;
void set_send(Send send);
// Called at named steps of the queue (the kill tests hold the process there):
// "limited" (a first send was rate-limited, nothing written yet),
// "entry-written", "replaced-written", "sending-marked", "sent",
// "restoring". Empty removes it.
void set_hook(std::function<void(std::string_view)> hook);
// Waits (up to `bound`) until no retry thread runs.
bool idle(std::chrono::milliseconds bound);
// Waits (up to `bound`) until `done` holds for the queue as it would be
// saved, or no retry thread runs; checked after every write.
bool wait_saved(const std::function<bool(const Json&)>& done, std::chrono::milliseconds bound);
// How many retry workers run now.
std::size_t threads();
// How many times the queue file was written so far.
std::uint64_t writes();
// The stored outcomes, oldest first.
std::vector<Json> outcomes();
// The queued entries as saved.
Json saved();
// Stops every thread, then empties the queue and forgets the file and app.
void reset();
// Fails the next `count` writes of the queue file.
void fail_writes(int count);
}  // namespace testing

}  // namespace corvex::tasks
