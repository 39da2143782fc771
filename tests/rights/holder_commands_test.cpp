/*
 * Checks who holds a worktree and who may clear it, at three levels: plain functions that read
 * script answers and judge a holder, the bash library's liveness rules, and the worktree commands
 * called through a dispatcher on a real repository. In the command tests a grant writes the holder
 * file and registers the session as started, a view reads both, and clear, close or release gives
 * the worktree back. As a registered start makes a session count as running here, a test ends it
 * before it expects a clear to pass.
 */
#include "rights/worktree_commands.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "agents/drivers.hpp"
#include "app/state_setup.hpp"
#include "base/utf8.hpp"
#include "command/dispatch.hpp"
#include "command/registry.hpp"
#include "platform/process.hpp"
#include "rights/builds.hpp"
#include "rights/grant_fixture.hpp"
#include "rights/holder.hpp"
#include "rights/script_run.hpp"
#include "rights/starts.hpp"
#include "support/recording_host.hpp"
#include "workspace/workspace_file.hpp"

namespace corvex::rights {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::read_file;
using test::sh;
using test::write_file;

// The result has two layers: an error means the holder could not be read, while an empty value
// means the worktree has no holder. Noise before the marker is passed over, and lock=busy after
// @@none changes nothing.
TEST(HolderReaders, TheHolderAnswer) {
    auto none = holder_answer("noise\n@@none\nlock=busy\n");
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);

    // A repeated key takes its last value, so the session ends as s2. A line splits at its first
    // "=", which keeps a=b whole as the name, and the bare line "end" closes the record, so
    // name=late is not read.
    auto held = holder_answer("@@holder\nsession=s1\nname=a=b\napp=h:1\npid=7\ntmux=\nat=5\nstate=runs\n"
                              "lock=none\nsession=s2\nend\nname=late\n");
    ASSERT_TRUE(held && *held);
    EXPECT_EQ(**held, (HolderInfo{"s2", "a=b", "h:1", "7", "", "5", "runs", "none"}));
    EXPECT_EQ((*held)->to_json().dump(),
              R"({"session":"s2","name":"a=b","app":"h:1","pid":"7","tmux":"","at":"5","state":"runs","lock":"none"})");

    // The line after @@err becomes the sentence, and a bare marker falls back to a general one. An
    // answer without a known marker has its own wording, so a script that gave no answer can be
    // told from one that failed.
    const std::pair<const char*, const char*> refused[] = {
        {"@@err\n/w is not a git worktree\n", "/w is not a git worktree"},
        {"@@err", "The worktree's holder could not be read."},
        {"@@jail\n/x\n", "That folder is outside ~/src and ~/corvex-orchestrator on the host."},
        {"hello\n", "The worktree's holder could not be read (no answer)."},
    };
    for (const auto& [answer, sentence] : refused) {
        auto r = holder_answer(answer);
        ASSERT_FALSE(r) << answer;
        EXPECT_EQ(r.error().message, sentence);
    }
}

// Both @@cleared and @@none count as success, since either way no holder is left. @@changed is an
// error because the holder found is no longer the one the caller asked about.
TEST(HolderReaders, TheClearAnswer) {
    EXPECT_TRUE(clear_answer("@@cleared\n"));
    EXPECT_TRUE(clear_answer("x\n@@none\n"));
    const std::pair<const char*, const char*> refused[] = {
        {"@@changed\n", "Another session took that worktree meanwhile; nothing was cleared."},
        {"@@jail\n", "That folder is outside ~/src and ~/corvex-orchestrator on the host."},
        {"@@err\nbusy now\n", "busy now"},
        {"@@err\n", "The holder could not be cleared."},
        {"", "The holder could not be cleared (no answer)."},
    };
    for (const auto& [answer, sentence] : refused) {
        auto r = clear_answer(answer);
        ASSERT_FALSE(r) << answer;
        EXPECT_EQ(r.error().message, sentence);
    }
}

