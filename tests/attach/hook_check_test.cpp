/*
 * Tests whether a companion program really enforces role rights, judged by its answer to a trial
 * `hook rights` call. The checks climb from the bare answer text, through the hook group written
 * into settings, to real runs of a fake companion and finally the `rights_status` command behind a
 * dispatcher. An answer is kept for as long as the program file is unchanged, so a test that gives
 * the fake a new answer must also replace its file before asking again. The fake's record of runs
 * shows whether a probe took place or a kept answer was used.
 */
#include "attach/hook_check.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "app/command_modules.hpp"
#include "app/state_setup.hpp"
#include "command/dispatch.hpp"
#include "command/registry.hpp"
#include "support/fake_corvex.hpp"
#include "support/fixtures.hpp"
#include "support/recording_host.hpp"

namespace corvex::attach {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The one answer that proves enforcement: a deny inside `hookSpecificOutput`. The tables below
// vary its place, type and surroundings.
const Json kDeny = {{"hookSpecificOutput", {{"hookEventName", "PreToolUse"}, {"permissionDecision", "deny"}}}};

TEST(RightsHook, TheDecisiveAnswer) {
    // A deny counts after lines of plain text, with CRLF line ends or with blanks around it. It
    // must be the string `deny` directly under a top-level `hookSpecificOutput`; the same words
    // one level higher or deeper prove nothing.
    const std::pair<std::string, bool> cases[] = {
        {"checking rights...\nrights file unreadable\r\n" + kDeny.dump() + "\r\n", true},
        {"  " + kDeny.dump() + "  ", true},
        {R"({"hookSpecificOutput":{"permissionDecision":"allow"}})", false},
        {R"({"hookSpecificOutput":{"permissionDecision":"ask"}})", false},
        {R"({"permissionDecision":"deny"})", false},
        {R"({"other":{"hookSpecificOutput":{"permissionDecision":"deny"}}})", false},
        {R"({"hookSpecificOutput":{"permissionDecision":1}})", false},
        {R"(["deny"])", false},
        {"", false},
        {"deny", false},
    };
    for (const auto& [text, ok] : cases) EXPECT_EQ(probe_ok(text), ok) << text;
    // The request is fixed text sent on standard input, so its length is pinned to catch an
    // accidental edit.
    EXPECT_EQ(kProbeRequest.size(), 125u);
}

TEST(RightsHook, TheHookGroupKeepsTheQuotedWord) {
    // The word arrives already quoted for the shell and is put in as it is. Quoting it again, or
    // dropping the quotes, would break a path with a blank in it.
    auto [event, group] = hook_group("'/opt/my tools/cor-vex'");
    EXPECT_EQ(event, "PreToolUse");
    EXPECT_EQ(group.dump(), R"({"matcher":"Edit|Write|MultiEdit|NotebookEdit|Bash","hooks":[{"type":"command",)"
                            R"("command":"'/opt/my tools/cor-vex' hook rights"}]})");
    EXPECT_EQ(missing_hook("on h1"),
              "Role rights are on, but the Corvex on h1 has no cor-vex hook rights, so this role's rights cannot be "
              "enforced. The session was not started. Install a Corvex with session rights, or turn off \u201cEnforce "
              "role rights\u201d in Settings \u203a Roles.");
}

class HookProbe : public test::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        fake = std::make_unique<test::FakeCorvex>(bin(), root());
    }
    void TearDown() override {
        // The fake was built on folders of the temporary home, so it goes before they do.
        fake.reset();
        TempHomeTest::TearDown();
    }
    // Takes the entry by value because it adds the arguments that tie the answer to the `hook
    // rights` call; the rows of a constant table stay as they are.
    void answer(Json entry) {
        entry["args"] = Json::array({"hook", "rights"});
        fake->scenario({{"cli", Json::array({entry})}});
    }
    // A new file in the companion's place: a new inode and a new time.
    void replace_companion() {
        // `copy_file` without an overwrite option fails when the target exists, so the old file
        // has to go first.
        fs::remove(fake->program());
        fs::copy_file(test::FakeCorvex::source(), fake->program());
        fs::permissions(fake->program(), fs::perms(0755));
    }
    int hook_runs() const { return fake->count({"hook", "rights"}); }

    std::unique_ptr<test::FakeCorvex> fake;
};

