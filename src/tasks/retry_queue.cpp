/*
 * Sends task actions and keeps those that are rate-limited, retrying them from a few detached
 * threads. `act` makes the first attempt and queues a limited one; workers take entries by due
 * time, and `rq_attempt` marks an entry as sending on disk, sends it, then ends it or plans it
 * again. Entries, outcomes and the worker count share one mutex. A sending lock chosen by task key
 * is taken before that mutex, never while holding it, and keeps two sends for one task apart.
 * `init` restores the saved queue and `stop` asks the workers to leave.
 */
#include "tasks/retry_queue.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/state_file.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "command/call.hpp"
#include "companion/cloud_doc.hpp"
#include "hostfs/hostfs.hpp"

namespace corvex::tasks {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kAlreadyQueued =
    "This action is already queued while your team's Corvex rate-limits this computer.";
constexpr std::string_view kTryLater = "Your team's Corvex is rate-limiting this computer; try again later.";
constexpr std::string_view kInterrupted =
    "The app stopped while this action was being sent; look at the task before sending it again.";
constexpr std::string_view kNotSaved = "The queue of task actions could not be saved, so nothing was sent: ";

// On disk, Sending means that a send may have gone out. `init` therefore ends such an entry as
// interrupted, while a Queued one can be tried again.
enum class EntryState { Queued, Sending };

struct Entry {
    std::optional<std::string> host;  // as given
    std::string cwd;                  // as given
    std::uint64_t number = 0;
    ActionArgs args;
    // Tells one queuing of a key from a later one: code that let go of the lock compares it before
    // touching the entry again.
    std::uint64_t serial = 0;
    // Wall time, so the 900 s limit also counts time during which the app was not running.
    Wall first;
    Wall due;
    // How many retries were themselves rate-limited; 0 after the first send. It drives the backoff
    // in `jittered`.
    std::uint32_t attempt = 0;
    std::uint64_t last_wait = 0;  // seconds
    EntryState state = EntryState::Queued;
    bool taken = false;  // a worker is making its attempt (memory only)
};

// Process-wide and never destroyed: detached retry threads may still touch
// it while the process exits.
struct Queue {
    // Guards the other fields. Threads that hold it may take the hooks' mutex, so the opposite
    // order must not occur.
    std::mutex mutex;
    std::condition_variable cv;  // entry changes, clock moves, stop
    std::map<std::string, Entry> entries;
    // The last serial given out; it is raised before use, so the first entry of an empty queue
    // gets 1.
    std::uint64_t next_serial = 0;
    // Oldest first, at most one for each key. `act` hands an outcome out once, as "earlier", and
    // removes it.
    std::deque<std::pair<std::string, Json>> outcomes;
    std::optional<fs::path> file;
    command::Host* app = nullptr;
    bool stopping = false;
    // Raised before a thread is started and lowered by the worker as it leaves, so 0 means that no
    // worker will touch the queue again.
    std::size_t threads = 0;
    std::condition_variable threads_cv;
    int fail_writes = 0;
    std::uint64_t writes = 0;  // successful writes of the file
};

Queue& rq() {
    static Queue* q = new Queue;
    return *q;
}

// Kept apart from the queue because `rq_now` is called with the queue's lock held. The functions
// below copy a hook under this mutex and call it after letting go, so a hook may itself change the
// hooks.
struct Hooks {
    std::mutex mutex;
    std::function<Wall()> clock;
    testing::Send send;
    std::function<void(std::string_view)> hook;
};
Hooks& rq_hooks() {
    static Hooks* h = new Hooks;
    return *h;
}

Wall rq_now() {
    std::function<Wall()> clock;
    {
        std::lock_guard lock(rq_hooks().mutex);
        clock = rq_hooks().clock;
    }
    return clock ? clock() : WallClock::now();
}

// A worker needs to know this because a clock set by hand does not advance with a timed wait.
bool rq_fake_clock() {
    std::lock_guard lock(rq_hooks().mutex);
    return static_cast<bool>(rq_hooks().clock);
}

void rq_step(std::string_view step) {
    std::function<void(std::string_view)> hook;
    {
        std::lock_guard lock(rq_hooks().mutex);
        hook = rq_hooks().hook;
    }
    if (hook) hook(step);
}

Json rq_send(const ActionRunner& runner, const ActionArgs& args) {
    testing::Send send;
    {
        std::lock_guard lock(rq_hooks().mutex);
        send = rq_hooks().send;
    }
    return send ? send(runner, args) : runner(args);
}

std::mutex& rq_sending_lock(const std::string& key) {
    // One key gets the same lock each time; different keys may share one and then merely wait for
    // each other. A key of the single byte 'a' gives 97 % 32 = 1. The array is never freed, as
    // detached threads may still hold a lock at exit.
    static auto* locks = new std::mutex[32];
    std::uint64_t h = 0;
    for (unsigned char b : key) h = h * 31 + b;
    return locks[h % 32];
}

// The file keeps whole milliseconds, so a restored time can lie up to one millisecond before the
// planned one.
std::int64_t rq_ms(Wall t) { return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count(); }
Wall rq_wall(std::int64_t ms) { return Wall(std::chrono::milliseconds(ms)); }

// `init` reads these names back and drops an entry that lacks one, so both places must change
// together. `taken` is left out: after a restart no worker holds the entry.
Json rq_entry_json(const std::string& key, const Entry& e) {
    Json j = Json::object();
    j["key"] = key;
    j["host"] = e.host ? Json(*e.host) : Json(nullptr);
    j["cwd"] = e.cwd;
    j["number"] = e.number;
    j["verb"] = e.args.verb;
    j["reason"] = e.args.reason;
    j["accept"] = e.args.accept ? Json(*e.args.accept) : Json(nullptr);
    j["serial"] = e.serial;
    j["first_queued_ms"] = rq_ms(e.first);
    j["due_ms"] = rq_ms(e.due);
    j["attempt"] = e.attempt;
    j["last_wait_s"] = e.last_wait;
    j["state"] = e.state == EntryState::Sending ? "sending" : "queued";
    return j;
}

Json rq_doc_locked(const Queue& q) {
    Json entries = Json::array();
    for (const auto& [key, e] : q.entries) entries.push_back(rq_entry_json(key, e));
    Json outcomes = Json::array();
    for (const auto& [key, record] : q.outcomes) outcomes.push_back(Json{{"key", key}, {"record", record}});
    Json doc = Json::object();
    doc["next_serial"] = q.next_serial;
    doc["entries"] = std::move(entries);
    doc["outcomes"] = std::move(outcomes);
    return doc;
}

// Writes the whole queue; the caller holds the queue's lock, so the file
// never runs behind what the queue has answered.
Status rq_save_locked(Queue& q) {
    // Before `init` has set a file, saving succeeds without writing and the queue lives in memory
    // alone.
    if (!q.file) return {};
    if (q.fail_writes > 0) {
        --q.fail_writes;
        return fail("The queue of task actions could not be written.");
    }
    // Never more than the start reads back: a file it set aside would lose
    // every queued action, so the one change that does not fit is refused.
    std::string text = rq_doc_locked(q).dump(2);
    // The line feed counts towards the limit. On either refusal the file keeps its former content,
    // and undoing the change in memory is left to the caller.
    text.push_back('\n');
    if (text.size() > kRetryFileMaxBytes) return fail("The queue of task actions is full.");
    auto written = state_file::write_atomic(*q.file, text);
    if (written) ++q.writes;
    // Wakes `wait_saved`, which looks at the queue again after each attempt to write.
    q.cv.notify_all();
    return written;
}

void rq_store_outcome_locked(Queue& q, const std::string& key, Json record) {
    // The key's former outcome goes first, so that replacing it in a full list does not push out
    // another task's outcome.
    std::erase_if(q.outcomes, [&](const auto& p) { return p.first == key; });
    while (q.outcomes.size() >= kOutcomesKept) q.outcomes.pop_front();
    q.outcomes.emplace_back(key, std::move(record));
}

Json rq_copy_or_null(const Json& answer, const char* name) {
    if (!answer.is_object()) return nullptr;
    auto it = answer.find(name);
    return it == answer.end() ? Json(nullptr) : *it;
}

bool rq_true(const Json& answer, const char* name) {
    if (!answer.is_object()) return false;
    auto it = answer.find(name);
    return it != answer.end() && it->is_boolean() && it->get<bool>();
}

// The one form in which an outcome is stored, logged and emitted. The action's reason is not part
// of it; fields the answer lacks become null, or false for the two flags.
Json rq_record(const std::optional<std::string>& host, const std::string& cwd, std::uint64_t number,
               const ActionArgs& args, const Json& answer) {
    Json r = Json::object();
    r["host"] = host ? Json(*host) : Json(nullptr);
    r["cwd"] = cwd;
    r["number"] = number;
    r["verb"] = args.verb;
    r["accept"] = args.accept ? Json(*args.accept) : Json(nullptr);
    r["ok"] = rq_true(answer, "ok");
    r["given_up"] = rq_true(answer, "given_up");
    r["code"] = rq_copy_or_null(answer, "code");
    r["error"] = rq_copy_or_null(answer, "error");
    r["state"] = rq_copy_or_null(answer, "state");
    return r;
}

// The line and the event of an outcome already stored; no lock held.
void rq_announce(const Json& record) {
    const std::string line = "corvane: shared task #" + std::to_string(record["number"].get<std::uint64_t>()) + " " +
                             record["verb"].get<std::string>() + ": queued action ended: " + record.dump() + "\n";
    std::fputs(line.c_str(), stderr);
    command::Host* app = nullptr;
    {
        // The pointer is copied and the lock let go before the host is called, since a listener
        // that came back into the queue would otherwise wait for its own thread.
        std::lock_guard lock(rq().mutex);
        app = rq().app;
    }
    if (app) {
        command::with_live_host(app, [&](command::Host& h) {
            try {
                // A failed emit may be swallowed: the outcome is already stored, and `act` still
                // hands it out.
                h.emit(kRetryEvent, record);
            } catch (...) {
            }
        });
    }
}

Json rq_give_up_answer(std::uint64_t seconds) {
    Json a = Json::object();
    a["ok"] = false;
    a["code"] = "rate_limited";
    a["given_up"] = true;
    a["error"] = "Your team's Corvex still rate-limited this computer after " + std::to_string(seconds) +
                 " s; the action was not sent.";
    return a;
}

std::uint64_t rq_whole_seconds(std::chrono::nanoseconds d) {
    // Rounds down and turns negative spans into 0: 59.9 s gives 59, and a due time already past
    // gives 0.
    return d.count() <= 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// Removes the entry (when still ours) and stores its outcome, in one write;
// the record when it was ours.
std::optional<Json> rq_end_locked(Queue& q, const std::string& key, std::uint64_t serial, const Json& answer) {
    auto it = q.entries.find(key);
    if (it == q.entries.end() || it->second.serial != serial) return std::nullopt;
    // Built before the erase, which destroys the fields it is made from.
    Json record = rq_record(it->second.host, it->second.cwd, it->second.number, it->second.args, answer);
    q.entries.erase(it);
    // The result of the save that follows is ignored: the entry is over in memory either way, and
    // a later save writes the whole queue again.
    rq_store_outcome_locked(q, key, record);
    (void)rq_save_locked(q);
    q.cv.notify_all();
    return record;
}

// At most this many retry workers run at once, however many actions wait:
// they sleep until the earliest planned attempt, so a few serve any queue.
constexpr std::size_t kRetryWorkers = 4;

// The entry to handle next: one whose planned attempt lies past 900 s from
// its first queuing (it is given up at once), else the one planned first.
// Entries another worker has taken are passed over.
std::map<std::string, Entry>::iterator rq_next_locked(Queue& q) {
    auto best = q.entries.end();
    for (auto it = q.entries.begin(); it != q.entries.end(); ++it) {
        const Entry& e = it->second;
        if (e.taken) continue;
        if (e.due - e.first > kGiveUpAfter) return it;
        // Of two entries due at the same moment the first in key order stays chosen.
        if (best == q.entries.end() || e.due < best->second.due) best = it;
    }
    return best;
}

// One attempt of the entry `key` with `serial`, taken by this worker and due
// now. Called and returns with the queue's lock held; releases it around
// the send. The entry is no longer taken when it returns.
void rq_attempt(Queue& q, std::unique_lock<std::mutex>& lock, const std::string& key, std::uint64_t serial) {
    // Looks the entry up afresh, because an iterator kept across an unlock may point to an erased
    // entry, and the same key may by then belong to a newer action.
    const auto ours = [&] {
        auto it = q.entries.find(key);
        return it != q.entries.end() && it->second.serial == serial ? it : q.entries.end();
    };
    const auto release = [&] {
        if (auto it = ours(); it != q.entries.end()) it->second.taken = false;
    };
    // Needs no check: the caller found the entry under the same hold of the lock.
    auto it = ours();
    // An attempt planned past 900 s from the first queuing is not made.
    if (it->second.due - it->second.first > kGiveUpAfter) {
        const auto waited = rq_whole_seconds(rq_now() - it->second.first);
        auto record = rq_end_locked(q, key, serial, rq_give_up_answer(waited));
        lock.unlock();
        if (record) rq_announce(*record);
        lock.lock();
        return;
    }
    // Copied while the lock is held, as the entry may be replaced as soon as it is released.
    const ActionArgs args = it->second.args;
    const ActionRunner runner(it->second.cwd, it->second.host, it->second.number);
    // The queue's lock must go before the sending lock is taken. `act` takes them in the order
    // sending, then queue, and the reverse here could leave both waiting forever.
    lock.unlock();

    std::unique_lock sending(rq_sending_lock(key));
    lock.lock();
    it = ours();
    // While this worker waited for the sending lock, `act` may have replaced the action, or the
    // exit may have begun. Nothing has been sent, so the entry is just let go.
    if (q.stopping || it == q.entries.end()) {
        release();
        return;
    }
    // The mark has to be on disk before the send. If the app dies in between, the next start
    // reports the action as interrupted instead of sending it twice.
    it->second.state = EntryState::Sending;
    if (auto saved = rq_save_locked(q); !saved) {
        // Unmarked, a send could be repeated after a crash: end it unsent.
        it->second.state = EntryState::Queued;
        Json answer = failed_answer("failed", std::string(kNotSaved) + saved.error().message);
        auto record = rq_end_locked(q, key, serial, answer);
        lock.unlock();
        sending.unlock();
        if (record) rq_announce(*record);
        lock.lock();
        return;
    }
    // The send runs without the queue's lock, so other tasks can be queued meanwhile. The sending
    // lock stays held, and an `act` on this same task waits for the result.
    lock.unlock();
    rq_step("sending-marked");
    Json answer = rq_send(runner, args);
    rq_step("sent");
    lock.lock();
    it = ours();
    if (it == q.entries.end()) return;
    if (auto wait = rate_limited(answer)) {
        Entry& e = it->second;
        e.state = EntryState::Queued;
        // Raised before the delay is worked out, so the first limited retry already backs off by
        // at least 20 s before jitter.
        e.attempt += 1;
        e.last_wait = *wait;
        const Wall now = rq_now();
        e.due = now + std::chrono::duration_cast<WallClock::duration>(
                          jittered(std::chrono::seconds(*wait), e.attempt, now));
        // The limit is inclusive: an attempt planned exactly 900 s after the first queuing is
        // still made.
        if (e.due - e.first <= kGiveUpAfter) {
            // If the save that follows fails, the file still says "sending", and a restart from it
            // would end the action as interrupted.
            e.taken = false;
            (void)rq_save_locked(q);
            return;
        }
        // No attempt left within 900 s: the entry goes with its give-up
        // in the same write, never queued again past its time.
        auto record = rq_end_locked(q, key, serial, rq_give_up_answer(rq_whole_seconds(now - e.first)));
        lock.unlock();
        sending.unlock();
        if (record) rq_announce(*record);
        lock.lock();
        return;
    }
    // Any answer that is not a rate limit ends the entry, failures included; nothing else is
    // retried.
    auto record = rq_end_locked(q, key, serial, answer);
    // Both locks are let go before the announcement, which takes the queue's lock itself and calls
    // the host. The queue's lock is then taken again, because the caller expects to hold it.
    lock.unlock();
    sending.unlock();
    if (record) rq_announce(*record);
    lock.lock();
}

// A retry worker: takes the entry planned first once it is due, until no
// entry is left that another worker has not taken, or the exit. The count
// of workers goes down under the same lock that saw nothing left, so a new
// entry either finds this worker still looking or starts another.
void rq_worker() {
    Queue& q = rq();
    std::unique_lock lock(q.mutex);
    for (;;) {
        if (q.stopping) break;
        auto it = rq_next_locked(q);
        // Entries may still exist here, but each is taken by another worker, which looks for more
        // work after its attempt.
        if (it == q.entries.end()) break;
        const Entry& e = it->second;
        const Wall now = rq_now();
        // An entry planned past its limit skips the wait: `rq_attempt` gives it up at once.
        if (e.due - e.first <= kGiveUpAfter && now < e.due) {
            // Woken by any change (a new entry planned earlier, a stop, a
            // moved test clock); the choice is made again.
            if (rq_fake_clock()) {
                // No timeout would help with a clock set by hand; `set_clock` and `wake` notify
                // instead.
                q.cv.wait(lock);
            } else {
                // At most an hour at a time, so a change of the system's wall clock is noticed
                // even when nothing else wakes the worker.
                q.cv.wait_for(lock, std::min<std::chrono::nanoseconds>(e.due - now, 1h));
            }
            continue;
        }
        it->second.taken = true;
        // A copy, since the attempt may erase the entry and with it the key `it` points to.
        const std::string key = it->first;
        rq_attempt(q, lock, key, it->second.serial);
        q.cv.notify_all();
    }
    --q.threads;
    q.threads_cv.notify_all();
    // Waiters on the queue's state count running workers too.
    q.cv.notify_all();
}

// Starts a worker when fewer than `kRetryWorkers` run and fewer run than
// entries wait. The caller holds no queue lock.
void rq_start_workers() {
    Queue& q = rq();
    std::lock_guard lock(q.mutex);
    // Two entries call for two workers, ten for four. Running workers count, so often no thread is
    // started.
    const std::size_t wanted = std::min(kRetryWorkers, q.entries.size());
    while (q.threads < wanted) {
        // Counted before the thread exists, as the worker subtracts itself. It cannot do so early,
        // because it first waits for the lock held here.
        ++q.threads;
        try {
            std::thread(rq_worker).detach();
        } catch (const std::system_error&) {
            // The entries stay queued on disk; the next queuing or start tries again.
            --q.threads;
            q.threads_cv.notify_all();
            return;
        }
    }
    // Sleeping workers choose again, since a new entry may be due before the one they wait for.
    q.cv.notify_all();
}

std::string rq_folder_key(const std::string& cwd) {
    std::error_code ec;
    // Resolves links, so two paths to one folder give one key. When that fails, for a removed
    // folder perhaps, the path is tidied as text: "/a/b/../c/" gives "/a/c".
    auto canonical = fs::canonical(cwd, ec);
    if (!ec) return canonical.string();
    std::string normal = fs::path(cwd).lexically_normal().string();
    while (normal.size() > 1 && normal.ends_with('/')) normal.pop_back();
    return normal;
}

}  // namespace

// Expects lowercase text, as `rate_limited` passes it. A bare 429 is not enough, since it may be a
// task's number: "status: 429" counts, "task 429 failed" does not.
bool rate_words(std::string_view t) {
    for (std::string_view w : {"rate limit", "rate-limit", "too many requests"}) {
        if (t.find(w) != std::string_view::npos) return true;
    }
    if (retry_in(t)) return true;
    for (std::size_t at = t.find("429"); at != std::string_view::npos; at = t.find("429", at + 1)) {
        if (at == 0) continue;
        // Skips longer numbers and words such as "4290" or "429th".
        if (at + 3 < t.size() && text::is_ascii_alnum(t[at + 3])) continue;
        std::size_t run = at;
        while (run > 0 && (t[run - 1] == ' ' || t[run - 1] == '(' || t[run - 1] == ':' || t[run - 1] == '=')) --run;
        // At least one separator must stand between the word and the number, with something before
        // it; "http429" does not count.
        if (run == at || run == 0) continue;
        const std::string_view before = t.substr(0, run);
        for (std::string_view end : {"http", "status", "http/1.1", "http/2"}) {
            if (before.ends_with(end)) return true;
        }
    }
    return false;
}

std::optional<std::uint64_t> retry_in(std::string_view t) {
    constexpr std::string_view kWords = "retry in";
    std::size_t at = t.find(kWords);
    while (at != std::string_view::npos) {
        const std::size_t start = at + kWords.size();
        const std::size_t next = t.find(kWords, start);
        // The piece ends at the next "retry in", so each phrase is judged by its own number.
        // "retry in a moment, retry in ~30 s" fails on the first phrase and gives 30 from the
        // second.
        std::string_view piece = t.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start);
        std::size_t i = 0;
        while (i < piece.size() && (piece[i] == ' ' || piece[i] == '~')) ++i;
        std::size_t j = i;
        while (j < piece.size() && text::is_ascii_digit(piece[j])) ++j;
        if (j > i) {
            // Digits that do not parse as a 64-bit number are passed over, and the search goes on
            // with the next phrase.
            if (auto n = text::parse_u64(piece.substr(i, j - i))) return n;
        }
        at = next;
    }
    return std::nullopt;
}

