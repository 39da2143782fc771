// The move engine with real git on both sides over the loopback host.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <unistd.h>

#include <functional>
#include <memory>
#include <set>

#include "host_moves/move_fixture.hpp"
#include "host_moves/remote_move.hpp"
#include "host_moves/remote_move_back.hpp"
#include "session_data/reader.hpp"
#include "remote/remote.hpp"
#include "base/unique_fd.hpp"

namespace corvex::remote_move {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::MoveTest;
using test::sh;
using test::write_file;

// Adds nothing to the fixture; it gives these tests a suite name of their own, apart from the
// MoveTest suite.
class MoveWork : public MoveTest {};

TEST_F(MoveWork, SameWorkMovesNothing) {
    // move_work fills this record in as it goes, so it tells what was done even when the move ends
    // in an error.
    Moved moved;
    auto done = move_to_host(moved);
    ASSERT_TRUE(done) << done.error();
    // Neither step ran, and yet the fingerprint is filled in: equal sides are a finished move, not
    // a skipped one.
    EXPECT_FALSE(moved.pushed || moved.fast_forward || moved.applied);
    EXPECT_EQ(moved.fingerprint.size(), 32u);
}

// The parameter is an index into the table inside the test, which gives a fresh pair of checkouts
// to each kind of work.
class MoveKind : public MoveTest, public ::testing::WithParamInterface<int> {};

TEST_P(MoveKind, CarriesEveryKindOfWork) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        bool staged, unstaged;
    };
    // The third row mixes as much as it can: a file with a staged and an unstaged part, an
    // unstaged edit, a staged deletion and a name outside ASCII.
    const Case cases[] = {
        {"staged only",
         [](const fs::path& r) {
             write_file(r / "README.md", "staged\n");
             sh("git add README.md", r);
         },
         true, false},
        {"untracked only", [](const fs::path& r) { write_file(r / "notes/new.txt", "n\n"); }, false, true},
        {"binary, spaces and non-ASCII names",
         [](const fs::path& r) {
             // Random bytes hold NULs and do not compress, so git has to carry them as a binary
             // patch.
             sh("head -c 300000 /dev/urandom > 'blob one.bin'", r);
             write_file(r / "caf\u00e9 \u2603.txt", "caf\u00e9\n");
             sh("git add 'blob one.bin'", r);
             // Appended after the add, so the index holds 300000 bytes and the worktree 301000.
             // The move has to keep these two versions apart.
             sh("head -c 1000 /dev/urandom >> 'blob one.bin'", r);
             write_file(r / "src/lib.txt", "one\n2\nthree\n");
             // git rm removes the file from the index and from the worktree, which makes this a
             // staged deletion.
             sh("git rm -q README.md", r);
         },
         true, true},
    };
    {
        const auto& c = cases[GetParam()];
        SCOPED_TRACE(c.name);
        c.make(here);
        // The two diffs are taken apart from each other and before the move. Comparing them one by
        // one afterwards shows that staged work arrived staged and unstaged work unstaged, which a
        // comparison of the files alone would not show.
        const std::string staged_here = git(here, "diff --cached --binary");
        const std::string unstaged_here = git(here, "diff --binary");
        Moved moved;
        auto done = move_to_host(moved);
        ASSERT_TRUE(done) << done.error();
        EXPECT_TRUE(moved.applied);
        EXPECT_FALSE(moved.pushed);
        // git diff does not list untracked files, so the row with only an untracked file depends
        // on this check.
        EXPECT_TRUE(same_work());
        EXPECT_EQ(git(host, "diff --cached --binary"), staged_here);
        EXPECT_EQ(git(host, "diff --binary"), unstaged_here);
        EXPECT_EQ(moved.fingerprint.size(), 32u);
    }
    // Index 2 is the row with the binary; its file names do not exist in the others.
    if (GetParam() == 2) {
        // The bytes themselves arrived: the binary and the oddly named file.
        EXPECT_EQ(test::read_file(host / "blob one.bin"), test::read_file(here / "blob one.bin"));
        EXPECT_EQ(test::read_file(host / "caf\u00e9 \u2603.txt"), "caf\u00e9\n");
    }
}

// The range is half open and gives 0, 1 and 2. It has to match the number of rows in the table, so
// a new row needs a higher end.
INSTANTIATE_TEST_SUITE_P(Cases, MoveKind, ::testing::Range(0, 3));

TEST_F(MoveWork, BehindFastForwardsWithoutPushing) {
    write_file(here / "feature.txt", "f\n");
    sh("git add -A && git commit -qm feature && git push -q origin main", here);
    // The host now has the commit in its object store, but its main still stands one commit
    // behind. That leaves a fast-forward and nothing to push.
    sh("git fetch -q origin", host);
    // Uncommitted work on top of the commit, so the apply step has to run after the fast-forward.
    write_file(here / "wip.txt", "wip\n");
    const std::string origin_before = origin_main();
    Moved moved;
    auto done = move_to_host(moved);
    ASSERT_TRUE(done) << done.error();
    EXPECT_FALSE(moved.pushed);
    EXPECT_TRUE(moved.fast_forward);
    EXPECT_TRUE(moved.applied);
    EXPECT_EQ(origin_main(), origin_before);
    EXPECT_TRUE(same_work());
}

TEST_F(MoveWork, AnUnpushedCommitIsPushedThenFetched) {
    write_file(here / "feature.txt", "f\n");
    // The commit exists on this computer alone, so it has to go through origin to reach the host.
    sh("git add -A && git commit -qm feature", here);
    Moved moved;
    auto done = move_to_host(moved);
    ASSERT_TRUE(done) << done.error();
    EXPECT_TRUE(moved.pushed);
    EXPECT_TRUE(moved.fast_forward);
    // Everything is committed, and once the host has fast-forwarded there is no difference left to
    // apply.
    EXPECT_FALSE(moved.applied);
    EXPECT_EQ(origin_main(), head_of(here));
    EXPECT_EQ(head_of(host), head_of(here));
}

