// The sync tick's rules through `tick_with` with canned runners: one table
// row per rule, the notes, the fold, and the runner errors.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "host_moves/host_sync.hpp"

namespace corvex::host_sync::tick_test {
namespace {

// Runs the whole sync tick with canned runners in place of git and the host, and checks the drift
// it reports. `Canned` holds the rows and answers of one scenario; its `tick` turns the local rows
// into scan text with `w_line`, so the real reader is exercised too, and hands the host's rows
// over as a ready report. The rule table compares the resulting drift field by field, and the
// later tests cover what involves several rows, targets or ticks. Push records and pushed names
// live in process-wide shared state, so each scenario has to begin with `reset_shared`.
const std::string A(40, 'a');
const std::string B(40, 'b');
const std::string C(40, 'c');
const std::string T(40, 'e');

// The expected texts and paths are built from these values: the label "Box" opens the messages,
// and the alias and root return in each drift.
const Target kTarget{"h1", "Box", "/w/repo", "~/src/repo"};

// Replaces the whole shared state. Without it a push error recorded by one table row could show up
// in the next, since the host paths repeat.
void reset_shared() {
    if (auto lock = shared().lock()) **lock = Shared{};
}

std::string num(std::uint32_t n) { return std::to_string(n); }
// Keeps three states apart: an unset value becomes `-`, which the scan reader turns back into
// unset instead of false.
std::string flag(std::optional<bool> b) { return b ? (*b ? "1" : "0") : "-"; }

// Writes the 17 columns the scan reader expects after the `W`; their order is the contract between
// the two. An absent optional leaves an empty column, so the later ones don't move. For a row with
// no trees, the `dirty` and `busy` columns are followed by two empty ones.
std::string w_line(const Row& r) {
    return "W\t" + r.root + "\t" + r.path + "\t" + r.branch.value_or("") + "\t" + r.head + "\t" + r.upstream.value_or("") +
           "\t" + num(r.ahead) + "\t" + num(r.behind) + "\t" + flag(r.dirty) + "\t" + flag(r.busy) + "\t" +
           r.tree.value_or("") + "\t" + r.upstream_tree.value_or("") + "\t" + num(r.unpushed) + "\t" +
           (r.tracking ? "1" : "0") + "\t" + r.merge_branch.value_or("") + "\t" + r.merge_head.value_or("") + "\t" +
           num(r.merge_ahead) + "\t" + num(r.merge_behind) + "\n";
}

// A clean worktree here on feat/x at A, even with origin.
Row here(std::string path = "/w/repo") {
    Row r;
    r.root = "/w/repo";
    r.path = std::move(path);
    r.branch = "feat/x";
    r.head = A;
    r.upstream = A;
    // Both are set because unset means not measured, which is a different answer from clean and
    // idle.
    r.dirty = false;
    r.busy = false;
    return r;
}

// Its host partner, the same.
Row host(std::string path = "/home/u/src/repo") {
    Row r = here();
    // Repeats the target's `remote_root` as written, with the tilde, while the path is the
    // absolute one on the host.
    r.root = "~/src/repo";
    r.path = std::move(path);
    return r;
}

// What the canned runners saw and answer.
struct Canned {
    std::vector<Row> here_rows;
    // By default a report that arrived without error but lists no worktrees. Resetting the
    // optional means no report at all, which ends differently.
    std::optional<HostRep> report = HostRep{};
    // Unreadable yields no drift, so a case that needs a relation has to set it.
    Rel rel{Rel::Kind::Unreadable, 0};
    bool same = false;
    std::string ff_out;
    // The adoption succeeds when this contains `@@ok`; empty means it failed.
    std::string adopt_out;
    std::string scan_extra;  // more scan lines (R and F rows)
    int reports_asked = 0;
    int relations_asked = 0;
    int scans = 0;
    // Records the scripts in the order they were run, so a test can look into their text.
    std::vector<std::string> scripts;

