/*
 * Polls for the Landing status and turns each result, good or bad, into one JSON answer. poll_once
 * asks resolve for a source, reads the local file or runs curl, refuses a status more than a day
 * old, then stores the view in LAST_SNAP and the answer in LAST under separate locks.
 * PollLoop::turn emits an answer that differs from the one it saw before and takes its next delay
 * from Backoff. ensure_started runs those turns on a detached thread, which sleeps on WAKE between
 * them so that set_source can cut the wait short.
 */
#include "landing/poller.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/siphash.hpp"
#include "base/state_file.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "command/call.hpp"
#include "companion/bus_view.hpp"
#include "landing/curl.hpp"
#include "landing/source.hpp"
#include "platform/platform.hpp"
#include "platform/shellenv.hpp"

namespace corvex::landing {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kNoLocalStatus = "Landing has no status on this computer yet.";
constexpr std::string_view kLocalStale = "Landing on this computer has not reported for over a day.";
constexpr std::string_view kLocalUnreadable = "Could not read the Landing status on this computer.";
constexpr std::string_view kNeedsCurl = "Landing needs curl on this computer.";
constexpr std::string_view kTeamUnreachable = "Could not reach your team's Corvex for Landing.";
constexpr std::string_view kTeamRefused = "Your team's Corvex refused the Landing status: check the sign-in.";
constexpr std::string_view kTeamNoStatus = "Your team's Corvex has no Landing status yet.";
constexpr std::string_view kTeamStale = "Your team's Landing has not reported for over a day.";

// The status, a line feed and a three-digit code, with room to spare: more
// than this is a body past the limit.
constexpr std::uint64_t kTeamOutCap = kStatusMaxBytes + 16;

// Both live for the whole process; never held together.
std::mutex LAST_LOCK;
std::optional<Json> LAST;
std::mutex LAST_SNAP_LOCK;
std::shared_ptr<const Snapshot> LAST_SNAP;

std::once_flag STARTED;

// Holds either a snapshot or the sentence for the person. Callers test `snapshot`, and `error`
// stays empty when it is set.
struct Read {
    std::optional<Snapshot> snapshot;
    std::string error;
};

Read failed_read(std::string_view sentence) { return Read{std::nullopt, std::string(sentence)}; }

Read parsed(std::string_view text) {
    auto v = parse(text);
    if (auto* s = std::get_if<Snapshot>(&v)) return Read{std::move(*s), {}};
    return Read{std::nullopt, std::get<std::string>(v)};
}

Read read_local(const std::filesystem::path& path, std::chrono::system_clock::time_point now) {
    // The host's status file is read through a link, as the host may keep
    // it elsewhere; O_NONBLOCK so that a pipe in its place cannot block.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) {
        const int err = errno;
        if (err == ENOENT || err == ENOTDIR) return failed_read(kNoLocalStatus);
        return failed_read(kLocalUnreadable);
    }
    // The checks use the open descriptor, not the path, so they describe the same file that is
    // read below even if the path is replaced meanwhile.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return failed_read(kNoLocalStatus);
    if (!S_ISREG(st.st_mode)) return failed_read(kLocalUnreadable);
    if (static_cast<std::uint64_t>(st.st_size) > kStatusMaxBytes) return failed_read(kTooLarge);
    const auto mtime = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                       std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    // A time in the future counts as now.
    if (mtime < now && now - mtime > std::chrono::seconds(86400)) return failed_read(kLocalStale);
    // The file can grow after the size check above, so the read carries its own cap.
    auto bytes = state_file::read_all(fd.get(), kStatusMaxBytes + 1);
    if (!bytes) return failed_read(bytes.error() == EFBIG ? kTooLarge : kLocalUnreadable);
    if (!utf8::valid(*bytes)) return failed_read(kLocalUnreadable);
    return parsed(*bytes);
}

std::string team_config(const TeamSource& team, const std::optional<std::string>& token) {
    std::string c;
    c += "url = " + q(team.url) + "\n";
    // The "=" makes curl allow that one protocol and no other, in place of adding it to its
    // defaults.
    c += team.url.starts_with("http://") ? "proto = \"=http\"\n" : "proto = \"=https\"\n";
    c += "silent\n";
    c += "show-error\n";
    c += "max-time = 10\n";
    c += "max-filesize = 1048576\n";
    c += "header = \"Accept: application/json\"\n";
    // curl itself turns the escaped \n into a line feed, so the output is the body, a line feed
    // and the code, as in "{}", then "200". split_status takes the two apart again.
    c += "write-out = \"\\n%{http_code}\"\n";
    if (token) c += "header = " + q("Authorization: Bearer " + *token) + "\n";
    return c;
}