// A fetch cut while it wrote loose objects leaves the commit without its
// files: the commit is there but not what it holds, so it is fetched again.
TEST_F(MoveWork, ACommitWithoutItsFilesIsFetchedAgain) {
    write_file(here / "feature.txt", "f\n");
    sh("git add -A && git commit -qm feature", here);
    // Copies the bare commit object into the host's store. The same bytes give the same id, so the
    // host can name the commit while its tree and the file's contents are absent.
    sh("git -C '" + here.string() + "' cat-file commit HEAD | git hash-object -t commit -w --stdin >/dev/null", host);
    Moved moved;
    auto done = move_to_host(moved);
    ASSERT_TRUE(done) << done.error();
    // Origin does not have the commit either, so the second fetch can bring it only after a push.
    EXPECT_TRUE(moved.pushed);
    EXPECT_EQ(head_of(host), head_of(here));
    EXPECT_EQ(test::read_file(host / "feature.txt"), "f\n");
    // fsck fails if an object reachable from the refs is absent, so "whole" stands for a complete
    // history and not just for a readable file.
    EXPECT_EQ(sh("git fsck --connectivity-only >/dev/null 2>&1 && echo whole", host), "whole");
}

// One way to make a move impossible. The name becomes part of the test's name, so it may hold only
// letters, digits and underscores and has to be unique. The sentence is a function because the
// host's label is known only once the fixture runs; it is compared with the start of the error, so
// it may be shorter than the whole.
struct Refusal {
    const char* name;
    std::function<void(MoveTest&)> make;
    std::function<std::string(MoveTest&)> sentence;
};
const Refusal kRefusals[] = {
    {"host_ahead",
     [](MoveTest& t) {
         // A commit on the host that this computer lacks: no fast-forward can lead from there to
         // the source's head.
         write_file(t.host / "theirs.txt", "t\n");
         sh("git add -A && git commit -qm theirs", t.host);
         write_file(t.here / "mine.txt", "m\n");
     },
     [](MoveTest& t) { return t.host_label() + " has commits this computer does not have. Bring them together first."; }},
    {"detached_head_origin_lacks",
     [](MoveTest& t) {
         // Both sides are detached so that the check for equal branches passes. The commit made
         // next is on no branch that could be pushed, and so it cannot reach the host.
         sh("git checkout -q --detach", t.host);
         sh("git checkout -q --detach && echo d > d.txt && git add d.txt && git commit -qm detached", t.here);
     },
     [](MoveTest&) { return std::string("This computer's copy is on a detached HEAD the host does not have."); }},
    {"push_rejected",
     [](MoveTest& t) {
         // A third clone pushes first. Origin's main then holds a commit that this computer does
         // not have, and the push from here is no fast-forward and is rejected.
         const fs::path other = t.scratch() / "other";
         t.clone_to(other);
         write_file(other / "o.txt", "o\n");
         sh("git add -A && git commit -qm other && git push -q origin main", other);
         write_file(t.here / "mine.txt", "m\n");
         sh("git add -A && git commit -qm mine", t.here);
     },
     [](MoveTest&) { return std::string("Pushing main to origin failed: "); }},
    {"another_branch",
     [](MoveTest& t) {
         // The host stays on main, so just the names of the branches differ; the commits are the
         // same.
         sh("git checkout -qb topic", t.here);
         write_file(t.here / "mine.txt", "m\n");
     },
     [](MoveTest& t) { return t.host_label() + " is on main and this computer on topic. Switch it there first."; }},
    {"host_changes_of_its_own",
     [](MoveTest& t) {
         // Changes on both sides. Without the one on this computer there would also be a
         // difference, but not the loss that the refusal prevents.
         write_file(t.host / "README.md", "theirs\n");
         write_file(t.here / "mine.txt", "m\n");
     },
     [](MoveTest& t) {
         return t.host_label() + " has uncommitted changes of its own. Commit or discard them there first.";
     }},
    {"rebase_on_the_host",
     [](MoveTest& t) {
         // An empty folder of this name is enough to make the checkout count as being in a rebase;
         // no rebase is started.
         fs::create_directories(t.host / ".git/rebase-merge");
         write_file(t.here / "mine.txt", "m\n");
     },
     [](MoveTest& t) { return "A rebase is in progress in " + t.host_label() + "."; }},
};

class MoveRefusal : public MoveTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(MoveRefusal, LeavesEverySideAsItWas) {
    const Refusal& c = GetParam();
    c.make(*this);
    // Recorded after the setup and before the move, so that the row's own commits and edits belong
    // to the expected picture.
    const std::string origin_before = origin_main();
    const std::string host_head = head_of(host);
    const std::string host_status = git(host, "status --porcelain");
    Moved moved;
    auto done = move_to_host(moved);
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().starts_with(c.sentence(*this))) << done.error();
    // A refusal has to come before the first step that changes anything, which is why no flag may
    // be set, not even for a push that was tried and rejected.
    EXPECT_FALSE(moved.pushed || moved.fast_forward || moved.applied);
    EXPECT_EQ(origin_main(), origin_before);
    EXPECT_EQ(head_of(host), host_head);
    EXPECT_EQ(git(host, "status --porcelain"), host_status);
}

INSTANTIATE_TEST_SUITE_P(Cases, MoveRefusal, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<Refusal>& p) { return std::string(p.param.name); });

TEST_F(MoveWork, AnotherFolderOfTheRepositoryIsRefused) {
    // The source is read from src and the host folder is the top of its repository. The prefixes
    // "src/" and "" differ, although the repositories are the same.
    write_file(here / "src/new.txt", "n\n");
    Moved moved;
    auto done = move_work(here_runner(), host_runner(), (here / "src").string(), "~/src/repo", "X", Names{"this computer", "the host"},
                          moved);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "X is another folder of its repository (the top folder instead of src).");
}

