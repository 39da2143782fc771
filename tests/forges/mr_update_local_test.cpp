// The update of an accepted request on this computer against real git: a
// bare origin, a clone as the project folder, branches that merge cleanly,
// conflict, or resolve a package.json test line; the target's own
// derived-files script run with real python3; pushes refused by a race and
// by the origin's hook; and the private temporary folder.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>

#include "base/hash.hpp"
#include "forges/mr_update.hpp"
#include "git/git_fixture.hpp"
#include "hostfs/hostfs.hpp"
#include "hostfs/program.hpp"
#include "platform/shellenv.hpp"
#include "support/fixtures.hpp"

namespace corvex::mr_update {

// Failures print the outcome, not its bytes.
void PrintTo(const Outcome& o, std::ostream* os) {
    *os << "{kind " << static_cast<int>(o.kind) << ", head " << o.head << ", reason " << o.reason << ", files";
    for (const auto& f : o.files) *os << " " << f;
    *os << ", resolved";
    for (const auto& f : o.resolved) *os << " " << f;
    *os << "}";
}

namespace local_update_test {

namespace t = corvex::test;
using Files = std::map<std::string, std::string>;

// The full path goes into the launcher as it stands, so no lookup on PATH is involved. It is also
// part of the expected text of the hanging script case, and the shim of the PATH test hands over
// to it.
const std::string kPython = "/usr/bin/python3";

// Every test starts from a fresh origin and clone plus a temporary folder of its own. The update
// is judged from outside: by the outcome it answers, by what the bare origin holds afterwards, and
// by what is left in the temporary folder and the worktree list.
class MrUpdateLocal : public t::GitTest {
protected:
    void SetUp() override {
        GitTest::SetUp();
        make_origin_and_clone();
        // The folder has to exist even when an update stops early, because expect_clean reads it
        // with fs::is_empty, which throws on a missing path.
        fs::create_directories(temp());
    }
    fs::path temp() const { return root() / "tmp"; }
    // Each call answers a new value, so a test can drop the interpreter or shorten the script
    // limit without touching another run.
    mr_update::Setup setup() const {
        mr_update::Setup s;
        s.python = platform::Launcher{kPython, {}};
        s.temp = temp();
        return s;
    }
    void write_all(const Files& files) const {
        for (const auto& [path, content] : files) t::write_file(work() / path, content);
    }
    // `feature` and main both start at the first commit; each gets its files
    // (main only when given) and both are pushed. Answers the feature head.
    std::string branches(const Files& main_files, const Files& feature_files) const {
        // The branch starts at whatever is checked out, so callers must be on main with any shared
        // base already committed and pushed. The name is fixed: a second call in one test would
        // fail at this checkout.
        in_work({"checkout", "-q", "-b", "feature"});
        write_all(feature_files);
        in_work({"add", "-A"});
        in_work({"commit", "-q", "-m", "feature work"});
        in_work({"push", "-q", "origin", "feature"});
        const std::string head = in_work({"rev-parse", "HEAD"});
        // Back on main before anything else, so that main's files are committed there and the test
        // goes on with feature not checked out.
        in_work({"checkout", "-q", "main"});
        if (!main_files.empty()) {
            write_all(main_files);
            in_work({"add", "-A"});
            in_work({"commit", "-q", "-m", "main work"});
            in_work({"push", "-q", "origin", "main"});
        }
        return head;
    }
    // The revision is pasted into a shell command, so pass plain ref names only. The answer still
    // has git's line end; trim it before comparing it with a head.
    std::string on_origin(const std::string& rev) const {
        return t::sh("git --git-dir=origin.git rev-parse " + rev, root());
    }
    std::string origin_feature() const { return trimmed(on_origin("feature")); }
    static std::string trimmed(std::string s) {
        while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
        return s;
    }
    // Nothing of the update is left in the temporary folder or the repository.
    void expect_clean() const {
        // This holds only for a test that has put nothing into the folder itself; one that plants
        // entries there has to count them instead.
        EXPECT_TRUE(fs::is_empty(temp())) << "the private folder was removed";
        // git prints a "detached" line for a worktree that is on no branch. The clone is listed
        // too, so it must itself be on a branch when this is called.
        EXPECT_EQ(in_work({"worktree", "list", "--porcelain"}).find("detached"), std::string::npos);
    }
};

TEST(MrUpdateRules, NamesHeadsAndHostAnswers) {
    // Besides the characters, the table fixes the length limit: 200 characters pass and 201 do
    // not. A dot is refused at the start of the name or of a later part, at the end, and doubled,
    // but is fine inside, as in x-1_2.3.
    const struct {
        std::string name;
        bool ok;
    } names[] = {{"feature/x-1_2.3", true}, {"a", true},       {"-x", false},         {"a/.b", false},
                 {"a..b", false},          {"a//b", false},    {"x.lock", false},     {"x/", false},
                 {"x.", false},            {"", false},        {std::string(200, 'a'), true},
                 {std::string(201, 'a'), false}, {"a b", false}, {".a", false}};
    for (const auto& n : names) EXPECT_EQ(branch_ok(n.name), n.ok) << n.name;

    const std::string head(40, 'a');
    // With no interpreter, no temporary folder and a project path that does not exist, the three
    // refusals below have to come from the arguments alone.
    const mr_update::Setup none{};
    // Both names are well formed here; a branch that is its own target is refused with the same
    // words as a malformed one.
    EXPECT_EQ(update_local_with(none, "/nowhere", "same", "same", head),
              Outcome::failed("not a branch the app updates"));
    EXPECT_EQ(update_local_with(none, "/nowhere", "a..b", "main", head),
              Outcome::failed("not a branch the app updates"));
    // The length is right, but the digits are upper case: a head is accepted only in the lower
    // case form that git prints.
    EXPECT_EQ(update_local_with(none, "/nowhere", "feature", "main", std::string(40, 'A')),
              Outcome::failed("no head commit"));

    // Blank lines are skipped and the found line is trimmed at both ends. Empty input still gives
    // a word to show, and 400 characters are cut to 300.
    EXPECT_EQ(first_line("\n  \n  first one  \nsecond"), "first one");
    EXPECT_EQ(first_line(""), "failed");
    EXPECT_EQ(first_line(std::string(400, 'x')), std::string(300, 'x'));
    // A network failure or a timeout may pass by itself, so it is worth another try. An invalid
    // reference will not, so it ends as a failure.
    EXPECT_EQ(classify("fatal: unable to access 'https://h/': Could not resolve host").kind, Outcome::Kind::Retry);
    EXPECT_EQ(classify("git fetch did not answer in time").kind, Outcome::Kind::Retry);
    EXPECT_EQ(classify("worktree: fatal: invalid reference").kind, Outcome::Kind::Failed);

    // Answers that are not quite as expected must still give a usable outcome. The number 3 among
    // the resolved names is dropped and "package.json" stays, a missing head becomes empty, a
    // missing reason becomes "failed", and an unknown status or an array at the top counts as a
    // failure.
    const struct {
        const char* answer;
        Outcome want;
    } answers[] = {
        {R"({"status":"pushed","head":"abc","resolved":["package.json",3]})", Outcome::pushed("abc", {"package.json"})},
        {R"({"status":"pushed"})", Outcome::pushed("", {})},
        {R"({"status":"conflict","files":["a","b"]})", Outcome::conflict({"a", "b"})},
        {R"({"status":"retry","reason":"the branch moved"})", Outcome::retry("the branch moved")},
        {R"({"status":"retry"})", Outcome::retry("failed")},
        {R"({"status":"odd","reason":"why"})", Outcome::failed("why")},
        {R"({"status":"odd"})", Outcome::failed("failed")},
        {R"(["pushed"])", Outcome::failed("failed")},
    };
    for (const auto& a : answers) EXPECT_EQ(Outcome::of_json(Json::parse(a.answer)), a.want) << a.answer;
}

TEST(MrUpdateRules, TheHostProgramSaysTheSameWords) {
    // The program carries its own copies of these constants. They are searched for together with
    // their names and quotes, so changing a value on one side only, or rewriting the assignment in
    // the program, fails here.
    const std::string_view program = hostfs::program_text();
    for (const std::string& line :
         {"MR_NAME = \"" + std::string(kCommitName) + "\"", "MR_EMAIL = \"" + std::string(kCommitEmail) + "\"",
          "DERIVATIONS = \"" + std::string(kDerivations) + "\"",
          "SCRIPTS_CHANGED = \"" + std::string(kScriptsChanged) + "\"",
          "NO_MERGE_BASE = \"" + std::string(kNoMergeBase) + "\"", "prefix=\"" + std::string(kTempPrefix) + "\""})
        EXPECT_NE(program.find(line), std::string_view::npos) << line;
    // The .invalid ending is reserved, so the app's commit address can never be someone's real
    // mailbox.
    EXPECT_TRUE(kCommitEmail.ends_with(".invalid"));
}

TEST_F(MrUpdateLocal, AMovedBranchIsRetriedWithoutAWorktree) {
    branches({{"b.txt", "main\n"}}, {{"a.txt", "feature\n"}});
    // main has one commit of its own, so main~1 is the commit where feature began: a real commit,
    // but no longer the head of feature on origin.
    const std::string old = in_work({"rev-parse", "main~1"});
    EXPECT_EQ(update_local_with(setup(), work(), "feature", "main", old),
              Outcome::retry("the branch moved since the forge was read"));
    expect_clean();
    // A branch that origin does not have fails one step earlier, in the fetch, and the prefix of
    // the reason names that step. It too is a retry rather than a failure.
    const Outcome gone = update_local_with(setup(), work(), "gone", "main", old);
    EXPECT_EQ(gone.kind, Outcome::Kind::Retry);
    EXPECT_TRUE(gone.reason.starts_with("fetch: ")) << gone.reason;
}

TEST_F(MrUpdateLocal, ASourceConflictPushesNothing) {
    // Both sides write different text to the same file, which is no package.json test line, so
    // nothing can settle it and the file is reported by name.
    const std::string head = branches({{"README.md", "main side\n"}}, {{"README.md", "feature side\n"}});
    EXPECT_EQ(update_local_with(setup(), work(), "feature", "main", head), Outcome::conflict({"README.md"}));
    EXPECT_EQ(origin_feature(), head);
    expect_clean();
}

TEST_F(MrUpdateLocal, TestLineConflictsAreResolvedAndPushedAsTheApp) {
    // The lint line after the test line is the same on both sides, which keeps the conflict down
    // to the test line alone.
    const auto package = [](const std::string& test) {
        return "{\n  \"name\": \"x\",\n  \"scripts\": {\n    \"test\": \"" + test + "\",\n    \"lint\": \"l\"\n  }\n}\n";
    };
    // The shared version has to be on main before the branches part. Then both sides change the
    // same line of a known base, and the subfolder shows that the file is recognised by its name
    // at any depth shown here, not just at the top.
    t::write_file(work() / "package.json", package("unit"));
    t::write_file(work() / "sub/package.json", package("unit"));
    in_work({"add", "-A"});
    in_work({"commit", "-q", "-m", "packages"});
    in_work({"push", "-q", "origin", "main"});
    const std::string head = branches({{"package.json", package("unit && e2e")}, {"sub/package.json", package("unit && lint")}},
                                      {{"package.json", package("unit && smoke")}, {"sub/package.json", package("vet")}});
    // No identity of the person's: the app commits as itself.
    in_work({"config", "--unset", "user.name"});
    in_work({"config", "--unset", "user.email"});
    const Outcome got = update_local_with(setup(), work(), "feature", "main", head);
    ASSERT_EQ(got.kind, Outcome::Kind::Pushed) << got.reason;
    EXPECT_EQ(got.resolved, (std::vector<std::string>{"package.json", "sub/package.json"}));
    // The head in the outcome has to be the commit that arrived on origin, not the one the update
    // started from.
    EXPECT_EQ(origin_feature(), got.head);
    // The parents come in order: the old feature head first, then main. So the merge is made on
    // the side of the feature, and its push is a plain fast-forward of that branch.
    EXPECT_EQ(trimmed(t::sh("git --git-dir=origin.git log -1 --format='%an <%ae>|%s|%P' feature", root())),
              "Corvex <merge@corvex.invalid>|Merge origin/main into feature (Corvex: keep accepted work up to date)|" +
                  head + " " + trimmed(on_origin("main")));
    const std::string merged = t::sh("git --git-dir=origin.git show feature:package.json", root());
    // The base was "unit", feature has "unit && smoke" and main has "unit && e2e". The e2e of main
    // goes in right after the unit they share, ahead of smoke.
    EXPECT_NE(merged.find("\"test\": \"unit && e2e && smoke\""), std::string::npos) << merged;
    expect_clean();
}

TEST_F(MrUpdateLocal, ThePersonsIdentityIsKeptWhenSet) {
    const std::string head = branches({{"b.txt", "main\n"}}, {{"a.txt", "feature\n"}});
    // Here the name and address in the clone's configuration are left in place, and the merge
    // commit must carry them instead of the app's own.
    const Outcome got = update_local_with(setup(), work(), "feature", "main", head);
    ASSERT_EQ(got.kind, Outcome::Kind::Pushed) << got.reason;
    EXPECT_TRUE(got.resolved.empty());
    EXPECT_EQ(trimmed(t::sh("git --git-dir=origin.git log -1 --format='%an <%ae>' feature", root())),
              "Corvex Test <test@example.invalid>");
}

// The target's own script: what it was run with lands in a derived file.
const std::string kRecordingScript =
    "import sys, json\n"
    "open('derived.txt', 'w').write(json.dumps({'argv': sys.argv[1:], 'isolated': sys.flags.isolated,\n"
    "                                          'path0': sys.path[0]}))\n";

// Only main carries the script, and main also tracks derived.txt. The script rewrites that file
// after the merge, so the result lands in a commit of its own on top of the merge commit.
TEST_F(MrUpdateLocal, TheTargetsScriptRegeneratesDerivedFilesInIsolation) {
    const std::string head =
        branches({{"scripts/derivations.py", kRecordingScript}, {"derived.txt", "old\n"}}, {{"a.txt", "feature\n"}});
    const Outcome got = update_local_with(setup(), work(), "feature", "main", head);
    ASSERT_EQ(got.kind, Outcome::Kind::Pushed) << got.reason;
    EXPECT_EQ(trimmed(t::sh("git --git-dir=origin.git log -1 --format=%s feature", root())),
              "Regenerate derived files after merging origin/main (Corvex)");
    // The file is read from the pushed branch, so this also shows that what the script wrote
    // reached origin. The arguments name the old feature head, the point since which files are to
    // be regenerated.
    const Json ran = Json::parse(t::sh("git --git-dir=origin.git show feature:derived.txt", root()));
    EXPECT_EQ(ran["argv"], Json::parse(R"(["regenerate", "--since", ")" + head + "\"]"));
    // The flag is 1 when Python was started with -I. Without it, sys.path[0] would be the folder
    // of the script, and a module lying beside the script could take the place of a standard one.
    EXPECT_EQ(ran["isolated"], 1);
    EXPECT_EQ(ran["path0"].get<std::string>().find("scripts"), std::string::npos) << "the script's folder is not importable";
    expect_clean();
}

TEST_F(MrUpdateLocal, AScriptThatChangesNothingMakesNoSecondCommit) {
    const std::string head = branches({{"scripts/derivations.py", "pass\n"}}, {{"a.txt", "feature\n"}});
    // The script runs but leaves the tree as merged, so the newest commit must still be the merge
    // itself and not an empty one after it.
    const Outcome got = update_local_with(setup(), work(), "feature", "main", head);
    ASSERT_EQ(got.kind, Outcome::Kind::Pushed) << got.reason;
    EXPECT_EQ(trimmed(t::sh("git --git-dir=origin.git log -1 --format=%s feature", root())),
              "Merge origin/main into feature (Corvex: keep accepted work up to date)");
}

// The script's interpreter is looked up on the PATH it is started with, the
// login shell's: a `python` that only the app's own PATH holds (a shim of a
// version manager) is not taken, the login PATH's python3 is.
TEST_F(MrUpdateLocal, PythonIsLookedUpOnThePathItRunsWith) {
    const fs::path shims = root() / "shims";
    t::write_file(shims / "python", "#!/bin/sh\nexec " + kPython + " \"$@\"\n");
    fs::permissions(shims / "python", fs::perms::owner_all);
    const char* app_path = std::getenv("PATH");
    // getenv answers null when PATH is not set, hence the fallback. The new value is put together
    // before the variable changes, so the old pointer is not read afterwards.
    t::ScopedEnv path("PATH", shims.string() + ":" + (app_path ? app_path : "/usr/bin:/bin"));
    t::ScopedEnv shell("SHELL", "/bin/sh");
    // A login sh reads .profile from the home folder, which is how the login PATH comes to differ
    // from the app's. The shims folder is only in the latter.
    t::write_file(home() / ".profile", "PATH=/usr/bin:/bin; export PATH\n");

    const shellenv::SharedEnv login = shellenv::login_env();
    ASSERT_TRUE(login);
    // If the shims were on the login PATH as well, the update below would prove nothing, so the
    // test stops here.
    ASSERT_EQ(login->at("PATH"), "/usr/bin:/bin");

    const std::string head = branches({{"scripts/derivations.py", "pass\n"}}, {{"a.txt", "feature\n"}});
    // This entry point takes no setup and finds the interpreter itself, which is what is tested.
    // The fixture's temporary folder is not handed in, so expect_clean would say nothing about
    // this run.
    const Outcome got = update_local(work(), "feature", "main", head);
    EXPECT_EQ(got.kind, Outcome::Kind::Pushed) << got.reason;
    EXPECT_EQ(trimmed(on_origin("feature")), got.head);
}

TEST_F(MrUpdateLocal, ScriptFailuresPushNothing) {
    const std::string lead = "scripts/derivations.py regenerate failed";
    // Reasons are compared word for word. For "exit 1" the standard error is first, boom and blank
    // lines: the last line with text is taken and trimmed to "boom", and what went to standard
    // output is not shown. A script stopped by the limit has no exit code, so its command line is
    // named instead.
    const struct {
        const char* name;
        std::string script;
        bool python;
        std::string reason;
    } cases[] = {
        {"no python", "pass\n", false,
         lead + " after the merge, nothing pushed: no Python 3 found (python3; on Windows py -3, python)"},
        {"exit 1", "import sys\nprint('out line')\nsys.stderr.write('first\\n  boom  \\n\\n')\nsys.exit(1)\n", true,
         lead + " (exit 1) after the merge, nothing pushed: boom"},
        {"silent exit 3", "import sys\nsys.exit(3)\n", true, lead + " (exit 3) after the merge, nothing pushed: no output"},
        {"hangs", "import time\ntime.sleep(600)\n", true,
         lead + " after the merge, nothing pushed: " + kPython + " scripts/derivations.py did not answer in time"},
    };
    // Each branch starts from this commit, before main got any script. The branch therefore never
    // carries a script of an earlier case, and main is always ahead, so there is something to
    // merge.
    std::string base = in_work({"rev-parse", "HEAD"});
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string branch = "f" + std::to_string(++n);
        in_work({"checkout", "-q", "-b", branch, base});
        t::write_file(work() / ("f" + std::to_string(n)), "x\n");
        in_work({"add", "-A"});
        in_work({"commit", "-q", "-m", "work"});
        in_work({"push", "-q", "origin", branch});
        const std::string head = in_work({"rev-parse", "HEAD"});
        in_work({"checkout", "-q", "main"});
        // No two cases have the same text, so there is always a change to commit; git would refuse
        // an empty commit.
        t::write_file(work() / "scripts/derivations.py", c.script);
        in_work({"add", "-A"});
        in_work({"commit", "-q", "-m", "script"});
        in_work({"push", "-q", "origin", "main"});
        mr_update::Setup s = setup();
        if (!c.python) s.python.reset();
        // Only the hanging script meets a short limit: a loaded machine may
        // take longer than that just to start python.
        if (c.reason.ends_with("did not answer in time")) s.script_limit = std::chrono::milliseconds(500);
        // The merge itself goes through in each case; it is the failing script that must keep the
        // finished merge from being pushed.
        EXPECT_EQ(update_local_with(s, work(), branch, "main", head), Outcome::failed(c.reason));
        EXPECT_EQ(trimmed(on_origin(branch)), head) << "nothing pushed";
        expect_clean();
    }
}

