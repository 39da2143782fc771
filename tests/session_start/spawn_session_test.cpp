/*
 * Starts real terminals through spawn_session and checks their command line, environment, output
 * and end. A test builds a JSON payload, read_args turns it into SpawnArgs as the command would,
 * and the fixture's spawn passes them on with its own terminals, event host and folders. Fake
 * cor-vex and codex programs on the PATH echo their arguments, and a gate file decides when they
 * may end. Tests wait for output or an exit before they check, because the child runs on its own.
 * Refused payloads must leave neither a terminal nor an event behind.
 */
#include "session_start/spawn_session.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "agents/session_ids.hpp"
#include "cloud/managed.hpp"
#include "command/call.hpp"
#include "companion/instance_testing.hpp"
#include "pty/pty.hpp"
#include "support/event_host.hpp"
#include "support/fixtures.hpp"
#include "terminals/pty_hooks.hpp"
#include "terminals/terminals.hpp"
#include "workspace/workspace_file.hpp"

namespace corvex::session_start {
namespace {

using namespace std::chrono_literals;

// A child is reported started once its exec has begun; its arguments show in
// /proc a moment later, when the kernel has laid out the new program's stack.
std::vector<std::string> cmdline_of(std::uint32_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/cmdline";
    std::string all = test::read_file(path);
    // Gives up after 2000 waits of 5 ms, about ten seconds, and then returns an empty list, so a
    // child that has already gone fails the comparison instead of hanging the test.
    for (int i = 0; all.empty() && i < 2000; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        all = test::read_file(path);
    }
    std::vector<std::string> out;
    size_t start = 0;
    // Each argument ends in a NUL byte, the last one too, and the loop relies on that. For
    // "/bin/bash", "-l" the first NUL is at 9, the next start is 10, its NUL is at 12, and start
    // becomes 13, the size, which ends the loop.
    while (start < all.size()) {
        size_t end = all.find('\0', start);
        out.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// Reads the payload through a real command call, so missing keys and wrong types give the same
// errors as in use. The command name given here appears in those messages.
Result<SpawnArgs> read_args(const Json& payload) {
    command::Call call("spawn_session", command::Payload(payload), nullptr, nullptr);
    return SpawnArgs::read(call);
}

// A plain shell start that is accepted as it is; tests overwrite or add single keys so that only
// the varied argument can explain the result.
Json base_payload(const std::string& id, const std::string& cwd) {
    return Json{{"id", id}, {"kind", "shell"}, {"cwd", cwd}, {"resume", false}, {"cols", 100}, {"rows", 30}};
}

class SpawnSessionTest : public test::TempHomeTest {
protected:
    // Open unless a test closes it: the fake programs end only once it exists.
    std::filesystem::path gate() const { return root() / "gate"; }

    void SetUp() override {
        test::TempHomeTest::SetUp();
        project = home() / "project";
        std::filesystem::create_directories(project);
        // Login shells reset PATH from the system profile; the person's own
        // profile puts the fake programs first again.
        test::write_file(home() / ".profile", "PATH=\"" + bin().string() + ":$PATH\"; export PATH\n");
        // The fakes wait for the gate file, so a test can read a terminal's
        // command line before its program is gone, however loaded the machine.
        const std::string wait = "n=0; while [ ! -e '" + gate().string() + "' ] && [ $n -lt 500 ]; do sleep 0.01; n=$((n+1)); done\n";
        // The wait loop ends after 500 sleeps of 0.01 s, at least five seconds, so a gate that is
        // never written cannot hold a terminal for good.
        fake_program("cor-vex", "#!/bin/sh\necho \"cor-vex-args:$*\"\n" + wait);
        fake_program("codex", "#!/bin/sh\necho \"codex-args:$*\"\n" + wait);
        // Open from the start, so a fake ends right after its echo unless a test removes the file
        // first.
        test::write_file(gate(), "");
    }
    void TearDown() override {
        // Children run in folders that belong to the test, so they are stopped before the base
        // class takes its setup down.
        for (const auto& [id, pid] : terminals.pids()) (void)terminals.kill(id);
        test::TempHomeTest::TearDown();
    }

    Result<std::uint32_t> spawn(const Json& payload) {
        auto args = read_args(payload);
        // The error is wrapped again because the two results hold different value types; tests
        // thus see argument errors and start errors alike.
        if (!args) return std::unexpected(args.error());
        return spawn_session(*args, SpawnPlace{.terminals = terminals,
                                               .host = &host,
                                               .data_dir = app_data(),
                                               .queen_dir = app_data() / "queen"});
    }

    std::filesystem::path project;
    test::EventHost host;
    // Declared after host and so destroyed before it, which matters because spawn hands out a
    // pointer to host for the terminals' events.
    pty::PtyManager terminals{pty::EndHooks{}, corvex::terminals::reader_hooks()};  // the readers as the app has them
};

TEST_F(SpawnSessionTest, PlainShellIsTheLoginShellWithTheSessionEnvironment) {
    // SHELL picks the program, the missing LANG brings out the default, and CLAUDECODE plays a
    // variable inherited from a surrounding session that must not be passed on.
    test::ScopedEnv shell("SHELL", "/bin/bash"), lang("LANG", std::nullopt),
        nested("CLAUDECODE", "1");
    auto pid = spawn(base_payload("ws-1", project.string()));
    ASSERT_TRUE(pid) << pid.error().message;
    EXPECT_EQ(cmdline_of(*pid), (std::vector<std::string>{"/bin/bash", "-l"}));
    // The terminal also echoes the typed line, so the markers are sums: the echo shows $((1+1)),
    // and only the shell that ran it prints LOGIN-2.
    ASSERT_TRUE(terminals.write("ws-1", "shopt -q login_shell && echo LOGIN-$((1+1)); pwd; env; echo END-$((2+2))\n"));
    // END-4 is printed last, so once it is seen the whole env listing has arrived and the absence
    // check further down means something.
    ASSERT_TRUE(host.wait_output("ws-1", "END-4")) << host.output_of("ws-1");
    const std::string out = host.output_of("ws-1");
    EXPECT_NE(out.find("LOGIN-2"), std::string::npos);
    EXPECT_NE(out.find(project.string() + "\r\n"), std::string::npos);
    // Each variable is searched with the line break before it and the carriage return after it, so
    // a longer name or value cannot match by accident.
    for (const char* line : {"TERM=xterm-256color", "COLORTERM=truecolor", "TERM_PROGRAM=Corvex-Workspace",
                             "CORVEX_WS_SESSION=ws-1", "COR_VEX_SESSION_ID=ws-1", "LANG=en_US.UTF-8"})
        EXPECT_NE(out.find(std::string("\n") + line + "\r"), std::string::npos) << line << "\n" << out;
    EXPECT_EQ(out.find("CLAUDECODE="), std::string::npos);
    EXPECT_EQ(host.events().front().payload["id"], "ws-1");
}

TEST_F(SpawnSessionTest, TheSessionsNameRoleAndProjectReachItsTerminal) {
    // The app's own session name is set to show that it does not leak: the unnamed terminal below
    // must report unset.
    test::ScopedEnv shell("SHELL", "/bin/sh"), inherited("COR_VEX_SESSION_NAME", "the app's own");
    // The form ${X-unset} prints unset only when the variable does not exist; one that is set but
    // empty would show as [] and fail the test.
    const std::string show =
        "echo \"name=[${COR_VEX_SESSION_NAME-unset}] role=[${COR_VEX_AGENT_ROLE-unset}/${COR_VEX_ROLE-unset}] "
        "root=[${COR_VEX_PROJECT_ROOT-unset}]\"\n";
    // The project root is expected with symbolic links resolved, so the path is made canonical
    // before comparing.
    const std::string root = std::filesystem::canonical(project).string();
    struct Case {
        const char* id;
        const char* kind;
        std::optional<std::string> name;  // as the `session_name` command stored it
        std::string shown;
    };
    // A shell gets at most the trimmed name; only the agent session also gets a role and a project
    // root.
    const Case cases[] = {
        {"ws-named", "shell", "  Build box ", "name=[Build box] role=[unset/unset] root=[unset]"},
        {"ws-plain", "shell", std::nullopt, "name=[unset] role=[unset/unset] root=[unset]"},
        {"ws-agent", "codex", "Agent", "name=[Agent] role=[worker/coder] root=[" + root + "]"},
    };
    for (const auto& c : cases) {
        // Stored before the start, because a process receives its environment when it is started
        // and a later name would not reach it.
        if (c.name) workspace::workspace_file::set_session_name(c.id, *c.name);
        auto payload = base_payload(c.id, project.string());
        payload["kind"] = c.kind;
        ASSERT_TRUE(spawn(payload)) << c.id;
        ASSERT_TRUE(terminals.write(c.id, show));
        EXPECT_TRUE(host.wait_output(c.id, c.shown)) << host.output_of(c.id);
    }
    // The companion is installed (on the PATH), so the bare project got its marker.
    EXPECT_TRUE(std::filesystem::exists(project / ".cor-vex.toml"));
}

TEST_F(SpawnSessionTest, TheAppsOwnLangIsKept) {
    // The counterpart to the shell test, where LANG is unset and en_US.UTF-8 is filled in: an
    // existing value must win over that default.
    test::ScopedEnv lang("LANG", "C.UTF-8");
    auto payload = base_payload("ws-lang", project.string());
    payload["kind"] = "codex";
    ASSERT_TRUE(spawn(payload));
    ASSERT_TRUE(terminals.write("ws-lang", "echo \"lang=$LANG\"\n"));
    ASSERT_TRUE(host.wait_output("ws-lang", "lang=C.UTF-8")) << host.output_of("ws-lang");
}

TEST_F(SpawnSessionTest, MissingFolderStartsInHome) {
    // The folder was never created; the start must succeed anyway and fall back to the home
    // folder, which pwd then shows.
    ASSERT_TRUE(spawn(base_payload("ws-home", (home() / "gone").string())));
    ASSERT_TRUE(terminals.write("ws-home", "pwd\n"));
    ASSERT_TRUE(host.wait_output("ws-home", home().string() + "\r\n")) << host.output_of("ws-home");
}

TEST_F(SpawnSessionTest, CommandTerminalsRunTheirLineInTheLoginShell) {
    struct Case {
        const char* id;
        Json extra;
        std::string line;
        std::string expect;
    };
    // Some cases carry two requests to fix which one wins: instanceAction goes before login, and
    // shareConsent before queenVault. In the vault case the steps are joined by &&, so seeing the
    // connect output also shows that the link step ended without an error.
    const std::vector<Case> cases = {
        {"sign-in", {{"login", "codex"}}, "'codex' 'login'", "codex-args:login"},
        {"doctor", {{"instanceAction", "doctor-fix"}, {"login", "codex"}}, "cor-vex doctor --fix",
         "cor-vex-args:doctor --fix"},
        {"connect", {{"cloudConnect", true}}, "cor-vex cloud connect --yes", "cor-vex-args:cloud connect --yes"},
        {"consent",
         {{"cloudConnect", true}, {"shareConsent", "cns_abcdefgh234567qz"}, {"queenVault", "team"}},
         "cor-vex cloud consent --web cns_abcdefgh234567qz", "cor-vex-args:cloud consent --web cns_abcdefgh234567qz"},
        {"vault", {{"cloudConnect", true}, {"queenVault", "team-7"}},
         "cor-vex cloud link team-7/queen && cor-vex cloud connect --yes", "cor-vex-args:cloud connect --yes"},
    };
    for (const auto& c : cases) {
        auto payload = base_payload(c.id, project.string());
        payload["kind"] = "terminal";
        payload.update(c.extra);
        // Closed before the start so the fake program stays alive while its command line is read;
        // after the child has ended, /proc would no longer show its arguments.
        std::filesystem::remove(gate());
        auto pid = spawn(payload);
        ASSERT_TRUE(pid) << c.id << ": " << pid.error().message;
        auto argv = cmdline_of(*pid);
        // The whole line is one argument after -c, so the shell parses the quotes and the &&
        // itself.
        EXPECT_EQ(argv, (std::vector<std::string>{"/bin/sh", "-l", "-i", "-c", c.line})) << c.id;
        test::write_file(gate(), "");
        // Output is checked only after the exit, when the program has printed everything.
        ASSERT_TRUE(host.wait_exit(c.id)) << c.id;
        EXPECT_NE(host.output_of(c.id).find(c.expect), std::string::npos) << c.id << ": " << host.output_of(c.id);
    }
    // The team actions are share runs until their terminal ends.
    EXPECT_FALSE(std::ranges::count(test::listed_share_runs(), "connect") == 1);
    // The spawn helper only names this folder as queen_dir, and SetUp does not create it.
    EXPECT_TRUE(std::filesystem::is_directory(app_data() / "queen"));
}

TEST_F(SpawnSessionTest, CompanionActionIsListedWhileItRuns) {
    // Replaces the gated fake with one that sleeps for 30 seconds, so the run is surely still
    // active when the list is read.
    fake_program("cor-vex", "#!/bin/sh\necho waiting; sleep 30\n");
    auto payload = base_payload("share", project.string());
    payload["cloudConnect"] = true;
    ASSERT_TRUE(spawn(payload));
    // The text shows that the companion program itself is running and not just the shell around
    // it.
    ASSERT_TRUE(host.wait_output("share", "waiting"));
    EXPECT_TRUE(std::ranges::count(test::listed_share_runs(), "share") == 1);
    // Started twice, listed once.
    ASSERT_TRUE(spawn(payload));
    // Compares the complete list, so a second entry for the same id would fail here.
    EXPECT_EQ(test::listed_share_runs(), std::vector<std::string>{"share"});
}

TEST_F(SpawnSessionTest, TheSignInTerminalShowsTheEnrolmentFirstAndEndsAtExit) {
    test::ScopedEnv shell("SHELL", "/bin/sh");
    const auto policy = root() / "policy";
    std::filesystem::create_directories(policy);
    // Modes are set outright so that they do not depend on the umask of the machine running the
    // tests; the policy source is given this user's id as the owner.
    std::filesystem::permissions(policy, std::filesystem::perms(0755));
    test::write_file(policy / "enrollment.json", R"({"token":"org-token-0123456789"})");
    std::filesystem::permissions(policy / "enrollment.json", std::filesystem::perms(0644));
    // The source is shared by the whole process, so it has to be put back once the start has read
    // it.
    managed::testing::set_source(std::make_shared<managed::FilePolicy>(policy, ::getuid()));
    instance::testing::reset();
    // The enrolment echoes its input; the sign-in itself waits for the person.
    fake_program("cor-vex", "#!/bin/sh\n[ \"$1\" = --version ] && { echo 'cor-vex 1.0.0'; exit 0; }\n"
                            "if [ \"$3\" = --enrollment-token-stdin ]; then read t; echo \"joined with $t\"; "
                            "exit 0; fi\necho \"cor-vex-args:$*\"\nsleep 30\n");
    auto payload = base_payload("sign-in", project.string());
    payload["kind"] = "terminal";
    payload["cloudConnect"] = true;
    auto pid = spawn(payload);
    // Restored before the first assertion, because a failing ASSERT returns at once and would
    // leave this policy to later tests.
    managed::testing::set_source(nullptr);
    ASSERT_TRUE(pid) << pid.error().message;
    // This line comes from the sign-in, which runs after the enrolment, so the text before it is
    // complete by now.
    ASSERT_TRUE(host.wait_output("sign-in", "cor-vex-args:cloud connect --yes")) << host.output_of("sign-in");
    const std::string out = host.output_of("sign-in");
    // The fake prints the token it read from its input, so "joined with [token]" shows that the
    // output was masked before it reached the terminal.
    const std::string enrolled = "Enrolling this device in your organization's Corvex team\u2026 (up to 2 minutes)\r\n"
                                 "Enrolled this device in your organization's Corvex team.\r\n"
                                 "joined with [token]\r\n\r\n";
    // Must be the very start of the output: the enrolment is shown before anything the sign-in
    // prints.
    EXPECT_TRUE(out.starts_with(enrolled)) << out;
    EXPECT_EQ(out.find("org-token"), std::string::npos);
    EXPECT_EQ(test::listed_share_runs(), std::vector<std::string>{"sign-in"});

    // The exit's row for shared runs ends it.
    terminals::end_shared_runs(&terminals);
    // The program would sleep for 30 seconds, so its exit here comes from ending the shared runs;
    // the list and the terminals are checked only after it.
    EXPECT_TRUE(host.wait_exit("sign-in"));
    EXPECT_TRUE(test::listed_share_runs().empty());
    EXPECT_TRUE(terminals.pids().empty());
}

TEST_F(SpawnSessionTest, RefusalsStartNothing) {
    struct Case {
        Json extra;
        std::string sentence;
    };
    // Agent ids and team ids match by exact case, so "Codex" and "Team" are refused. A consent
    // code or a team id without cloudConnect is refused too, even when it is well formed.
    const std::vector<Case> cases = {
        {{{"login", "aider"}}, "Unknown agent."},
        {{{"login", "Codex"}}, "Unknown agent."},
        {{{"instanceAction", "update-to:latest"}}, "Unknown Corvex action."},
        {{{"cloudConnect", true}, {"shareConsent", "cns_short"}}, "Not a sharing request Corvex made. Nothing was started."},
        {{{"shareConsent", "cns_abcdefgh234567qz"}}, "Not a sharing request Corvex made. Nothing was started."},
        {{{"cloudConnect", true}, {"queenVault", "Team"}}, "Not a team id. Nothing changed."},
        {{{"queenVault", "team"}}, "Not a team id. Nothing changed."},
        {{{"tui", "codex"}}, "codex runs in a terminal only on an SSH host. The session was not started."},
        {{{"shell", "no-such-shell"}}, "The shell no-such-shell isn't on this computer (any more). Pick another one."},
    };
    for (const auto& c : cases) {
        auto payload = base_payload("refused", project.string());
        payload.update(c.extra);
        auto r = spawn(payload);
        // The payload is printed on failure because every case uses the same session id.
        ASSERT_FALSE(r) << c.extra.dump();
        EXPECT_EQ(r.error().message, c.sentence) << c.extra.dump();
    }
    auto on_host = base_payload("refused", project.string());
    // Only the exact word "local" means this computer, so "Local" is taken as another host and the
    // start fails.
    on_host["host"] = "Local";
    EXPECT_FALSE(spawn(on_host));
    auto claude = base_payload("refused", project.string());
    claude["kind"] = "claude";
    EXPECT_FALSE(spawn(claude));
    // Checked once after all refusals: a terminal or event left by any of them would still be seen
    // here.
    EXPECT_TRUE(terminals.pids().empty());
    EXPECT_TRUE(host.events().empty());
}

TEST_F(SpawnSessionTest, HostLocalStartsHere) {
    auto payload = base_payload("here", project.string());
    payload["host"] = "local";
    // An empty shell name counts as no choice, unlike the unknown name refused above, and the
    // stream flag does not prevent a terminal.
    payload["shell"] = "";
    payload["stream"] = true;
    ASSERT_TRUE(spawn(payload));
    EXPECT_EQ(terminals.pids().size(), 1u);
}

TEST(SpawnArgs, ReadsTheCommandsArguments) {
    auto a = read_args(Json{{"id", "s"},
                            {"kind", "shell"},
                            {"cwd", "/tmp"},
                            {"resume", true},
                            {"cols", 80},
                            {"rows", 24},
                            {"task", 42},
                            {"queen", nullptr},
                            {"cloudConnect", true},
                            {"host", "box"}});
    ASSERT_TRUE(a) << a.error().message;
    // The optional keys differ in how they may be absent: a null queen reads as not set, while
    // host "box" makes this a session on another host.
    EXPECT_TRUE(a->resume);
    EXPECT_EQ(a->task, 42u);
    EXPECT_FALSE(a->queen);
    EXPECT_TRUE(a->cloud_connect);
    EXPECT_TRUE(a->host_session());

    // Leaves out rows alone, so the message must name exactly that key.
    auto missing = read_args(Json{{"id", "s"}, {"kind", "shell"}, {"cwd", "/"}, {"resume", false}, {"cols", 1}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message,
              "invalid args `rows` for command `spawn_session`: command spawn_session missing required key rows");
    auto negative = base_payload("s", "/");
    // A task is an unsigned number, so -1 has to be refused instead of wrapping round to a huge
    // id.
    negative["task"] = -1;
    ASSERT_FALSE(read_args(negative));
    EXPECT_NE(read_args(negative).error().message.find("`task`"), std::string::npos);
    auto wide = base_payload("s", "/");
    // A terminal's window size is held in 16 bits, at most 65535, so 70000 must be refused and not
    // cut down to 4464.
    wide["cols"] = 70000;
    EXPECT_FALSE(read_args(wide));
}

}  // namespace
}  // namespace corvex::session_start