// A step whose ssh was cut may still finish on the host: the put-back then
// finds nothing to put back, and the answer must not claim it put anything back.
TEST_F(MoveWork, AStepThatFinishedAfterItsCutIsNotCalledPutBack) {
    write_file(here / "notes/n.txt", "n\n");
    sh("echo changed >> README.md", here);
    // Kept outside the lambda below, which calls it by reference; both live to the end of the
    // test.
    const Runner host_r = host_runner();
    int applies = 0;
    // Lets the step run to its end on the host and then reports a timeout to the caller, which is
    // what a link lost at the last moment looks like from here.
    const Runner finished_then_cut = [&](const std::string& script, std::optional<std::string> input,
                                         std::chrono::milliseconds limit) -> remote_move::RunResult {
        auto ran = host_r(script, std::move(input), limit);
        // The apply script is recognised by its confirmation. All other scripts, the put-back
        // among them, return their real result.
        if (script.find("@@applied") == std::string::npos) return ran;
        ++applies;
        EXPECT_TRUE(ran && ran->out.find("@@applied") != std::string::npos);
        return std::unexpected(std::string("sshd-test did not finish within 0 s"));
    };
    Moved moved;
    auto done = remote_move::move_work(here_runner(), finished_then_cut, here.string(), "~/src/repo", host_label(),
                                       remote_move::Names{"this computer", "the host"}, moved);
    ASSERT_FALSE(done);
    // The apply is not tried again after the reported cut, and the put-back that follows does not
    // carry the confirmation text.
    EXPECT_EQ(applies, 1);
    // The sentence keeps to what is known: the step was reported as failed and no record of a
    // half-done change was found.
    EXPECT_EQ(done.error(), host_label() +
                                ": the changes did not apply (sshd-test did not finish within 0 s); nothing of it was "
                                "left half done.");
    EXPECT_TRUE(same_work()) << "the step itself went through";
}

TEST_F(MoveWork, AFileTheHostIgnoresIsUndoneOrKept) {
    // The rule exists on the host alone. x.log therefore travels as an untracked file, but the
    // host leaves it out when its own tree is read, and so the two trees cannot match.
    sh("echo '*.log' >> .git/info/exclude", host);
    write_file(here / "gen/a.txt", "a\n");
    write_file(here / "gen/x.log", "here's log\n");

    // Absent on the host: it applies, the trees differ, the apply is undone.
    Moved moved;
    auto done = move_to_host(moved);
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().starts_with(host_label() + " did not match this computer after applying (")) << done.error();
    EXPECT_TRUE(done.error().ends_with("); it was put back.")) << done.error();
    // The flag stays set after the undo: it tells that the apply ran, not that its result is still
    // there.
    EXPECT_TRUE(moved.applied);
    EXPECT_FALSE(fs::exists(host / "gen/a.txt"));
    EXPECT_FALSE(fs::exists(host / "gen/x.log"));
    // With --ignored a forgotten x.log would be listed; a plain status would hide it behind the
    // host's rule.
    EXPECT_EQ(git(host, "status --porcelain --ignored"), "");

    // Present on the host: the apply fails, and the host's own file stays.
    write_file(host / "gen/x.log", "the host's own log\n");
    Moved again;
    auto failed = move_to_host(again);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with(host_label() + ": the changes did not apply and it was put back (")) << failed.error();
    EXPECT_FALSE(again.applied);
    EXPECT_EQ(test::read_file(host / "gen/x.log"), "the host's own log\n");
    // gen/a.txt belongs to the same patch and must not stay behind when its neighbour fails.
    EXPECT_FALSE(fs::exists(host / "gen/a.txt"));
    // Without --ignored this time, because the host's own log is supposed to be there.
    EXPECT_EQ(git(host, "status --porcelain"), "");
}

TEST_F(MoveWork, TheApplyScriptRefusesWhatItMustNotTouch) {
    const std::string head = head_of(host);
    write_file(here / "README.md", "patched\n");
    write_file(here / "more.txt", "more\n");
    // Marks the file as one to be added without its contents, which makes it appear in a plain git
    // diff.
    sh("git add -N more.txt", here);
    // git() returns the text without its last newline, and a patch needs that newline to be
    // complete.
    const std::string patch = git(here, "diff --binary --full-index") + "\n";
    // README.md sorts before more.txt, so the text up to the second header is a whole and valid
    // patch for README.md alone.
    const std::string first = patch.substr(0, patch.find("diff --git a/more.txt"));
    const std::string top = fs::canonical(host).string();
    // a is the byte count announced for the first diff, with 0 for the second, and at is the
    // commit that the host is expected to stand on. Calling the script directly lets the announced
    // size and the input disagree.
    auto run = [&](std::uint64_t a, std::string input, const std::string& at) {
        return host_runner()(apply_script(top, a, 0, at), std::move(input), 60s);
    };

    // A stream cut at a file's end is a valid shorter patch: not applied.
    auto cut = run(patch.size(), first, head);
    ASSERT_TRUE(cut) << cut.error();
    EXPECT_NE(cut->out.find("@@failed"), std::string::npos);
    EXPECT_EQ(cut->err, "the changes arrived incomplete; nothing was applied");
    EXPECT_EQ(git(host, "status --porcelain"), "");

    // Another commit, or a tracked change that appeared after the read: the
    // reset of a failed apply would discard it, so nothing runs.
    write_file(host / "README.md", "appeared meanwhile\n");
    const std::string not_a_patch = "diff --git a/x b/x\nbroken\n";
    // The first round names the right commit, and the changed README.md alone has to stop the
    // script. The second round names a commit that the host is not on.
    for (const std::string& at : {head, std::string(40, '0')}) {
        auto refused = run(not_a_patch.size(), not_a_patch, at);
        ASSERT_TRUE(refused) << refused.error();
        EXPECT_EQ(refused->err, "the checkout changed after it was read; nothing was applied");
        // The input is a broken patch with its correct size. Had the script gone as far as
        // applying it, the reset after the failure would have removed this text.
        EXPECT_EQ(test::read_file(host / "README.md"), "appeared meanwhile\n");
    }
}

