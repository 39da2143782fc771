// Reading a checkout's state on either side, the runners, the host folder
// checks and the secret test.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <signal.h>

#include <fstream>
#include <functional>
#include <thread>

#include "host_moves/move_fixture.hpp"
#include "host_moves/remote_move.hpp"
#include "remote/runner.hpp"

namespace corvex::remote_move {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::sh;
using test::write_file;

// Two distinct ids of 40 hexadecimal digits. The parser test below needs kOid to pass as a valid
// id, so the letter has to stay within a to f.
const std::string kOid(40, 'a');
const std::string kOid2(40, 'b');

TEST(SecretLike, NamesAndReasons) {
    struct Case {
        const char* path;
        // No value means that the path is not taken for a secret; a value is the exact reason
        // text.
        std::optional<std::string> reason;
    };
    // The rows fix that letter case is ignored (.AWS, app/.ENV, vault.KDBX) while the reason stays
    // in lower case, and that a .ssh directory counts whatever the file in it is called. Example
    // files such as .env.sample and public keys ending in .pub are exempt. A service account name
    // counts with .json or .key but not with .txt. Extra slashes do not hide a name: "//.env//" is
    // still .env, whereas "dir/" and the empty path have no reason.
    const Case cases[] = {
        {"config/.ssh/known_hosts", ".ssh directory"},
        {"a/.AWS/config", ".aws directory"},
        {".gnupg/pubring.kbx", ".gnupg directory"},
        {".env", ".env file"},
        {"app/.ENV", ".env file"},
        {".env.local", ".env.* file"},
        {".env.production", ".env.* file"},
        {".env.example", std::nullopt},
        {"x/.env.sample", std::nullopt},
        {".env.template", std::nullopt},
        {".env.dist", std::nullopt},
        {".env.defaults", std::nullopt},
        {"id_rsa", "credential file"},
        {"home/.netrc", "credential file"},
        {"deploy/credentials.json", "credential file"},
        {"config/master.key", "credential file"},
        {"keys/id_work", "ssh key"},
        {"docs/id_rsa.pub", std::nullopt},
        {"Service-Account-prod.json", "service account key"},
        {"service-account.key", "service account key"},
        {"service-account.txt", std::nullopt},
        {"tls/server.pem", "secret key material"},
        {"vault.KDBX", "secret key material"},
        {"cert.p12", "secret key material"},
        {"src/main.cpp", std::nullopt},
        {"environment.md", std::nullopt},
        {"", std::nullopt},
        {"dir/", std::nullopt},
        {"//.env//", ".env file"},
    };
    for (const auto& c : cases) EXPECT_EQ(secret_like(c.path), c.reason) << c.path;
}

TEST(HostFolders, PathRulesAndExpansion) {
    // A folder has to be "~", begin with "~/" or be absolute, so "src/app" and "~x/app" fail. ".."
    // is refused as a whole component but allowed inside a name, as in "/a..b/c". Control
    // characters are refused, the tab as well as the non-ASCII U+0085, while a letter such as é
    // passes.
    const std::pair<const char*, bool> cases[] = {
        {"~", true},          {"~/src/app", true},   {"/srv/app", true},    {"", false},
        {"src/app", false},   {"~x/app", false},     {"/srv/../etc", false}, {"~/src/..", false},
        {"/a\tb", false},     {"/a\u0085b", false},  {"/a..b/c", true},     {"/é/x", true},
    };
    for (const auto& [folder, ok] : cases) EXPECT_EQ(path_ok(folder), ok) << folder;
    // A leading "~" is replaced by the given home, and a path that is already absolute ignores the
    // home.
    EXPECT_EQ(absolute("/home/h", "~"), "/home/h");
    EXPECT_EQ(absolute("/home/h", "~/src/app"), "/home/h/src/app");
    EXPECT_EQ(absolute("/home/h", "/srv/app"), "/srv/app");
}

TEST(StateRecord, TestsAndFingerprint) {
    State s;
    s.head = kOid;
    // Three equal trees for HEAD, index and worktree are what makes a state clean.
    s.htree = kOid2;
    s.itree = kOid2;
    s.wtree = kOid2;
    EXPECT_TRUE(s.clean());
    // Ten characters are kept of an id: the head comes first, then two of the trees.
    EXPECT_EQ(s.short_form(), "aaaaaaaaaa bbbbbbbbbb bbbbbbbbbb");
    State t = s;
    EXPECT_TRUE(s.same_work(t));
    // Changing the worktree tree alone is enough to end both the equality with s and the
    // cleanliness of t, although head, htree and itree still agree.
    t.wtree = std::string(40, 'c');
    EXPECT_FALSE(s.same_work(t));
    EXPECT_FALSE(t.clean());
    // Ids without a value compare equal as optionals, yet a state without ids must not count as
    // the same work, not even as itself, nor as clean. Otherwise two unreadable sides would look
    // as if there were nothing to move.
    State empty;
    EXPECT_FALSE(empty.same_work(empty));
    EXPECT_FALSE(empty.clean());
    EXPECT_EQ(empty.short_form(), "- - -");
}

TEST(StateRecord, WhatBlocksAMove) {
    // Both sides of a row start as copies of this clean state on main, so whatever block() says
    // comes from the row's own change.
    State base;
    base.head = kOid;
    base.htree = base.itree = base.wtree = kOid2;
    base.branch = "main";
    State ahead = base;
    ahead.wtree = std::string(40, 'c');
    struct Case {
        const char* name;
        std::function<void(State& from, State& to)> change;
        // No value means that block() lets the move go on.
        std::optional<std::string> sentence;
    };
    // The rows also fix which check comes first. Equal work passes even when the destination is in
    // the middle of a revert. Of two operations in busy the first one is named: CHERRY_PICK_HEAD
    // before MERGE_HEAD gives "A cherry-pick". The folder prefixes are shown without their
    // trailing slashes, so "a/b//" reads as a/b.
    const Case cases[] = {
        {"nothing to move", [](State&, State&) {}, std::nullopt},
        {"work to move", [](State& f, State&) { f.wtree = std::string(40, 'c'); }, std::nullopt},
        {"busy source", [](State& f, State&) { f.busy = {"CHERRY_PICK_HEAD", "MERGE_HEAD"}; },
         "A cherry-pick is in progress on this computer. Finish it first."},
        {"no commit", [](State& f, State&) { f.head.reset(); }, "This computer's copy has no commit yet or an unreadable index."},
        {"other folder", [](State& f, State& t) { f.prefix = "sub/"; t.prefix = "a/b//"; },
         "L is another folder of its repository (a/b instead of sub)."},
        {"same work wins over a busy destination", [](State&, State& t) { t.busy = {"REVERT_HEAD"}; }, std::nullopt},
        {"busy destination",
         [](State& f, State& t) {
             // The work has to differ here, because equal work passes before the destination's
             // busy list matters, as the row above shows.
             f.wtree = std::string(40, 'c');
             t.busy = {"rebase-apply"};
         },
         "A rebase is in progress in L."},
        {"reverting destination",
         [](State& f, State& t) {
             f.wtree = std::string(40, 'c');
             t.busy = {"REVERT_HEAD"};
         },
         "A revert is in progress in L."},
        {"detached source",
         [](State& f, State&) {
             // The source keeps its changed tree but loses its branch, while the destination stays
             // on main.
             f.wtree = std::string(40, 'c');
             f.branch.reset();
         },
         "L is on main and this computer on a detached HEAD. Switch it there first."},
        {"both detached pass",
         [](State& f, State& t) {
             // Without a branch on either side the two branches agree, so a detached pair is not a
             // mismatch.
             f.wtree = std::string(40, 'c');
             f.branch.reset();
             t.branch.reset();
         },
         std::nullopt},
        {"dirty destination",
         [](State& f, State& t) {
             // Two different trees, neither equal to the committed one: the destination holds work
             // that the move would have to overwrite.
             f.wtree = std::string(40, 'c');
             t.wtree = std::string(40, 'd');
         },
         "L has uncommitted changes of its own. Commit or discard them there first."},
    };
    for (const auto& c : cases) {
        // Fresh copies for each row keep one row's change from reaching the next.
        State from = base, to = base;
        c.change(from, to);
        EXPECT_EQ(block(from, to, "L", "this computer"), c.sentence) << c.name;
    }
    // A prefix of nothing but slashes has no name left and gets the words for the top. cap()
    // raises the first letter and leaves the rest alone. last_line() skips trailing blank lines
    // and trims the one it returns.
    EXPECT_EQ(show("///"), "the top folder");
    EXPECT_EQ(cap("the Host"), "The Host");
    EXPECT_EQ(last_line("a\n  b  \n\n \n"), "b");
}

TEST(StateRecord, ReadsSectionsAndKeepsOnlyValidIds) {
    remote_move::Run run;
    // A line "@@name" opens a section that runs to the next such line. The nm section is left
    // empty on purpose, and the three tree ids are malformed or unusual in different ways, to show
    // that a bad id costs only its own field and not the whole record.
    run.out = "@@prefix\nsub/\n@@top\n/r/top\n@@branch\nmain\n@@head\n" + kOid + "\n@@htree\n" + std::string(39, 'a') +
              "\n@@busy\nMERGE_HEAD\n@@untracked\nnew dir/  \n\nfile\n@@nm\n@@itree\n" + std::string(40, 'g') +
              "\n@@wtree\n" + std::string(41, 'F') + "\n@@end\n";
    auto side = parse_state(run);
    ASSERT_TRUE(side) << side.error();
    // std::get throws if the side is Missing or NoRepo, so a wrong alternative fails the test at
    // this point.
    const auto& st = std::get<State>(*side);
    EXPECT_EQ(st.prefix, "sub/");
    EXPECT_EQ(st.top, "/r/top");
    EXPECT_EQ(st.branch, "main");
    EXPECT_EQ(st.head, kOid);
    EXPECT_EQ(st.htree, std::nullopt);  // 39 characters
    EXPECT_EQ(st.itree, std::nullopt);  // not hexadecimal
    // Upper case and a 41st digit are accepted, so the check is not for exactly 40 characters.
    EXPECT_EQ(st.wtree, std::string(41, 'F'));
    EXPECT_EQ(st.busy, std::vector<std::string>{"MERGE_HEAD"});
    // The blank line is dropped and the spaces at the end of "new dir/  " are trimmed, while the
    // space inside the name stays.
    EXPECT_EQ(st.untracked, (std::vector<std::string>{"new dir/", "file"}));
    EXPECT_TRUE(st.nm.empty());

    struct Case {
        std::string out, err;
        std::optional<int> kind;  // 0 missing, 1 norepo; none: the error
        std::string error;
    };
    // A missing folder and a folder without a repository are answers, not errors. Output that is
    // empty or stops after @@top is an error even though the run's first field is true. The
    // message then takes the last non-blank line of stderr, here "fatal: broken" and not "first",
    // and goes without a colon when stderr is empty.
    const Case cases[] = {
        {"@@missing\n", "", 0, ""},
        {"@@norepo\n", "", 1, ""},
        {"", "", std::nullopt, "the folder's git state could not be read"},
        {"@@prefix\n@@top\n/x\n", "first\nfatal: broken\n\n", std::nullopt,
         "the folder's git state could not be read: fatal: broken"},
    };
    for (const auto& c : cases) {
        auto got = parse_state(remote_move::Run{true, c.out, c.err});
        if (c.kind) {
            ASSERT_TRUE(got) << c.out;
            // kind is the position within the Side variant, so reordering its alternatives would
            // break these rows.
            EXPECT_EQ(got->index(), static_cast<std::size_t>(*c.kind)) << c.out;
        } else {
            ASSERT_FALSE(got) << c.out;
            EXPECT_EQ(got.error(), c.error);
        }
    }
}

TEST(StateScript, LeftOutPathsAreLiteralExclusions) {
    auto script = state_script("~/src/a b", {"node_modules/", "it's"});
    // $HOME stands in double quotes so that the shell running the script expands it to its own
    // home; the rest is in single quotes, which keeps the space in "a b" within one word.
    EXPECT_NE(script.find("D=\"$HOME\"/'src/a b'\n"), std::string::npos);
    // A left-out path loses its trailing slash and becomes an exclude pathspec. The literal flag
    // makes wildcard characters in a name stand for themselves. The quote in "it's" is written by
    // closing the single quotes, adding an escaped quote and opening them again.
    EXPECT_NE(script.find("git add -A -- . ':(exclude,literal)node_modules' ':(exclude,literal)it'\\''s' >/dev/null"),
              std::string::npos);
}

class StateHere : public test::TempHomeTest {
protected:
    // Reads through this computer's runner, so the tests of this class need no host.
    std::expected<Side, std::string> read(const fs::path& folder, std::vector<std::string> left_out = {}) {
        return read_state(mac_runner(), folder.string(), left_out);
    }
};

TEST_F(StateHere, MissingNoRepoAndAnEmptyRepository) {
    // A folder that does not exist still gives a successful read, which holds Missing.
    auto missing = read(root() / "nope");
    ASSERT_TRUE(missing) << missing.error();
    EXPECT_TRUE(std::holds_alternative<Missing>(*missing));
    fs::create_directories(root() / "plain");
    auto plain = read(root() / "plain");
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_TRUE(std::holds_alternative<NoRepo>(*plain));

    // Before the first commit there is neither a head nor a tree of it, so the state is not clean
    // although nothing was changed. The branch is known all the same, since HEAD already names it.
    test::GitRepo repo(root() / "fresh");
    auto fresh = read(repo.path());
    ASSERT_TRUE(fresh) << fresh.error();
    const auto& st = std::get<State>(*fresh);
    EXPECT_FALSE(st.head);
    EXPECT_FALSE(st.htree);
    EXPECT_FALSE(st.clean());
    EXPECT_TRUE(st.short_form().starts_with("- "));
    EXPECT_EQ(st.branch, "main");
}

TEST_F(StateHere, ReadsAWorkingCheckoutWithoutTouchingItsIndex) {
    test::GitRepo repo(root() / "repo");
    repo.commit_file("a.txt", "a\n");
    // One file in an untracked folder, one inside a nested node_modules and one edit of a tracked
    // file: each shows up in a different field below.
    write_file(repo.path() / "sub/deep/x.txt", "x\n");
    write_file(repo.path() / "gen/node_modules/m/i.js", "1\n");
    write_file(repo.path() / "a.txt", "changed\n");
    const std::string staged_before = repo.git({"ls-files", "-s"});
    fs::create_directories(root() / "link");
    // Reading through a symlink and from a subfolder shows that top is the resolved path of the
    // repository while prefix keeps the place below it.
    fs::create_directory_symlink(repo.path(), root() / "link/repo");

    auto side = read(root() / "link/repo/sub");
    ASSERT_TRUE(side) << side.error();
    const auto& st = std::get<State>(*side);
    EXPECT_EQ(st.top, fs::canonical(repo.path()).string());
    EXPECT_EQ(st.prefix, "sub/");
    // An untracked folder is listed once with a slash rather than file by file. The names count
    // from the top of the repository although the read began in sub, and so gen/ is seen as well.
    EXPECT_EQ(st.untracked, (std::vector<std::string>{"gen/", "sub/"}));
    EXPECT_EQ(st.nm, std::vector<std::string>{"gen/node_modules"});
    EXPECT_EQ(st.head, repo.git({"rev-parse", "HEAD"}));
    // Nothing is staged, so the index equals HEAD; the edit and the untracked files set the
    // worktree apart.
    EXPECT_EQ(st.htree, st.itree);
    EXPECT_NE(st.itree, st.wtree);
    EXPECT_TRUE(st.busy.empty());
    // The worktree tree needs an add of the changes. The user's index must not show it, and no
    // helper file may stay in .git.
    EXPECT_EQ(repo.git({"ls-files", "-s"}), staged_before);
    EXPECT_TRUE(sh("ls -a .git", repo.path()).find("cloud-move") == std::string::npos);

    // Leaving out every change but a.txt's gives the tree of "add -A a.txt".
    auto left = read(repo.path(), {"gen/", "sub/"});
    ASSERT_TRUE(left) << left.error();
    // This add has to follow the read, because it changes the real index that the read starts
    // from.
    sh("git add a.txt", repo.path());
    EXPECT_EQ(std::get<State>(*left).wtree, repo.git({"write-tree"}));
}

// An edit made in the second the index was last written, of the same size,
// has the stat data of the entry it replaces: only the index's own time
// tells git to look at the contents, so the copy the state is read with must
// keep it. (ctime is left out so that the second the test runs in cannot
// tell the edit apart either.)
TEST_F(StateHere, AnEditInTheSecondOfTheLastIndexWriteIsSeen) {
    test::GitRepo repo(root() / "repo");
    repo.git({"config", "core.trustctime", "false"});
    write_file(repo.path() / "a.txt", "one\n");
    sh("touch -d @1700000000 a.txt", repo.path());
    repo.git({"add", "a.txt"});
    repo.git({"commit", "-q", "-m", "one"});
    write_file(repo.path() / "a.txt", "two\n");
    // "one" and "two" with their newline are both 4 bytes long, and file and index now carry the
    // same time. Git rereads an entry whose time is not older than the index's own, so a copy of
    // the index with a newer time would make the entry look settled and hide the edit.
    sh("touch -d @1700000000 a.txt .git/index", repo.path());

    auto side = read(repo.path());
    ASSERT_TRUE(side) << side.error();
    const auto& st = std::get<State>(*side);
    EXPECT_EQ(st.htree, st.itree);
    EXPECT_NE(st.htree, st.wtree) << "the edit of a.txt was taken for the committed file";
}

TEST_F(StateHere, AnIgnoredLeftOutPathStillGivesTheTree) {
    test::GitRepo repo(root() / "repo");
    repo.commit_file(".gitignore", "*.log\n");
    write_file(repo.path() / "x.log", "log\n");
    write_file(repo.path() / "new.txt", "n\n");
    // x.log is ignored and left out at once. The read must still produce a worktree tree, and
    // new.txt makes that tree differ from HEAD's.
    auto side = read(repo.path(), {"x.log"});
    ASSERT_TRUE(side) << side.error();
    const auto& st = std::get<State>(*side);
    ASSERT_TRUE(st.wtree);
    EXPECT_NE(st.wtree, st.htree);
}

TEST_F(StateHere, UnmergedPathsLeaveNoIndexTree) {
    test::GitRepo repo(root() / "repo");
    repo.commit_file("f.txt", "base\n");
    // Both branches change the same line of f.txt, so the merge stops with a conflict. Its nonzero
    // exit is expected and hidden by "|| true".
    sh("git checkout -qb other && echo theirs > f.txt && git commit -qam theirs && git checkout -q main && echo ours > "
       "f.txt && git commit -qam ours && (git merge -q other >/dev/null 2>&1 || true)",
       repo.path());
    auto side = read(repo.path());
    ASSERT_TRUE(side) << side.error();
    const auto& st = std::get<State>(*side);
    // Git writes no tree from an index with unmerged entries, so itree stays without a value while
    // the read as a whole succeeds.
    EXPECT_FALSE(st.itree);
    EXPECT_EQ(st.busy, std::vector<std::string>{"MERGE_HEAD"});
}

TEST_F(StateHere, IgnoredAsksTheSidesRules) {
    test::GitRepo repo(root() / "repo");
    repo.commit_file(".gitignore", "*.log\nbuild/\n");
    // The rule "build/" matches directories only, so the folder has to exist for it to apply;
    // a.log is matched by its name alone.
    write_file(repo.path() / "build/out.o", "o");
    auto got = ignored(mac_runner(), repo.path().string(), {"a.log", "b.txt", "build/", "c d.log"});
    ASSERT_TRUE(got) << got.error();
    // The answer keeps the order asked, drops the slash of "build/" and keeps a name with a space
    // in one piece.
    EXPECT_EQ(*got, (std::vector<std::string>{"a.log", "build", "c d.log"}));
    // Nothing to ask gives an empty answer, even for a folder that does not exist.
    auto none = ignored(mac_runner(), "/does/not/matter", {});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

TEST_F(StateHere, WaitEndsTheWholeGroupAtTheLimit) {
    const fs::path pid_file = root() / "pid";
    // The sleep runs in the background as a child of the shell, and "wait" keeps the shell busy
    // past the limit. Ending just the shell would leave the sleep running.
    auto ran = mac("sleep 30 & echo $! > '" + pid_file.string() + "'; wait", std::nullopt, 1s);
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error(), "this computer did not finish within 1 s");
    const pid_t sleeper = std::stoi(test::read_file(pid_file));
    // Signal 0 sends nothing and only tells whether the process exists. The loop allows for the
    // moment between the kill and the process leaving the table.
    for (int i = 0; i < 1500 && ::kill(sleeper, 0) == 0; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_NE(::kill(sleeper, 0), 0);
}

TEST_F(StateHere, MacGivesBashTheScriptUnchanged) {
    // A login shell of other rules would read this text again first.
    const fs::path fish = fake_program("not-a-posix-shell", "#!/bin/sh\nexit 42\n");
    test::ScopedEnv shell("SHELL", fish.string());
    // 3 MiB is more than a pipe holds, so the input gets through only if it is written while the
    // script reads.
    std::string input(3 << 20, 'x');
    // printf repeats its format for the arguments, so the output starts with "/bin/bash|a b|it's|"
    // and the byte count from wc follows. Under a shell other than bash the printf would be
    // skipped and the checks on the output would fail.
    auto ran = mac("[ -n \"$BASH_VERSION\" ] && printf '%s|' \"$0\" 'a b' \"it's\"; wc -c", input, 20s);
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_TRUE(ran->ok);
    EXPECT_EQ(ran->out.substr(0, ran->out.find('|')), "/bin/bash");
    EXPECT_NE(ran->out.find("a b|it's|"), std::string::npos);
    EXPECT_NE(ran->out.find(std::to_string(3 << 20)), std::string::npos);
    // A nonzero exit is a result with ok false, not an error of the runner. stderr comes back
    // trimmed, while stdout keeps its newline.
    auto failed = mac("echo out; echo '  bad  ' >&2; exit 3", std::nullopt, 20s);
    ASSERT_TRUE(failed);
    EXPECT_FALSE(failed->ok);
    EXPECT_EQ(failed->out, "out\n");
    EXPECT_EQ(failed->err, "bad");
}

class OnHost : public test::SshdTest {};

TEST_F(OnHost, RunsWithThePayloadOnStandardInput) {
    std::string input(5 << 20, 'y');
    // The length is given because the literal would otherwise end at its NUL byte. wc must then
    // count 5242880 + 2 bytes, which shows that a NUL does not cut the payload.
    input += std::string("\0z", 2);
    auto ran = on_host(sshd->alias(), "echo \"$0\"; wc -c; echo 'it'\\''s' >&2; exit 4", input, 60s);
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_FALSE(ran->ok);
    EXPECT_NE(ran->out.find(std::to_string((5 << 20) + 2)), std::string::npos);
    EXPECT_EQ(ran->err, "it's");
    // The PATH prelude ran first: the host's ~/.local/bin leads PATH.
    auto path = on_host(sshd->alias(), "echo \"$PATH\"", std::nullopt, 20s);
    ASSERT_TRUE(path) << path.error();
    EXPECT_TRUE(path->out.starts_with(sshd->host_bin().string())) << path->out;
}

TEST_F(OnHost, RefusesBadAliasesBeforeAnythingRuns) {
    // ssh would read a name with a leading dash as an option. The space, the empty name and the
    // semicolon are turned down with the same words.
    for (const char* alias : {"-oProxyCommand=x", "a b", "", "h;x"}) {
        auto ran = on_host(alias, "true", std::nullopt, 5s);
        ASSERT_FALSE(ran) << alias;
        EXPECT_EQ(ran.error(), "invalid host");
    }
}

TEST_F(OnHost, SshFailuresAreExplainedAndTheHomeIsRead) {
    auto home = host_home(sshd->alias());
    ASSERT_TRUE(home) << home.error();
    EXPECT_EQ(*home, sshd->host_home().string());
    // From here on the login fails, so the home had to be read before. The error must be the text
    // that remote::explain makes of ssh's own message.
    sshd->refuse_client_key();
    auto ran = on_host(sshd->alias(), "true", std::nullopt, 20s);
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error(), remote::explain(sshd->alias(), "Permission denied (publickey)."));
}

TEST_F(OnHost, JailRefusesFoldersOutsideTheWorkArea) {
    fs::create_directories(sshd->host_home() / "src/app");
    fs::create_directories(sshd->host_home() / "elsewhere");
    // By its spelling src/escape lies inside ~/src; only following the link on the host shows that
    // it leads out.
    fs::create_directory_symlink(sshd->host_home() / "elsewhere", sshd->host_home() / "src/escape");
    const std::string alias = sshd->alias();
    auto outside = [&](std::string_view f) {
        // The sentence repeats the folder as it was given, not the place it resolves to.
        return fmt::format("{} is outside ~/src and ~/corvex-orchestrator on {}; the app only works there.", f, alias);
    };
    EXPECT_EQ(jailed(alias, "~/src/app", {}), std::nullopt);
    EXPECT_EQ(jailed(alias, "~/elsewhere", {}), outside("~/elsewhere"));
    EXPECT_EQ(jailed(alias, "~/src/escape", {}), outside("~/src/escape"));
    // The folder itself is fine here. The refusal comes from the host folder of the Tx, so those
    // are checked as well.
    EXPECT_EQ(jailed(alias, "~/src/app", {Tx{"/here", "~/src/../x", "abc"}}), outside("~/src/../x"));
}

using test::MoveTest;

TEST_F(MoveTest, BothSidesReadWithTheLeftOutPaths) {
    // node_modules stays on either side; a file the host ignores stays here.
    sh("echo '*.cache' >> .git/info/exclude", host);
    write_file(here / "web/node_modules/x/i.js", "1\n");
    write_file(here / "web/app.js", "app\n");
    write_file(here / "big.cache", "c\n");
    write_file(host / "node_modules/y.js", "2\n");
    auto read = read_both(here_runner(), host_runner(), here.string(), "~/src/repo", host_label());
    ASSERT_TRUE(read) << read.error();
    const auto& both = std::get<Both>(*read);
    // One sorted list is used for both sides: big.cache because the host ignores it, node_modules
    // found on the host and web/node_modules found here.
    EXPECT_EQ(both.left_out, (std::vector<std::string>{"big.cache", "node_modules", "web/node_modules"}));
    EXPECT_EQ(both.to.top, fs::canonical(host).string());
    // The host has an untracked node_modules, yet counts as clean because that path is left out.
    EXPECT_TRUE(both.to.clean());
    // With the two others left out, web/app.js is the one change that remains, so staging it alone
    // gives the same tree.
    sh("git add web/app.js", here);
    EXPECT_EQ(both.from.wtree, git(here, "write-tree"));
}

TEST_F(MoveTest, OutcomesOfReadingBothSides) {
    fs::create_directories(root() / "plain");
    fs::create_directories(sshd->host_home() / "src/plain");
    const std::string label = "the host's X";
    struct Case {
        std::string from, to;
        std::string expect;  // "notrepo" or the refusal
    };
    const std::string gone = (root() / "gone").string();
    // The source is looked at first. The advice for a missing destination depends on the source: a
    // plain folder needs just a folder there, a repository needs a worktree. A plain source with
    // an existing destination is NotRepo whether or not the destination is a repository.
    const Case cases[] = {
        {gone, "~/src/repo", gone + " is not on this computer any more."},
        {(root() / "plain").string(), "~/src/none", label + " does not exist. Make the folder there first."},
        {(root() / "plain").string(), "~/src/plain", "notrepo"},
        {(root() / "plain").string(), "~/src/repo", "notrepo"},
        {here.string(), "~/src/none", label + " does not exist. Add the worktree there first (git worktree add)."},
        {here.string(), "~/src/plain", label + " is no git repository."},
    };
    for (const auto& c : cases) {
        auto got = read_both(here_runner(), host_runner(), c.from, c.to, label);
        ASSERT_TRUE(got) << got.error();
        if (c.expect == "notrepo") {
            EXPECT_TRUE(std::holds_alternative<NotRepo>(*got)) << c.from << " " << c.to;
        } else {
            // A refusal comes back inside a successful result; the error side was ruled out by the
            // assertion above.
            auto* r = std::get_if<Refusal>(&*got);
            ASSERT_TRUE(r) << c.from << " " << c.to;
            EXPECT_EQ(r->sentence, c.expect);
        }
    }
}

}  // namespace
}  // namespace corvex::remote_move
