// The move engine with real git on both sides over the loopback host.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>

#include "host_moves/move_fixture.hpp"
#include "host_moves/remote_move.hpp"
#include "remote/remote.hpp"

namespace corvex::remote_move {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::MoveTest;
using test::sh;
using test::write_file;

class MoveWork : public MoveTest {};

TEST_F(MoveWork, SameWorkMovesNothing) {
    Moved moved;
    auto done = move_to_host(moved);
    ASSERT_TRUE(done) << done.error();
    EXPECT_FALSE(moved.pushed || moved.fast_forward || moved.applied);
    EXPECT_EQ(moved.fingerprint.size(), 32u);
}

TEST_F(MoveWork, CarriesEveryKindOfWork) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        bool staged, unstaged;
    };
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
             sh("head -c 300000 /dev/urandom > 'blob one.bin'", r);
             write_file(r / "caf\u00e9 \u2603.txt", "caf\u00e9\n");
             sh("git add 'blob one.bin'", r);
             sh("head -c 1000 /dev/urandom >> 'blob one.bin'", r);
             write_file(r / "src/lib.txt", "one\n2\nthree\n");
             sh("git rm -q README.md", r);
         },
         true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sh("git reset -q --hard && git clean -qfdx", here);
        sh("git reset -q --hard && git clean -qfdx", host);
        c.make(here);
        const std::string staged_here = git(here, "diff --cached --binary");
        const std::string unstaged_here = git(here, "diff --binary");
        Moved moved;
        auto done = move_to_host(moved);
        ASSERT_TRUE(done) << done.error();
        EXPECT_TRUE(moved.applied);
        EXPECT_FALSE(moved.pushed);
        EXPECT_TRUE(same_work());
        EXPECT_EQ(git(host, "diff --cached --binary"), staged_here);
        EXPECT_EQ(git(host, "diff --binary"), unstaged_here);
        EXPECT_EQ(moved.fingerprint.size(), 32u);
    }
    // The bytes themselves arrived: the binary and the oddly named file.
    EXPECT_EQ(test::read_file(host / "blob one.bin"), test::read_file(here / "blob one.bin"));
    EXPECT_EQ(test::read_file(host / "caf\u00e9 \u2603.txt"), "caf\u00e9\n");
}

TEST_F(MoveWork, BehindFastForwardsWithoutPushing) {
    write_file(here / "feature.txt", "f\n");
    sh("git add -A && git commit -qm feature && git push -q origin main", here);
    sh("git fetch -q origin", host);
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
    sh("git add -A && git commit -qm feature", here);
    Moved moved;
    auto done = move_to_host(moved);
    ASSERT_TRUE(done) << done.error();
    EXPECT_TRUE(moved.pushed);
    EXPECT_TRUE(moved.fast_forward);
    EXPECT_FALSE(moved.applied);
    EXPECT_EQ(origin_main(), head_of(here));
    EXPECT_EQ(head_of(host), head_of(here));
}

