// The companion's command line: finding the program, running it under a
// deadline and a byte limit, picking its JSON document, and the call record.
#include "companion/instance.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "companion_fixture.hpp"
#include "platform/procs.hpp"

namespace corvex::instance {
namespace {

using namespace std::chrono_literals;
using test::CompanionTest;
using SteadyClock = std::chrono::steady_clock;

class Runner : public CompanionTest {
protected:
    // Each entry describes one command line by its args and says what the fake program does when
    // it is run with them.
    void cli(const Json& entries) const { fake->scenario(Json{{"cli", entries}}); }
};

// binary() remembers the path it found and uses it for as long as the file exists. The steps build
// on that memory, so their order matters.
TEST_F(Runner, FindsTheProgramAgainAfterItMovesAndNeverOnARelativePathEntry) {
    ASSERT_EQ(binary(), fake->program());

    fs::remove(fake->program());
    EXPECT_EQ(binary(), std::nullopt) << "a removed companion is searched for again";

    // A relative PATH entry that holds a companion is not searched...
    auto rel = root() / "rel-bin";
    fs::create_directories(rel);
    fs::create_symlink(test::FakeCorvex::source(), rel / "cor-vex");
    const fs::path was = fs::current_path();
    // A relative entry is resolved against the current folder. Without this change "rel-bin" would
    // name nothing, and the check would pass even if such entries were searched.
    fs::current_path(root());
    {
        test::ScopedEnv path("PATH", "rel-bin:/usr/bin:/bin");
        EXPECT_EQ(binary(), std::nullopt);
        // ...but the home folder's own bin folder is.
        fs::create_directories(home() / ".local" / "bin");
        fs::create_symlink(test::FakeCorvex::source(), home() / ".local" / "bin" / "cor-vex");
        EXPECT_EQ(binary(), home() / ".local" / "bin" / "cor-vex");
    }
    fs::current_path(was);

    // The program is back where the first search found it, but the remembered path in the home
    // folder still exists, so no new search is made.
    fs::create_symlink(test::FakeCorvex::source(), fake->program());
    EXPECT_EQ(binary(), home() / ".local" / "bin" / "cor-vex") << "a path found stays while it is there";
}

// The stamp joins path, size and modification time in whole seconds.
TEST_F(Runner, StampChangesWhenTheProgramIsReplacedInPlace) {
    fs::remove(fake->program());
    fake_program("cor-vex", "#!/bin/sh\necho one\n");
    auto first = binary_stamp();
    ASSERT_TRUE(first);
    struct stat st{};
    ASSERT_EQ(::stat(fake->program().c_str(), &st), 0);
    EXPECT_EQ(*first, fmt::format("{}:{}:{}", fake->program().string(), st.st_size, st.st_mtim.tv_sec));

    // Both versions can be written within the same second, which leaves the time equal. The longer
    // text changes the size, so the stamps differ in any case.
    test::write_file(fake->program(), "#!/bin/sh\necho a longer program\n");
    auto second = binary_stamp();
    ASSERT_TRUE(second);
    EXPECT_NE(*first, *second);

    fs::remove(fake->program());
    EXPECT_EQ(binary_stamp(), std::nullopt);
}

// The whole output is tried first, which is how an array or a document over several lines is
// accepted. Failing that, the last line that is an object is taken, so "[1, 2]" between two other
// lines is not, and of {"n":1} and {"n":2} the second wins.
TEST(PickJson, TakesTheWholeOutputOrTheLastObjectLine) {
    struct Case {
        const char* output;
        const char* expected;  // compact JSON, or "" for none
    };
    const Case cases[] = {
        {"starting up\nstill going\n{\"kind\":\"a\"}\n", R"({"kind":"a"})"},
        {"  [1, 2]  \n", "[1,2]"},
        {"first line\n[1, 2]\nlast line", ""},
        {"{\"n\":1}\n{\"n\":2}", R"({"n":2})"},
        {"{\"n\":1}\r\nnot json\r\n", R"({"n":1})"},
        {"{\n  \"pretty\": true\n}\n", R"({"pretty":true})"},
        {"3\n\"text\"\n", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        auto doc = pick_json(c.output);
        EXPECT_EQ(doc ? doc->dump() : std::string(), c.expected) << c.output;
    }
}

// The exit code and the document are independent: exit 3 clears success, but the document printed
// after the "working" line is still returned.
TEST_F(Runner, JsonRunGivesTheExitFlagAndNotesTheCallByItsLeadingWords) {
    cli(Json::array({
        {{"args", {"call", "ctx_session", "--project-root", "/p", "--json", "{}"}},
         {"stdout", "working\n"},
         {"json", {{"kind", "tool"}}},
         {"files", {{"written/by-run.txt", "from the run"}}},
         {"exit", 3}},
    }));
    auto got = cli_json({"call", "ctx_session", "--project-root", "/p", "--json", "{}"}, 20s);
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->success);
    EXPECT_EQ(got->doc, Json({{"kind", "tool"}}));

    auto rec = calls();
    ASSERT_TRUE(rec);
    // The label ends before the first option, so the project path and the JSON argument stay out
    // of the record.
    ASSERT_EQ(rec->labels.count("cli call ctx_session"), 1u);
    EXPECT_EQ(rec->labels.at("cli call ctx_session").calls, 1u);
    EXPECT_EQ(rec->labels.at("cli call ctx_session").failed, 0u) << "a document was found, so the call was ok";

    auto run = fake->run_entries().at(0);
    EXPECT_EQ(run["env"]["NO_COLOR"], "1");
    EXPECT_EQ(run["env"]["COR_VEX_NO_UPDATE_CHECK"], "1");
    EXPECT_EQ(run["stdin"], "");
    EXPECT_EQ(run["cwd"], home().string());
    EXPECT_EQ(test::read_file(fake->data_dir() / "written" / "by-run.txt"), "from the run");
}

// The label is "cli " with its trailing space, because "--version" is an option and leaves no
// leading word to add.
TEST_F(Runner, ACallWithoutProgramIsStillNotedAsFailed) {
    fs::remove(fake->program());
    EXPECT_EQ(cli_json({"--version"}, 5s), std::nullopt);
    auto rec = calls();
    ASSERT_TRUE(rec);
    ASSERT_EQ(rec->labels.count("cli "), 1u);
    EXPECT_EQ(rec->labels.at("cli ").failed, 1u);
}

// The limit is inclusive: with a limit of 10, ten bytes are returned and eleven are an error.
TEST_F(Runner, OutputPastTheByteLimitIsNeverRead) {
    cli(Json::array({
        {{"args", {"ten"}}, {"bytes", 10}},
        {{"args", {"eleven"}}, {"bytes", 11}, {"stderr", "lost\n"}},
        {{"args", {"flood"}}, {"bytes", 50'000'000}, {"hang", true}},
    }));
    auto ten = run_binary_env({"ten"}, std::nullopt, 20s, 10);
    ASSERT_TRUE(ten);
    EXPECT_TRUE(ten->success);
    EXPECT_EQ(ten->out, std::string(10, 'x'));

    auto eleven = run_binary_env({"eleven"}, std::nullopt, 20s, 10);
    ASSERT_TRUE(eleven);
    EXPECT_FALSE(eleven->success);
    EXPECT_EQ(eleven->out, "");
    // The message about the limit takes the place of what the program wrote to stderr, so "lost"
    // does not appear.
    EXPECT_EQ(eleven->err, "cor-vex output exceeds the 10-byte limit and was not read");

    // A program that keeps writing is ended as soon as the limit is passed.
    const auto started = SteadyClock::now();
    // The fake hangs after its bytes, so without an early end this run would last the full 60
    // seconds.
    auto flood = run_binary_env({"flood"}, std::nullopt, 60s, 1000);
    ASSERT_TRUE(flood);
    EXPECT_FALSE(flood->success);
    EXPECT_LT(SteadyClock::now() - started, 30s) << "ended by the limit, not the deadline";
    // A run past the limit leaves no output to pick from, so the JSON form gives nothing.
    EXPECT_EQ(cli_json_within({"eleven"}, 20s, 10), std::nullopt);
}

// The line printed before the hang is a complete JSON document, yet a run past its deadline
// returns nothing, not partial output.
TEST_F(Runner, AProgramPastItsDeadlineIsKilledAndGivesNothing) {
    cli(Json::array({{{"args", {"hang"}}, {"stdout", "{\"partial\":true}\n"}, {"hang", true}}}));
    const auto started = SteadyClock::now();
    EXPECT_EQ(run_binary({"hang"}, 2s), std::nullopt);
    const auto took = SteadyClock::now() - started;
    EXPECT_GE(took, 2s);
    EXPECT_LT(took, 30s);  // a hang guard: the kill at the deadline is checked below
    auto runs = fake->run_entries();
    ASSERT_EQ(runs.size(), 1u);
    const auto pid = runs[0]["pid"].get<procs::Pid>();
    EXPECT_FALSE(procs::alive(pid));
}

// The grandchild inherits the pipe, so end of file does not come when the program itself exits. A
// reader that waited for it would be held up for as long as the child lives.
TEST_F(Runner, AGrandchildHoldingStdoutDelaysTheAnswerOnlyBriefly) {
    cli(Json::array({{{"args", {"spawn"}}, {"json", {{"kind", "done"}}}, {"child_holds_stdout", 30}}}));
    const auto started = SteadyClock::now();
    auto got = cli_json({"spawn"}, 20s);
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->success);
    EXPECT_EQ(got->doc, Json({{"kind", "done"}}));
    // Well short of the child's 30 s and the 20 s deadline.
    EXPECT_LT(SteadyClock::now() - started, 15s);
}

// A HOME with spaces around it is trimmed before use, and one that is blank after trimming falls
// back to "/".
TEST_F(Runner, WorkingFolderIsTheTrimmedHomeOrTheRoot) {
    cli(Json::array({{{"args", {"where"}}, {"json", Json::object()}}}));
    {
        test::ScopedEnv spaced("HOME", "  " + home().string() + "  ");
        ASSERT_TRUE(run_binary({"where"}, 20s));
    }
    {
        test::ScopedEnv blank("HOME", "   ");
        ASSERT_TRUE(run_binary({"where"}, 20s));
    }
    auto runs = fake->run_entries();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0]["cwd"], home().string());
    EXPECT_EQ(runs[1]["cwd"], "/");
}