// The seconds to wait when the answer reports a rate limit, else none. `act` and `rq_attempt` both
// rely on it to decide between queuing and ending.
std::optional<std::uint64_t> rate_limited(const Json& answer) {
    if (!answer.is_object()) return std::nullopt;
    if (rq_true(answer, "ok")) return std::nullopt;
    std::string joined;
    bool any = false;
    for (const char* name : {"error", "said"}) {
        auto it = answer.find(name);
        if (it == answer.end() || !it->is_string()) continue;
        if (any) joined += ' ';
        joined += it->get_ref<const std::string&>();
        any = true;
    }
    const std::string lowered = utf8::lower_full(joined);
    auto code = answer.find("code");
    bool limited = false;
    // "rate_limited" is enough by itself. "failed", or no code at all, is decided by the words,
    // and any other code means no rate limit even if the text speaks of one.
    if (code != answer.end() && code->is_string()) {
        const auto& c = code->get_ref<const std::string&>();
        if (c == "rate_limited") limited = true;
        else if (c == "failed") limited = rate_words(lowered);
    } else {
        limited = rate_words(lowered);
    }
    if (!limited) return std::nullopt;
    // Without a number the wait is 10 s. "retry in 0" becomes 1 and "retry in 5000" becomes 900.
    const std::uint64_t wait = retry_in(lowered).value_or(10);
    return std::clamp<std::uint64_t>(wait, 1, 900);
}