TEST_F(MrUpdateLocal, ABranchThatChangesScriptsRunsNoneOfIt) {
    // It lies outside the clone, so it would outlast any clean-up of the update's own folder if
    // the branch's script ever ran.
    const fs::path canary = root() / "canary";
    t::write_file(work() / "scripts/derivations.py", "pass\n");
    in_work({"add", "-A"});
    in_work({"commit", "-q", "-m", "script"});
    in_work({"push", "-q", "origin", "main"});
    // main already has a harmless script, so the branch changes an existing one. main touches only
    // b.txt, so the merge has no conflict, and the refusal can only come from the changed script.
    // Dumping the path as JSON gives a quoted string that Python reads too.
    const std::string head = branches(
        {{"b.txt", "main\n"}},
        {{"scripts/derivations.py", "open(" + Json(canary.string()).dump() + ", 'w').write('ran')\n"}, {"a.txt", "x\n"}});
    EXPECT_EQ(update_local_with(setup(), work(), "feature", "main", head), Outcome::failed(std::string(kScriptsChanged)));
    EXPECT_FALSE(fs::exists(canary));
    EXPECT_EQ(origin_feature(), head);
    expect_clean();
}

TEST_F(MrUpdateLocal, PushesRefusedByARaceAreRetriedAndByTheOriginFailed) {
    // The target's script moves the branch on origin while the update runs,
    // as a second push arriving in between would.
    const std::string head = branches({{"scripts/derivations.py",
                                        "import os, subprocess\n"
                                        "subprocess.run(['git', 'push', '-q', '-f', 'origin', os.environ['RACE'] + "
                                        "':refs/heads/feature'], check=True)\n"}},
                                      {{"a.txt", "x\n"}});
    // This commit is made on the local feature and not pushed. Origin still has the old head when
    // the update begins, so the check for a moved branch passes, and the move comes only when the
    // script runs.
    in_work({"checkout", "-q", "feature"});
    t::write_file(work() / "other.txt", "someone else\n");
    in_work({"add", "-A"});
    in_work({"commit", "-q", "-m", "someone else"});
    const std::string raced = in_work({"rev-parse", "HEAD"});
    in_work({"checkout", "-q", "main"});
    {
        // The script learns the commit to push from its environment. Once origin is at this
        // commit, the merge built on the old head no longer fast-forwards, and git rejects the
        // update's push.
        t::ScopedEnv race("RACE", raced);
        const Outcome got = update_local_with(setup(), work(), "feature", "main", head);
        EXPECT_EQ(got.kind, Outcome::Kind::Retry) << got.reason;
        EXPECT_TRUE(got.reason.starts_with("push: ")) << got.reason;
        EXPECT_NE(got.reason.find("rejected"), std::string::npos) << got.reason;
    }
    // Put the branch back and let the origin's own hook refuse the push.
    t::sh("git --git-dir=origin.git update-ref refs/heads/feature " + head, root());
    // A pre-receive hook that exits with an error refuses the whole push.
    t::write_file(root() / "origin.git/hooks/pre-receive", "#!/bin/sh\necho 'protected branch' >&2\nexit 1\n");
    fs::permissions(root() / "origin.git/hooks/pre-receive", fs::perms::owner_all);
    // The script still pushes, but feature is already at this head, so there is nothing to send
    // and the hook is not asked. Any other commit would be refused there, and check=True would end
    // the script with an error before the update's own push.
    t::ScopedEnv race("RACE", head);
    const Outcome got = update_local_with(setup(), work(), "feature", "main", head);
    // git prints "rejected" for a refusal by a hook as well, so that word alone cannot decide. A
    // race is worth a retry; a rule of the origin would refuse the next push just the same.
    EXPECT_EQ(got.kind, Outcome::Kind::Failed) << got.reason;
    EXPECT_NE(got.reason.find("pre-receive hook declined"), std::string::npos) << got.reason;
    EXPECT_EQ(origin_feature(), head);
    expect_clean();
}