// Values from both sources are trimmed. The login shell is asked only when the process does not
// have the variable: set but blank still counts as set, and gives no value.
TEST_F(Runner, VariablesComeFromTheProcessFirstThenTheLoginShell) {
    test::write_file(home() / ".profile", "export CORVEX_LOGIN_ONLY='  from login  '\nexport CORVEX_BOTH=login\n");
    test::ScopedEnv both("CORVEX_BOTH", " mine ");
    EXPECT_EQ(var("CORVEX_BOTH"), "mine");
    EXPECT_EQ(var("CORVEX_LOGIN_ONLY"), "from login");
    test::ScopedEnv blank("CORVEX_BOTH", "  ");
    EXPECT_EQ(var("CORVEX_BOTH"), std::nullopt) << "a blank value does not fall back to the login shell";
    EXPECT_EQ(var("CORVEX_NOWHERE"), std::nullopt);
}

// The label takes up to three words after the program name and stops at the first that is not a
// plain lower-case word, such as an option, "Tasks" or "2>&1". A hyphen inside a word is accepted.
// A command with nothing after the program name, or without the program, is "other".
TEST(CliLabel, NamesAShellCommandByItsLeadingWords) {
    const std::pair<const char*, const char*> cases[] = {
        {"cd '/work/p' && cor-vex cloud tasks list --json", "cli cloud tasks list"},
        {"cor-vex --version", "cli "},
        {"git status", "cli other"},
        {"cor-vex a b c d", "cli a b c"},
        {"cor-vex Tasks list", "cli "},
        {"cor-vex gain-x 2>&1", "cli gain-x"},
        {"cor-vex", "cli other"},
    };
    for (const auto& [text, label] : cases) EXPECT_EQ(cli_label(text), label) << text;
    // Words after the first option are not picked up again, so the session value "s" does not get
    // into the label.
    EXPECT_EQ(cli_args_label({"activity", "list", "--json", "--session", "s"}), "cli activity list");
    EXPECT_EQ(cli_args_label({"--json"}), "cli ");
}

// Failed calls count toward the times as well: the total is 1 + 3 + 2 = 6 seconds, and the longest
// call is the failed one.
TEST_F(Runner, RecordSumsCallsFailuresAndTheLongestCall) {
    record("socket GET x", 1s, true);
    record("socket GET x", 3s, false);
    record("socket GET x", 2s, true);
    auto rec = calls();
    ASSERT_TRUE(rec);
    ASSERT_TRUE(rec->first);
    EXPECT_EQ(rec->labels.at("socket GET x"), (CallEntry{.calls = 3, .failed = 1, .total = 6s, .longest = 3s}));
}

}  // namespace
}  // namespace corvex::instance