// Takes the larger of the asked wait and a doubling backoff, then varies it by up to a fifth
// either way. A wait of 10 s at attempt 2 has a backoff of 40 s; with a clock fraction of
// 500,000,000 ns, j is 318, the factor 1.118 and the delay 44.72 s.
std::chrono::nanoseconds jittered(std::chrono::nanoseconds wait, std::uint32_t attempt, Wall now) {
    std::chrono::nanoseconds backoff{0};
    // Gives 20, 40, 80 s and so on up to 640 s. The cap at 6 also keeps the shift within range for
    // any attempt count.
    if (attempt > 0) backoff = 10s * (std::int64_t{1} << std::min<std::uint32_t>(attempt, 6));
    const auto chosen = std::max(wait, backoff);
    const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    // The jitter comes from the clock value passed in, so a test with a fixed clock gets the same
    // delay each time. Times before the epoch use 0, as the remainder would be negative.
    const std::int64_t j = since < 0 ? 0 : (since % 1'000'000'000) % 401;
    const double seconds = std::chrono::duration<double>(chosen).count() * (0.8 + static_cast<double>(j) / 1000.0);
    const auto delay = std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(seconds * 1e9)));
    // A wait of 1 s could shrink to 0.8 s; no delay is shorter than a second.
    return delay < 1s ? std::chrono::nanoseconds(1s) : delay;
}

