// Host rounds: scan a host's checkouts, push what is ready (after the secret
// check), fast-forward what is only behind; the tick's reports, the cache of
// same-work answers, and freshening one host folder.
#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "host_moves/host_sync.hpp"
#include "host_moves/host_sync_text.hpp"
#include "remote/legacy.hpp"
#include "remote/remote.hpp"

namespace corvex::host_sync {

namespace {

using namespace std::chrono_literals;

// Works in rounds over a runner: one script scans the checkouts, a second lists the file names in
// unpushed commits, a third pushes the rows that passed, and a fourth fast-forwards. Rows travel
// to the host as positions in a list and come back in marker lines, which the parsers map to the
// report again. The report is updated in place, so it shows the result without a second scan.
// Reports, push records and same-work answers live in the shared state, whose lock is released
// during each host call. Freshening takes one folder through the same fast-forward script.
constexpr std::string_view kToLine =
    R"~(to() { if command -v timeout >/dev/null 2>&1; then timeout "$@"; else shift; "$@"; fi; })~";
constexpr std::string_view kCleanProbe =
    R"~(git status --porcelain --untracked-files=normal 2>/dev/null | grep -v -E '^\?\? (.*/)?node_modules/?$' | head -c1)~";
constexpr std::size_t kPushedKept = 20;
// How long a failed or refused push of the same head is left alone.
constexpr auto kHoldBack = 300s;
constexpr auto kFreshReport = 150s;
constexpr auto kSameKept = 300s;

std::string never_pushed(std::string_view path) {
    return fmt::format("{} is outside ~/src and ~/{}; it is never pushed.", path, remote::kOrchFolder);
}

// The branch of origin a push goes to.
std::string destination_of(const Row& row) {
    const auto dest = row_dest(row);
    if (dest.kind == PushDest::Kind::Named) return dest.name;
    return row.branch.value_or("");
}

// A new commit changes the head and ends the wait at once. With the same head, a push that failed
// 200 seconds ago is still held and one from 301 seconds ago is tried again. Records of successful
// pushes carry no error and hold nothing.
bool held_back(const Shared& s, const Row& row, Time t) {
    auto it = s.pushes.find(row.path);
    return it != s.pushes.end() && it->second.error && it->second.head == row.head && t - it->second.at <= kHoldBack;
}

// What the secret listing said about each picked row.
struct Listing {
    // All three use positions in the list given to names_script, not positions in the report.
    // These rows failed the jail test.
    std::set<std::size_t> jailed;
    // Rows whose git log ran to its end; without this mark the names may be incomplete.
    std::set<std::size_t> listed;
    std::map<std::size_t, std::vector<std::string>> names;
};

// Git prints paths relative to the repository, so a token with a leading slash can only be a
// marker. The tokens /S 0, a.txt, /E 0, /END give names[0] = {a.txt} and listed = {0}.
std::optional<Listing> parse_listing(std::string_view out, std::size_t count) {
    Listing l;
    bool ended = false;
    constexpr std::size_t kNone = SIZE_MAX;
    std::size_t current = kNone;
    for (const auto& token : text::split_nul(out)) {
        std::string_view t = token;
        auto index = [&](std::string_view prefix) -> std::optional<std::size_t> {
            if (!t.starts_with(prefix)) return std::nullopt;
            auto n = u32_of(t.substr(prefix.size()));
            if (!n || *n >= count) return std::nullopt;
            return static_cast<std::size_t>(*n);
        };
        if (t == "/END") {
            ended = true;
        } else if (auto i = index("/S ")) {
            current = *i;
        } else if (auto e = index("/E ")) {
            l.listed.insert(*e);
            current = kNone;
        } else if (auto j = index("/J ")) {
            l.jailed.insert(*j);
        } else if (current != kNone && !t.starts_with('/')) {
            l.names[current].emplace_back(t);
        }
    }
    // A missing end mark means the output was cut short, and a partial list must not clear a push.
    if (!ended) return std::nullopt;
    return l;
}

// The first match wins, so a dirty row that is neither ahead nor behind is Nothing, not Dirty.
// Unset dirty or busy values give Unknown, which keeps freshen_with from touching the folder.
Ff classify(const Row& row) {
    if (!row.branch) return Ff::Detached;
    if (!row.upstream) return Ff::NoUpstream;
    if (row.ahead == 0 && row.behind == 0) return Ff::Nothing;
    if (row.behind == 0) return Ff::Ahead;
    if (row.ahead > 0) return Ff::Diverged;
    if (row.busy == true) return Ff::Busy;
    if (!row.dirty) return Ff::Unknown;
    if (*row.dirty) return Ff::Dirty;
    if (!row.busy) return Ff::Unknown;
    return Ff::FastForward;
}

std::string_view ff_name(Ff f) {
    switch (f) {
    case Ff::FastForward: return "fastforward";
    case Ff::Nothing: return "nothing";
    case Ff::Dirty: return "dirty";
    case Ff::Ahead: return "ahead";
    case Ff::Diverged: return "diverged";
    case Ff::NoUpstream: return "noupstream";
    case Ff::Busy: return "busy";
    case Ff::Detached: return "detached";
    case Ff::Unknown: return "unknown";
    }
    return "unknown";
}

// Clean rows with a branch and an upstream that are only behind.
bool ff_candidate(const Row& row) {
    // Comparing an unset optional with false yields false, so a row of unknown state is left out.
    return row.branch && row.upstream && row.ahead == 0 && row.behind > 0 && row.dirty == false && row.busy == false;
}

}  // namespace

// Each row gets its own subshell, so exit 0 skips that row and the loop goes on. Rows must come
// from a recent scan, since the merge goes to the upstream commit recorded there.
std::string ff_script(const std::vector<Row>& rows, bool jail) {
    std::string s;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        const std::string up = remote::sq(row.upstream.value_or(""));
        s += "( P=" + remote::sq(row.path) + "\n";
        if (jail) s += remote::jail_sh("P");
        // Repeats the head and clean tests on the host, because someone may have worked there
        // since the scan.
        s += R"~(cd "$P" && [ "$(git rev-parse HEAD)" = )~" + remote::sq(row.head) + R"~( ] && [ -z "$()~";
        s += kCleanProbe;
        s += ")\" ] || exit 0\n";
        // Looks for files that origin adds and that already exist here, which ignored files can do
        // without showing in git status; a merge could overwrite those. The -L test catches
        // dangling links, which -e misses. The last grep passes the X line on and succeeds only if
        // there was one, which ends the row before the merge.
        s += "git -c core.quotepath=off diff --name-only -z --no-renames --diff-filter=A HEAD " + up +
             R"~( | while IFS= read -r -d '' f; do if [ -e "$f" ] || [ -L "$f" ]; then printf 'X\t)~" +
             std::to_string(i) + R"~(\t%s\n' "$f"; break; fi; done | grep . && exit 0)~" + "\n";
        s += "git merge -q --ff-only " + up + " >/dev/null 2>&1 && printf 'K\\t" + std::to_string(i) + "\\n' )\n";
    }
    return s;
}