// Only the whole stream applies: one cut anywhere (at a file's end too)
// leaves the host as it was and says that nothing was left half done.
TEST_F(MoveWork, AStreamCutAnywhereAppliesNothing) {
    // One binary file staged, one edit unstaged and one file untracked, so that the stream carries
    // more than one part.
    sh("head -c 300000 /dev/urandom > big.bin && git add big.bin && echo changed >> README.md", here);
    write_file(here / "notes/n.txt", "n\n");
    const std::string host_before = git(host, "status --porcelain --ignored") + head_of(host);
    // The length is measured on a trailer for sizes of zero and used for the real one, so the row
    // without the trailer relies on the trailer being equally long whatever its numbers are.
    const std::size_t trailer = stream_trailer(0, 0, 0).size();
    struct Case {
        const char* name;
        // Takes the whole stream and returns the part that arrives.
        std::function<std::string(const std::string&)> keep;
    };
    // The cuts fall at the start, in the middle, right before the trailer and inside it; one more
    // row drops the byte at position 100 and keeps the end intact. The whole stream goes last,
    // since it changes the host and would spoil the comparison with host_before. It also shows
    // that the detour through the wrapper is not what makes the other rows fail.
    const std::vector<Case> cases = {
        {"nothing arrived", [](const std::string&) { return std::string(); }},
        {"half of it", [](const std::string& s) { return s.substr(0, s.size() / 2); }},
        {"all but the trailer", [&](const std::string& s) { return s.substr(0, s.size() - trailer); }},
        {"all but the last byte", [](const std::string& s) { return s.substr(0, s.size() - 1); }},
        {"a byte lost inside", [](const std::string& s) { return s.substr(0, 100) + s.substr(101); }},
        {"the whole stream", [](const std::string& s) { return s; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool whole = std::string_view(c.name) == "the whole stream";
        const Runners real = host_runner();
        std::size_t sent = 0;
        // The stream as it came; only the part that survives the cut reaches the host.
        const Runners cut(real.run, [&](const std::string& script, Stream stream, std::chrono::milliseconds limit) {
            // The descriptor becomes this function's to close. It is read until the end of the
            // stream, so the sending side can finish normally, and the loss happens only on the
            // way to the host.
            UniqueFd in(stream.in);
            std::string all;
            char buf[65536];
            for (ssize_t got; (got = ::read(in.get(), buf, sizeof buf)) > 0;) all.append(buf, static_cast<std::size_t>(got));
            in.reset();
            sent = all.size();
            // Passes the shortened bytes on as ordinary input. The script itself is the unchanged
            // one, so its own check has to notice the loss.
            return real.run(script, c.keep(all), limit);
        });
        Moved moved;
        auto done = move_work(here_runner(), cut, here.string(), "~/src/repo", host_label(),
                              Names{"this computer", "the host"}, moved);
        // The random file alone accounts for 300000 bytes. A smaller number would mean that the
        // work took another way than the stream and that nothing was cut.
        EXPECT_GT(sent, 300000u) << "the diffs did not stream";
        if (whole) {
            ASSERT_TRUE(done) << done.error();
            EXPECT_TRUE(moved.applied);
            EXPECT_TRUE(same_work());
            continue;
        }
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error(), host_label() + ": the changes did not apply (the changes arrived incomplete; nothing was "
                                               "applied); nothing of it was left half done.");
        EXPECT_FALSE(moved.applied);
        EXPECT_EQ(git(host, "status --porcelain --ignored") + head_of(host), host_before);
        // No undo record may remain, or the next move would put back a checkout that was not
        // changed.
        EXPECT_FALSE(fs::exists(host / ".git/corvex-move-undo"));
    }
}

// Diffs far larger than every pipe on the way go through whole, and they
// travel as a stream, not as one piece.
TEST_F(MoveWork, ALargeDiffStreamsWhole) {
    // Over a hundred of the runner's 64 KiB reads: far past any pipe's buffer.
    sh("head -c 8000000 /dev/urandom > big.bin && git add big.bin && seq 1 400000 > counts.txt && echo changed >> "
       "README.md",
       here);
    // Must outlive the counting runner, which calls it by reference.
    const Runners real = here_runner();
    std::uint64_t streamed = 0;
    std::size_t pieces = 0;
    const Runners counting(real.run, [&](const std::string& script, Stream stream, std::chrono::milliseconds limit) {
        // The original sink is moved into the new lambda before the lambda takes its place, so
        // each piece is counted and then handed on. Taking it by reference instead would make the
        // sink call itself.
        stream.out = [&, out = std::move(stream.out)](std::string_view piece) {
            streamed += piece.size();
            ++pieces;
            // The sink's answer goes back to the runner, so counting does not change how the
            // stream is steered.
            return out(piece);
        };
        return real.stream(script, std::move(stream), limit);
    });
    Moved moved;
    auto done = move_work(counting, host_runner(), here.string(), "~/src/repo", host_label(),
                          Names{"this computer", "the host"}, moved);
    ASSERT_TRUE(done) << done.error();
    EXPECT_TRUE(moved.applied);
    EXPECT_TRUE(same_work());
    // The bytes are compared on top of same_work(), for the binary as well as for the long text
    // file.
    EXPECT_EQ(sh("cmp big.bin '" + (host / "big.bin").string() + "' && cmp counts.txt '" + (host / "counts.txt").string() +
                 "' && echo same",
                 here),
              "same");
    EXPECT_GT(streamed, 8000000u);
    // 8000000 bytes in reads of 65536 make about 122 pieces, the text file not counted. A diff
    // gathered in memory first would arrive as one piece.
    EXPECT_GT(pieces, 100u);
}

// --- cuts ---

// A runner that rewrites the scripts holding `from` so that they stop
// where `to` says, and fails the first `refuse` put-backs as a lost link
// would; it notes the limit every put-back after the stop got.
Runners stopping(Runners inner, std::string from, std::string to, int refuse,
                 std::vector<std::chrono::milliseconds>* limits) {
    // Both runners are copied around as std::function objects. The shared pointers make all copies
    // count down the same number and see the same flag.
    auto left = std::make_shared<int>(refuse);
    auto stopped = std::make_shared<bool>(false);
    auto rewrite = [=](const std::string& script) {
        std::string s = script;
        // Only the first occurrence is replaced, and a script without it runs as it is. The flag
        // marks that the step was really cut.
        if (auto at = s.find(from); at != std::string::npos) {
            s.replace(at, from.size(), to);
            *stopped = true;
        }
        return s;
    };
    Runner run = [=](const std::string& script, std::optional<std::string> input,
                     std::chrono::milliseconds limit) -> RunResult {
        // Put-backs are recognised by how their script ends. Those that run before the stop, such
        // as a check for an older record at the start of a move, are neither noted nor refused.
        if (*stopped && script.ends_with("putback || exit 1\n")) {
            limits->push_back(limit);
            if (*left > 0) {
                // The script is not run at all in this case, so the host keeps both its half-done
                // change and the record.
                --*left;
                return std::unexpected(std::string("the link was lost"));
            }
        }
        return inner.run(rewrite(script), std::move(input), limit);
    };
    StreamRunner stream = [=](const std::string& script, Stream streams, std::chrono::milliseconds limit) {
        // Streams need the same rewriting, because the apply step receives its diffs this way.
        return inner.stream(rewrite(script), std::move(streams), limit);
    };
    return Runners(std::move(run), std::move(stream));
}

struct Stop {
    const char* name;
    const char* from;     // the confirmation the rewritten step never reaches
    bool commit_first;    // the move fast-forwards
};

class MoveStop : public MoveTest, public ::testing::WithParamInterface<Stop> {};

TEST_P(MoveStop, AStepStoppedAfterChangingIsPutBackInItsOwnTimeOrFinishedByTheNextMove) {
    const Stop& stop = GetParam();
    // The commit is pushed beforehand, so the host gets it with a fetch and the fast-forward is
    // the step that is cut.
    if (stop.commit_first) {
        write_file(here / "feature.txt", "f\n");
        sh("git add -A && git commit -qm feature && git push -q origin HEAD:main", here);
    }
    write_file(here / "README.md", "changed\n");
    write_file(here / "notes/new.txt", "n\n");
    // Taken before the first cut move; a put-back that works has to lead to exactly this again.
    const std::string host_head = head_of(host);
    const std::string host_status = git(host, "status --porcelain --ignored");
    // The undo record on the host. It exists while a change is unfinished, and a later move finds
    // by it what has to be put back.
    const fs::path record = host / ".git/corvex-move-undo";

    // The round whose put-back works comes first and leaves the host as it was, so the second
    // round starts from the same place.
    for (int refuse : {0, 1}) {
        SCOPED_TRACE(refuse ? "the put-back is lost" : "the put-back runs");
        std::vector<std::chrono::milliseconds> limits;
        Moved moved;
        // The step is cut the moment it has changed the checkout: its own
        // time is all spent, what remains of it is nothing.
        auto done = move_work(here_runner(), stopping(host_runner(), stop.from, "exit 9\n", refuse, &limits),
                              here.string(), "~/src/repo", host_label(), Names{"this computer", "the host"}, moved);
        ASSERT_FALSE(done);
        // An empty list would mean that no put-back was tried after the cut, and the loop below
        // would then check nothing.
        ASSERT_FALSE(limits.empty());
        for (auto limit : limits) EXPECT_GE(limit, 60s) << "a put-back ran on a step's remainder";
        if (refuse == 0) {
            // The failure text contains "putting it back failed" and not "put back", so the two
            // searches tell the outcomes apart.
            EXPECT_NE(done.error().find("put back"), std::string::npos) << done.error();
            EXPECT_EQ(done.error().find("putting it back failed"), std::string::npos) << done.error();
        } else {
            // Said plainly, and the record stays for the next move.
            EXPECT_NE(done.error().find("putting it back failed (the link was lost); the next move finishes it."),
                      std::string::npos)
                << done.error();
            EXPECT_TRUE(fs::exists(record));
            // At least one of the two must differ. If both were unchanged, the step would have
            // been cut too early for the record to matter.
            EXPECT_FALSE(git(host, "status --porcelain") == "" && head_of(host) == host_head) << "nothing was changed";
        }
        // The host stays half changed on purpose: the checks below do not hold in this round, and
        // the move after the loop needs the record.
        if (refuse == 1) break;
        EXPECT_FALSE(fs::exists(record));
        EXPECT_EQ(head_of(host), host_head);
        EXPECT_EQ(git(host, "status --porcelain --ignored"), host_status);
    }
    // The next move finishes the record first, then moves the whole work.
    Moved moved;
    // Uses the unaltered runners, so it is the record alone that tells this move about the earlier
    // one.
    auto done = move_to_host(moved);
    ASSERT_TRUE(done) << done.error();
    EXPECT_FALSE(fs::exists(record));
    EXPECT_TRUE(same_work());
}

// The strings have to match the text of the generated scripts. If a script changes its wording,
// nothing is rewritten, the move succeeds and the test fails at ASSERT_FALSE(done). The
// replacement exits right where the record would be removed, after the checkout was changed.
INSTANTIATE_TEST_SUITE_P(Steps, MoveStop,
                         ::testing::Values(Stop{"apply", "rm -rf \"$g\" && echo @@applied", false},
                                           Stop{"fast_forward", "rm -rf \"$g\" && echo @@merged", true}),
                         [](const ::testing::TestParamInfo<Stop>& p) { return std::string(p.param.name); });

TEST_F(MoveWork, AStartFinishesWhatAMoveLeftToPutBack) {
    // What a lost put-back leaves: a half-applied checkout with its record.
    const std::string before = head_of(host);
    // The record has two files: head with the commit to return to, and new with the paths that the
    // move created, each ended by a NUL so that a name may hold spaces or newlines.
    sh("mkdir .git/corvex-move-undo && git rev-parse HEAD > .git/corvex-move-undo/head && printf 'added.txt\\0' > "
       ".git/corvex-move-undo/new",
       host);
    // One file that is named in the record and one tracked file that is not. The first has to be
    // deleted and the second restored from the commit.
    write_file(host / "added.txt", "half\n");
    write_file(host / "README.md", "half\n");
    auto done = put_back(host_runner(), finish_script("~/src/repo"), std::nullopt);
    EXPECT_EQ(done.kind, PutBack::Kind::Done) << done.error;
    EXPECT_EQ(git(host, "status --porcelain --ignored"), "");
    EXPECT_EQ(head_of(host), before);
    EXPECT_FALSE(fs::exists(host / ".git/corvex-move-undo"));
    // The first call removed the record, so a repeated call finds nothing and is harmless to later
    // work in the checkout.
    EXPECT_EQ(put_back(host_runner(), finish_script("~/src/repo"), std::nullopt).kind, PutBack::Kind::Nothing);
}

TEST_F(MoveWork, StartUpFinishesThePutBacksLeftOnThisComputer) {
    // What a lost put-back leaves here; a checkout whose record cannot be
    // finished (its HEAD is unknown); and one without a record.
    const fs::path list = root() / "put-backs.json";
    // No file stands for an empty list, which is also how the list ends at the bottom of this
    // test.
    auto listed = [&] { return fs::exists(list) ? Json::parse(test::read_file(list)) : Json::array(); };
    const std::string before = head_of(here);
    // The braces are filled in with the content of the head file. The string is not a compile-time
    // constant, so fmt needs it wrapped in fmt::runtime.
    const std::string record =
        "mkdir .git/corvex-move-undo && printf 'added.txt\\0' > .git/corvex-move-undo/new && echo {} > "
        ".git/corvex-move-undo/head";
    // The shell expands this inside the checkout, so the record names the commit that here stands
    // on.
    sh(fmt::format(fmt::runtime(record), "$(git rev-parse HEAD)"), here);
    write_file(here / "added.txt", "half\n");
    write_file(here / "README.md", "half\n");
    const fs::path stuck = root() / "stuck", clean = root() / "clean";
    for (const fs::path& p : {stuck, clean}) {
        fs::create_directories(p);
        // The identity is given on the command line, so the commit does not depend on a git
        // configuration; --allow-empty makes it possible without a file.
        sh("git init -q && git -c user.email=t@e -c user.name=t commit -q --allow-empty -m one", p);
    }
    // Forty zeros name no commit, so there is nothing to return to and the put-back cannot be
    // finished.
    sh(fmt::format(fmt::runtime(record), std::string(40, '0')), stuck);

    // The folder is noted only if it has a record at the moment of the call, so clean does not get
    // into the list.
    for (const fs::path& p : {here, stuck, clean}) remote_move_back::note_put_back(list, here_runner(), p.string());
    EXPECT_EQ(listed(), Json::array({here.string(), stuck.string()}));

    // One entry that fails must not keep the others from being finished, nor may it be forgotten.
    remote_move_back::finish_put_backs(list, here_runner());
    EXPECT_EQ(head_of(here), before);
    EXPECT_EQ(git(here, "status --porcelain --ignored"), "");
    EXPECT_FALSE(fs::exists(here / ".git/corvex-move-undo"));
    // The one that could not be finished stays listed, its record kept.
    EXPECT_EQ(listed(), Json::array({stuck.string()}));
    EXPECT_TRUE(fs::exists(stuck / ".git/corvex-move-undo"));
    // Once it is whole again it leaves the list.
    sh("rm -rf .git/corvex-move-undo", stuck);
    // The same call also takes an entry off the list once its record is gone, and with the last
    // entry the file goes too.
    remote_move_back::note_put_back(list, here_runner(), stuck.string());
    EXPECT_FALSE(fs::exists(list));
}

// A runner whose scripts containing `needle` get the tiny limit instead.
Runners cutting(Runners inner, std::string needle, std::chrono::milliseconds tiny, int* hits) {
    // Scripts without the needle keep their own limit. The counter goes up for each matching
    // script, so the caller can tell that the needle was found at all; the int behind hits has to
    // outlive the runners.
    auto limit_of = [=](const std::string& script, std::chrono::milliseconds limit) {
        if (script.find(needle) == std::string::npos) return limit;
        ++*hits;
        return tiny;
    };
    Runner run = [=](const std::string& script, std::optional<std::string> input, std::chrono::milliseconds limit) {
        return inner.run(script, std::move(input), limit_of(script, limit));
    };
    StreamRunner stream = [=](const std::string& script, Stream streams, std::chrono::milliseconds limit) {
        return inner.stream(script, std::move(streams), limit_of(script, limit));
    };
    return Runners(std::move(run), std::move(stream));
}

// Every step of a move over the link shares one connection, a step cut at
// its limit and the put-back after it too; the link ends its master and
// removes its folder however the move ended.
TEST_F(MoveWork, AMoveOverTheLinkConnectsOnceAndLeavesNothing) {
    // Enough random data to keep the apply step busy, along with unstaged and untracked work.
    sh("head -c 1500000 /dev/urandom > big.bin && git add big.bin && echo changed >> README.md", here);
    write_file(here / "notes/n.txt", "n\n");
    // Counts the logins in the server's log. Commands that share a connection add no further line.
    const auto connections = [&] {
        const std::string log = sshd->log();
        std::size_t n = 0;
        for (auto at = log.find("Accepted publickey"); at != std::string::npos; at = log.find("Accepted publickey", at + 1)) ++n;
        return n;
    };
    // Link folders go to a temporary folder of this test's own: other tests
    // running beside it make and remove theirs in the shared one.
    const fs::path tmp = root() / "tmp";
    fs::create_directories(tmp);
    const test::ScopedEnv private_tmp("TMPDIR", tmp.string());
    // Lists the link folders by their prefix. temp_directory_path() follows TMPDIR, so it looks
    // into the private folder set above.
    const auto links = [] {
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(fs::temp_directory_path())) {
            if (e.path().filename().string().starts_with("corvex-link-")) out.insert(e.path().string());
        }
        return out;
    };
    const auto links_before = links();
    ASSERT_TRUE(links_before.empty());
    // The cut move goes first: it leaves the host unchanged, and so the second one still has all
    // the work to move.
    for (const bool cut : {true, false}) {
        SCOPED_TRACE(cut ? "the apply is cut" : "the move goes through");
        const std::size_t before = connections();
        Moved moved;
        std::expected<void, std::string> done;
        {
            // The inner block ends the link's life. The single connection is checked while the
            // link exists; that nothing stays behind is checked after its destructor.
            HostLink link(sshd->alias());
            ASSERT_TRUE(link.shared());
            int hits = 0;
            // The needle is part of the apply script. One millisecond is over before the diffs can
            // arrive, and the put-back keeps its normal limit because its script does not contain
            // the needle.
            const Runners host_r = cut ? cutting(link.runners(), "head -c", 1ms, &hits) : link.runners();
            done = move_work(here_runner(), host_r, here.string(), "~/src/repo", host_label(),
                             Names{"this computer", "the host"}, moved);
            EXPECT_EQ(connections() - before, 1u);
            EXPECT_EQ(hits, cut ? 1 : 0);
        }
        ASSERT_TRUE(sshd->wait_idle(30s)) << "the master connection was not ended";
        EXPECT_EQ(links(), links_before);
        if (cut) {
            ASSERT_FALSE(done);
            // The limit is printed in whole seconds, so 1 ms reads as 0 s.
            EXPECT_EQ(done.error(), host_label() + ": the changes did not apply (" + sshd->alias() +
                                        " did not finish within 0 s); nothing of it was left half done.");
            EXPECT_EQ(git(host, "status --porcelain"), "");
            EXPECT_FALSE(fs::exists(host / ".git/corvex-move-undo"));
        } else {
            ASSERT_TRUE(done) << done.error();
            EXPECT_TRUE(same_work());
        }
    }
}