    std::expected<Tick, std::string> tick(const std::vector<Target>& targets = {kTarget}, bool fetch = false) {
        // One runner serves three kinds of script and tells them apart by how they begin: `FETCH=`
        // is the scan, `( P=` the fast-forward, and whatever else comes is taken as an adoption.
        // Changing the opening of a script means changing these prefixes as well.
        Runner run_here = [this](const std::string& script, std::optional<std::string>,
                                 std::chrono::milliseconds) -> RunResult {
            scripts.push_back(script);
            if (script.starts_with("FETCH=")) {
                ++scans;
                std::string out = scan_extra;
                for (const auto& r : here_rows) out += w_line(r);
                // The end marker is added here, so a canned scan always counts as complete; the
                // cut-off case needs its own runner.
                return host_sync::Run{true, out + "@@end\n", ""};
            }
            if (script.starts_with("( P=")) return host_sync::Run{true, ff_out, ""};
            return host_sync::Run{adopt_out.find("@@ok") != std::string::npos, adopt_out, ""};
        };
        // Ignores which alias was asked for and just counts, so a test can see how many reports a
        // tick needs.
        ReportOf report_of = [this](const std::string&) {
            ++reports_asked;
            return report;
        };
        SameChanges same_changes = [this](const Target&, const Row&, const Row&) { return same; };
        // Counts its calls because asking for a relation when the outcome is already settled is
        // something the tests rule out.
        RelationOf relation_of = [this](const Target&, const Row&, const Row&) {
            ++relations_asked;
            return rel;
        };
        return tick_with(run_here, report_of, same_changes, relation_of, targets, fetch);
    }
};

// The part of a drift that differs from rule to rule; alias, root and paths are checked
// separately. An empty `blocked` means the drift must carry no hint, not that the hint is ignored.
struct Expect {
    Kind kind;
    std::uint32_t commits;
    std::string text;
    std::optional<std::string> blocked;
};

// An empty `want` means the tick must report no drift at all.
struct RuleCase {
    const char* rule;
    std::function<void(Canned&)> setup;
    std::optional<Expect> want;
};

TEST(HostSyncTick, OneRowPerRule) {
    // Used by the rows where the host's copy is dirty as well; their setups capture by reference,
    // which works because the string outlives the table.
    const std::string H = "Box's copy has uncommitted changes of its own.";
    const std::vector<RuleCase> cases = {
        {"L1 refused fast-forward",
         [](Canned& c) {
             Row r = here();
             // Clean, behind and not ahead: the state in which the tick tries a fast-forward, so
             // the canned refusal below is read.
             r.upstream = B;
             r.behind = 1;
             c.here_rows = {r};
             // Index 0 is the first worktree offered for a fast-forward, here the only one, and
             // the file name ends up in both the text and the hint.
             c.ff_out = "X\t0\tconfig.local\n";
         },
         Expect{Kind::MacBlocked, 0, "this computer's feat/x did not follow origin: it has a local config.local that origin now adds.",
                "Move this computer's config.local away (it is never overwritten); then the copy follows again."}},
        {"L2 detached",
         [](Canned& c) {
             Row r = here();
             // Without a branch there is nothing to compare with, so even changes and two commits
             // of its own stay unreported.
             r.branch.reset();
             r.dirty = true;
             r.ahead = 2;
             c.here_rows = {r};
         },
         std::nullopt},
        {"L3 push error of the partner",
         [](Canned& c) {
             c.here_rows = {here()};
             Row p = host();
             p.head = B;
             p.ahead = 2;
             c.report->rows = {p};
             // The record is filed under the host path and carries head B, the partner's current
             // head, so the error still concerns the commits waiting now. The stored message is
             // passed on unchanged as the hint.
             if (auto lock = shared().lock()) (*lock)->pushes[p.path] = PushRecord{B, "! [rejected] feat/x (fetch first)", now()};
         },
         Expect{Kind::PushFailed, 2, "Box could not push feat/x to origin.", "! [rejected] feat/x (fetch first)"}},
        {"L4 no partner, diverged from origin",
         [](Canned& c) {
             Row r = here();
             r.upstream = B;
             // Ahead and behind at once, so no fast-forward is possible and origin alone explains
             // the divergence; no host worktree is needed.
             r.ahead = 1;
             r.behind = 1;
             c.here_rows = {r};
         },
         Expect{Kind::Diverged, 0, "this computer and origin both have commits of their own on feat/x.",
                "Merge them on Box; this copy follows again then."}},
        {"L5 no partner, changed",
         [](Canned& c) {
             Row r = here();
             // The host's report is empty, so the hint says that no worktree has this branch.
             r.dirty = true;
             c.here_rows = {r};
         },
         Expect{Kind::MacChanges, 0, "this computer has changes Box doesn't.", "Box has no worktree on feat/x."}},
        {"L5 no partner, changed and adoptable",
         [](Canned& c) {
             Row r = here();
             r.upstream = B;
             r.behind = 1;
             r.dirty = true;
             // Equal trees mean the uncommitted files match what origin has committed.
             r.tree = T;
             r.upstream_tree = T;
             c.here_rows = {r};
             // No `@@ok`, so the adoption fails and the drift remains. With `@@ok` the branch is
             // listed as fast-forwarded instead, as a later test shows.
             c.adopt_out = "";
         },
         Expect{Kind::MacAdopt, 0, "this computer's uncommitted files on feat/x are already committed on origin.", std::nullopt}},
        {"L6 no partner, own commits",
         [](Canned& c) {
             Row r = here();
             // The number of commits comes from this count against the upstream, since there is no
             // partner to relate to.
             r.ahead = 2;
             c.here_rows = {r};
         },
         Expect{Kind::MacAhead, 2, "this computer has 2 commits Box doesn't.", "Box has no worktree on feat/x."}},
        {"L7 no partner, nothing",
         [](Canned& c) {
             c.here_rows = {here()};
             Row other = host();
             // The host does have a worktree, but on another branch, so it isn't taken as the
             // partner.
             other.branch = "feat/other";
             c.report->rows = {other};
         },
         std::nullopt},
        {"L8 same head, other changes",
         [&](Canned& c) {
             Row r = here();
             r.dirty = true;
             c.here_rows = {r};
             Row p = host();
             p.dirty = true;
             c.report->rows = {p};
             // Both heads are equal and both sides dirty, so just this answer decides whether
             // there is drift; the next row flips it to true.
             c.same = false;
         },
         Expect{Kind::MacChanges, 0, "this computer has changes Box doesn't.", H}},
        {"L8 same head, same changes",
         [](Canned& c) {
             Row r = here();
             r.dirty = true;
             c.here_rows = {r};
             Row p = host();
             p.dirty = true;
             c.report->rows = {p};
             c.same = true;
         },
         std::nullopt},
        {"L9 the host round settles it",
         [](Canned& c) {
             c.here_rows = {here()};
             Row p = host();
             p.head = B;
             // Three commits ahead on `feat/x` can be pushed, so the host's own round will settle
             // it. The relation below would give a Diverged drift if it were used.
             p.ahead = 3;
             c.report->rows = {p};
             c.rel = {Rel::Kind::Diverged, 1};
         },
         std::nullopt},
        {"L10 same commits, changed",
         [](Canned& c) {
             Row r = here();
             r.dirty = true;
             c.here_rows = {r};
             Row p = host();
             p.head = B;
             p.upstream = C;
             // Ahead and behind its upstream makes the partner unpushable, so the tick has to ask
             // for the relation instead of waiting for a push.
             p.ahead = 1;
             p.behind = 1;
             c.report->rows = {p};
             c.rel = {Rel::Kind::Same, 0};
         },
         Expect{Kind::MacChanges, 0, "this computer has changes Box doesn't.", std::nullopt}},
        {"L11 host ahead, adoptable changes",
         [](Canned& c) {
             Row r = here();
             r.upstream = B;
             r.behind = 1;
             // The same equal trees as in the adoptable case above, now with a partner that is
             // ahead: adoption still wins over reporting a divergence.
             r.dirty = true;
             r.tree = T;
             r.upstream_tree = T;
             c.here_rows = {r};
             Row p = host();
             p.head = B;
             p.upstream = B;
             c.report->rows = {p};
             c.rel = {Rel::Kind::HostAhead, 1};
         },
         Expect{Kind::MacAdopt, 0, "this computer's uncommitted files on feat/x are already committed on origin.", std::nullopt}},
        {"L12 host ahead, changes here",
         [](Canned& c) {
             Row r = here();
             // Dirty without any tree ids, so the files can't be shown to match origin and
             // adoption is out.
             r.dirty = true;
             c.here_rows = {r};
             Row p = host();
             p.head = B;
             c.report->rows = {p};
             c.rel = {Rel::Kind::HostAhead, 2};
         },
         Expect{Kind::Diverged, 2, "Box has 2 commits this computer doesn't, and this computer has changes of its own.",
                "Commit or discard this computer's changes first; then Bring together takes the host's commits."}},
        {"L13 host ahead, the round pushes it",
         [](Canned& c) {
             Row r = here();
             // Being busy here changes nothing while the partner's commits can still be pushed.
             r.busy = true;
             c.here_rows = {r};
             Row p = host();
             p.head = B;
             p.ahead = 3;
             c.report->rows = {p};
             c.rel = {Rel::Kind::HostAhead, 3};
         },
         std::nullopt},
        {"L14 host ahead on a protected branch",
         [](Canned& c) {
             Row r = here();
             // The same three commits as in the row before, but on a protected branch no push will
             // come, so the drift is reported.
             r.branch = "main";
             c.here_rows = {r};
             Row p = host();
             p.branch = "main";
             p.head = B;
             p.ahead = 3;
             c.report->rows = {p};
             c.rel = {Rel::Kind::HostAhead, 3};
         },
         Expect{Kind::HostAhead, 3, "Box has 3 commits this computer doesn't.", std::nullopt}},
        {"L14 host ahead while busy here",
         [](Canned& c) {
             Row r = here();
             r.branch = "main";
             // The merge or rebase in progress turns up as the hint. A count of 1 also checks the
             // singular "commit".
             r.busy = true;
             c.here_rows = {r};
             Row p = host();
             p.branch = "main";
             p.head = B;
             p.ahead = 1;
             c.report->rows = {p};
             c.rel = {Rel::Kind::HostAhead, 1};
         },
         Expect{Kind::HostAhead, 1, "Box has 1 commit this computer doesn't.", "A merge or rebase is in progress on this computer."}},
        {"L15 this computer ahead",
         [&](Canned& c) {
             Row r = here();
             r.ahead = 1;
             c.here_rows = {r};
             Row p = host();
             p.head = B;
             // The dirty partner is what puts the hint about uncommitted changes next to this
             // drift.
             p.dirty = true;
             c.report->rows = {p};
             c.rel = {Rel::Kind::MacAhead, 1};
         },
         Expect{Kind::MacAhead, 1, "this computer has 1 commit Box doesn't.", H}},
        {"L15 this computer ahead on a protected branch",
         [](Canned& c) {
             Row r = here();
             // On a protected branch the hint says who pushes it, even though the host's copy is
             // clean.
             r.branch = "main";
             r.ahead = 2;
             c.here_rows = {r};
             Row p = host();
             p.branch = "main";
             p.head = B;
             c.report->rows = {p};
             c.rel = {Rel::Kind::MacAhead, 2};
         },
         Expect{Kind::MacAhead, 2, "this computer has 2 commits Box doesn't.",
                "main is pushed by the lead only; merge this computer's commits on Box."}},
        {"L16 diverged",
         [](Canned& c) {
             Row r = here();
             r.ahead = 1;
             c.here_rows = {r};
             Row p = host();
             p.head = B;
             c.report->rows = {p};
             // The relation carries 2, but this drift is expected to report 0 commits: with work
             // on both sides no single number describes it.
             c.rel = {Rel::Kind::Diverged, 2};
         },
         Expect{Kind::Diverged, 0, "Box and this computer both have work of their own on feat/x.",
                "Merge them on Box: bring this computer's work there by hand, then this copy follows again."}},
        {"L17 host lacks this computer's commits",
         [](Canned& c) {
             Row r = here();
             // A NoMac relation has no count of its own, so the 2 in the text must come from this
             // field.
             r.ahead = 2;
             c.here_rows = {r};
             Row p = host();
             p.head = B;
             c.report->rows = {p};
             c.rel = {Rel::Kind::NoMac, 0};
         },
         Expect{Kind::MacAhead, 2, "this computer has 2 commits Box doesn't.", std::nullopt}},
        {"L18 host lacks it and has its own",
         [](Canned& c) {
             Row r = here();
             r.ahead = 2;
             c.here_rows = {r};
             Row p = host();
             p.head = B;
             p.upstream = C;
             // The partner has a commit of its own besides lacking this computer's, which turns
             // the answer from MacAhead into Diverged.
             p.ahead = 1;
             p.behind = 1;
             c.report->rows = {p};
             c.rel = {Rel::Kind::NoMac, 0};
         },
         Expect{Kind::Diverged, 0, "Box and this computer both have work of their own on feat/x.",
                "Merge them on Box: bring this computer's work there by hand, then this copy follows again."}},
        {"L19 unreadable",
         [](Canned& c) {
             Row r = here();
             r.ahead = 2;
             c.here_rows = {r};
             Row p = host();
             p.head = B;
             c.report->rows = {p};
             // Two commits wait here, yet nothing is reported: an unreadable relation is no ground
             // for a claim about either side.
             c.rel = {Rel::Kind::Unreadable, 0};
         },
         std::nullopt},
        {"R1 host worktree detached",
         [](Canned& c) {
             // From here on there are no local rows, so the host's worktree has no partner and is
             // judged against origin alone.
             Row p = host("/home/u/src/repo-wt");
             p.branch.reset();
             p.unpushed = 4;
             c.report->rows = {p};
         },
         std::nullopt},
        {"R2 host worktree push error",
         [](Canned& c) {
             Row p = host("/home/u/src/repo-wt");
             p.branch = "feat/y";
             p.head = B;
             p.ahead = 1;
             c.report->rows = {p};
             // The message is built by `secret_error` and compared with literal text below, so its
             // wording and the joining of the file names are checked too.
             if (auto lock = shared().lock()) {
                 (*lock)->pushes[p.path] = PushRecord{B, secret_error({".env", "keys/id_rsa"}), now()};
             }
         },
         Expect{Kind::PushFailed, 1, "Box could not push feat/y to origin.",
                "Commits to push contain files that look like secrets: .env, keys/id_rsa. Nothing was pushed; take them out "
                "of those commits."}},
        {"R3 host commits on a protected branch",
         [](Canned& c) {
             Row p = host("/home/u/src/repo-wt");
             p.branch = "main";
             p.head = B;
             // Ahead of origin on `main`, so the push policy answers Protected and the commits are
             // reported rather than pushed.
             p.ahead = 2;
             c.report->rows = {p};
         },
         Expect{Kind::HostAhead, 2, "Box has 2 commits on main origin doesn't.", "main is pushed by the lead only."}},
        {"R4 host diverged from its merge branch",
         [](Canned& c) {
             Row p = host("/home/u/src/repo-wt");
             p.branch = "topic";
             // Without an upstream the counts against the merge branch apply: `own_commits` takes
             // `merge_ahead`, so the drift reports 2. The merge branch has another name than the
             // worktree's own, and the text names both.
             p.upstream.reset();
             p.merge_branch = "feat/base";
             p.merge_head = C;
             p.merge_ahead = 2;
             p.merge_behind = 1;
             c.report->rows = {p};
         },
         Expect{Kind::Diverged, 2, "Box's topic and origin's feat/base both have commits of their own.",
                "Merge origin's feat/base on Box; nothing is ever force-pushed."}},
        {"R5 host worktree in order",
         [](Canned& c) {
             Row p = host("/home/u/src/repo-wt");
             // Even with its upstream, clean and without a push record: nothing to say.
             p.branch = "feat/y";
             c.report->rows = {p};
         },
         std::nullopt},
    };
    for (const auto& rc : cases) {
        // Must come before the setup, since some setups store a push record in the shared state.
        reset_shared();
        Canned c;
        rc.setup(c);
        const auto tick = c.tick();
        // Ends the whole test, so the rows after a failing one are not run.
        ASSERT_TRUE(tick) << rc.rule << ": " << tick.error();
        if (!rc.want) {
            EXPECT_TRUE(tick->drift.empty()) << rc.rule << ": " << tick->to_json().dump();
            continue;
        }
        // Exactly one drift: a second one would mean that two rules fired for the same worktree.
        ASSERT_EQ(tick->drift.size(), 1u) << rc.rule << ": " << tick->to_json().dump();
        const Drift& d = tick->drift[0];
        EXPECT_EQ(d.kind, rc.want->kind) << rc.rule;
        EXPECT_EQ(d.commits, rc.want->commits) << rc.rule;
        EXPECT_EQ(d.text, rc.want->text) << rc.rule;
        EXPECT_EQ(d.blocked, rc.want->blocked) << rc.rule;
        EXPECT_EQ(d.alias, "h1") << rc.rule;
        EXPECT_EQ(d.root, "/w/repo") << rc.rule;
        // The first letter of the rule name picks the check. For R rules the drift is about a host
        // worktree, so both paths are the host's; for L rules the path is the local checkout.
        if (std::string(rc.rule).starts_with("R")) {
            EXPECT_EQ(d.path, c.report->rows[0].path) << rc.rule;
            EXPECT_EQ(d.host_path, c.report->rows[0].path) << rc.rule;
        } else {
            EXPECT_EQ(d.path, "/w/repo") << rc.rule;
        }
    }
}

TEST(HostSyncTick, RelationAskedOnlyWhenNeeded) {
    reset_shared();
    Canned c;
    c.here_rows = {here()};
    Row p = host();
    p.head = B;
    p.ahead = 3;  // pushable: the host round settles it
    c.report->rows = {p};
    ASSERT_TRUE(c.tick());
    EXPECT_EQ(c.relations_asked, 0);
    // Protection removes the pending push as an explanation, so the same three commits now need a
    // relation.
    c.report->rows[0].branch = "main";  // now protected: the relation is read
    c.rel = {Rel::Kind::HostAhead, 3};
    // Both sides must change together, or the two rows would no longer pair up by branch.
    c.here_rows[0].branch = "main";
    const auto t = c.tick();
    ASSERT_TRUE(t);
    // The counter runs across both ticks: 0 from the first, 1 from the second.
    EXPECT_EQ(c.relations_asked, 1);
    ASSERT_EQ(t->drift.size(), 1u);
    EXPECT_EQ(t->drift[0].host_path, "/home/u/src/repo");
}

TEST(HostSyncTick, NotesAndTheAnswerShape) {
    reset_shared();
    Canned c;
    // One root fails to fetch and the other is missing; the host's report below mirrors this,
    // which gives four notes for two targets.
    c.scan_extra = "F\t/w/repo\nR\t/w/gone\tmissing\n";
    c.report->fetch_failed = {"~/src/repo"};
    c.report->bad_roots = {"~/src/gone"};
    // Both targets share the alias, so one report has to serve both.
    const std::vector<Target> targets = {kTarget, {"h1", "Box", "/w/gone", "~/src/gone"}};
    // Names left in the shared state before the tick; they must come out in its `pushed` list.
    if (auto lock = shared().lock()) (*lock)->pushed = {"feat/a", "feat/b"};
    // Two worktrees of one checkout, which become two pairs in `mirrors` with the same root.
    c.here_rows = {here(), here("/w/repo-2")};
    const auto t = c.tick(targets, true);
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(c.reports_asked, 1) << "one report per alias";
    EXPECT_EQ(c.scans, 1);
    EXPECT_NE(c.scripts[0].find("FETCH=1; FULL=1; TREES=1\n"), std::string::npos);
    // The targets name `/w/repo` first, so finding `/w/gone` first shows the sorting.
    EXPECT_NE(c.scripts[0].find("scan '/w/gone' '/w/gone'\nscan '/w/repo' '/w/repo'\necho @@end"), std::string::npos)
        << "roots sorted, each once";
    const Json j = t->to_json();
    // Both sides go through the JSON library, so the line breaks in the literal don't matter, but
    // the order of the notes does: target by target, this computer's note before the host's.
    EXPECT_EQ(j.dump(),
              Json::parse(R"({"drift":[
        {"alias":"h1","root":"/w/repo","path":"/w/repo","host_path":null,"branch":"","kind":"fetch_failed","commits":0,
         "text":"this computer could not fetch origin; its copies are not following.",
         "blocked":"Check this computer's git access to origin (a key or VPN); the next minute tries again."},
        {"alias":"h1","root":"/w/repo","path":"/w/repo","host_path":null,"branch":"","kind":"fetch_failed","commits":0,
         "text":"Box could not fetch origin.","blocked":"Check Box's git access to origin (its deploy key)."},
        {"alias":"h1","root":"/w/gone","path":"/w/gone","host_path":null,"branch":"","kind":"fetch_failed","commits":0,
         "text":"this computer's checkout is missing or no repository.","blocked":"/w/gone"},
        {"alias":"h1","root":"/w/gone","path":"/w/gone","host_path":null,"branch":"","kind":"fetch_failed","commits":0,
         "text":"Box has no repository at ~/src/gone (or it is outside ~/src).","blocked":"~/src/gone"}],
        "fast_forwarded":[],"pushed":["feat/a","feat/b"],
        "mirrors":[["/w/repo","/w/repo"],["/w/repo","/w/repo-2"]]})")
                  .dump());
}