// X and a tab-separated 0 and .env give kept = {(0, .env)}; K and 2 give done = {2}. Other lines
// are skipped. Positions are not checked against the number of rows, so the caller must do that.
FfAnswer parse_ff(std::string_view bytes) {
    FfAnswer answer;
    const std::string decoded = utf8::lossy(bytes);
    for (auto line : text_lines(decoded)) {
        const auto parts = split_tabs(line, 3);
        if (parts.size() < 2) continue;
        const auto t = text::trim_ascii(parts[1]);
        if (t.empty() || !std::all_of(t.begin(), t.end(), text::is_ascii_digit)) continue;
        const auto n = text::parse_u64(t);
        if (!n) continue;
        const auto i = static_cast<std::size_t>(*n);
        if (parts[0] == "X") {
            answer.kept.emplace_back(i, parts.size() > 2 ? std::string(parts[2]) : std::string());
        } else if (parts[0] == "K") {
            answer.done.push_back(i);
        }
    }
    return answer;
}

// Lists names commit by commit, not as one final difference, so a file added in one unpushed
// commit and removed in a later one still shows up. Deletions are filtered out, because removing a
// file publishes nothing new. The /E mark follows only if git log succeeded.
std::string names_script(const std::vector<Row>& rows) {
    std::string s;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::string path = remote::sq(rows[i].path);
        s += "if ( P=" + path + "\n" + remote::jail_sh("P") + fmt::format(") >/dev/null; then ( cd {0} || exit 0; "
             "printf '\\0/S {1}\\0'; git log -z --format= --name-only --no-renames --diff-filter=d {2} "
             "--not --remotes=origin && printf '\\0/E {1}\\0' ); else printf '\\0/J {1}\\0'; fi\n",
             path, i, remote::sq(rows[i].head));
    }
    s += "printf '\\0/END\\0'\n";
    return s;
}