// A checkout's worktree bytes (ignored files included), index and HEAD.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
    // Maps a path relative to the checkout to its bytes, so that one comparison covers added,
    // removed and changed files. Empty folders do not show up.
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        if (it->path().filename() == ".git") {
            // "continue" alone would still let the iterator descend into .git, whose files change
            // with ordinary git commands.
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file()) out[fs::relative(it->path(), dir).string()] = test::read_file(it->path());
    }
    // The index and HEAD are stored under two names in angle brackets, which keeps them apart from
    // the files. Other tests of this class read the head through the same key.
    out["<index>"] = sh("git ls-files -s", dir);
    out["<head>"] = sh("git rev-parse HEAD", dir);
    return out;
}

// One place to cut a move: a script on one side that contains the needle gets a limit of tiny_ms.
// The start of the name matters too, since "transcript" and "undo" switch on extra setup in the
// test.
struct Cut {
    const char* name;
    bool back;          // the host is the source
    bool here_side;     // the needle's script runs on this computer
    const char* needle;
    int tiny_ms;
};

// The same id names the transcript on both sides, so the two paths below differ only in home and
// folder.
const std::string kCutId = "c0ffee00-0000-4000-8000-000000000001";

class MoveCut : public MoveTest, public ::testing::WithParamInterface<Cut> {
protected:
    fs::path here_tx() const { return home() / ".claude/projects" / session_data::slug(here.string()) / (kCutId + ".jsonl"); }
    fs::path host_tx() const {
        return sshd->host_home() / ".claude/projects" / session_data::slug(host.string()) / (kCutId + ".jsonl");
    }
    // The session moves whole: transcript, then git work.
    std::expected<void, std::string> move(const Runners& host_r, const Runners& here_r, bool back) {
        // Only the transcript rows carry one: every host run less counts on a busy machine.
        const bool tx = std::string_view(GetParam().name).starts_with("transcript");
        auto moved = back ? remote_move_back::move_with(host_r, here_r, home_text(), "~/src/repo", here.string(),
                                                        tx ? kCutId : "")
                          : move_with(here_r, host_r, home_text(), here.string(), "~/src/repo", false,
                                      tx ? std::vector<Tx>{Tx{here.string(), "~/src/repo", kCutId}} : std::vector<Tx>{});
        // The two directions return different success values; the test needs only the error, so
        // both are brought to one type.
        if (!moved) return std::unexpected(moved.error());
        return {};
    }
};