Read read_team(const TeamSource& team, const PollDeps& deps) {
    std::optional<std::string> token;
    if (team.token_env && sign_in_name(*team.token_env) && deps.env) {
        token = deps.env(*team.token_env);
        // An empty variable counts as no sign-in, so no bare "Bearer " header is sent.
        if (token && token->empty()) token.reset();
    }
    auto ran = run_curl(team_config(team, token), kTeamOutCap);
    switch (ran.kind) {
        case CurlOutcome::Kind::NoCurl: return failed_read(kNeedsCurl);
        case CurlOutcome::Kind::WaitFailed: return failed_read(kTeamUnreachable);
        case CurlOutcome::Kind::TooLarge: return failed_read(kTooLarge);
        case CurlOutcome::Kind::Ran: break;
    }
    auto split = split_status(ran.out);
    switch (split.code) {
        case 200: return parsed(split.body);
        case 401:
        case 403: return failed_read(kTeamRefused);
        case 404: return failed_read(kTeamNoStatus);
        // Any other code, such as 500, is reported as unreachable.
        default: return failed_read(kTeamUnreachable);
    }
}

// Compares in microseconds: 86,400,000,000 is one day, and exactly a day still passes. A
// `generated_at` that cannot be read, or one in the future, does not count as old.
bool too_old(const Snapshot& snap, std::chrono::system_clock::time_point now) {
    auto at = bus_view::rfc3339_us(snap.generated_at);
    if (!at) return false;
    const auto now_us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    return now_us > *at && now_us - *at > 86'400'000'000LL;
}

Json failed_answer(std::string_view source, const std::string& error) {
    Json j = Json::object();
    j["ok"] = false;
    j["present"] = true;
    j["source"] = source;
    j["status"] = nullptr;
    j["error"] = error;
    // Staleness is recognised by the sentence itself, so a new "over a day" sentence must be added
    // here or its answer will say false.
    j["stale"] = error == kLocalStale || error == kTeamStale;
    return j;
}

// Linux allows 15 characters in a thread name and refuses a longer one.
void name_this_thread() { ::pthread_setname_np(::pthread_self(), "landing"); }

}  // namespace

// Works from the delay of the previous call. Repeated Same from 5 s gives 7.5, 11.25, 16.875,
// about 25.3, then 30 s; repeated Failed from 5 s gives 10, 20, 40, 80, then 120 s. Off sets 60 s,
// so a failure right after it waits 120 s, while a Same after it drops to 30 s.
std::chrono::nanoseconds Backoff::next(Outcome outcome) {
    using std::chrono::nanoseconds;
    switch (outcome) {
        case Outcome::Changed: m_delay = 5s; break;
        case Outcome::Same: m_delay = std::min<nanoseconds>(std::max<nanoseconds>(m_delay, 5s) * 3 / 2, 30s); break;
        case Outcome::Failed: m_delay = std::clamp<nanoseconds>(m_delay * 2, 5s, 120s); break;
        case Outcome::Off: m_delay = 60s; break;
    }
    return m_delay;
}

PollDeps default_deps() {
    PollDeps deps;
    deps.env = [](std::string_view name) -> std::optional<std::string> {
        // A variable that is set but empty in the app's environment falls through to the login
        // environment.
        if (auto own = platform::env_text(name); own && !own->empty()) return own;
        auto login = shellenv::login_env();
        if (!login) return std::nullopt;
        auto it = login->find(std::string(name));
        if (it == login->end()) return std::nullopt;
        return it->second;
    };
    return deps;
}

// Hashes each project's name, claims and hotspots in order, so reordering projects also changes
// the result. The zero bytes keep neighbouring texts apart ("ab" and "c" differ from "a" and
// "bc"), and 0xFF, which cannot occur in UTF-8, ends each project. The fixed zero keys make equal
// input give equal text in every run, which the comparison of answers needs.
std::string hints(const Snapshot& snapshot) {
    siphash::Hasher13 h(0, 0);
    for (const auto& p : snapshot.projects) {
        std::string piece = p.name;
        piece += '\0';
        piece += claims_text(p);
        piece += '\0';
        piece += hotspots_text(p);
        piece += '\xFF';
        h.write(piece);
    }
    char out[17];
    return std::string(siphash::hex16(h.finish(), out));
}