std::string push_script(const std::vector<Row>& rows) {
    // Defines the shell function to, which runs a command under a time limit where timeout exists.
    // Without it, to 120 git push drops the 120 and runs git push unlimited.
    std::string s = std::string(kToLine) + "\n";
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        const std::string branch = row.branch.value_or("");
        const std::string dest = destination_of(row);
        // Tracking is set only for a first push under the branch's own name; a push to another
        // name leaves the configuration alone.
        const std::string flag = !row.upstream && dest == branch ? " -u" : "";
        const std::string path = remote::sq(row.path);
        const std::string n = std::to_string(i);
        // The jail test runs first by itself with its output dropped, so that a folder outside
        // gets a readable P line as its answer instead of silence.
        s += "if ! ( P=" + path + "\n" + remote::jail_sh("P");
        s += ") >/dev/null; then printf 'P\\t" + n + "\\t%s\\n' " + remote::sq(never_pushed(row.path)) +
             "; else ( P=" + path + "\n";
        // A branch that moved since the scan prints nothing and is left for a later round, because
        // its new commits were not in the secret listing. A failed push reports git's rejection
        // line if there is one, otherwise the last line not sent by the remote. The final grep
        // lets only P lines through.
        s += R"~(cd "$P" && [ "$(git rev-parse -q --verify )~" + remote::sq("refs/heads/" + branch) + ")\" = " +
             remote::sq(row.head) +
             " ] || exit 0; o=$(GIT_TERMINAL_PROMPT=0 GIT_SSH_COMMAND='ssh -o BatchMode=yes' SKIP_PREFLIGHT=1 to 120 "
             "git push --no-verify -q" +
             flag + " origin " + remote::sq("refs/heads/" + branch + ":refs/heads/" + dest) +
             " 2>&1) && printf 'P\\t" + n + "\\tok\\n' || printf 'P\\t" + n +
             R"~(\t%s\n' "$( { echo "$o" | grep -m1 '^ *! ' || echo "$o" | grep -v '^remote:' | grep . | tail -n1; } | sed 's/^ *//')" ) | grep '^P'; fi)~" +
             "\n";
    }
    return s;
}

std::string secret_error(const std::vector<std::string>& paths) {
    return fmt::format(
        "Commits to push contain files that look like secrets: {}. Nothing was pushed; take them out of those "
        "commits.",
        fmt::join(paths, ", "));
}

// Changes the report's rows in place and returns nothing. When a host call fails the rows stay as
// scanned, and the next round starts over.
void push_ahead_with(const Runner& host, HostRep& report, const SecretTest& secret) {
    const Time started = now();
    std::vector<std::size_t> picked;
    {
        auto lock = shared().lock();
        for (std::size_t i = 0; i < report.rows.size(); ++i) {
            const Row& row = report.rows[i];
            if (push_decision(row) != PushDecision::Push) continue;
            // If the shared state cannot be locked, the waiting time is simply not applied.
            if (lock && held_back(**lock, row, started)) continue;
            picked.push_back(i);
        }
    }
    if (picked.empty()) return;

    // Names in the commits to push are judged here before anything leaves.
    std::vector<Row> listed_rows;
    for (auto i : picked) listed_rows.push_back(report.rows[i]);
    // From here k counts within picked: with picked = {1, 4}, k = 1 stands for report row 4.
    auto run = host(names_script(listed_rows), std::nullopt, 30s);
    if (!run) return;
    auto listing = parse_listing(run->out, picked.size());
    if (!listing) return;
    std::vector<std::size_t> to_push;
    std::vector<std::pair<std::size_t, std::string>> refused;
    for (std::size_t k = 0; k < picked.size(); ++k) {
        // These are passed on although they will not be pushed: push_script answers them with the
        // never_pushed sentence, which is then recorded as the row's error.
        if (listing->jailed.contains(k)) {
            to_push.push_back(picked[k]);
            continue;
        }
        // The listing failed for this row, so it is skipped without a record and can be tried
        // again next round.
        if (!listing->listed.contains(k)) continue;
        std::vector<std::string> hits;
        for (const auto& name : listing->names[k]) {
            // A file changed in several commits is listed several times but named once in the
            // message.
            if (secret(name) && std::find(hits.begin(), hits.end(), name) == hits.end()) hits.push_back(name);
        }
        if (hits.empty()) {
            to_push.push_back(picked[k]);
        } else {
            refused.emplace_back(picked[k], secret_error(hits));
        }
    }
    // The record also makes held_back skip this head for a while, so the listing is not repeated
    // each round.
    if (!refused.empty()) {
        if (auto lock = shared().lock()) {
            for (const auto& [i, error] : refused) {
                (*lock)->pushes[report.rows[i].path] = PushRecord{report.rows[i].head, error, started};
            }
        }
    }
    if (to_push.empty()) return;

    std::vector<Row> rows;
    for (auto i : to_push) rows.push_back(report.rows[i]);
    // Leaves 150 seconds per row, above the 120 each push may take: three rows get 450.
    auto pushed = host(push_script(rows), std::nullopt, std::chrono::seconds(150 * rows.size()));
    if (!pushed) return;

    auto lock = shared().lock();
    const std::string decoded = utf8::lossy(pushed->out);
    for (auto line : text_lines(decoded)) {
        const auto parts = split_tabs(line, 3);
        if (parts.size() != 3 || parts[0] != "P") continue;
        if (parts[1].empty() || !std::all_of(parts[1].begin(), parts[1].end(), text::is_ascii_digit)) continue;
        const auto n = text::parse_u64(parts[1]);
        if (!n || *n >= rows.size()) continue;
        // Two steps lead back to the report: the printed number is a position in to_push, and the
        // value there is the row's position. With to_push = {1, 4}, a line with 1 updates row 4.
        Row& row = report.rows[to_push[static_cast<std::size_t>(*n)]];
        const std::string dest = destination_of(row);
        if (parts[2] == "ok") {
            // Sets the fields as a new scan would find them, so that push_decision answers InSync
            // for this row. Which set changes depends on whether the push went to the branch's own
            // name or to another.
            if (row.branch && dest == *row.branch) {
                row.upstream = row.head;
                row.ahead = 0;
                row.behind = 0;
                row.tracking = true;
            } else {
                row.merge_head = row.head;
                row.merge_ahead = 0;
                row.merge_behind = 0;
            }
            row.unpushed = 0;
            if (lock) {
                auto& list = (*lock)->pushed;
                list.push_back(dest);
                // Drops the oldest entries first; at 21 names the first one goes.
                if (list.size() > kPushedKept) list.erase(list.begin(), list.end() - kPushedKept);
                (*lock)->pushes[row.path] = PushRecord{row.head, std::nullopt, started};
            }
        } else {
            std::string error = text::trimmed_ascii(parts[2]);
            if (error.empty()) error = "origin refused the push";
            if (lock) (*lock)->pushes[row.path] = PushRecord{row.head, std::move(error), started};
        }
    }
}