TEST_P(MoveCut, EverySideStaysWholeAndASecondMoveCompletes) {
    const Cut& cut = GetParam();
    // The rest of the test speaks of source and destination, so the same checks serve both
    // directions.
    const fs::path src = cut.back ? host : here;
    const fs::path dst = cut.back ? here : host;
    // Work that travels by every road: an unpushed commit, staged, unstaged
    // and untracked changes with over a MiB of binary, a precious ignored file.
    write_file(src / "feature.txt", "f\n");
    sh("git add -A && git commit -qm feature", src);
    sh("head -c 1500000 /dev/urandom > big.bin && git add big.bin && echo changed >> README.md", src);
    write_file(src / "notes/n.txt", "n\n");
    // The rule and the file exist on the source alone. The file must not travel, and it must
    // survive whatever happens to the move.
    sh("echo 'precious.*' >> .git/info/exclude && echo keep > precious.key", src);
    if (std::string_view(cut.name).starts_with("undo")) {
        // Only an apply whose result differs is undone.
        sh("echo '*.log' >> .git/info/exclude", dst);
        // The destination ignores this file, so its tree cannot match after the apply, and the
        // undo that the row wants to cut is reached.
        write_file(src / "gen/x.log", "l\n");
    }
    // Taken after the work was made and before the first move, so that later snapshots can be
    // compared with them as a whole.
    const auto src_before = snapshot(src);
    const auto dst_before = snapshot(dst);
    const std::string origin_before = origin_main();

    // The session's transcript travels first, 2 MiB of it.
    const fs::path src_tx = cut.back ? host_tx() : here_tx();
    const fs::path dst_tx = cut.back ? here_tx() : host_tx();
    write_file(src_tx, std::string(2 << 20, 'j'));

    int hits = 0;
    // Only one side is slowed down; the other keeps its plain runner, so the cut cannot fall on a
    // script with the same text there.
    Runners here_r = here_runner(), host_r = host_runner();
    (cut.here_side ? here_r : host_r) = cutting(cut.here_side ? here_r : host_r, cut.needle,
                                                std::chrono::milliseconds(cut.tiny_ms), &hits);
    // Whether this move succeeds depends on how far the step came within its limit, so either
    // result is accepted and only the state left behind is judged.
    auto done = move(host_r, here_r, cut.back);
    // A needle that matches nothing would let the test pass without a cut.
    EXPECT_GE(hits, 1) << "the step never ran: " << (done ? "" : done.error());
    // A command whose ssh was cut may go on for a while on the host; the states are compared only
    // after it has ended.
    ASSERT_TRUE(sshd->wait_idle(30s));

    EXPECT_EQ(snapshot(src), src_before) << "the source changed";
    EXPECT_EQ(test::read_file(src_tx).size(), 2u << 20);
    // The transcript is absent or complete. A shorter file under the final name would be taken for
    // the whole session.
    EXPECT_TRUE(!fs::exists(dst_tx) || test::read_file(dst_tx) == test::read_file(src_tx)) << "a part of the transcript";
    const bool tx_row = std::string_view(cut.name).starts_with("transcript");
    const std::string origin_after = origin_main();
    // Origin may have received the push or not. A commit counts as its own ancestor, so an
    // unchanged main passes, while a rewritten one does not.
    EXPECT_EQ(sh("git --git-dir='" + origin.string() + "' merge-base --is-ancestor " + origin_before + " " + origin_after +
                 " && echo forward"),
              "forward");
    // The destination holds no half of anything: untouched, or clean at a
    // commit of the source's line, or the whole work.
    auto now = snapshot(dst);
    const bool untouched = now == dst_before;
    // A cut between the fast-forward and the apply leaves a clean checkout at the new commit,
    // which is as good a place to continue from as the old one.
    const bool clean_on_line = git(dst, "status --porcelain") == "" &&
                               (head_of(dst) == dst_before.at("<head>") || head_of(dst) == head_of(src));
    // Whole: every change of the source is there (the precious file is the
    // source's own ignored file and never travels).
    auto src_now = snapshot(src);
    src_now.erase("precious.key");
    const bool whole = done.has_value() || now == src_now;
    // Or a put-back that was itself cut: it says so and leaves its record
    // for the next move.
    const bool recorded = !done && fs::exists(fs::path(dst) / ".git/corvex-move-undo") &&
                          done.error().find("the next move finishes it.") != std::string::npos;
    EXPECT_TRUE(untouched || clean_on_line || whole || recorded) << (done ? "" : done.error());
    // Here the destination is still changed, so a sentence saying that it was put back would be
    // false.
    if (!done && !clean_on_line && !untouched) {
        // An undo that did not run is never reported as done.
        EXPECT_EQ(done.error().find("it was put back"), std::string::npos) << done.error();
    }
    // A put-back that was itself cut may leave git's lock behind, so the lock is tolerated in that
    // state and in no other.
    if (!recorded) {
        EXPECT_FALSE(fs::exists(fs::path(dst) / ".git/index.lock"));
    }

    // With the rule still in place the second move would end in the same mismatch and be undone
    // again.
    if (std::string_view(cut.name).starts_with("undo")) sh("sed -i '/\\*\\.log/d' .git/info/exclude", dst);
    // Same direction with the full limits: whatever the first move left must not stand in the way
    // of a complete one.
    auto second = move(host_runner(), here_runner(), cut.back);
    ASSERT_TRUE(second) << second.error();
    EXPECT_TRUE(same_work());
    if (tx_row) {
        EXPECT_EQ(test::read_file(dst_tx), test::read_file(src_tx));
    }
    EXPECT_EQ(test::read_file(src / "precious.key"), "keep\n");
}