// `queued` false tells the caller that the action was limited and not kept, so no retry will
// follow by itself.
Json queued_answer(std::uint64_t seconds, std::string_view message, bool queued) {
    Json a = Json::object();
    a["ok"] = false;
    a["code"] = "rate_limited";
    a["queued"] = queued;
    a["retry_in_s"] = seconds;
    a["error"] = std::string(message);
    return a;
}

std::string task_key(const std::optional<std::string>& host, const std::string& cwd, std::uint64_t number) {
    std::string place;
    std::string folder;
    if (auto at = hostfs::At::of(host); !at) {
        // Refused before anything runs; its own key keeps it apart.
        place = "!" + host.value_or("");
        folder = cwd;
    } else if (at->here()) {
        folder = rq_folder_key(cwd);
    } else {
        place = *at->alias();
        // A host's path is tidied as text alone, because its links cannot be resolved on this
        // computer.
        folder = fs::path(cwd).lexically_normal().string();
        while (folder.size() > 1 && folder.ends_with('/')) folder.pop_back();
    }
    std::string key = place;
    // The zero bytes keep the parts apart: without them place "a" with folder "bc" would equal
    // place "ab" with folder "c".
    key += '\0';
    key += folder;
    key += '\0';
    key += std::to_string(number);
    return key;
}

