// The sync tick: scan this computer's checkouts, fast-forward and adopt here,
// and tell every drift between a host, origin and this computer.
#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "host_moves/host_sync.hpp"
#include "host_moves/host_sync_text.hpp"

namespace corvex::host_sync {

namespace {

using namespace std::chrono_literals;

std::string word_for(std::uint32_t n) { return n == 1 ? "commit" : "commits"; }

// The decisions for which here_rule has no drift to tell when this computer has no work of its
// own. Others, such as Protected and Diverged, keep the comparison going.
bool settles(PushDecision d) {
    return d == PushDecision::Push || d == PushDecision::InSync || d == PushDecision::Behind;
}

// The kinds that `fold` may gather into one line per root. MacAdopt and MacBlocked are left out
// and stay separate entries.
bool folded_kind(Kind k) { return k == Kind::MacAhead || k == Kind::MacChanges || k == Kind::Diverged; }

// The working state of one tick.
struct TickRun {
    // Points into the caller's list of targets and is set anew for each one; here_rule reads it,
    // so it must be set before that call.
    const Target* target = nullptr;
    // Worktree folders moved forward or adopted during this tick, after the scan was taken;
    // here_rule uses it to correct their stale rows.
    std::set<std::string> followed;
    std::map<std::string, std::string> refused;  // worktree folder -> file origin adds
    // Host folders already matched with a worktree here, for the current target only. They keep
    // host_rule from telling the same branch a second time.
    std::set<std::string> partners;
};

// For a problem of a whole target, not of one worktree: path equals root, which also keeps `fold`
// from touching it.
Drift note(const Target& t, Kind kind, std::string text, std::optional<std::string> blocked) {
    return Drift{t.alias, t.root, t.root, std::nullopt, "", kind, 0, std::move(text), std::move(blocked)};
}

// The path is the one on this computer; the host path stays empty without a partner, and `fold`
// relies on that to recognise leftovers.
Drift drift_of(const Target& t, const Row& row, const Row* partner, Kind kind, std::uint32_t commits,
               std::string text, std::optional<std::string> blocked) {
    return Drift{t.alias,
                 t.root,
                 row.path,
                 partner ? std::optional<std::string>(partner->path) : std::nullopt,
                 row.branch.value_or(""),
                 kind,
                 commits,
                 std::move(text),
                 std::move(blocked)};
}

// For a host worktree with no match here. Both path fields hold the host's folder, and because the
// host path is set, `fold` leaves the entry alone.
Drift host_drift(const Target& t, const Row& row, Kind kind, std::uint32_t commits, std::string text,
                 std::optional<std::string> blocked) {
    return Drift{t.alias, t.root, row.path, row.path, row.branch.value_or(""), kind, commits, std::move(text),
                 std::move(blocked)};
}

// Gives at most one drift per worktree, so the order of the checks decides which is told: a
// refused fast-forward, then a failed push, then the comparison of both sides. It also records the
// partner, even when it returns nothing, so host_rule must run after this has seen all local rows
// of the target.
std::optional<Drift> here_rule(TickRun& run, const HostRep& report, const Row& scanned, const SameChanges& same_changes,
                               const RelationOf& relation_of) {
    const Target& t = *run.target;
    const std::string& label = t.label;
    Row row = scanned;
    // The scan is older than the fast-forward. Without this correction, a copy that has just
    // caught up would still be compared by its old HEAD and its old changes.
    if (run.followed.contains(row.path)) {
        row.behind = 0;
        row.dirty = false;
        if (row.upstream) row.head = *row.upstream;
    }
    const Row* partner = nullptr;
    // The partner is the first host row under this target's remote root on the same branch. A
    // detached HEAD has no branch to match by and so gets none.
    if (row.branch) {
        for (const auto& r : report.rows) {
            if (r.root == t.remote_root && r.branch && *r.branch == *row.branch) {
                partner = &r;
                break;
            }
        }
    }
    if (partner) run.partners.insert(partner->path);
    bool changed = row.dirty == true;
    // The contents are compared only when both sides stand on the same commit. With different
    // heads, changes here count as differing without asking.
    if (changed && partner && partner->head == row.head) changed = !same_changes(t, row, *partner);
    const std::optional<std::string> error = partner ? push_error(partner->path, partner->head) : std::nullopt;

    const std::string branch = row.branch.value_or("");
    // The usual reason that blocks bringing work over: the host's copy has changes of its own. An
    // unknown dirty state does not block.
    const std::optional<std::string> h =
        partner && partner->dirty == true ? std::optional<std::string>(label + "'s copy has uncommitted changes of its own.")
                                          : std::nullopt;
    auto make = [&](Kind kind, std::uint32_t commits, std::string text, std::optional<std::string> blocked) {
        return drift_of(t, row, partner, kind, commits, std::move(text), std::move(blocked));
    };
    auto changes = [&](std::optional<std::string> blocked) {
        // Adoption comes before the block: files that origin already has committed need nothing
        // from the host, so its state does not matter.
        if (adoptable(row)) {
            return make(Kind::MacAdopt, 0, "this computer's uncommitted files on " + branch + " are already committed on origin.",
                        std::nullopt);
        }
        return make(Kind::MacChanges, 0, "this computer has changes " + label + " doesn't.", std::move(blocked));
    };
    auto mac_ahead = [&](std::uint32_t n) {
        std::optional<std::string> blocked = h;
        // On a protected branch this reason replaces the one about the host's uncommitted changes,
        // since clearing those would not lift the block.
        if (is_protected(branch)) {
            blocked = branch + " is pushed by the lead only; merge this computer's commits on " + label + ".";
        }
        return make(Kind::MacAhead, n, fmt::format("this computer has {} {} {} doesn't.", n, word_for(n), label),
                    std::move(blocked));
    };
    auto diverged = [&] {
        return make(Kind::Diverged, 0, label + " and this computer both have work of their own on " + branch + ".",
                    "Merge them on " + label + ": bring this computer's work there by hand, then this copy follows again.");
    };

    // Comes first because the copy is stuck until the local file is moved; telling the commits it
    // is behind would hide the cause.
    if (auto it = run.refused.find(row.path); it != run.refused.end()) {
        const std::string& file = it->second;
        return make(Kind::MacBlocked, 0,
                    "this computer's " + branch + " did not follow origin: it has a local " + file + " that origin now adds.",
                    "Move this computer's " + file + " away (it is never overwritten); then the copy follows again.");
    }
    if (!row.branch) return std::nullopt;
    // A failed push of the partner outranks the comparison, and the count is the partner's own
    // commits, not this computer's.
    if (partner && error) return make(Kind::PushFailed, own_commits(*partner), label + " could not push " + branch + " to origin.", *error);
    if (!partner) {
        // Without a partner, origin is the only side to compare with. The order matters: 2 ahead
        // and 1 behind is told as diverged, and uncommitted changes are told before plain commits.
        if (row.ahead > 0 && row.behind > 0) {
            return make(Kind::Diverged, 0, "this computer and origin both have commits of their own on " + branch + ".",
                        "Merge them on " + label + "; this copy follows again then.");
        }
        if (changed) return changes(label + " has no worktree on " + branch + ".");
        if (const auto n = own_commits(row); n > 0) {
            return make(Kind::MacAhead, n, fmt::format("this computer has {} {} {} doesn't.", n, word_for(n), label),
                        label + " has no worktree on " + branch + ".");
        }
        return std::nullopt;
    }
    // On equal heads only uncommitted files can differ, so relation_of is not needed.
    if (partner->head == row.head) return changed ? std::optional<Drift>(changes(h)) : std::nullopt;
    const PushDecision theirs = push_decision(*partner);
    // Saves the call to relation_of when the host's push state settles and nothing here is at
    // stake. A busy state that is unknown counts as not busy.
    if (settles(theirs) && !changed && own_commits(row) == 0 && row.busy != true) return std::nullopt;
    const Rel rel = relation_of(t, row, *partner);
    switch (rel.kind) {
    case Rel::Kind::Same:
        return changed ? std::optional<Drift>(changes(h)) : std::nullopt;
    case Rel::Kind::HostAhead:
        // The host has commits this computer lacks. Uncommitted files that match origin can be
        // adopted; other changes turn the case into a divergence, because taking the host's
        // commits would meet them.
        if (changed && adoptable(row)) {
            return make(Kind::MacAdopt, 0, "this computer's uncommitted files on " + branch + " are already committed on origin.",
                        std::nullopt);
        }
        if (changed) {
            return make(Kind::Diverged, rel.n,
                        fmt::format("{} has {} {} this computer doesn't, and this computer has changes of its own.", label,
                                    rel.n, word_for(rel.n)),
                        "Commit or discard this computer's changes first; then Bring together takes the host's commits.");
        }
        // With no changes here and a push decision that settles, nothing is told. Otherwise a host
        // 2 commits ahead is told with that count, blocked only while a merge or rebase is known
        // to run here.
        if (settles(theirs)) return std::nullopt;
        return make(Kind::HostAhead, rel.n, fmt::format("{} has {} {} this computer doesn't.", label, rel.n, word_for(rel.n)),
                    row.busy == true ? std::optional<std::string>("A merge or rebase is in progress on this computer.")
                                     : std::nullopt);
    case Rel::Kind::MacAhead:
        return mac_ahead(rel.n);
    case Rel::Kind::Diverged:
        return diverged();
    case Rel::Kind::NoMac:
        // The host does not know this computer's commit, so no count came back. If the host has
        // nothing ahead of origin, 3 own commits here are told as 3 ahead; if it has even 1, both
        // sides have work and the answer is diverged.
        if (const auto m = own_commits(row); m > 0 && partner->ahead == 0) return mac_ahead(m);
        return diverged();
    case Rel::Kind::Unreadable:
        // An answer that could not be read tells no drift, as no direction can be claimed from it.
        return std::nullopt;
    }
    return std::nullopt;
}

// Covers host worktrees that matched nothing here. Just three cases are told: a failed push, own
// commits on a protected branch, and a divergence from origin; for the rest the result is empty.
std::optional<Drift> host_rule(const Target& t, const Row& row) {
    if (!row.branch) return std::nullopt;
    const std::string& branch = *row.branch;
    const std::string& label = t.label;
    if (auto e = push_error(row.path, row.head)) {
        return host_drift(t, row, Kind::PushFailed, own_commits(row), label + " could not push " + branch + " to origin.", *e);
    }
    const PushDecision d = push_decision(row);
    const std::uint32_t n = own_commits(row);
    if (d == PushDecision::Protected && n > 0) {
        return host_drift(t, row, Kind::HostAhead, n,
                          fmt::format("{} has {} {} on {} origin doesn't.", label, n, word_for(n), branch),
                          branch + " is pushed by the lead only.");
    }
    if (d == PushDecision::Diverged) {
        // The host's branch may push to a branch of another name on origin. The text must name
        // that one, or the advice would point at the wrong branch to merge.
        const auto dest = row_dest(row);
        const std::string target_branch = dest.kind == PushDest::Kind::Named ? dest.name : branch;
        return host_drift(t, row, Kind::Diverged, n,
                          label + "'s " + branch + " and origin's " + target_branch + " both have commits of their own.",
                          "Merge origin's " + target_branch + " on " + label + "; nothing is ever force-pushed.");
    }
    return std::nullopt;
}

// Replaces the entries of worktrees that are not the root checkout and have no host partner by one
// summary per root. Three such entries under one root become "3 old worktrees", placed after the
// entries that are kept.
void fold(std::vector<Drift>& drift) {
    // A list and not a map, so that the summaries come in the order in which their roots first
    // appeared. The alias is taken from the first entry of the root.
    std::vector<std::pair<std::string, std::pair<std::string, std::uint32_t>>> roots;  // root -> (alias, count)
    std::vector<Drift> kept;
    for (auto& d : drift) {
        if (!d.host_path && d.path != d.root && folded_kind(d.kind)) {
            auto it = std::find_if(roots.begin(), roots.end(), [&](const auto& r) { return r.first == d.root; });
            if (it == roots.end()) {
                roots.push_back({d.root, {d.alias, 1}});
            } else {
                ++it->second.second;
            }
        } else {
            // Moving out of the old list is fine because it is replaced as a whole at the end.
            kept.push_back(std::move(d));
        }
    }
    for (const auto& [root, entry] : roots) {
        const auto n = entry.second;
        kept.push_back(Drift{entry.first, root, root, std::nullopt, "", Kind::MacBlocked, 0,
                             fmt::format("{} old worktree{} on this computer never moved to the host", n, n == 1 ? "" : "s"),
                             "Leftovers from before the move: Move everything brings what is still wanted, the rest can go."});
    }
    drift = std::move(kept);
}

}  // namespace

std::string_view kind_text(Kind kind) {
    switch (kind) {
    case Kind::HostAhead: return "host_ahead";
    case Kind::MacAhead: return "mac_ahead";
    case Kind::MacChanges: return "mac_changes";
    case Kind::MacAdopt: return "mac_adopt";
    case Kind::Diverged: return "diverged";
    case Kind::PushFailed: return "push_failed";
    case Kind::FetchFailed: return "fetch_failed";
    case Kind::MacBlocked: return "mac_blocked";
    }
    // Reached only by a value outside the enumeration. The switch has no default, so compilers can
    // warn when a new kind is not handled.
    return "fetch_failed";
}

Json Drift::to_json() const {
    Json j = Json::object();
    j["alias"] = alias;
    j["root"] = root;
    j["path"] = path;
    // An absent value is written as null and not left out, so a reader finds the same keys in
    // every entry.
    j["host_path"] = host_path ? Json(*host_path) : Json(nullptr);
    j["branch"] = branch;
    j["kind"] = std::string(kind_text(kind));
    j["commits"] = commits;
    j["text"] = text;
    j["blocked"] = blocked ? Json(*blocked) : Json(nullptr);
    return j;
}

Json Tick::to_json() const {
    Json j = Json::object();
    j["drift"] = Json::array();
    for (const auto& d : drift) j["drift"].push_back(d.to_json());
    j["fast_forwarded"] = fast_forwarded;
    j["pushed"] = pushed;
    j["mirrors"] = Json::array();
    // Each pair becomes a two-element array, root first, then the worktree's path.
    for (const auto& [root, path] : mirrors) j["mirrors"].push_back(Json::array({root, path}));
    return j;
}

// An error counts only while the host still stands on the commit whose push failed: a new commit
// there retires it without anyone clearing the record. If the shared state cannot be locked, no
// error is reported.
std::optional<std::string> push_error(const std::string& host_path, const std::string& head) {
    auto lock = shared().lock();
    if (!lock) return std::nullopt;
    auto it = (*lock)->pushes.find(host_path);
    if (it == (*lock)->pushes.end() || !it->second.error || it->second.head != head) return std::nullopt;
    return it->second.error;
}

// Scans here, fast-forwards, adopts, and only then compares with the hosts. A run on this computer
// that fails ends the tick with an error; a host that cannot be read becomes a drift entry, so the
// other targets are still handled.
std::expected<Tick, std::string> tick_with(const Runner& run_here, const ReportOf& report_of,
                                           const SameChanges& same_changes, const RelationOf& relation_of,
                                           const std::vector<Target>& targets, bool fetch) {
    std::vector<std::string> roots;
    for (const auto& t : targets) roots.push_back(t.root);
    // Several targets may share a root here, and scanning it twice would double its rows. The sort
    // is needed because `unique` removes only neighbours.
    std::sort(roots.begin(), roots.end());
    roots.erase(std::unique(roots.begin(), roots.end()), roots.end());

    // The full scan is required: without it dirty and busy stay unknown, and no worktree would
    // qualify for the fast-forward below.
    auto scanned = run_here(scan_script(roots, fetch, true, true), std::nullopt, 300s);
    if (!scanned) return std::unexpected(scanned.error());
    auto scan = parse_scan(scanned->out);
    if (!scan) {
        if (scanned->err.empty()) return std::unexpected(scan.error());
        return std::unexpected(scan.error() + ": " + remote_move::last_line(scanned->err));
    }

    Tick tick;
    for (const auto& row : scan->rows) tick.mirrors.emplace_back(row.root, row.path);

    TickRun run;
    std::vector<Row> candidates;
    for (const auto& row : scan->rows) {
        // Only a copy with nothing of its own may move: 0 ahead, 3 behind, no changes and no merge
        // under way. Comparing with false also shuts out the unknown state.
        if (row.branch && row.upstream && row.ahead == 0 && row.behind > 0 && row.dirty == false && row.busy == false) {
            candidates.push_back(row);
        }
    }
    if (!candidates.empty()) {
        auto ff = run_here(ff_script(candidates, false), std::nullopt, 120s);
        if (!ff) return std::unexpected(ff.error());
        // The answers refer to candidates by index, so the list must keep its order between
        // building the script and reading the result. Indexes beyond the list are ignored.
        const auto answer = parse_ff(ff->out);
        for (auto i : answer.done) {
            if (i >= candidates.size()) continue;
            run.followed.insert(candidates[i].path);
            tick.fast_forwarded.push_back(candidates[i].branch.value_or(""));
        }
        for (const auto& [i, file] : answer.kept) {
            if (i < candidates.size()) run.refused.emplace(candidates[i].path, file);
        }
    }
    // Handles worktrees whose files already match origin, one run for each. The rows are still
    // those of the first scan.
    for (const auto& row : scan->rows) {
        if (!adoptable(row)) continue;
        auto adopted = run_here(adopt_script(row), std::nullopt, 120s);
        if (!adopted) return std::unexpected(adopted.error());
        // A missing marker is no error: the worktree is then not counted as followed, and
        // here_rule judges it by its scanned state.
        if (adopted->out.find("@@ok") != std::string::npos) {
            run.followed.insert(row.path);
            tick.fast_forwarded.push_back(row.branch.value_or(""));
        }
    }

    auto contains = [](const std::vector<std::string>& list, const std::string& v) {
        return std::find(list.begin(), list.end(), v) != list.end();
    };
    // Keeps one answer per alias, an empty one included, so targets on the same host share a
    // single call. References to the stored reports stay valid while the map grows.
    std::map<std::string, std::optional<HostRep>> reports;
    for (const auto& t : targets) {
        run.target = &t;
        // Worktree paths may be the same on two hosts; a leftover entry would silence host_rule
        // for the next target.
        run.partners.clear();
        const std::string& label = t.label;
        // This does not skip the target: its rows are still compared, against the origin refs that
        // are already there.
        if (contains(scan->fetch_failed, t.root)) {
            tick.drift.push_back(note(t, Kind::FetchFailed, "this computer could not fetch origin; its copies are not following.",
                                      "Check this computer's git access to origin (a key or VPN); the next minute tries again."));
        }
        if (contains(scan->bad_roots, t.root)) {
            tick.drift.push_back(note(t, Kind::FetchFailed, "this computer's checkout is missing or no repository.", t.root));
        }
        auto it = reports.find(t.alias);
        if (it == reports.end()) it = reports.emplace(t.alias, report_of(t.alias)).first;
        // Without a report there is nothing to compare, so just the notes about this computer
        // remain for the target.
        if (!it->second) continue;
        const HostRep& report = *it->second;
        if (report.error) {
            tick.drift.push_back(note(t, Kind::FetchFailed, label + " could not be read; nothing is synced with it now.",
                                      *report.error));
            continue;
        }
        if (contains(report.fetch_failed, t.remote_root)) {
            tick.drift.push_back(note(t, Kind::FetchFailed, label + " could not fetch origin.",
                                      "Check " + label + "'s git access to origin (its deploy key)."));
        }
        if (contains(report.bad_roots, t.remote_root)) {
            tick.drift.push_back(note(t, Kind::FetchFailed,
                                      label + " has no repository at " + t.remote_root + " (or it is outside ~/src).",
                                      t.remote_root));
        }
        // The local rows must go first, since here_rule fills the partners that the loop over the
        // host's rows skips.
        for (const auto& row : scan->rows) {
            if (row.root != t.root) continue;
            if (auto d = here_rule(run, report, row, same_changes, relation_of)) tick.drift.push_back(std::move(*d));
        }
        for (const auto& row : report.rows) {
            if (row.root != t.remote_root || run.partners.contains(row.path)) continue;
            if (auto d = host_rule(t, row)) tick.drift.push_back(std::move(*d));
        }
    }
    // Runs after the last target, because it counts the leftovers of a root across the whole list.
    fold(tick.drift);
    // If the lock cannot be had, the list of pushes stays empty and the tick is still returned.
    if (auto lock = shared().lock()) tick.pushed = (*lock)->pushed;
    return tick;
}

}  // namespace corvex::host_sync