// The first name wins once trimmed, and a blank one gives way to the second. An empty second name
// is used as it is, which gives ":42", while a missing one or one that is not valid UTF-8 ends as
// "mac".
TEST(HolderReaders, TheAppInstance) {
    EXPECT_EQ(app_instance_from(" box\n", "other", 42), "box:42");
    EXPECT_EQ(app_instance_from("  \n", "other", 42), "other:42");
    EXPECT_EQ(app_instance_from(std::nullopt, "", 42), ":42");
    EXPECT_EQ(app_instance_from(std::nullopt, std::nullopt, 42), "mac:42");
    EXPECT_EQ(app_instance_from(std::nullopt, std::string("\xff"), 42), "mac:42");
    EXPECT_TRUE(app_instance().ends_with(":" + std::to_string(::getpid())));
}

TEST(HolderReaders, WhoMayClearAHolder) {
    const std::string me = "box:" + std::to_string(::getpid());
    const std::string parent = std::to_string(::getppid());
    auto holder = [](std::string name, std::string app, std::string pid, std::string tmux, std::string state) {
        return HolderInfo{"s1", std::move(name), std::move(app), std::move(pid), std::move(tmux), "1",
                          std::move(state), "none"};
    };
    // `here` says whether the session runs in this app; an empty `refusal` means the holder may be
    // cleared.
    struct Case {
        HolderInfo h;
        bool here;
        std::optional<std::string> refusal;
    };
    // Another machine's name before the colon refuses even a stale holder. On the same machine the
    // number after it counts only if it names a live process: the test's parent does, 4294967296
    // is one more than 32 bits hold, and a lone "+" has no digits. The last three pass: the app's
    // own process id says nothing about a session that does not run here, a tmux session can be
    // ended by the clear, and a stale state outweighs a process id that is in use.
    const Case cases[] = {
        {holder("Ada", me, "", "", "runs"), true, "Ada still runs in this app; close it there to give the worktree back."},
        {holder("", me, "", "", "starting"), false, "That session is starting; try again in up to 2 minutes."},
        {holder("Ada", "far:12", "", "", "stale"), false, "Ada belongs to the app on far; clear it there."},
        {holder("Ada", "box:" + parent, "", "", "stale"), false,
         "Ada belongs to another copy of Corvex Code that still runs on this machine (process " + parent +
             "); close it there."},
        {holder("Ada", "box:+" + parent, "", "", "stale"), false,
         "Ada belongs to another copy of Corvex Code that still runs on this machine (process +" + parent +
             "); close it there."},
        {holder("Ada", "box:4294967296", "", "", "stale"), false, std::nullopt},
        {holder("Ada", "box:+", "", "", "stale"), false, std::nullopt},
        {holder("Ada", "", parent, "", "runs"), false, "Ada's process " + parent + " still runs; close it first."},
        {holder("Ada", me, std::to_string(::getpid()), "", "runs"), false, std::nullopt},
        {holder("Ada", me, "", "cloud:cloud-s1", "runs"), false, std::nullopt},
        {holder("Ada", me, parent, "", "stale"), false, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(may_clear(c.h, me, c.here), c.refusal) << c.h.app << " " << c.h.pid;
}

TEST(HolderReaders, HolderValuesAndTheirIdentity) {
    // The 200 letters are cut to 120, and control characters go, here the line break, DEL and
    // U+0085. The holder file keeps one field per line, so a break inside a name would start a
    // field of its own.
    EXPECT_EQ(holder_value(std::string(200, 'n')), std::string(120, 'n'));
    EXPECT_EQ(holder_value("a\nb\x7f\u0085c"), "abc");
    // A quote inside the word closes the quoting, adds an escaped quote and opens it again. A
    // missing number still gives a pair of quotes, so the word keeps its place in the script.
    EXPECT_EQ(holder_word("it's"), "'it'\\''s'");
    EXPECT_EQ(holder_word(std::optional<std::uint32_t>()), "''");

    // A local session is tied to the app's own process, so its holder counts as running while the
    // app does. On a host there is no such process to name, so the holder names a tmux session as
    // socket, colon, session: cloud:cloud-abc1.
    auto here = holder_for("local", "abc1", "Ada");
    EXPECT_EQ(here.pid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_FALSE(here.tmux);
    EXPECT_EQ(here.app, app_instance());
    auto host = holder_for("build-1", "abc1", "Ada");
    EXPECT_EQ(host.tmux, "cloud:cloud-abc1");
    EXPECT_FALSE(host.pid);
    EXPECT_EQ(holder_for(std::nullopt, "abc1", std::nullopt).name, "another session");
}

// The library's liveness rules, run by bash.
TEST(HolderLibrary, StartTimesAndLiveness) {
    // The library stands before each body, so a body can call its functions and set the variables
    // they read (op, ost, ot, oa) itself. The trim drops the line break that echo adds.
    auto run = [](const std::string& body) {
        auto out = run_local(std::string(holder_library()) + body, 10s);
        EXPECT_TRUE(out) << out.error().message;
        return out ? std::string(utf8::trim(*out)) : std::string();
    };
    // psame takes start times up to 2 seconds apart as equal, and equal texts even when they are
    // no dates. palive with an empty start time checks the process id alone; with one, a live id
    // started at another time counts as dead, which catches a reused id. Without process or tmux,
    // hlive goes by age: 115 seconds is still starting, 120 is stale, and so is the unreadable
    // 12a. A live process makes age irrelevant, so oa=1 still gives runs.
    const std::pair<std::string, std::string> cases[] = {
        {"psame 'not a date' 'not a date'; echo $?", "0"},
        {"psame 'Mon Jan  1 00:00:00 2024' 'Mon Jan  1 00:00:02 2024'; echo $?", "0"},
        {"psame 'Mon Jan  1 00:00:00 2024' 'Mon Jan  1 00:00:03 2024'; echo $?", "1"},
        {"palive $$ ''; echo $?", "0"},
        {"palive $$ 'Mon Jan  1 00:00:00 2001'; echo $?", "1"},
        // Some seconds under the limit: the clock may tick between the two readings of the date.
        {"op=; ot=; oa=$(( $(date +%s) - 115 )); hlive; echo ${live:-stale}", "starting"},
        // At the limit, read from the clock the library reads: `date` may be a
        // second ahead of bash's coarser EPOCHSECONDS at a second's turn.
        {"op=; ot=; oa=$(( ${EPOCHSECONDS:-$(date +%s)} - 120 )); hlive; echo ${live:-stale}", "stale"},
        {"op=; ot=; oa=12a; hlive; echo ${live:-stale}", "stale"},
        {"op=$$; ost=$(pstart $$); ot=; oa=1; hlive; echo ${live:-stale}", "runs"},
        // Read from /proc without ps, the start time is the text ps gives.
        {"for p in 1 $$ $PPID; do [ \"$(pstart $p)\" = \"$(LC_ALL=C ps -o lstart= -p $p | tr -s ' ' | "
         "sed 's/^ //; s/ $//')\" ] || echo $p; done; echo same", "same"},
        {"LC_ALL=C.UTF-8 TZ=UTC0 pstart $$ | grep -cE '^[A-Z][a-z]{2} [A-Z][a-z]{2} [1-9][0-9]? "
         "[0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}$'", "1"},
        {"sleep 0 & p=$!; wait $p; echo \"[$(pstart $p)]\"; palive $p ''; echo $?", "[]\n1"},
        // The holder file read with built-ins: every field, the last line
        // without its line break, values holding "=".
        {"f=$(mktemp); printf 'session=s1\\nname=A=B\\napp=box:1\\npid=42\\npstart=Mon Jan 1 00:00:00 2024\\n"
         "tmux=\\nat=17\\nmade=abc' > \"$f\"; hread \"$f\"; rm -f \"$f\"; "
         "echo \"$os|$on|$oapp|$op|$ost|$ot|$oa|$om\"",
         "s1|A=B|box:1|42|Mon Jan 1 00:00:00 2024||17|abc"},
        {"hread /nonexistent/holder; echo \"[$os$on$op$om]\"", "[]"},
    };
    for (const auto& [body, expected] : cases) EXPECT_EQ(run(body), expected) << body;
}

// Calls the commands as the app would, through a dispatcher, and keeps the app state at hand so
// that a test can end a start or look at the live ones directly.
class WorktreeCommands : public test::GrantTest {
protected:
    // The base class comes first because it makes the home and the clone. The commands are
    // registered before the dispatcher gets the registry, and the state is handed over last but
    // before any call.
    void SetUp() override {
        GrantTest::SetUp();
        fs::create_directories(app_data());
        auto registry = std::make_shared<command::Registry>();
        register_worktree_commands(*registry);
        dispatcher = std::make_unique<command::Dispatcher>(registry, &host);
        state = app::make_app_state({.data_dir = app_data()});
        dispatcher->manage(state);
    }
    // The closing "true" keeps the shell's status at zero when the tmux server has already gone.
    // Dispatcher and state are dropped before the base class tears down the home they worked in.
    void TearDown() override {
        if (!tmux_socket.empty()) (void)sh("tmux -L " + tmux_socket + " kill-server 2>/dev/null; true");
        dispatcher.reset();
        state.reset();
        GrantTest::TearDown();
    }
    test::Answer call(const std::string& name, const Json& args) {
        return test::invoke(*dispatcher, name, test::json_payload(args.dump()), 60s);
    }
    // A granted worktree of `session` on `branch`; its folder.
    fs::path granted(const std::string& session, const std::string& branch) {
        // This also registers `session` as started, so the holder cannot be cleared until the test
        // ends that start. A refused grant is recorded as a failure and gives an empty path.
        auto a = call("worker_worktree", Json{{"cwd", proj().string()}, {"branch", branch}, {"id", session},
                                              {"name", "Ada"}});
        EXPECT_TRUE(a.value) << a.rejection;
        return a.value ? fs::path((*a.value)["path"].get<std::string>()) : fs::path();
    }
    // The answer is JSON null when the worktree has no holder, otherwise an object with `holder`,
    // `here` and `refused`.
    Json view(const fs::path& wt) {
        auto a = call("worktree_holder", Json{{"path", wt.string()}});
        EXPECT_TRUE(a.value) << a.rejection;
        return a.value.value_or(Json());
    }

    // Declared before the dispatcher, which is built with its address, so that it is destroyed
    // after it.
    test::RecordingHost host;
    std::unique_ptr<command::Dispatcher> dispatcher;
    std::shared_ptr<app::AppState> state;
    // Set only by a test that starts its own tmux server; TearDown then kills that server.
    std::string tmux_socket;
};

TEST_F(WorktreeCommands, AGrantRegistersTheStartAndAFailureDoesNot) {
    // No name is passed here, so the holder gets the general one; the second grant passes none
    // either but finds the name saved for abc2.
    auto a = call("worker_worktree", Json{{"cwd", proj().string()}, {"branch", "feat/w1"}, {"id", "abc1"}});
    ASSERT_TRUE(a.value) << a.rejection;
    EXPECT_EQ(*a.value, (Json{{"path", wt_of("feat/w1").string()}, {"created", true}, {"warn", nullptr}}));
    EXPECT_EQ(state->starts.live(), std::vector<std::string>{"abc1"});
    EXPECT_EQ(field(read_file(holder_file(wt_of("feat/w1"))), "name"), "another session");

    workspace::workspace_file::set_session_name("abc2", "Named one");
    auto named = call("worker_worktree", Json{{"cwd", proj().string()}, {"branch", "feat/w2"}, {"id", "abc2"}});
    ASSERT_TRUE(named.value) << named.rejection;
    EXPECT_EQ(field(read_file(holder_file(wt_of("feat/w2"))), "name"), "Named one");
    workspace::workspace_file::set_session_name("abc2", "");

    // The space makes the branch name invalid. The refused grant must leave no start behind, so
    // the count stays at the two granted before.
    auto bad = call("worker_worktree", Json{{"cwd", proj().string()}, {"branch", "feat/w 3"}, {"id", "abc3"}});
    EXPECT_EQ(bad.rejection, "\u201cfeat/w 3\u201d is not a branch name the app creates.");
    EXPECT_EQ(state->starts.live().size(), 2u);
}

TEST_F(WorktreeCommands, TheHolderViewJudgesWhoMayClear) {
    EXPECT_TRUE(view(proj()).is_null());
    const fs::path wt = granted("abc1", "feat/v");

    Json v = view(wt);
    EXPECT_EQ(v["holder"]["session"], "abc1");
    EXPECT_EQ(v["holder"]["name"], "Ada");
    EXPECT_EQ(v["holder"]["state"], "runs");
    EXPECT_EQ(v["holder"]["lock"], "none");
    EXPECT_EQ(v["here"], true);  // being started
    EXPECT_EQ(v["refused"], "Ada still runs in this app; close it there to give the worktree back.");

    // The holder file is unchanged and still names this live process. Only the registered start is
    // gone, and that alone turns the refusal into a permission.
    state->starts.end("abc1");
    v = view(wt);
    EXPECT_EQ(v["here"], false);
    EXPECT_TRUE(v["refused"].is_null());

    // Headless and protocol sessions of the agent runtime run here too.
    agents::note_running("abc1", "acp");
    // This record is kept apart from the fixture's state, so the test has to take it back itself.
    EXPECT_EQ(view(wt)["here"], true);
    agents::forget_running("abc1");

    // The lock is a directory beside the holder file. A fresh one reads as busy, and one last
    // touched 3 minutes ago as stale.
    const std::string lock = holder_file(wt).string() + ".lock";
    fs::create_directory(lock);
    EXPECT_EQ(view(wt)["holder"]["lock"], "busy");
    sh("touch -d '3 minutes ago' '" + lock + "'");
    EXPECT_EQ(view(wt)["holder"]["lock"], "stale");

    auto outside = call("worktree_holder", Json{{"path", (root() / "nowhere").string()}});
    EXPECT_EQ(outside.rejection, (root() / "nowhere").string() + " is not a git worktree");
}

TEST_F(WorktreeCommands, ClearingTakesOnlyTheHolderThePersonSaw) {
    const fs::path wt = granted("abc1", "feat/c");
    state->starts.end("abc1");
    // Written 500 seconds ago by a process that has ended, the holder is well past the 120 seconds
    // in which it would count as starting. Its `at` comes from the clock, so the test reads it
    // back from the view.
    gone_holder(wt, "abc1", 500);
    const std::string at = view(wt)["holder"]["at"];

    // The session matches but the time does not, and both must. This way a clear asked for on an
    // old view cannot take a holder written since, even one of the same session.
    auto changed = call("worktree_clear", Json{{"path", wt.string()}, {"session", "abc1"}, {"at", "1"}});
    EXPECT_EQ(changed.rejection, "Another session took that worktree meanwhile; nothing was cleared.");
    auto cleared = call("worktree_clear", Json{{"path", wt.string()}, {"session", "abc1"}, {"at", at}});
    ASSERT_TRUE(cleared.value) << cleared.rejection;
    EXPECT_TRUE(cleared.value->is_null()) << cleared.value->dump();
    EXPECT_FALSE(fs::exists(holder_file(wt)));
    EXPECT_FALSE(fs::exists(holder_file(wt).string() + ".lock"));
    auto gone = call("worktree_clear", Json{{"path", wt.string()}, {"session", "abc1"}, {"at", at}});
    EXPECT_EQ(gone.rejection, "That worktree has no holder any more.");
}

TEST_F(WorktreeCommands, ClearingAHolderKeptAliveByTmuxEndsItsSession) {
    const fs::path wt = granted("abc1", "feat/t");
    state->starts.end("abc1");
    // A socket named after the test's process keeps this server apart from any other tmux server
    // of the user.
    tmux_socket = "corvex-test-" + std::to_string(::getpid());
    sh("tmux -L " + tmux_socket + " new-session -d -s cloud-abc1 'sleep 60'");
    // The holder has no process id and its time is long past, so only the live tmux session can
    // make its state "runs".
    write_file(holder_file(wt), "session=abc1\nname=Ada\napp=" + app_instance() + "\npid=\npstart=\ntmux=" +
                                    tmux_socket + ":cloud-abc1\nat=7\nmade=\n");
    Json v = view(wt);
    EXPECT_EQ(v["holder"]["state"], "runs");
    EXPECT_TRUE(v["refused"].is_null());

    auto cleared = call("worktree_clear", Json{{"path", wt.string()}, {"session", "abc1"}, {"at", "7"}});
    ASSERT_TRUE(cleared.value) << cleared.rejection;
    // The "=" makes tmux match the exact session name rather than a prefix.
    EXPECT_EQ(sh("tmux -L " + tmux_socket + " has-session -t =cloud-abc1 2>/dev/null && echo alive || echo gone"),
              "gone");
}

TEST_F(WorktreeCommands, CloseAndReleaseDropTheRemovedWorktreesBuildFolder) {
    auto wait_gone = [](const fs::path& p) {
        // The folder may outlast the command's answer, so this polls up to 600 times with 50 ms
        // between, about 30 seconds, before it gives up.
        for (int i = 0; i < 600 && fs::exists(p); ++i) std::this_thread::sleep_for(50ms);
        return !fs::exists(p);
    };
    // Three commits origin lacks: kept, with the count.
    const fs::path open = granted("abc1", "feat/open");
    for (const char* f : {"a", "b", "c"}) {
        write_file(open / f, f);
        sh(std::string("git add -A && git commit -qm ") + f, open);
    }
    auto kept = call("worktree_close", Json{{"path", open.string()}, {"id", "abc1"}});
    ASSERT_TRUE(kept.value) << kept.rejection;
    EXPECT_EQ(*kept.value,
              (Json{{"removed", false}, {"branch", ""}, {"kept", "3 commit(s) on feat/open are not merged into origin/HEAD"}}));
    // The start ends even though the worktree was kept, since the session itself has closed.
    EXPECT_TRUE(state->starts.live().empty());

    // A merged worktree goes, and its build folder after it.
    const fs::path merged = granted("abc2", "feat/merged");
    // The folder's path is taken while the worktree still stands, because the close removes the
    // worktree. Afterwards neither the folder nor its .prune- twin may remain.
    auto build = local_build_dir(app_data(), merged.string());
    ASSERT_TRUE(build) << build.error().message;
    auto closed = call("worktree_close", Json{{"path", merged.string()}, {"id", "abc2"}});
    ASSERT_TRUE(closed.value) << closed.rejection;
    EXPECT_EQ(*closed.value, (Json{{"removed", true}, {"branch", "feat/merged"}, {"kept", ""}}));
    EXPECT_TRUE(wait_gone(*build));
    EXPECT_TRUE(wait_gone(build->parent_path() / (".prune-" + build->filename().string())));

    // Release with drop: only an untouched worktree the session made.
    const fs::path touched = granted("abc3", "feat/touched");
    write_file(touched / "dirty", "x");
    // The uncommitted file stops the drop but not the release: the answer is false and the
    // worktree stays, yet its holder is gone and another session can take it.
    auto kept_release = call("worktree_release", Json{{"path", touched.string()}, {"id", "abc3"}, {"drop", true}});
    ASSERT_TRUE(kept_release.value) << kept_release.rejection;
    EXPECT_EQ(*kept_release.value, false);
    EXPECT_TRUE(fs::exists(touched / "dirty"));
    EXPECT_FALSE(fs::exists(holder_file(touched)));

    const fs::path untouched = granted("abc4", "feat/untouched");
    auto build4 = local_build_dir(app_data(), untouched.string());
    ASSERT_TRUE(build4) << build4.error().message;
    auto dropped = call("worktree_release", Json{{"path", untouched.string()}, {"id", "abc4"}, {"drop", true}});
    ASSERT_TRUE(dropped.value) << dropped.rejection;
    EXPECT_EQ(*dropped.value, true);
    EXPECT_FALSE(fs::exists(untouched));
    EXPECT_TRUE(wait_gone(*build4));
}

TEST_F(WorktreeCommands, HostCommandsRunBehindTheJail) {
    // From here host scripts run in the test's own HOME, so ~/src/proj on "build-1" is the
    // fixture's clone. The base class resets the runner in TearDown, as it would otherwise outlive
    // this test.
    pipe_hosts_to_bash();
    auto a = call("worker_worktree", Json{{"cwd", "~/src/proj"}, {"branch", "feat/h"}, {"host", "build-1"},
                                          {"id", "abc1"}, {"name", "Ada"}});
    ASSERT_TRUE(a.value) << a.rejection;
    EXPECT_EQ((*a.value)["path"], wt_of("feat/h").string());
    auto on_host = call("worktree_holder", Json{{"path", "~/src/proj-wt/h"}, {"host", "build-1"}});
    ASSERT_TRUE(on_host.value) << on_host.rejection;
    EXPECT_EQ((*on_host.value)["holder"]["tmux"], "cloud:cloud-abc1");

    // This sentence differs from the one the readers give for @@jail.
    auto refused = call("worktree_close", Json{{"path", "/etc"}, {"host", "build-1"}, {"id", "abc1"}});
    EXPECT_EQ(refused.rejection, "invalid host or folder");
}

}  // namespace
}  // namespace corvex::rights