TEST_F(MoveWork, RefusalsLeaveEverySideAsItWas) {
    struct Case {
        const char* name;
        std::function<void(MoveWork&)> make;
        std::function<std::string(MoveWork&)> sentence;
    };
    const Case cases[] = {
        {"host ahead",
         [](MoveWork& t) {
             write_file(t.host / "theirs.txt", "t\n");
             sh("git add -A && git commit -qm theirs", t.host);
             write_file(t.here / "mine.txt", "m\n");
         },
         [](MoveWork& t) { return t.host_label() + " has commits this computer does not have. Bring them together first."; }},
        {"detached HEAD origin lacks",
         [](MoveWork& t) {
             sh("git checkout -q --detach", t.host);
             sh("git checkout -q --detach && echo d > d.txt && git add d.txt && git commit -qm detached", t.here);
         },
         [](MoveWork&) { return std::string("This computer's copy is on a detached HEAD the host does not have."); }},
        {"push rejected",
         [](MoveWork& t) {
             const fs::path other = t.scratch() / "other";
             t.clone_to(other);
             write_file(other / "o.txt", "o\n");
             sh("git add -A && git commit -qm other && git push -q origin main", other);
             write_file(t.here / "mine.txt", "m\n");
             sh("git add -A && git commit -qm mine", t.here);
         },
         [](MoveWork&) { return std::string("Pushing main to origin failed: "); }},
        {"another branch",
         [](MoveWork& t) {
             sh("git checkout -qb topic", t.here);
             write_file(t.here / "mine.txt", "m\n");
         },
         [](MoveWork& t) { return t.host_label() + " is on main and this computer on topic. Switch it there first."; }},
        {"host has changes of its own",
         [](MoveWork& t) {
             write_file(t.host / "README.md", "theirs\n");
             write_file(t.here / "mine.txt", "m\n");
         },
         [](MoveWork& t) {
             return t.host_label() + " has uncommitted changes of its own. Commit or discard them there first.";
         }},
        {"rebase on the host",
         [](MoveWork& t) {
             fs::create_directories(t.host / ".git/rebase-merge");
             write_file(t.here / "mine.txt", "m\n");
         },
         [](MoveWork& t) { return "A rebase is in progress in " + t.host_label() + "."; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        c.make(*this);
        const std::string origin_before = origin_main();
        const std::string host_head = head_of(host);
        const std::string host_status = git(host, "status --porcelain");
        Moved moved;
        auto done = move_to_host(moved);
        ASSERT_FALSE(done);
        EXPECT_TRUE(done.error().starts_with(c.sentence(*this))) << done.error();
        EXPECT_FALSE(moved.pushed || moved.fast_forward || moved.applied);
        EXPECT_EQ(origin_main(), origin_before);
        EXPECT_EQ(head_of(host), host_head);
        EXPECT_EQ(git(host, "status --porcelain"), host_status);
    }
}

TEST_F(MoveWork, AnotherFolderOfTheRepositoryIsRefused) {
    write_file(here / "src/new.txt", "n\n");
    Moved moved;
    auto done = move_work(here_runner(), host_runner(), (here / "src").string(), "~/src/repo", "X", Names{"this computer", "the host"},
                          moved);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "X is another folder of its repository (the top folder instead of src).");
}

TEST_F(MoveWork, AFileTheHostIgnoresIsUndoneOrKept) {
    sh("echo '*.log' >> .git/info/exclude", host);
    write_file(here / "gen/a.txt", "a\n");
    write_file(here / "gen/x.log", "here's log\n");

    // Absent on the host: it applies, the trees differ, the apply is undone.
    Moved moved;
    auto done = move_to_host(moved);
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().starts_with(host_label() + " did not match this computer after applying (")) << done.error();
    EXPECT_TRUE(done.error().ends_with("); it was put back.")) << done.error();
    EXPECT_TRUE(moved.applied);
    EXPECT_FALSE(fs::exists(host / "gen/a.txt"));
    EXPECT_FALSE(fs::exists(host / "gen/x.log"));
    EXPECT_EQ(git(host, "status --porcelain --ignored"), "");

    // Present on the host: the apply fails, and the host's own file stays.
    write_file(host / "gen/x.log", "the host's own log\n");
    Moved again;
    auto failed = move_to_host(again);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with(host_label() + ": the changes did not apply and it was put back (")) << failed.error();
    EXPECT_FALSE(again.applied);
    EXPECT_EQ(test::read_file(host / "gen/x.log"), "the host's own log\n");
    EXPECT_FALSE(fs::exists(host / "gen/a.txt"));
    EXPECT_EQ(git(host, "status --porcelain"), "");
}

TEST_F(MoveWork, TheApplyScriptRefusesWhatItMustNotTouch) {
    const std::string head = head_of(host);
    write_file(here / "README.md", "patched\n");
    write_file(here / "more.txt", "more\n");
    sh("git add -N more.txt", here);
    const std::string patch = git(here, "diff --binary --full-index") + "\n";
    const std::string first = patch.substr(0, patch.find("diff --git a/more.txt"));
    const std::string top = fs::canonical(host).string();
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
    for (const std::string& at : {head, std::string(40, '0')}) {
        auto refused = run(not_a_patch.size(), not_a_patch, at);
        ASSERT_TRUE(refused) << refused.error();
        EXPECT_EQ(refused->err, "the checkout changed after it was read; nothing was applied");
        EXPECT_EQ(test::read_file(host / "README.md"), "appeared meanwhile\n");
    }
}

// --- cuts ---

// A runner whose scripts containing `needle` get the tiny limit instead.
Runner cutting(Runner inner, std::string needle, std::chrono::milliseconds tiny, int* hits) {
    return [=](const std::string& script, std::optional<std::string> input, std::chrono::milliseconds limit) {
        if (script.find(needle) != std::string::npos) {
            ++*hits;
            return inner(script, std::move(input), tiny);
        }
        return inner(script, std::move(input), limit);
    };
}

// A checkout's worktree bytes (ignored files included), index and HEAD.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        if (it->path().filename() == ".git") {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file()) out[fs::relative(it->path(), dir).string()] = test::read_file(it->path());
    }
    out["<index>"] = sh("git ls-files -s", dir);
    out["<head>"] = sh("git rev-parse HEAD", dir);
    return out;
}

struct Cut {
    const char* name;
    bool back;          // the host is the source
    bool here_side;     // the needle's script runs on this computer
    const char* needle;
    int tiny_ms;
};

class MoveCut : public MoveTest, public ::testing::WithParamInterface<Cut> {};