TEST(HostSyncTick, HostErrorEndsTheTarget) {
    reset_shared();
    Canned c;
    Row r = here();
    // Two commits that would be reported as MacAhead; the host's error must replace that drift,
    // not join it.
    r.ahead = 2;
    c.here_rows = {r};
    c.report->error = "h1 did not answer within 240 s";
    const auto t = c.tick();
    ASSERT_TRUE(t);
    ASSERT_EQ(t->drift.size(), 1u);
    EXPECT_EQ(t->drift[0].kind, Kind::FetchFailed);
    EXPECT_EQ(t->drift[0].text, "Box could not be read; nothing is synced with it now.");
    EXPECT_EQ(t->drift[0].blocked, "h1 did not answer within 240 s");
    // No report differs from a report with an error: the target ends silently, without even a
    // FetchFailed note.
    c.report.reset();
    const auto none = c.tick();
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->drift.empty()) << "no report: the target ends";
}

TEST(HostSyncTick, FoldsLeftoverWorktrees) {
    reset_shared();
    Canned c;
    Row main_wt = here();
    // This worktree's path equals the target's root, which is what keeps it out of the fold.
    main_wt.ahead = 2;
    Row one = here("/w/repo/.wt/a");
    one.branch = "feat/a";
    one.ahead = 1;
    Row two = here("/w/repo/.wt/b");
    two.branch = "feat/b";
    two.dirty = true;
    c.here_rows = {main_wt, one};
    auto t = c.tick();
    ASSERT_TRUE(t);
    // One drift for the checkout itself and one for the folded leftovers, however many there are.
    ASSERT_EQ(t->drift.size(), 2u);
    EXPECT_EQ(t->drift[0].kind, Kind::MacAhead) << "the checkout's own folder keeps its detail";
    EXPECT_EQ(t->drift[0].text, "this computer has 2 commits Box doesn't.");
    EXPECT_EQ(t->drift[1].kind, Kind::MacBlocked);
    // The folded drift points at the checkout, not at the single worktree behind it.
    EXPECT_EQ(t->drift[1].path, "/w/repo");
    EXPECT_EQ(t->drift[1].text, "1 old worktree on this computer never moved to the host");
    EXPECT_EQ(t->drift[1].blocked, "Leftovers from before the move: Move everything brings what is still wanted, the rest can go.");
    // The checkout now stands in the middle of the scan, yet its drift must still come first. The
    // leftovers differ in kind, one has a commit and one has changes, and both count towards the
    // 2.
    c.here_rows = {one, main_wt, two};
    t = c.tick();
    ASSERT_TRUE(t);
    ASSERT_EQ(t->drift.size(), 2u);
    EXPECT_EQ(t->drift[0].path, "/w/repo");
    EXPECT_EQ(t->drift[1].text, "2 old worktrees on this computer never moved to the host");
}