TEST_F(HookProbe, AnEnforcingCompanionIsAskedOncePerFileState) {
    EXPECT_TRUE(local_hook_ok(fake->program()));
    auto entries = fake->run_entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["stdin"], std::string(kProbeRequest));
    // The probe names a rights file that cannot be there. A companion that enforces must refuse
    // when it cannot read its rights, which is why a deny is the good answer here.
    EXPECT_EQ(entries[0]["env"]["COR_VEX_RIGHTS_FILE"], "/nonexistent/cloud-rights-probe/rights.json");

    // Only the scenario changes here, not the program file, so the next call still returns the
    // first answer and the run count stays at 1. The new answer shows after the replacement, with
    // run 2.
    answer({{"json", {{"hookSpecificOutput", {{"permissionDecision", "allow"}}}}}});
    EXPECT_TRUE(local_hook_ok(fake->program()));  // kept: the file did not change
    EXPECT_EQ(hook_runs(), 1);
    replace_companion();
    EXPECT_FALSE(local_hook_ok(fake->program()));
    EXPECT_EQ(hook_runs(), 2);
    EXPECT_FALSE(local_hook_ok(fake->program()));  // a refusal is kept too
    EXPECT_EQ(hook_runs(), 2);
    answer({{"builtin", true}});
    replace_companion();
    EXPECT_TRUE(local_hook_ok(fake->program()));
    EXPECT_EQ(hook_runs(), 3);
}

TEST_F(HookProbe, AnswersOfCompanionsThatDoNotEnforce) {
    struct Case {
        const char* what;
        Json entry;
        bool ok;
    };
    // The exit code does not rescue a missing deny: empty output and an unknown command, both with
    // exit code 2, count as not enforcing.
    const Case cases[] = {
        {"deny after text lines", {{"stdout", "loading rights\nno rights file\n"}, {"json", kDeny}}, true},
        {"allow", {{"json", {{"hookSpecificOutput", {{"permissionDecision", "allow"}}}}}}, false},
        {"ask", {{"json", {{"hookSpecificOutput", {{"permissionDecision", "ask"}}}}}}, false},
        {"nothing", {{"stdout", ""}, {"exit", 2}}, false},
        {"an older companion", {{"stderr", "unknown command: hook"}, {"exit", 2}}, false},
    };
    for (const auto& c : cases) {
        answer(c.entry);
        // Without a new file the answer kept from the row before would be returned and this row's
        // entry would not be asked for.
        replace_companion();
        EXPECT_EQ(local_hook_ok(fake->program()), c.ok) << c.what;
    }
    EXPECT_FALSE(local_hook_ok(root() / "no-such-companion"));
}

TEST_F(HookProbe, AHangingCompanionIsEndedNearFiveSeconds) {
    // The fake prints a line before it hangs, so output alone must not end the wait or count as an
    // answer.
    answer({{"stdout", "thinking\n"}, {"hang", true}});
    const auto started = Clock::now();
    EXPECT_FALSE(local_hook_ok(fake->program()));
    const auto took = Clock::now() - started;
    EXPECT_GE(took, 4900ms);
    EXPECT_LT(took, 60s);  // a hang guard: the end at the limit is checked below
    auto entries = fake->run_entries();
    ASSERT_EQ(entries.size(), 1u);
    const pid_t pid = entries[0]["pid"].get<pid_t>();
    // Signal 0 sends nothing and only tests whether the process exists. An ended process that
    // nobody has waited for still exists, so this also shows that the probe collected it.
    EXPECT_NE(::kill(pid, 0), 0);  // nothing left running
}

TEST_F(HookProbe, AChildHoldingTheOutputPinsNothing) {
    // The child keeps the output pipe open for 30 s after the answer, so reading until the end of
    // the stream would wait for the child and not for the companion.
    answer({{"json", kDeny}, {"child_holds_stdout", 30}});
    const auto started = Clock::now();
    // A probe pinned by the child would be ended at its limit and fail.
    EXPECT_TRUE(local_hook_ok(fake->program()));
    EXPECT_LT(Clock::now() - started, 25s) << "not pinned for the child's 30 s";
}