Polled poll_once(const PollDeps& deps) {
    Json answer;
    std::shared_ptr<const Snapshot> snap;
    if (auto source = resolve(); !source) {
        answer = Json::object();
        answer["ok"] = true;
        answer["present"] = false;
        answer["source"] = nullptr;
        answer["status"] = nullptr;
    } else {
        const auto now = deps.now();
        const bool local = std::holds_alternative<LocalSource>(*source);
        const std::string_view name = local ? "local" : "team";
        Read read = local ? read_local(std::get<LocalSource>(*source).status_file, now)
                          : read_team(std::get<TeamSource>(*source), deps);
        // A local file can have a fresh modification time and still hold an old report, so the
        // time inside the status is checked as well. For a team source this is the one age check.
        if (read.snapshot && too_old(*read.snapshot, now)) read = failed_read(local ? kLocalStale : kTeamStale);
        if (read.snapshot) {
            auto shared = std::make_shared<const Snapshot>(std::move(*read.snapshot));
            answer = Json::object();
            answer["ok"] = true;
            answer["present"] = true;
            answer["source"] = name;
            answer["status"] = to_json(*shared);
            // Part of the answer so that a change in claims or hotspots alone still makes it
            // differ from the last one, and so gets emitted.
            answer["hints"] = hints(*shared);
            snap = std::move(shared);
        } else {
            answer = failed_answer(name, read.error);
        }
    }
    {
        std::lock_guard lock(LAST_SNAP_LOCK);
        // `snap` is null after a failure or with no source, so an earlier good view is dropped,
        // not kept. Readers that already hold the old pointer keep their view alive.
        LAST_SNAP = snap;
    }
    Outcome outcome;
    {
        std::lock_guard lock(LAST_LOCK);
        // `present` must be tested first: the answer without a source has `ok` true and would
        // otherwise pass for Same or Changed. The comparison and the store share one lock, so
        // polls running at once are each compared with the answer stored just before theirs.
        if (answer["present"] != true) outcome = Outcome::Off;
        else if (answer["ok"] != true) outcome = Outcome::Failed;
        else if (LAST && *LAST == answer) outcome = Outcome::Same;
        else outcome = Outcome::Changed;
        LAST = answer;
    }
    return Polled{std::move(answer), outcome};
}

Polled poll_once() { return poll_once(default_deps()); }

std::optional<Json> last() {
    std::lock_guard lock(LAST_LOCK);
    return LAST;
}

std::shared_ptr<const Snapshot> last_snapshot() {
    std::lock_guard lock(LAST_SNAP_LOCK);
    return LAST_SNAP;
}

Json no_answer() {
    Json j = Json::object();
    j["ok"] = false;
    j["present"] = true;
    j["status"] = nullptr;
    j["error"] = "Could not read the Landing status.";
    return j;
}

std::chrono::nanoseconds PollLoop::turn(const PollDeps& deps, const std::function<void(const Json&)>& emit) {
    auto polled = poll_once(deps);
    // Compares with this loop's own `previous`, not with LAST. If another caller polled in
    // between, LAST may already equal this answer and the outcome be Same, yet the front end still
    // has to be told.
    if (!previous || *previous != polled.answer) {
        emit(polled.answer);
        previous = polled.answer;
    }
    return backoff.next(polled.outcome);
}

bool wait_out(std::chrono::nanoseconds delay) { return WAKE.sleep_for(delay); }

void ensure_started(command::Host* host) {
    // The exception is caught inside the call, so a failed start still uses up STARTED and later
    // calls do not try again.
    std::call_once(STARTED, [host] {
        try {
            // Everything the thread touches lives for the whole process; the
            // host is reached only while it is alive.
            std::thread([host] {
                name_this_thread();
                const PollDeps deps = default_deps();
                PollLoop loop;
                // Starts from the answer a poll has already stored, if any, so that the first turn
                // does not emit the same one again.
                loop.previous = last();
                for (;;) {
                    const auto delay = loop.turn(deps, [host](const Json& answer) {
                        command::with_live_host(host, [&](command::Host& h) { h.emit("landing-status", answer); });
                    });
                    (void)wait_out(delay);
                }
            }).detach();
        } catch (const std::exception&) {
            std::fputs("landing: could not start the status poller\n", stderr);
        }
    });
}

namespace testing {
void never_start() { std::call_once(STARTED, [] {}); }

void reset() {
    {
        std::lock_guard lock(LAST_SNAP_LOCK);
        LAST_SNAP.reset();
    }
    std::lock_guard lock(LAST_LOCK);
    LAST.reset();
}
}  // namespace testing

}  // namespace corvex::landing