TEST_P(MoveCut, EverySideStaysWholeAndASecondMoveCompletes) {
    const Cut& cut = GetParam();
    const fs::path src = cut.back ? host : here;
    const fs::path dst = cut.back ? here : host;
    // Work that travels by every road: an unpushed commit, staged, unstaged
    // and untracked changes with a few MiB of binary, a precious ignored file.
    write_file(src / "feature.txt", "f\n");
    sh("git add -A && git commit -qm feature", src);
    sh("head -c 3000000 /dev/urandom > big.bin && git add big.bin && echo changed >> README.md", src);
    write_file(src / "notes/n.txt", "n\n");
    sh("echo 'precious.*' >> .git/info/exclude && echo keep > precious.key", src);
    if (std::string_view(cut.name).starts_with("undo")) {
        // Only an apply whose result differs is undone.
        sh("echo '*.log' >> .git/info/exclude", dst);
        write_file(src / "gen/x.log", "l\n");
    }
    const auto src_before = snapshot(src);
    const auto dst_before = snapshot(dst);
    const std::string origin_before = origin_main();

    int hits = 0;
    Runner here_r = here_runner(), host_r = host_runner();
    (cut.here_side ? here_r : host_r) = cutting(cut.here_side ? here_r : host_r, cut.needle,
                                                std::chrono::milliseconds(cut.tiny_ms), &hits);
    const std::string dst_folder = cut.back ? here.string() : std::string("~/src/repo");
    const std::string src_folder = cut.back ? std::string("~/src/repo") : here.string();
    const std::string label = cut.back ? "this computer's " + here.string() : host_label();
    const Names names = cut.back ? Names{"the Host", "this computer"} : Names{"this computer", "the host"};
    Moved moved;
    auto done = cut.back ? move_work(host_r, here_r, src_folder, dst_folder, label, names, moved)
                         : move_work(here_r, host_r, src_folder, dst_folder, label, names, moved);
    EXPECT_GE(hits, 1) << "the step never ran";
    ASSERT_TRUE(sshd->wait_idle(30s));

    EXPECT_EQ(snapshot(src), src_before) << "the source changed";
    const std::string origin_after = origin_main();
    EXPECT_EQ(sh("git --git-dir='" + origin.string() + "' merge-base --is-ancestor " + origin_before + " " + origin_after +
                 " && echo forward"),
              "forward");
    // The destination holds no half of anything: untouched, or clean at a
    // commit of the source's line, or the whole work.
    auto now = snapshot(dst);
    const bool untouched = now == dst_before;
    const bool clean_on_line = git(dst, "status --porcelain") == "" &&
                               (head_of(dst) == dst_before.at("<head>") || head_of(dst) == head_of(src));
    // Whole: every change of the source is there (the precious file is the
    // source's own ignored file and never travels).
    auto src_now = snapshot(src);
    src_now.erase("precious.key");
    const bool whole = done.has_value() || now == src_now;
    EXPECT_TRUE(untouched || clean_on_line || whole) << (done ? "" : done.error());
    if (!done && !clean_on_line && !untouched) {
        // An undo that did not run is never reported as done.
        EXPECT_EQ(done.error().find("it was put back"), std::string::npos) << done.error();
    }
    EXPECT_FALSE(fs::exists(fs::path(dst) / ".git/index.lock"));

    if (std::string_view(cut.name).starts_with("undo")) sh("sed -i '/\\*\\.log/d' .git/info/exclude", dst);
    Moved again;
    auto second = cut.back ? move_work(host_runner(), here_runner(), src_folder, dst_folder, label, names, again)
                           : move_work(here_runner(), host_runner(), src_folder, dst_folder, label, names, again);
    ASSERT_TRUE(second) << second.error();
    EXPECT_TRUE(same_work());
    EXPECT_EQ(test::read_file(src / "precious.key"), "keep\n");
}

INSTANTIATE_TEST_SUITE_P(
    Steps, MoveCut,
    ::testing::Values(Cut{"push_here", false, true, "git push", 5}, Cut{"push_here_later", false, true, "git push", 150},
                      Cut{"fetch_host", false, false, "git fetch", 150},
                      Cut{"fast_forward_host", false, false, "--ff-only", 150},
                      Cut{"apply_stream_host", false, false, "head -c", 250},
                      Cut{"apply_stream_host_later", false, false, "head -c", 600},
                      Cut{"undo_host", false, false, "while IFS= read -r -d '' p; do rm -f -- \"$p\"; done\n", 150},
                      Cut{"push_host", true, false, "git push", 150}, Cut{"fetch_here", true, true, "git fetch", 20},
                      Cut{"fast_forward_here", true, true, "--ff-only", 10},
                      Cut{"apply_stream_here", true, true, "head -c", 30},
                      Cut{"undo_here", true, true, "while IFS= read -r -d '' p; do rm -f -- \"$p\"; done\n", 5}),
    [](const ::testing::TestParamInfo<Cut>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace corvex::remote_move