TEST_F(HookProbe, AStartRefusedWhileTheFileIsWrittenIsTriedAgain) {
    const fs::path copy = root() / "cor-vex-copy";
    fs::copy_file(test::FakeCorvex::source(), copy);
    fs::permissions(copy, fs::perms(0755));
    // Linux refuses to start a program file that is open for writing. Close-on-exec matters too: a
    // started program that inherited this descriptor would keep the file busy after the test
    // closes it.
    const int writer = ::open(copy.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    // The counter runs on across tests in this process, so only the difference from here on is
    // meaningful.
    const std::size_t before = probes_started();
    // The file is let go once a second start has begun, so the first was
    // surely refused, and early enough for the starts that remain.
    std::thread release([writer, before] {
        // The loop is bounded so that the thread also ends, and `join` returns, when no second
        // start comes.
        for (int i = 0; i < 60000 && probes_started() < before + 2; ++i) std::this_thread::sleep_for(1ms);
        ::close(writer);
    });
    const bool ok = local_hook_ok(copy);
    release.join();
    EXPECT_TRUE(ok);
    EXPECT_GE(probes_started() - before, 2u);  // at least one start was refused and retried
    // A refused start runs no code of the companion, so its record holds only the start that
    // worked.
    EXPECT_EQ(hook_runs(), 1);
}

TEST_F(HookProbe, AWriterThatStaysGivesUpAfterFiveStarts) {
    const fs::path copy = root() / "cor-vex-copy";
    fs::copy_file(test::FakeCorvex::source(), copy);
    fs::permissions(copy, fs::perms(0755));
    const int writer = ::open(copy.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    const std::size_t before = probes_started();
    EXPECT_FALSE(local_hook_ok(copy));
    ::close(writer);
    // All five starts are refused, so the probe gives up with false and the fake has recorded no
    // run.
    EXPECT_EQ(probes_started() - before, 5u);
    EXPECT_EQ(hook_runs(), 0);
}

class RightsStatus : public test::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        auto registry = std::make_shared<command::Registry>();
        app::register_all_commands(*registry);
        dispatcher = std::make_unique<command::Dispatcher>(registry, &host);
        dispatcher->manage(app::make_app_state({.data_dir = app_data()}));
    }
    void TearDown() override {
        // The dispatcher holds a pointer to `host` and state kept in the temporary home, so it
        // ends before both.
        dispatcher.reset();
        TempHomeTest::TearDown();
    }
    Json status(Json payload = Json::object()) {
        auto a = test::invoke(*dispatcher, "rights_status", command::Payload(std::move(payload)));
        // A rejected command fails the test here but does not stop it; the caller then compares
        // against a null value.
        EXPECT_TRUE(a.value) << a.rejection;
        return a.value.value_or(Json());
    }
    test::RecordingHost host;
    std::unique_ptr<command::Dispatcher> dispatcher;
};

TEST_F(RightsStatus, FromMissingToEnforcing) {
    EXPECT_EQ(status().dump(), R"({"known":true,"ok":false,"why":"Corvex wasn't found on this computer."})");

    test::FakeCorvex fake(bin(), root());
    // A deny under another key is not the expected shape, so this companion is found but does not
    // count as enforcing.
    fake.scenario({{"cli", Json::array({{{"args", {"hook", "rights"}}, {"json", {{"decision", "deny"}}}}})}});
    EXPECT_EQ(status({{"host", "local"}}).dump(),
              R"({"known":true,"ok":false,"why":"This computer's Corvex has no `cor-vex hook rights`."})");
    // A null and an empty host both mean this computer. The count of 1 covers all these calls,
    // since the refusal was kept after the first.
    EXPECT_EQ(status({{"host", nullptr}}), status({{"host", ""}}));
    EXPECT_EQ(fake.count({"hook", "rights"}), 1);

    // An empty scenario lets the fake give its built-in, enforcing answer. The new file is what
    // makes the kept refusal lapse, giving run 2; the second status call then adds none.
    fake.scenario(Json::object());
    fs::remove(fake.program());
    fs::copy_file(test::FakeCorvex::source(), fake.program());
    fs::permissions(fake.program(), fs::perms(0755));
    EXPECT_EQ(status().dump(), R"({"known":true,"ok":true,"why":""})");
    EXPECT_EQ(status().dump(), R"({"known":true,"ok":true,"why":""})");
    EXPECT_EQ(fake.count({"hook", "rights"}), 2);

    // For another machine the answer is only that nothing is known, with no `ok` or `why` that a
    // caller could mistake for a refusal.
    EXPECT_EQ(status({{"host", "build-1"}}).dump(), R"({"known":false})");
}

}  // namespace
}  // namespace corvex::attach