Json act(const std::string& cwd, const std::optional<std::string>& host, const std::string& verb,
         std::uint64_t number, std::optional<bool> accept, const std::string& reason) {
    Queue& q = rq();
    const std::string key = task_key(host, cwd, number);
    const ActionRunner runner(cwd, host, number);
    // The send cuts the reason so anyway; keeping it cut keeps the file small.
    const ActionArgs args{.verb = verb, .reason = cloud::clean(reason, kReasonChars), .accept = accept};

    Json answer;
    std::optional<ActionArgs> replaced;
    std::optional<Json> replaced_record;
    std::optional<std::uint64_t> queued_serial;
    {
        // Held until the answer is known and a new entry is written, so a worker cannot send this
        // task's older action at the same time.
        std::lock_guard sending(rq_sending_lock(key));
        bool send = true;
        {
            std::lock_guard lock(q.mutex);
            if (auto it = q.entries.find(key); it != q.entries.end()) {
                // A repeat of the queued action sends nothing and leaves its plan alone; the
                // answer gives the seconds left until the planned attempt.
                if (it->second.args == args) {
                    answer = queued_answer(rq_whole_seconds(it->second.due - rq_now()), kAlreadyQueued);
                    send = false;
                } else {
                    // A different action takes the old one's place. The removal and the
                    // "cancelled" outcome reach the disk before the new send, otherwise a restart
                    // could carry out the old action after the new one.
                    Entry old = std::move(it->second);
                    q.entries.erase(it);
                    Json cancelled = failed_answer("cancelled", "A newer action on this task replaced it before it was sent.");
                    Json record = rq_record(old.host, old.cwd, old.number, old.args, cancelled);
                    // Copied whole, because storing the new outcome may push out others that would
                    // have to come back if the save fails.
                    auto kept_outcomes = q.outcomes;
                    rq_store_outcome_locked(q, key, record);
                    if (auto saved = rq_save_locked(q); !saved) {
                        // Not on disk: the queued action stands, nothing is sent.
                        q.outcomes = std::move(kept_outcomes);
                        q.entries.emplace(key, std::move(old));
                        return failed_answer("failed", std::string(kNotSaved) + saved.error().message);
                    }
                    q.cv.notify_all();
                    replaced = old.args;
                    replaced_record = std::move(record);
                }
            }
        }
        if (replaced) rq_step("replaced-written");
        if (send) {
            // Answers other than a rate limit, good or bad, go straight back to the caller without
            // being queued.
            answer = rq_send(runner, args);
            if (auto wait = rate_limited(answer)) {
                rq_step("limited");
                std::lock_guard lock(q.mutex);
                const Wall now = rq_now();
                const auto delay = std::chrono::duration_cast<WallClock::duration>(
                    jittered(std::chrono::seconds(*wait), 0, now));
                // `first` starts the 900 s count. Attempt 0 means that this delay follows the
                // asked wait alone, without backoff.
                Entry e{.host = host, .cwd = cwd, .number = number, .args = args, .serial = ++q.next_serial,
                        .first = now, .due = now + delay, .attempt = 0, .last_wait = *wait,
                        .state = EntryState::Queued};
                const std::uint64_t serial = e.serial;
                q.entries.insert_or_assign(key, std::move(e));
                // An entry that is not on disk is not kept in memory either, so "queued" is never
                // promised for an action a restart would lose. The serial stays used up, which
                // leaves a harmless gap.
                if (auto saved = rq_save_locked(q); !saved) {
                    q.entries.erase(key);
                    answer = queued_answer(*wait, kTryLater, false);
                } else {
                    queued_serial = serial;
                    // Names the asked wait; the planned time differs from it by the jitter, hence
                    // "about".
                    answer = queued_answer(*wait, "Your team's Corvex is rate-limiting this computer; the action is "
                                                  "queued and retries automatically in about " +
                                                      std::to_string(*wait) + " s.");
                }
            }
        }
        if (queued_serial) {
            // The sending lock is still held here, so a worker that picks this entry waits until
            // the block ends.
            rq_step("entry-written");
            rq_start_workers();
        }
    }
    // Announced after both locks are released, as `rq_announce` takes the queue's lock itself.
    if (replaced) {
        answer["cancelled"] = Json{{"verb", replaced->verb},
                                   {"accept", replaced->accept ? Json(*replaced->accept) : Json(nullptr)}};
        rq_announce(*replaced_record);
    }
    {
        std::lock_guard lock(q.mutex);
        auto it = std::find_if(q.outcomes.begin(), q.outcomes.end(), [&](const auto& p) { return p.first == key; });
        if (it != q.outcomes.end()) {
            // Whatever outcome is stored for this task goes along once and is then removed from
            // the file too. After a replacement that is normally the "cancelled" record just
            // written.
            answer["earlier"] = std::move(it->second);
            q.outcomes.erase(it);
            (void)rq_save_locked(q);
        }
    }
    return answer;
}