TEST_F(MrUpdateLocal, ALinkAtAPredictableNameIsNeverFollowed) {
    const std::string head = branches({{"b.txt", "main\n"}}, {{"a.txt", "feature\n"}});
    const fs::path victim = root() / "victim";
    t::write_file(victim / "keep", "mine\n");
    // The stem follows from the project path, the branch and the head, so the test can work it out
    // before the update runs. That is why the name alone must not decide which folder is used.
    const fs::path planted = temp() / temp_stem(work(), "feature", head);
    fs::create_directory_symlink(victim, planted);
    // The second link has the X's written out, the form of an mkdtemp template before they are
    // replaced, in case that text were ever used as a name.
    fs::create_directory_symlink(victim, fs::path(planted.string() + "-XXXXXX"));
    const Outcome got = update_local_with(setup(), work(), "feature", "main", head);
    ASSERT_EQ(got.kind, Outcome::Kind::Pushed) << got.reason;
    // is_symlink looks at the link itself, so this fails if the update removed it or put a real
    // folder in its place.
    EXPECT_TRUE(fs::is_symlink(planted));
    EXPECT_EQ(t::read_file(victim / "keep"), "mine\n");
    // The one entry is the file "keep": nothing was written through either link.
    EXPECT_EQ(std::distance(fs::directory_iterator(victim), fs::directory_iterator()), 1);
    // Only the two planted links remain: the private folder is gone.
    EXPECT_EQ(std::distance(fs::directory_iterator(temp()), fs::directory_iterator()), 2);
}

}  // namespace local_update_test
}  // namespace corvex::mr_update

// The update names its private folder with the editor's content hash, the
// same function the host mirror keys its copies with.
namespace corvex::code {
namespace local_update_test {

TEST(CodeHash, KnownValuesKeepTheirLeadingZeros) {
    // The text is always 16 digits: "10" hashes to a value that starts with 0 and would be one
    // digit short if printed without padding. The zero byte needs its length given, since a view
    // made from the bare literal would stop there and repeat the empty row.
    const struct {
        std::string_view bytes;
        const char* hex;
    } rows[] = {
        {"", "cbf29ce484222325"},
        {"a", "af63dc4c8601ec8c"},
        {"foobar", "85944171f73967e8"},
        {std::string_view("\0", 1), "af63bd4c8601b7df"},
        {"10", "07f89207b4ba08a4"},
    };
    for (const auto& r : rows) EXPECT_EQ(hash(r.bytes), r.hex) << r.hex;
    // Both names must go on giving the same text, or a folder named by one could not be found by
    // the other.
    EXPECT_EQ(hostfs::mirror_key("foobar"), hash("foobar"));
}

}  // namespace local_update_test
}  // namespace corvex::code