// Only a failed or unreadable scan is an error. Failed pushes and fast-forwards leave the report
// standing, as its rows are still true.
std::expected<HostRep, std::string> host_round_with(const Runner& host, const std::vector<std::string>& folders,
                                                    bool fetch, const SecretTest& secret) {
    std::vector<std::string> words;
    for (const auto& f : folders) words.push_back(remote::rexpr(f));
    const std::string script = scan_with_words(words, folders, fetch, fetch, false, true);
    auto run = host(script, std::nullopt, fetch ? 240s : 30s);
    if (!run) return std::unexpected(run.error());
    auto scan = parse_scan(run->out);
    if (!scan) {
        if (run->err.empty()) return std::unexpected(scan.error());
        return std::unexpected(scan.error() + ": " + remote_move::last_line(run->err));
    }
    // The fetch time is set only when a fetch was asked for, and host_report_with needs it to
    // serve a report again.
    HostRep report{std::move(scan->rows), std::move(scan->bad_roots), std::move(scan->fetch_failed), std::nullopt,
                   fetch ? std::optional<Time>(now()) : std::nullopt};
    push_ahead_with(host, report, secret);
    if (fetch) {
        std::vector<std::size_t> picked;
        std::vector<Row> rows;
        for (std::size_t i = 0; i < report.rows.size(); ++i) {
            if (!ff_candidate(report.rows[i])) continue;
            picked.push_back(i);
            rows.push_back(report.rows[i]);
        }
        if (!rows.empty()) {
            if (auto ff = host(ff_script(rows, true), std::nullopt, 120s)) {
                for (auto k : parse_ff(ff->out).done) {
                    // The number comes from the host's output, so it is checked before it is used
                    // as an index.
                    if (k >= picked.size()) continue;
                    Row& row = report.rows[picked[k]];
                    row.behind = 0;
                    // After a fast-forward the head is the upstream commit itself.
                    row.head = row.upstream.value_or(row.head);
                }
            }
        }
    }
    return report;
}