// The limits decide how far a step gets before it is cut. Rows ending in "_later" repeat a needle
// with a longer limit, so that the cut falls at another point of the same step. A slower or faster
// machine only shifts that point, and the test accepts each of the states that may follow.
INSTANTIATE_TEST_SUITE_P(
    Steps, MoveCut,
    ::testing::Values(Cut{"transcript_host", false, false, "cat > \"$f.tmp\"", 400},
                      Cut{"transcript_here", true, true, "cat > \"$f.tmp\"", 30},
                      Cut{"push_here", false, true, "git push", 5}, Cut{"push_here_later", false, true, "git push", 150},
                      Cut{"fetch_host", false, false, "git fetch", 150},
                      Cut{"fast_forward_host", false, false, "--ff-only", 150},
                      Cut{"apply_stream_host", false, false, "head -c", 250},
                      Cut{"apply_stream_host_later", false, false, "head -c", 600},
                      Cut{"undo_host", false, false, "cat > \"$d/new\"", 150},
                      Cut{"push_host", true, false, "git push", 150}, Cut{"fetch_here", true, true, "git fetch", 20},
                      Cut{"fast_forward_here", true, true, "--ff-only", 10},
                      Cut{"apply_stream_here", true, true, "head -c", 30},
                      Cut{"undo_here", true, true, "cat > \"$d/new\"", 5}),
    [](const ::testing::TestParamInfo<Cut>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace corvex::remote_move
