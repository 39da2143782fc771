/*
 * Tests worker worktrees from the branch name to the finished grant. The first tests check pure
 * functions: names, the branch check, roles and the parsing of the script's marker lines. The
 * others run the real script on throwaway repositories and read back the worktree and its holder
 * file, which records the session that may write there. A request for a held worktree is refused
 * while the holder runs or may still be starting, and a lock folder beside the holder file keeps
 * two requests from changing it at once.
 */
#include "rights/worktrees.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "rights/holder.hpp"
#include "rights/grant_fixture.hpp"

namespace corvex::rights {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::sh;
using test::write_file;

TEST(WorkerBranches, DefaultNamesComeFromTheSessionHash) {
    EXPECT_EQ(default_branch(std::nullopt, "abc"), "feat/work-895a251d");
    // The task form ends in the last four of the eight hash digits: abc gives 895a251d without a
    // task and 251d after task-7.
    EXPECT_EQ(default_branch(7, "abc"), "feat/task-7-251d");
    EXPECT_EQ(default_branch(std::nullopt, "abc"), default_branch(std::nullopt, "abc"));
    EXPECT_NE(default_branch(std::nullopt, "abd"), default_branch(std::nullopt, "abc"));
    EXPECT_EQ(worktree_slug("feat/task-12-0a3f"), "task-12-0a3f");
    // The slug drops the part before the first slash and turns later slashes into dashes, so
    // team/a/b becomes a-b and the worktree is a single folder.
    EXPECT_EQ(worktree_slug("team/a/b"), "a-b");
    EXPECT_EQ(worktree_slug("plain"), "plain");
}

TEST(WorkerBranches, TheBranchCheck) {
    for (std::string ok : {std::string("feat/work-0a1b2c3d"), std::string("x-"), std::string("x_"),
                           std::string(100, 'a')})
        EXPECT_TRUE(branch_ok(ok)) << ok;
    // 101 letters is one past the longest accepted name. The dot rule holds for each component, so
    // a/.b fails just as .x does, and letters outside ASCII are refused.
    for (std::string bad : {std::string(), std::string(101, 'a'), std::string("-x"), std::string(".x"),
                            std::string("/x"), std::string("x."), std::string("x/"), std::string("x.lock"),
                            std::string("a..b"), std::string("a//b"), std::string("a/.b"), std::string("a b"),
                            std::string("caf\u00e9")})
        EXPECT_FALSE(branch_ok(bad)) << bad;
}

TEST(WorkerBranches, OnlyRolesThatWriteWorktreeClassesGetOne) {
    roles::Role role;
    EXPECT_FALSE(needs_own_worktree(role));
    role.profile = roles::Profile{};
    role.profile->write = {"src"};
    EXPECT_FALSE(needs_own_worktree(role));
    // One entry that counts is enough: src alone gave no worktree, src beside release_notes gives
    // one.
    role.profile->write = {"src", "release_notes"};
    EXPECT_TRUE(needs_own_worktree(role));
    role.profile->write = {"Own_Worktree"};
    EXPECT_FALSE(needs_own_worktree(role));
}

TEST(WorktreeAnswer, MarkersInOrder) {
    // Repeated @@warn sections are joined with a line break in the order they came, and @@new is
    // what sets created.
    auto grant = worktree_answer("@@warn\na\n@@warn\nb\n@@wt\n/w\n@@new\n");
    ASSERT_TRUE(grant) << grant.error().message;
    EXPECT_EQ(*grant, (Grant{"/w", true, "a\nb"}));
    EXPECT_EQ(grant->to_json().dump(), R"({"path":"/w","created":true,"warn":"a\nb"})");

    // An empty @@warn section counts as no warning and becomes null in the JSON. The carriage
    // return after /w is stripped, and the @@warm section is skipped without spoiling the answer.
    grant = worktree_answer("@@warn\n@@wt\n/w\r\n@@warm\nnpm . clean\n");
    ASSERT_TRUE(grant);
    EXPECT_EQ(*grant, (Grant{"/w", false, std::nullopt}));
    EXPECT_EQ(grant->to_json().dump(), R"({"path":"/w","created":false,"warn":null})");

    struct Refused {
        const char* answer;
        const char* sentence;
    };
    // A held answer carries name, state and path in that order. In the first case the name is
    // empty and the path does not start with a slash, so the sentence falls back to general words.
    // In the @@err case each line break becomes a space, which is why a and b stand two spaces
    // apart. An answer with nothing but @@warm sections counts as no answer.
    const Refused cases[] = {
        {"@@held\n\nstarting\nnot-a-path\n",
         "That worktree is held by another session, which is starting; try again in up to 2 minutes. A session "
         "writes only its own worktree."},
        {"@@held\nAda\nruns\n/src/w\n",
         "The worktree /src/w is held by Ada, which still runs there; a session writes only its own. Give this one "
         "another branch, or end Ada first."},
        {"@@err\na\n\nb\n", "The worker's worktree could not be made: a  b"},
        {"", "The worker's worktree could not be made (no answer)."},
        {"@@warm\nnpm . kept\n@@warm\n", "The worker's worktree could not be made (no answer)."},
        {"@@wt\nrelative\n", "the worktree folder is unknown"},
        {"@@wt\n", "the worktree folder is unknown"},
        {"@@jail\n/x\n", "The worktree would be outside ~/src and ~/corvex-orchestrator on the host."},
    };
    for (const auto& c : cases) {
        auto refused = worktree_answer(c.answer);
        ASSERT_FALSE(refused) << c.answer;
        EXPECT_EQ(refused.error().message, c.sentence);
    }
}

class Grants : public test::GrantTest {};

TEST_F(Grants, ANewWorktreeIsHeldAndTakenAgainBySameSession) {
    const std::string branch = default_branch(std::nullopt, "abc1");
    auto grant = local_worktree(proj(), branch, Holder::here("abc1", "Ada's work"));
    ASSERT_TRUE(grant) << grant.error().message;
    EXPECT_EQ(grant->path, wt_of(branch).string());
    EXPECT_TRUE(grant->created);
    EXPECT_FALSE(grant->warn);
    EXPECT_EQ(sh("git symbolic-ref --short HEAD", grant->path), branch);
    // With no base branch configured, the new branch starts at origin/HEAD.
    EXPECT_EQ(sh("git rev-parse HEAD", grant->path), sh("git rev-parse origin/HEAD", proj()));

    const std::string text = read_file(holder_file(grant->path));
    EXPECT_EQ(field(text, "session"), "abc1");
    // The apostrophe must survive the shell script that writes the holder file.
    EXPECT_EQ(field(text, "name"), "Ada's work");
    EXPECT_EQ(field(text, "app"), app_instance());
    // A local session is tied to this process by its pid and has no tmux name; the host test
    // further down expects the reverse.
    EXPECT_EQ(field(text, "pid"), std::to_string(::getpid()));
    EXPECT_NE(field(text, "pstart"), "");
    EXPECT_EQ(field(text, "tmux"), "");
    EXPECT_EQ(field(text, "made"), sh("git rev-parse HEAD", grant->path));
    const std::string made = field(text, "made");

    // A commit later, from a folder inside it, the same session takes it again
    // and keeps its mark.
    write_file(fs::path(grant->path) / "sub" / "f", "x\n");
    sh("git add -A && git commit -qm more", grant->path);
    auto again = local_worktree((fs::path(grant->path) / "sub").string(), branch, Holder::here("abc1", "Ada"));
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(again->path, grant->path);
    EXPECT_FALSE(again->created);
    // HEAD has moved one commit on, so a mark rewritten from the current HEAD would differ here.
    EXPECT_EQ(field(read_file(holder_file(grant->path)), "made"), made);
}

TEST_F(Grants, AnotherSessionWaitsForALiveHolderAndTakesAStaleOne) {
    const std::string branch = "feat/shared";
    // The recorded process is this test itself, which is alive, so First counts as running when
    // Second asks.
    auto first = local_worktree(proj(), branch, Holder::here("aaa1", "First"));
    ASSERT_TRUE(first) << first.error().message;
    const fs::path wt = first->path;

    auto refused = local_worktree(proj(), branch, Holder::here("bbb2", "Second"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              "The worktree " + wt.string() +
                  " is held by First, which still runs there; a session writes only its own. Give this one another "
                  "branch, or end First first.");
    EXPECT_EQ(field(read_file(holder_file(wt)), "session"), "aaa1");

    // A holder whose process was killed counts as starting for 120 s after it wrote.
    gone_holder(wt, "aaa1", 110);
    // 110 s is inside the 120 s limit with some room for a slow run; 121 s below is just past it.
    refused = local_worktree(proj(), branch, Holder::here("bbb2", "Second"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              "The worktree " + wt.string() +
                  " is held by gone one, which is starting; try again in up to 2 minutes. A session writes only its "
                  "own worktree.");

    gone_holder(wt, "aaa1", 121);
    auto taken = local_worktree(proj(), branch, Holder::here("bbb2", "Second"));
    ASSERT_TRUE(taken) << taken.error().message;
    EXPECT_FALSE(taken->created);
    const std::string text = read_file(holder_file(wt));
    EXPECT_EQ(field(text, "session"), "bbb2");
    // made stays empty because the second session took over a worktree it had not created. The
    // first session's mark is not handed on.
    EXPECT_EQ(field(text, "made"), "");
}

TEST_F(Grants, WhichFolderARequestGets) {
    // Outside any repository, or not a folder at all: refused, never granted as it is.
    fs::create_directories(root() / "it's plain");
    fs::create_directory_symlink("/etc", root() / "etc-link");
    // The refusal must quote the folder exactly as it was given, including the apostrophe and the
    // unresolved link name.
    for (const std::string& folder :
         {(root() / "it's plain").string(), std::string("/etc/passwd"), std::string("/proc/self/mem"),
          std::string("/"), (root() / "etc-link").string(), (root() / "missing").string()}) {
        SCOPED_TRACE(folder);
        auto refused = local_worktree(folder, "feat/x", Holder::here("abc1", "A"));
        ASSERT_FALSE(refused) << refused->path;
        EXPECT_EQ(refused.error().message, "The worker's worktree could not be made: " + folder +
                                               " is not a folder in a git repository; the app makes worker "
                                               "worktrees only there");
    }

    // Inside a linked worktree on the session's branch: that worktree's top.
    sh("git worktree add -q -b feat/mine ../mine && git worktree add -q -b feat/theirs ../theirs", proj());
    // A folder below the top of the worktree shows that the grant answers with the top and not
    // with the folder asked for.
    fs::create_directories(proj().parent_path() / "mine" / "deep");
    auto mine = local_worktree((proj().parent_path() / "mine" / "deep").string(), "feat/mine",
                               Holder::here("abc1", "A"));
    ASSERT_TRUE(mine) << mine.error().message;
    EXPECT_EQ(mine->path, fs::canonical(proj().parent_path() / "mine").string());
    EXPECT_FALSE(mine->created);

    // Inside a sibling's worktree on another branch: a worktree of its own.
    auto own = local_worktree((proj().parent_path() / "theirs").string(), "feat/mine2", Holder::here("abc1", "A"));
    ASSERT_TRUE(own) << own.error().message;
    // The worktree lands in the main checkout's usual place, although the request came from a
    // sibling worktree.
    EXPECT_EQ(own->path, wt_of("feat/mine2").string());
    EXPECT_TRUE(own->created);

    // A folder of the branch's name that is not this repository's worktree on it.
    test::GitRepo stranger(wt_of("feat/odd"));
    // This separate repository sits exactly where the worktree for feat/odd would go. The grant
    // must report it and not adopt it.
    stranger.commit_file("x", "x\n");
    auto odd = local_worktree(proj(), "feat/odd", Holder::here("abc1", "A"));
    ASSERT_FALSE(odd);
    EXPECT_EQ(odd.error().message, "The worker's worktree could not be made: " + wt_of("feat/odd").string() +
                                       " is there but is not this repository's worktree on feat/odd");

    auto bad = local_worktree(proj(), "a b", Holder::here("abc1", "A"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "\u201ca b\u201d is not a branch name the app creates.");
}

TEST_F(Grants, NewBranchesStartFromTheConfiguredBaseBranchOnOrigin) {
    // dev gets a commit that main lacks, and main is checked out again, so starting from HEAD or
    // origin/HEAD would give a different commit from origin/dev.
    sh("git checkout -q -b dev && echo d > d && git add d && git commit -qm dev && git push -q origin dev && "
       "git checkout -q main && git fetch -q origin && git config corvex.baseBranch dev",
       proj());
    auto grant = local_worktree(proj(), "feat/from-dev", Holder::here("abc1", "A"));
    ASSERT_TRUE(grant) << grant.error().message;
    EXPECT_EQ(sh("git rev-parse HEAD", grant->path), sh("git rev-parse origin/dev", proj()));
    // Not tracking: the session's branch is its own.
    EXPECT_EQ(sh("git config --get branch.feat/from-dev.merge || echo none", proj()), "none");
}

// The base branch setting is the main worktree's, asked from a folder in
// it or from a linked worktree with a setting of its own.
TEST_F(Grants, TheBaseBranchSettingIsTheMainWorktrees) {
    // extensions.worktreeConfig lets git config --worktree store a value for one worktree alone.
    // Here side asks for dev and the main worktree has no such setting.
    sh("git checkout -q -b dev && echo d > d && git add d && git commit -qm dev && git push -q origin dev && "
       "git checkout -q main && git fetch -q origin && git config extensions.worktreeConfig true && "
       "git worktree add -q ../side -b side && git -C ../side config --worktree corvex.baseBranch dev && mkdir sub",
       proj());
    auto from_side = local_worktree((proj().parent_path() / "side").string(), "feat/s1", Holder::here("abc1", "A"));
    ASSERT_TRUE(from_side) << from_side.error().message;
    // Asked from side, the grant still starts at origin/HEAD: side's own setting is not used.
    EXPECT_EQ(sh("git rev-parse HEAD", from_side->path), sh("git rev-parse origin/HEAD", proj()));

    sh("git config --worktree corvex.baseBranch dev", proj());
    auto from_sub = local_worktree((proj() / "sub").string(), "feat/s2", Holder::here("abc1", "A"));
    ASSERT_TRUE(from_sub) << from_sub.error().message;
    EXPECT_EQ(sh("git rev-parse HEAD", from_sub->path), sh("git rev-parse origin/dev", proj()));
    // The two bases must be different commits, or the comparisons above would pass whichever
    // setting was read.
    EXPECT_NE(sh("git rev-parse origin/dev", proj()), sh("git rev-parse origin/HEAD", proj()));
}

// What the grant finds about the branch and origin/HEAD, and the commit it
// records, whatever refs lie around: look-alike names, symbolic and packed
// branches, an origin/HEAD that is gone, dangling or no commit, and hooks
// that pack or move the new branch while git makes the worktree.
TEST_F(Grants, BranchAndBaseWhateverTheRefsAround) {
    struct Case {
        const char* name;
        std::string setup;  // run in a fresh clone whose HEAD is one commit past origin/HEAD
        bool created;
        const char* starts_at;  // what the worktree's HEAD equals, resolved in the clone after the grant
    };
    // A branch on a commit of its own, off main.
    const char* const aside = "git commit -q --allow-empty -m aside && git branch feat/t && git reset -q --hard HEAD~1";
    // Git runs post-checkout while it adds the worktree, so this hook moves the new branch one
    // commit before the grant is finished.
    const char* const commits_on_hook =
        "printf '#!/bin/sh\\ngit -c user.name=h -c user.email=h@h commit -q --allow-empty -m hook\\n' > "
        ".git/hooks/post-checkout && chmod +x .git/hooks/post-checkout";
    // git branch refs/heads/feat/t creates refs/heads/refs/heads/feat/t, a look-alike that a loose
    // lookup could mistake for feat/t; the tag does the same under refs/tags. When origin/HEAD is
    // missing, dangling or names a tree, the worktree starts from the clone's own HEAD.
    const Case cases[] = {
        {"plain", "true", true, "origin/HEAD"},
        {"no origin/HEAD", "git remote set-head origin -d", true, "HEAD"},
        {"origin/HEAD dangling", "git symbolic-ref refs/remotes/origin/HEAD refs/remotes/origin/gone", true, "HEAD"},
        {"origin/HEAD at a tree", "git update-ref --no-deref refs/remotes/origin/HEAD HEAD^{tree}", true, "HEAD"},
        {"branch there", aside, false, "refs/heads/feat/t"},
        {"branch only packed", "git branch feat/t && git pack-refs --all", false, "refs/heads/feat/t"},
        {"only a look-alike branch", "git branch refs/heads/feat/t", true, "origin/HEAD"},
        {"look-alikes only", "git branch refs/heads/feat/t && git tag refs/heads/feat/t", true, "origin/HEAD"},
        {"branch beside a look-alike tag", std::string(aside) + " && git tag refs/heads/feat/t", false,
         "refs/heads/feat/t"},
        {"symbolic branch", "git symbolic-ref refs/heads/feat/t refs/heads/main", false, "main"},
        {"a hook packs the refs",
         "printf '#!/bin/sh\\ngit pack-refs --all\\n' > .git/hooks/post-checkout && "
         "chmod +x .git/hooks/post-checkout",
         true, "origin/HEAD"},
        {"a hook commits on the new branch", commits_on_hook, true, "refs/heads/feat/t"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path clone = home() / "src" / ("case" + std::to_string(n++));
        sh("git clone -q origin.git '" + clone.string() + "' 2>/dev/null", root());
        // This commit sets HEAD apart from origin/HEAD, so the table can tell which of the two a
        // worktree started from.
        sh("git config user.email t@t && git config user.name t && git commit -q --allow-empty -m local", clone);
        sh(c.setup, clone);
        auto grant = local_worktree(clone.string(), "feat/t", Holder::here("abc1", "A"));
        ASSERT_TRUE(grant) << grant.error().message;
        // The folder is made beside the clone: for case0 and feat/t it is case0-wt/t.
        EXPECT_EQ(grant->path, (fs::canonical(clone).parent_path() / (clone.filename().string() + "-wt") / "t").string());
        EXPECT_EQ(grant->created, c.created);
        const std::string head = sh("git rev-parse HEAD", grant->path);
        // Resolved after the grant, because a hook may have moved the branch by then.
        EXPECT_EQ(head, sh(std::string("git rev-parse '") + c.starts_at + "^{commit}'", clone));
        // For a created branch the mark equals the HEAD left after the hooks ran, including the
        // commit a hook added. For an existing branch it is empty.
        EXPECT_EQ(field(read_file(holder_file(grant->path)), "made"), c.created ? head : "");
        if (c.created) {
            EXPECT_EQ(sh("git symbolic-ref HEAD", grant->path), "refs/heads/feat/t");
        }
    }
}

TEST_F(Grants, HostGrantsRunTheSameScriptBehindTheJail) {
    // Host scripts run in a local bash here, which is why the granted path can be compared with
    // wt_of and the holder file read directly.
    pipe_hosts_to_bash();
    auto holder = holder_for("build-1", "abc1", "Ada");
    auto grant = worktree_at("build-1", "~/src/proj", "feat/host", holder);
    ASSERT_TRUE(grant) << grant.error().message;
    EXPECT_EQ(grant->path, wt_of("feat/host").string());
    const std::string text = read_file(holder_file(grant->path));
    EXPECT_EQ(field(text, "pid"), "");
    // A host session is known by its tmux name instead of a pid.
    EXPECT_EQ(field(text, "tmux"), "cloud:cloud-abc1");

    struct Refused {
        const char* host;
        const char* folder;
        const char* branch;
        std::string sentence;
    };
    // These requests fail on their text: the host that starts with a dash, the branch with two
    // dots, and the folder outside the two allowed roots. The folder is quoted with its tilde
    // unexpanded.
    const Refused cases[] = {
        {"-x", "~/src/proj", "feat/h", "invalid host"},
        {"", "~/src/proj", "feat/..h", "\u201cfeat/..h\u201d is not a branch name the app creates."},
        {"build-1", "~/elsewhere", "feat/h", "~/elsewhere is outside ~/src and ~/corvex-orchestrator on build-1; the "
                                             "app only works there."},
    };
    for (const auto& c : cases) {
        auto refused = worktree_at(std::string(c.host), c.folder, c.branch, holder);
        ASSERT_FALSE(refused) << c.host;
        EXPECT_EQ(refused.error().message, c.sentence);
    }
    EXPECT_FALSE(worktree_at(std::string(129, 'a'), "~/src/proj", "feat/h", holder));

    // A link that leads out of ~/src is refused by the host's own check.
    fs::create_directories(root() / "outside");
    fs::create_symlink(root() / "outside", home() / "src" / "away");
    // The path looks fine as text, since it begins with ~/src; resolving the link is what shows it
    // leads elsewhere. The sentence is the one for the script's @@jail marker.
    auto jailed = worktree_at("build-1", "~/src/away", "feat/h", holder);
    ASSERT_FALSE(jailed);
    EXPECT_EQ(jailed.error().message, "The worktree would be outside ~/src and ~/corvex-orchestrator on the host.");
}

// The lock folder beside the holder file.
class HolderLock : public test::GrantTest {
protected:
    // The first grant creates the worktree and its holder file, so the later takes meet an
    // existing worktree and the lock path is known.
    void SetUp() override {
        GrantTest::SetUp();
        auto grant = local_worktree(proj(), branch, Holder::here("abc1", "A"));
        ASSERT_TRUE(grant) << grant.error().message;
        wt = grant->path;
        lock = holder_file(wt).string() + ".lock";
    }
    // Asks as the session that already holds the worktree, so the holder record cannot be the
    // reason for a refusal and the lock alone decides.
    Result<Grant> take() { return local_worktree(proj(), branch, Holder::here("abc1", "A")); }
    static double seconds_since(std::chrono::steady_clock::time_point t) {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
    }

    const std::string branch = "feat/locked";
    fs::path wt;
    std::string lock;
};

TEST_F(HolderLock, ALockWhoseRecordedOwnerDiedIsTakenAtOnce) {
    const fs::path script = root() / "hold.sh";
    // exec replaces the shell but keeps its process id, so the sleeping process is still the
    // lock's owner, and no exit code of the shell runs to release the lock.
    write_file(script, std::string(holder_library()) + "lockon \"$1\" || exit 1\nexec sleep 60\n");
    sh("bash '" + script.string() + "' '" + lock + "' >/dev/null 2>&1 &");
    // Waits up to 60 s (1200 times 50 ms) for the background script to record itself as owner.
    for (int i = 0; i < 1200 && !fs::exists(fs::path(lock) / "owner"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::string owner = read_file(fs::path(lock) / "owner");
    ASSERT_NE(field(owner, "pid"), "<none>");
    sh("kill -9 " + field(owner, "pid"));
    // The owner must really be dead before the take, or the lock is rightly kept.
    const std::string proc = "/proc/" + field(owner, "pid") + "/stat";
    // The state letter in /proc/<pid>/stat follows the process name in brackets, as in 123 (sleep)
    // Z. The name may itself contain a bracket, so the last one is searched for, and the letter is
    // two places on. Z is a killed process not yet reaped, which counts as dead, as does a missing
    // entry.
    auto dead = [&] {
        const std::string stat = fs::exists(proc) ? read_file(proc) : "";
        const auto close = stat.rfind(')');
        return stat.empty() || (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z');
    };
    for (int i = 0; i < 3000 && !dead(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(dead());

    // A lock left alone fails the grant after its fifty tries, so success means it was taken.
    auto grant = take();
    ASSERT_TRUE(grant) << grant.error().message;
    EXPECT_FALSE(fs::exists(lock));
    // The .take path beside the lock must be gone as well once the lock has been taken over.
    EXPECT_FALSE(fs::exists(lock + ".take"));
}

TEST_F(HolderLock, AnUnrecordedLockIsWaitedForUntilItIsTwoMinutesOld) {
    // A bare folder has no owner file, so there is no process to look up and its age has to
    // decide: one minute is still busy, three minutes is abandoned.
    fs::create_directory(lock);
    sh("touch -d '1 minute ago' '" + lock + "'");
    const auto began = std::chrono::steady_clock::now();
    auto busy = take();
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().message,
              "The worker's worktree could not be made: " + wt.string() + " is being taken by another start");
    // The time spent shows that the grant kept trying and did not give up at the first sight of
    // the lock.
    EXPECT_GT(seconds_since(began), 4.0);
    EXPECT_TRUE(fs::exists(lock));

    // An old lock is taken over: a lock still counted as busy would fail the
    // grant after its tries, as above, so the grant itself is the check.
    sh("touch -d '3 minutes ago' '" + lock + "'");
    auto grant = take();
    ASSERT_TRUE(grant) << grant.error().message;
    EXPECT_FALSE(fs::exists(lock));
}

TEST_F(HolderLock, TwoRacingStartsGetOneGrant) {
    // SetUp left a record for abc1, held by this live process, which would refuse both racers.
    fs::remove(holder_file(wt));
    // Both begin as failures, so a value can come only from a grant. Each thread writes its own
    // variable, and both are read after the joins.
    Result<Grant> one = fail("unset"), two = fail("unset");
    std::thread a([&] { one = local_worktree(proj(), branch, Holder::here("aaa1", "One")); });
    std::thread b([&] { two = local_worktree(proj(), branch, Holder::here("bbb2", "Two")); });
    a.join();
    b.join();
    ASSERT_NE(one.has_value(), two.has_value()) << (one ? two.error().message : one.error().message);
    const auto& lost = one ? two : one;
    // The loser must have got past the lock and read the winner's record. Both holders name this
    // running process, so the record counts as live; a refusal saying the worktree is being taken
    // by another start would not pass.
    EXPECT_NE(lost.error().message.find(" is held by "), std::string::npos) << lost.error().message;
    EXPECT_EQ(field(read_file(holder_file(wt)), "session"), one ? "aaa1" : "bbb2");
}

}  // namespace
}  // namespace corvex::rights