std::size_t init(command::Host* app, const fs::path& data_dir) {
    Queue& q = rq();
    std::vector<Json> announce;
    std::size_t restored = 0;
    {
        std::lock_guard lock(q.mutex);
        if (!q.app) q.app = app;
        // The first call decides the file; a later one restores nothing and returns 0.
        if (q.file) return 0;
        q.file = data_dir / kRetryFile;
        auto loaded = state_file::read_json(*q.file, {.max_bytes = kRetryFileMaxBytes});
        // With no readable document the queue starts empty, but `file` is already set, so later
        // changes are saved there.
        if (!loaded || loaded->state != state_file::ReadState::Loaded || !loaded->doc->is_object()) return 0;
        const Json& doc = *loaded->doc;
        if (auto n = doc.find("next_serial"); n != doc.end() && n->is_number_unsigned()) q.next_serial = *n;
        if (auto o = doc.find("outcomes"); o != doc.end() && o->is_array()) {
            for (const auto& item : *o) {
                if (!item.is_object() || !item.contains("key") || !item["key"].is_string() || !item.contains("record") ||
                    !item["record"].is_object())
                    continue;
                // Goes through the same function as new outcomes, so a file with repeats or too
                // many is brought within the limits.
                rq_store_outcome_locked(q, item["key"].get<std::string>(), item["record"]);
            }
        }
        const Wall now = rq_now();
        auto entries = doc.find("entries");
        if (entries != doc.end() && entries->is_array()) {
            for (const auto& j : *entries) {
                // `at` and `get` throw on a missing field or a wrong type. The try stands inside
                // the loop, so one bad entry does not cost the others.
                try {
                    Entry e;
                    const std::string key = j.at("key").get<std::string>();
                    e.host = j.at("host").is_string() ? std::optional(j.at("host").get<std::string>()) : std::nullopt;
                    e.cwd = j.at("cwd").get<std::string>();
                    e.number = j.at("number").get<std::uint64_t>();
                    e.args.verb = j.at("verb").get<std::string>();
                    e.args.reason = j.at("reason").get<std::string>();
                    if (j.at("accept").is_boolean()) e.args.accept = j.at("accept").get<bool>();
                    e.serial = j.at("serial").get<std::uint64_t>();
                    e.first = rq_wall(j.at("first_queued_ms").get<std::int64_t>());
                    e.due = rq_wall(j.at("due_ms").get<std::int64_t>());
                    e.attempt = j.at("attempt").get<std::uint32_t>();
                    e.last_wait = j.at("last_wait_s").get<std::uint64_t>();
                    const bool sending = j.at("state").get<std::string>() == "sending";
                    // Keeps new serials above the restored ones even if the saved counter is
                    // missing or behind.
                    q.next_serial = std::max(q.next_serial, e.serial);
                    if (sending) {
                        // Whether the send arrived is not known, so it is reported instead of
                        // repeated.
                        Json record = rq_record(e.host, e.cwd, e.number, e.args, failed_answer("interrupted", kInterrupted));
                        rq_store_outcome_locked(q, key, record);
                        announce.push_back(std::move(record));
                    } else if (now - e.first >= kGiveUpAfter) {
                        // 900 s or more have passed since the first queuing, for instance while
                        // the app was closed, so no attempt is made.
                        Json record =
                            rq_record(e.host, e.cwd, e.number, e.args, rq_give_up_answer(rq_whole_seconds(now - e.first)));
                        rq_store_outcome_locked(q, key, record);
                        announce.push_back(std::move(record));
                    } else {
                        ++restored;
                        q.entries.insert_or_assign(key, std::move(e));
                    }
                } catch (const Json::exception&) {
                    // An entry that does not read is dropped, as a damaged one would be.
                }
            }
        }
    }
    rq_step("restoring");
    {
        std::lock_guard lock(q.mutex);
        // Saved before the outcomes are announced and the workers start, so the file no longer
        // shows the ended entries as open. A failed save is just logged, and the restored entries
        // still run.
        if (auto saved = rq_save_locked(q); !saved) {
            std::fprintf(stderr, "task retry queue: %s\n", saved.error().message.c_str());
        }
    }
    for (const auto& record : announce) rq_announce(record);
    if (restored > 0) rq_start_workers();
    return restored;
}

