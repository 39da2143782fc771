/*
 * Carries out a janitor pass in three stages that add to one set of counters and notes. The
 * machines come first, because each host reached there is remembered and the tmux stage serves
 * just those hosts. The process stage comes last and runs even when the time is spent. Its memory
 * outlives the pass: a flag limits the sweep to once per process, and a map of start times tells
 * whether the pid file needs writing again. Work that is skipped leaves a note, which ends up in
 * both the summary line and the answer.
 */
#include "hygiene/janitor.hpp"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <map>

#include <fmt/format.h>

#include "base/poison_lock.hpp"
#include "base/utf8.hpp"
#include "command/call.hpp"
#include "companion/daemon_check.hpp"
#include "hygiene/records.hpp"
#include "platform/procs.hpp"
#include "pty/pty.hpp"

namespace corvex::hygiene {
namespace {

using namespace std::chrono_literals;

// Compared between steps, not inside one: a machine begun at 89 s still runs to its end.
constexpr auto kBudget = 90s;
constexpr std::size_t kNoteChars = 80;

// Set by the first sweep of this process, so later passes just keep the pid file up to date.
std::atomic<bool> g_swept{false};

// The start text of each terminal process seen so far, by pid, kept between passes so that a start
// is read once.
Poisonable<std::map<std::uint32_t, std::string>>& known() {
    static Poisonable<std::map<std::uint32_t, std::string>> k;
    return k;
}


// What the stages of one pass add up; each note names something skipped and why.
struct Counters {
    std::size_t retired = 0;
    std::size_t failed = 0;
    std::size_t ended = 0;
    std::size_t hung = 0;
    std::vector<std::string> notes;
};

// Stage 1 on one machine.
void workers_on(const MachineKeep& mk, const std::set<std::string>& tags, std::uint64_t now,
                std::vector<std::string>& hosts_seen, Counters& c, bool out_of_time) {
    auto m = machine(mk.machine);
    const std::string name = machine_name(m->key());
    if (out_of_time) {
        c.notes.push_back(name + ": time limit");
        return;
    }
    // Noted before the read, so a host whose book cannot be read still gets its tmux ends tried.
    // This computer has an empty key and is left out.
    if (!m->key().empty()) hosts_seen.push_back(m->key());
    auto read = m->read();
    if (!read) {
        c.notes.push_back(name + ": " + utf8::first_chars(utf8::trim(read.error()), kNoteChars));
        return;
    }
    std::vector<BookWorker> stale;
    for (auto& w : book(read->text)) {
        if (w.host_app == "cor-vex" || !valid_id(w.worker_id)) continue;
        // A time ahead of the clock counts as age 0, since the unsigned subtraction would wrap to
        // a huge age. A worker with no known time has time 0, so its age is the whole of `now` and
        // it counts as stale. An age of exactly 86,400,000 ms is still kept.
        const std::uint64_t age = w.time > now ? 0 : now - w.time;
        if (age <= kStaleMs) continue;
        // Two separate reasons to keep a stale worker: a session listed for this machine uses it,
        // or its role carries the tag of a session of the call.
        if (std::any_of(mk.keep.begin(), mk.keep.end(), [&](const Use& u) { return uses(u, w); })) continue;
        if (auto tag = role_tag(w.role); tag && tags.contains(*tag)) continue;
        stale.push_back(std::move(w));
    }
    // Oldest first, with the id deciding ties, so the cut below takes the longest unused. Of six
    // stale workers the four oldest go now and two stay for a later pass.
    std::sort(stale.begin(), stale.end(), [](const BookWorker& a, const BookWorker& b) {
        return a.time != b.time ? a.time < b.time : a.worker_id < b.worker_id;
    });
    if (stale.size() > kPerMachine) stale.resize(kPerMachine);
    if (stale.empty()) return;
    // Checked after the stale list is known to hold something, so a machine with nothing to retire
    // is not reported as unsupported.
    if (!read->retire) {
        tell_missing(m->key());
        c.notes.push_back(name + ": unsupported");
        return;
    }
    std::vector<std::string> ids;
    for (const auto& w : stale) ids.push_back(w.worker_id);
    auto count = report_retire(name, ids, m->retire(ids));
    c.retired += count.retired.size();
    c.failed += count.failed;
}

// Stage 2.
void host_ends(const std::vector<std::string>& hosts_seen, const std::set<std::string>& live, Counters& c) {
    std::vector<End> taken;
    bool changed = false;
    {
        auto held = lock_ends();
        if (!held) return;
        Ends& items = (*held)->items;
        // The session is open again, so running its queued end would close work in use. The end
        // and its saved run are both dropped, whatever the host.
        for (auto it = items.begin(); it != items.end();) {
            if (live.contains(it->id)) {
                forget_end_run(it->host, it->id);
                it = items.erase(it);
                changed = true;
            } else {
                ++it;
            }
        }
        // Takes entries in queue order, up to the limit. Ends for hosts outside this call stay
        // queued and do not use up a place.
        for (auto it = items.begin(); it != items.end() && taken.size() < kEndsPerPass;) {
            if (std::find(hosts_seen.begin(), hosts_seen.end(), it->host) != hosts_seen.end()) {
                taken.push_back(std::move(*it));
                it = items.erase(it);
                changed = true;
            } else {
                ++it;
            }
        }
    }
    // The queue lock is free while the ends run: an end queued meanwhile by a
    // closing session is not lost.
    for (auto& e : taken) {
        std::string script;
        // With a saved run the script is built from that run. Its own tmux command is used only if
        // both pins pass; if either fails, "tmux -L cloud" stands in.
        if (auto run = saved_run(e.host, e.id)) {
            std::string tmux = remote::pin_ok(run->tmux_bin) && remote::pin_ok(run->tmux_sock)
                                   ? run->tmux()
                                   : std::string("tmux -L cloud");
            script = remote::proved_end_script(tmux, e.id, *run);
        } else {
            script = remote::end_script(e.id);
        }
        auto ran = remote::run(e.host, script, 10s);
        if (ran && ran->ok) {
            forget_end_run(e.host, e.id);
            ++c.ended;
        } else if (e.tries + 1 >= kMaxTries) {
            forget_end_run(e.host, e.id);
            std::fprintf(stderr, "hygiene: gave up ending the tmux session of %s on %s\n", e.id.c_str(),
                         e.host.c_str());
        } else if (auto held = lock_ends()) {
            ++e.tries;
            (*held)->items.push_back(std::move(e));
        }
    }
    // Written once, after the runs, from the queue as it is then, so entries put back above and
    // entries added by others are both in it.
    if (changed) {
        if (auto held = lock_ends()) save_queue((*held)->items);
    }
}

// Hangs up an earlier run's process when it is still the recorded one. The
// process is held by a pidfd from the check to the signal, so an id that was
// given to another process meanwhile is never signalled.
bool hang_up(const PidRec& rec) {
    auto held = own_daemon::Process::open(rec.pid);
    if (!held) return false;
    auto start = start_text(rec.pid);
    // A start read after the held process ended may be a new owner's.
    if (!start || !held->signal(0) || *start != rec.start) return false;
    // The group call below goes by number, so it is reached only after the signal through the held
    // process succeeded.
    if (!held->signal(SIGHUP)) return false;
    // Its group, session and descendants, as a closing terminal would.
    pty::kill_group("HUP", rec.pid);
    return true;
}

}  // namespace

// An absent or null "machine" stays empty, which later selects this computer. An absent "keep" is
// an empty list, but a null one is an error, and one bad entry rejects the whole object.
std::expected<MachineKeep, std::string> MachineKeep::from_json(const Json& doc) {
    if (!doc.is_object())
        return std::unexpected(
            fmt::format("invalid type: {}, expected struct MachineKeep", command::describe_json_value(doc)));
    MachineKeep out;
    if (auto it = doc.find("machine"); it != doc.end() && !it->is_null()) {
        if (!it->is_string())
            return std::unexpected(fmt::format("invalid type: {}, expected a string", command::describe_json_value(*it)));
        out.machine = it->get<std::string>();
    }
    if (auto it = doc.find("keep"); it != doc.end()) {
        if (!it->is_array())
            return std::unexpected(
                fmt::format("invalid type: {}, expected a sequence", command::describe_json_value(*it)));
        for (const auto& u : *it) {
            auto use = Use::from_json(u);
            if (!use) return std::unexpected(use.error());
            out.keep.push_back(std::move(*use));
        }
    }
    return out;
}

std::optional<std::string> start_text(std::uint32_t pid) {
    auto started = procs::started(pid);
    if (!started) return std::nullopt;
    return std::to_string(*started);
}

std::size_t sweep_pids(const std::filesystem::path& data_dir, const TermProcs& terms) {
    const auto path = data_dir / std::string(kPidsFile);
    std::set<std::uint32_t> live_pids;
    for (const auto& [session, pid] : terms) live_pids.insert(pid);

    std::size_t hung = 0;
    // The exchange lets one caller through even when passes overlap, and the flag stays set
    // whatever the sweep finds.
    if (!g_swept.exchange(true)) {
        auto earlier = read_pid_file(path);
        // A file with this run's id lists terminals of this run, so nothing in it was left behind.
        if (earlier.run != run_id()) {
            for (const auto& rec : earlier.pids) {
                // Ids 0 and 1 are never hung up, nor is an id that one of the current terminals
                // has.
                if (rec.pid <= 1 || live_pids.contains(rec.pid)) continue;
                if (hang_up(rec)) ++hung;
            }
        }
        if (hung > 0) std::fprintf(stderr, "hygiene: hung up %zu session process(es) an earlier run left\n", hung);
    }

    auto held = known().lock();
    if (!held) return hung;
    auto& starts = **held;
    // Forgets ended terminals, so that an id handed out again later has its start read afresh.
    std::erase_if(starts, [&](const auto& entry) { return !live_pids.contains(entry.first); });
    bool recorded = false;
    for (const auto& [session, pid] : terms) {
        if (starts.contains(pid)) continue;
        if (auto start = start_text(pid)) {
            starts.emplace(pid, std::move(*start));
            recorded = true;
        }
    }
    std::error_code ec;
    // The status of the path itself, not of a link's target: a dangling link counts as present.
    const bool missing = !std::filesystem::exists(std::filesystem::symlink_status(path, ec));
    // A terminal that merely ended causes no write, so the file can list dead processes; the start
    // check in hang_up sorts those out at the next launch.
    if (recorded || hung > 0 || missing) {
        PidFile file{.run = run_id(), .pids = {}};
        for (const auto& [session, pid] : terms) {
            if (file.pids.size() >= kMaxPids) break;
            auto it = starts.find(pid);
            // Without a start there would be nothing to compare at the next launch, so such a
            // terminal is left out and takes none of the 64 places.
            if (it != starts.end()) file.pids.push_back(PidRec{.pid = pid, .start = it->second, .session = session});
        }
        write_pid_file(path, file);
    }
    return hung;
}

Json tick(const std::filesystem::path& data_dir, const std::vector<MachineKeep>& machines,
          const std::vector<std::string>& sessions, const TermProcs& terms, const std::set<std::string>& live,
          std::uint64_t now) {
    const auto clock = timing().now;
    const auto began = clock();
    auto spent = [&] { return clock() - began >= kBudget; };
    Counters c;

    std::set<std::string> tags;
    for (const auto& s : sessions) {
        if (auto tag = session_tag(s)) tags.insert(*tag);
    }
    std::vector<std::string> hosts_seen;
    // spent() is asked anew for each machine. Once it is true, the remaining machines are still
    // visited, but only to leave their time limit note.
    for (const auto& mk : machines) workers_on(mk, tags, now, hosts_seen, c, spent());

    if (spent()) {
        c.notes.push_back("tmux ends: time limit");
    } else {
        host_ends(hosts_seen, live, c);
    }

    c.hung = sweep_pids(data_dir, terms);

    const auto ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(clock() - began).count());
    // A pass that did nothing and skipped nothing prints no line.
    if (c.retired + c.failed + c.ended + c.hung > 0 || !c.notes.empty()) {
        std::string line = fmt::format(
            "hygiene: janitor {} ms: {} worker(s) retired, {} failed, {} tmux end(s), {} process(es) hung up, 0 kept "
            "session(s) ended",
            ms, c.retired, c.failed, c.ended, c.hung);
        if (!c.notes.empty()) {
            line += ", skipped ";
            for (std::size_t i = 0; i < c.notes.size(); ++i) line += (i ? "; " : "") + c.notes[i];
        }
        std::fprintf(stderr, "%s\n", line.c_str());
    }
    Json out = Json::object();
    out["retired"] = c.retired;
    out["failed"] = c.failed;
    out["ended"] = c.ended;
    out["hung"] = c.hung;
    out["orphans"] = 0;
    out["skipped"] = c.notes;
    out["ms"] = ms;
    return out;
}

namespace testing {

// Clears the flag and the known starts together. The next sweep reads the pid file again, but
// still hangs up nothing if the file carries the current run id.
void reset_sweep() {
    g_swept = false;
    if (auto held = known().lock()) (*held)->clear();
}

}  // namespace testing

}  // namespace corvex::hygiene