TEST(HostSyncTick, FastForwardAndAdoptionHere) {
    reset_shared();
    Canned c;
    Row behind = here();
    behind.upstream = B;
    behind.behind = 2;
    Row adopt = here("/w/repo/.wt/b");
    adopt.branch = "feat/b";
    adopt.upstream = C;
    adopt.behind = 1;
    adopt.dirty = true;
    adopt.tree = T;
    adopt.upstream_tree = T;
    // The adoptable row comes first, so index 0 in the fast-forward answer can't mean the scan's
    // row 0. It counts within the worktrees that were offered, where `feat/x` is the first because
    // the dirty row is left out.
    c.here_rows = {adopt, behind};
    // Index 7 matches no worktree and must be ignored.
    c.ff_out = "K\t0\nK\t7\n";
    c.adopt_out = "@@ok\n";
    Row p = host();
    // The host is already on origin's commit. After the fast-forward this side counts as being on
    // B too, so the heads agree and no relation is asked for; judged by the scanned head A, the
    // pair would still look different.
    p.head = B;
    p.upstream = B;
    c.report->rows = {p};
    const auto t = c.tick();
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(t->fast_forwarded, (std::vector<std::string>{"feat/x", "feat/b"})) << "fast-forwards first";
    EXPECT_TRUE(t->drift.empty()) << "a fast-forwarded worktree is on origin's commit: " << t->to_json().dump();
    EXPECT_EQ(c.relations_asked, 0);
}