// Serves the stored report while it is younger than 150 seconds; otherwise it runs a round with a
// fetch and stores the result.
HostRep host_report_with(const std::string& alias, const std::vector<Target>& targets, const RoundFn& round) {
    if (auto lock = shared().lock()) {
        auto it = (*lock)->reports.find(alias);
        if (it != (*lock)->reports.end() && !it->second.error && it->second.fetched_at &&
            now() - *it->second.fetched_at < kFreshReport) {
            return it->second;
        }
    }
    std::vector<std::string> folders;
    for (const auto& t : targets) {
        // Several targets may share one folder on the host, which then needs scanning only once.
        if (t.alias == alias && std::find(folders.begin(), folders.end(), t.remote_root) == folders.end()) {
            folders.push_back(t.remote_root);
        }
    }
    auto made = round(alias, folders, true);
    if (!made) {
        // A failure is returned but not stored, so the next call tries the host again.
        HostRep failed;
        failed.error = made.error();
        return failed;
    }
    if (auto lock = shared().lock()) (*lock)->reports[alias] = *made;
    return *made;
}

bool same_cached(const Row& a, const Row& b, const std::function<bool()>& compute) {
    // A new commit on either side, or another tree here, changes the signature and forces a new
    // comparison. For b only clean, dirty or unknown is known, so further edits in a dirty copy
    // are noticed once the entry ages out.
    const std::string sig = a.head + "|" + b.head + "|" + a.tree.value_or("") + "|" +
                            (b.dirty ? (*b.dirty ? "1" : "0") : "-");
    if (auto lock = shared().lock()) {
        auto it = (*lock)->same.find(a.path);
        if (it != (*lock)->same.end() && it->second.sig == sig && now() - it->second.at < kSameKept) {
            return it->second.same;
        }
    }
    // Runs without the lock, since the comparison may be slow. Two callers may both compute, and
    // the later one's answer stays.
    const bool same = compute();
    if (auto lock = shared().lock()) (*lock)->same[a.path] = SameEntry{sig, now(), same};
    return same;
}

std::expected<std::string, std::string> freshen_with(const std::string& alias, const Runner& runner,
                                                     const std::string& word, const std::string& folder, bool jail) {
    (void)alias;
    const std::string whole = scan_script({}, false, true, false);
    // Cuts the shell function one out of the scan script, so that a single folder is read the same
    // way as in a full scan. This relies on scan_script defining one directly before scan, with
    // exactly these opening words.
    const auto from = whole.find("one() {");
    const auto to = whole.find("scan() {");
    const std::string one = whole.substr(from, to - from);
    std::string s = std::string(kToLine) + "\nP=" + word + "\n";
    if (jail) s += remote::jail_sh("P");
    // The fetch's result is ignored: if origin cannot be reached, the folder is judged by the refs
    // it already has.
    s += "cd \"$P\" 2>/dev/null || exit 0\n"
         "git rev-parse --git-dir >/dev/null 2>&1 || exit 0\n"
         "GIT_TERMINAL_PROMPT=0 GIT_SSH_COMMAND='ssh -o BatchMode=yes' to 60 git fetch -q origin >/dev/null 2>&1\n"
         "w=$(git rev-parse --show-toplevel)\n"
         "b=$(git symbolic-ref --short -q HEAD)\n"
         "h=$(git rev-parse -q --verify HEAD)\n";
    s += one + "\nFULL=1; TREES=0\none " + remote::sq(folder) + " \"$w\" \"$b\" \"$h\"\necho @@end\n";
    auto run = runner(s, std::nullopt, 90s);
    if (!run) return std::unexpected(run.error());
    if (run->out.find("@@jail") != std::string::npos) {
        return std::unexpected(fmt::format("{} is outside ~/src and ~/{} on the host.", folder, remote::kOrchFolder));
    }
    auto scan = parse_scan(run->out);
    if (!scan) {
        const std::string last = remote_move::last_line(run->err);
        if (last.empty()) return std::unexpected(scan.error());
        return std::unexpected(scan.error() + " (" + last + ")");
    }
    if (scan->rows.empty()) return std::string("none");
    const Row& row = scan->rows.front();
    const Ff state = classify(row);
    // Every state but FastForward ends here with its name as a successful answer, and the folder
    // is not changed.
    if (state != Ff::FastForward) return std::string(ff_name(state));
    auto ff = runner(ff_script({row}, jail), std::nullopt, 60s);
    if (!ff) return std::unexpected(ff.error());
    const auto answer = parse_ff(ff->out);
    if (!answer.done.empty()) return fmt::format("fast-forwarded {} commit(s)", row.behind);
    // Names the local file that stands where origin adds one, so the user can move it.
    if (!answer.kept.empty()) return "kept: a local " + answer.kept.front().second + " that origin adds";
    // Neither marker came back: the folder changed after the scan, or the merge did not go
    // through.
    return std::string("unchanged");
}

}  // namespace corvex::host_sync