// Returns false when workers are still running after `bound`. A worker in the middle of a send
// notices the stop after the send returns. The flag stays set, so a worker started later leaves at
// once.
bool stop(std::chrono::milliseconds bound) {
    Queue& q = rq();
    std::unique_lock lock(q.mutex);
    q.stopping = true;
    q.cv.notify_all();
    return q.threads_cv.wait_for(lock, bound, [&] { return q.threads == 0; });
}

namespace testing {

void set_clock(std::function<Wall()> clock) {
    {
        std::lock_guard lock(rq_hooks().mutex);
        rq_hooks().clock = std::move(clock);
    }
    // Called after the hooks' mutex is released: `wake` takes the queue's mutex, and a worker
    // holding that one may be waiting for the hooks.
    wake();
}

void wake() {
    std::lock_guard lock(rq().mutex);
    rq().cv.notify_all();
}

void set_send(Send send) {
    std::lock_guard lock(rq_hooks().mutex);
    // An empty function brings back the real runner.
    rq_hooks().send = std::move(send);
}

void set_hook(std::function<void(std::string_view)> hook) {
    std::lock_guard lock(rq_hooks().mutex);
    rq_hooks().hook = std::move(hook);
}

// Waits for the workers to run out of entries by themselves; unlike `stop` it does not tell them
// to leave.
bool idle(std::chrono::milliseconds bound) {
    Queue& q = rq();
    std::unique_lock lock(q.mutex);
    return q.threads_cv.wait_for(lock, bound, [&] { return q.threads == 0; });
}

bool wait_saved(const std::function<bool(const Json&)>& done, std::chrono::milliseconds bound) {
    Queue& q = rq();
    std::unique_lock lock(q.mutex);
    // `done` sees the document as it stands in memory and runs under the queue's lock, so it must
    // not call functions that take that lock. The wait also ends when no worker is left, so true
    // does not prove that `done` held.
    return q.cv.wait_for(lock, bound, [&] { return done(rq_doc_locked(q)) || q.threads == 0; });
}

std::size_t threads() {
    std::lock_guard lock(rq().mutex);
    return rq().threads;
}

std::uint64_t writes() {
    std::lock_guard lock(rq().mutex);
    return rq().writes;
}

std::vector<Json> outcomes() {
    std::lock_guard lock(rq().mutex);
    std::vector<Json> out;
    for (const auto& p : rq().outcomes) out.push_back(p.second);
    return out;
}

Json saved() {
    std::lock_guard lock(rq().mutex);
    return rq_doc_locked(rq());
}

// Stops the workers before clearing what they use. The file is forgotten, not deleted, so a
// following `init` can read it like a restart; the hooks stay set.
void reset() {
    (void)stop(std::chrono::seconds(30));
    std::lock_guard lock(rq().mutex);
    Queue& q = rq();
    q.entries.clear();
    q.outcomes.clear();
    q.next_serial = 0;
    q.file.reset();
    q.app = nullptr;
    q.stopping = false;
    q.fail_writes = 0;
    q.writes = 0;
}

void fail_writes(int count) {
    std::lock_guard lock(rq().mutex);
    // Used up by saves that have a file; those made before `init` do not count.
    rq().fail_writes = count;
}

}  // namespace testing

}  // namespace corvex::tasks