TEST(HostSyncTick, RunnerFailuresEndTheTick) {
    reset_shared();
    // Builds a runner that fails for scripts with the given prefix and answers the rest. Its scan
    // shows a clean row one commit behind, which is what makes the tick go on to run a
    // fast-forward script.
    auto failing = [](std::string_view prefix, std::string answer) {
        return [prefix, answer](const std::string& script, std::optional<std::string>,
                                std::chrono::milliseconds) -> RunResult {
            // The runner itself failed, as on a timeout. That is distinct from a script that ran
            // and returned a `Run` marked as unsuccessful, which is tested further down.
            if (script.starts_with(prefix)) return std::unexpected(answer);
            if (script.starts_with("FETCH=")) {
                Row r = here();
                r.upstream = B;
                r.behind = 1;
                return host_sync::Run{true, w_line(r) + "@@end\n", ""};
            }
            return host_sync::Run{true, "", ""};
        };
    };
    ReportOf none = [](const std::string&) { return std::optional<HostRep>{}; };
    SameChanges same = [](const Target&, const Row&, const Row&) { return false; };
    RelationOf rel = [](const Target&, const Row&, const Row&) { return Rel{}; };
    auto t = tick_with(failing("FETCH=", "timed out after 300 s"), none, same, rel, {kTarget}, false);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error(), "timed out after 300 s");
    // The scan succeeds this time, so the error has to come from the later step and still end the
    // whole tick, with its text unchanged.
    t = tick_with(failing("( P=", "timed out after 120 s"), none, same, rel, {kTarget}, false);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error(), "timed out after 120 s");
    // Output without the end marker, plus error text with blank lines at its end. The message
    // takes the last line that isn't empty, trimmed: "fatal: two".
    Runner cut = [](const std::string&, std::optional<std::string>, std::chrono::milliseconds) {
        return RunResult(host_sync::Run{false, "R\t/w/repo\tok\n", "fatal: one\n  fatal: two  \n\n"});
    };
    t = tick_with(cut, none, same, rel, {kTarget}, false);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error(), "the worktrees could not be read: fatal: two");
    // With no error text there is nothing to append, so the message must end without a colon.
    Runner silent = [](const std::string&, std::optional<std::string>, std::chrono::milliseconds) {
        return RunResult(host_sync::Run{false, "", ""});
    };
    t = tick_with(silent, none, same, rel, {kTarget}, false);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error(), "the worktrees could not be read");
}

}  // namespace
}  // namespace corvex::host_sync::tick_test
