// Cloud runs: the checks of what goes on the companion's command line (before
// the offer check), the command lines, standard input and folders of each
// operation, every way its answer is read, and a start that hangs, against
// the fake companion.
#include "cloud/cloud_runs.hpp"

#include <gtest/gtest.h>

#include "../companion/companion_fixture.hpp"
#include "cloud/cloud.hpp"
#include "cloud_commands/run_commands.hpp"
#include "command/dispatch.hpp"
#include "command/frame.hpp"
#include "command/registry.hpp"
#include "gateway/health.hpp"
#include "support/leftovers.hpp"
#include "support/recording_host.hpp"

namespace corvex::cloud_runs {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The valid form of a run id: `run_` and sixteen lowercase hexadecimal digits.
const std::string kRunId = "run_0123456789abcdef";

// Puts the run verbs beside an unrelated `cloud` entry, so the offer has to be read from the `run`
// member.
Json runs_caps(std::vector<std::string> verbs) {
    return {{"kind", "capabilities"}, {"commands", {{"run", verbs}, {"cloud", {"status"}}}}};
}

// The verbs that must be offered together before runs count as available. There is none for
// starting, which is done with `run --cloud`.
const std::vector<std::string> kAllRunVerbs = {"list", "status", "events", "stop", "fetch"};

// Runs the operations against the fake companion, with a project folder that exists because a
// start refuses one that does not.
class CloudRuns : public test::CompanionTest {
protected:
    void SetUp() override {
        CompanionTest::SetUp();
        test::write_file(home() / ".profile", "PATH='" + bin().string() + "':\"$PATH\"; export PATH\n");
        health::forget_caps();
        fs::create_directories(project());
    }
    // Default limits are put back, since a test may have changed them and they outlast the fixture
    // object. The base class is torn down last.
    void TearDown() override {
        testing::set_limits(Limits{});
        command::frame::testing::refuse_starts(0);
        health::forget_caps();
        CompanionTest::TearDown();
    }
    fs::path project() const { return root() / "proj"; }

    // The companion with `caps` and answers to the run command lines.
    void companion(const Json& caps, std::vector<Json> entries = {}) {
        entries.push_back({{"args", {"capabilities", "--json"}}, {"json", caps}});
        fake->scenario({{"cli", entries}});
        // Drops the kept capabilities, so that the next call reads the offer just set and not that
        // of an earlier scenario.
        health::forget_caps();
    }
    // The run command lines the companion saw (the capabilities read left out).
    std::vector<Json> run_calls() const {
        std::vector<Json> out;
        for (auto& e : fake->run_entries())
            if (!e["argv"].empty() && e["argv"][0] == "run") out.push_back(e);
        return out;
    }
};

// An id must match exactly: upper case, one digit more or fewer, or a leading space makes it
// invalid. A computer is given in one of two forms with rules of their own. After `cmp_` come 1 to
// 60 letters, digits, dashes or underscores; a plain name has up to 32 lowercase letters, digits
// and dashes and does not start with a dash. That is why `cmp_Ab9-_z` passes and `box_1` does not.
TEST(CloudRunShapes, RunIdsAndComputers) {
    const struct {
        const char* id;
        bool valid;
    } ids[] = {
        {"run_0123456789abcdef", true}, {"run_0123456789ABCDEF", false}, {"run_0123456789abcdef0", false},
        {"run_0123456789abcde", false}, {" run_0123456789abcdef", false}, {"run_0123456789abcdeg", false},
        {"RUN_0123456789abcdef", false}, {"", false},
    };
    for (const auto& r : ids) EXPECT_EQ(valid_id(r.id), r.valid) << r.id;

    const struct {
        std::string name;
        bool valid;
    } computers[] = {
        {"cmp_", false},
        {"cmp_Ab9-_z", true},
        {"cmp_" + std::string(60, 'a'), true},
        {"cmp_" + std::string(61, 'a'), false},
        {"cmp_a.b", false},
        {"build-box-2", true},
        {"9box", true},
        {"Build", false},
        {"-box", false},
        {"box_1", false},
        {std::string(32, 'b'), true},
        {std::string(33, 'b'), false},
    };
    for (const auto& r : computers) EXPECT_EQ(valid_computer(r.name), r.valid) << r.name;
}

// The result has the same four members whatever the refusal holds, with null for a figure that is
// missing, negative or not a number. Zero is a real figure and stays, as 0.0. `Free` gives null
// because the billing words are matched with their case, and an `error` that is a plain string
// gives four nulls.
TEST(CloudRunShapes, CostDetails) {
    const struct {
        const char* refusal;
        const char* details;
    } rows[] = {
        {R"({"kind":"error","error":{"code":"confirmation_required","details":{"billing":"billed","usd_per_hour":2,"free_hours_left":"3","balance_usd":1.5}}})",
         R"({"billing":"billed","usd_per_hour":2.0,"free_hours_left":null,"balance_usd":1.5})"},
        {R"({"error":{"code":"confirmation_required","details":{"billing":"Free","usd_per_hour":-1,"free_hours_left":0,"balance_usd":null}}})",
         R"({"billing":null,"usd_per_hour":null,"free_hours_left":0.0,"balance_usd":null})"},
        {R"({"error":{"code":"confirmation_required"}})",
         R"({"billing":null,"usd_per_hour":null,"free_hours_left":null,"balance_usd":null})"},
        {R"({"error":"confirmation_required"})",
         R"({"billing":null,"usd_per_hour":null,"free_hours_left":null,"balance_usd":null})"},
        {R"({"error":{"details":{"billing":"free","usd_per_hour":0.25}}})",
         R"({"billing":"free","usd_per_hour":0.25,"free_hours_left":null,"balance_usd":null})"},
    };
    for (const auto& r : rows) {
        const Json got = details_of(Json::parse(r.refusal));
        // The texts are compared because Json equality takes 2 and 2.0 as the same number, which
        // would hide the difference checked here.
        EXPECT_EQ(got.dump(), Json::parse(r.details).dump()) << r.refusal;
    }
    // An integer figure becomes a double on the wire.
    EXPECT_EQ(details_of(Json::parse(rows[0].refusal))["usd_per_hour"].dump(), "2.0");
}

TEST_F(CloudRuns, StartChecksComeFirstInTheirOrder) {
    companion(Json::object());  // no runs offered: a check failure must still win
    // Exactly as long as a task may be. One more character is refused below, while blanks around
    // it do not count.
    const std::string task64k(kTaskMax, 't');
    test::write_file(root() / "a-file", "x");
    // The first row is wrong in each input and must be refused for its folder, which comes before
    // task, agent, access and computer. Agent and access are compared as given but quoted trimmed,
    // so ` codex` is refused as 'codex'. Control characters are left out of the quoted name too.
    const struct {
        std::string folder, task, agent, access;
        std::optional<std::string> computer;
        const char* error;
    } rows[] = {
        {(root() / "missing").string(), "", "x", "x", "bad name", "The project folder was not found."},
        {(root() / "a-file").string(), "t", "codex", "own", {}, "The project folder was not found."},
        {"", "t", "codex", "own", {}, "The project folder was not found."},
        {project().string(), " \n\t ", "x", "x", {}, "The task is empty."},
        {project().string(), task64k + "t", "x", "x", {}, "The task is longer than 64 KiB."},
        {project().string(), "t", " codex", "x", {}, "Unknown agent 'codex'."},
        {project().string(), "t", "Claude", "own", {}, "Unknown agent 'Claude'."},
        {project().string(), "t", std::string(100, 'a'), "own", {}, nullptr},
        {project().string(), "t", "a\tb\x01", "own", {}, "Unknown agent 'ab'."},
        {project().string(), "t", "codex", "Own", {}, "Unknown model access 'Own'."},
        {project().string(), "t", "codex", "balance ", {}, "Unknown model access 'balance'."},
        {project().string(), "t", "codex", "own", "cmp_", "That is not a computer's name."},
        {project().string(), "t", "claude", "balance", " Box ", "That is not a computer's name."},
        {project().string(), "t", "codex", "own", std::string(33, 'b'), "That is not a computer's name."},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.agent + "|" + r.access + "|" + r.folder);
        const Json got = start(r.folder, r.task, r.agent, r.access, r.computer, false);
        // The row without a sentence has an agent of 100 characters, which the message cuts to 40.
        const std::string error = r.error ? r.error : "Unknown agent '" + std::string(40, 'a') + "'.";
        EXPECT_EQ(got, refused("invalid_argument", error));
    }
    // The operations that take an id refuse a malformed one before looking at the offer, and they
    // do not trim it: the last id is good apart from its leading space.
    for (const char* id : {"run_0123456789ABCDEF", "run_0123456789abcdef0", " run_0123456789abcdef"}) {
        for (const Json& got : {status(id), stop(id), fetch(id), events(id, 0)})
            EXPECT_EQ(got, refused("invalid_argument", kBadId)) << id;
    }
    // Inputs that pass meet the offer check.
    EXPECT_EQ(start(project().string(), " " + task64k + "\n", "codex", "own", "  ", false),
              refused("unsupported", kUnsupported));
    EXPECT_EQ(status(kRunId), refused("unsupported", kUnsupported));
    EXPECT_TRUE(run_calls().empty()) << "nothing started";
}

TEST_F(CloudRuns, TheOfferNeedsAllFiveVerbs) {
    // Only `fetch` is missing. That is enough to refuse `list` as well, although the companion
    // does offer that verb.
    companion(runs_caps({"list", "status", "events", "stop"}));
    EXPECT_EQ(caps(), Json::parse(R"({"ok":true,"run":false})"));
    EXPECT_EQ(list(), refused("unsupported", kUnsupported));
    companion(runs_caps(kAllRunVerbs));
    EXPECT_EQ(caps(), Json::parse(R"({"ok":true,"run":true})"));
    // Verbs may be named by a string or by an object, with or without `via`, and the two forms can
    // be mixed in one list.
    companion(Json{{"kind", "capabilities"}, {"commands", {{"run", {"list", {{"verb", "status"}, {"via", {"socket"}}},
                                                                   "events", "stop", {{"verb", "fetch"}}}}}}});
    EXPECT_EQ(caps()["run"], true) << "the ways of a verb do not matter";
    EXPECT_TRUE(run_calls().empty());
}

// Having no companion is not an error for `caps()`, which still answers with `ok` true and says
// that runs are not offered.
TEST_F(CloudRuns, WithoutACompanionRunsAreNotOffered) {
    fs::remove(bin() / "cor-vex");
    instance::testing::reset();
    EXPECT_EQ(caps(), Json::parse(R"({"ok":true,"run":false})"));
    EXPECT_EQ(fetch(kRunId), refused("unsupported", kUnsupported));
}

TEST_F(CloudRuns, CommandLinesFoldersAndStandardInput) {
    const Json status_doc = {{"kind", "run.status"}, {"id", kRunId}};
    // One answer serves the nine calls below. The results are ignored, since this test is about
    // what reaches the companion and not about how its answers are read.
    companion(runs_caps(kAllRunVerbs),
              {{{"args", {"run"}}, {"match", "prefix"}, {"json", status_doc}}});
    // The blanks at both ends must go, and the line break inside must stay.
    const std::string task = "  fix the flaky test\nand say why  ";
    // The computer's name is trimmed before it becomes an argument, and the last parameter adds
    // `--yes`. The next start has neither, because a name made of blanks counts as no computer.
    start(project().string(), task, "claude", "balance", "  cmp_Box-1 ", true);
    start(project().string(), task, "codex", "own", "   ", false);
    list();
    status(kRunId);
    stop(kRunId);
    fetch(kRunId);
    // No position, position 0 and the largest 64-bit one are three separate cases. Zero must still
    // send `--since 0`, and the largest must be written in full, which a signed number could not
    // hold.
    events(kRunId, std::nullopt);
    events(kRunId, 0);
    events(kRunId, 18446744073709551615ull);

    const auto calls = run_calls();
    // Must stop the test when it fails, because the loop uses the same index into `expected`,
    // which has nine entries.
    ASSERT_EQ(calls.size(), 9u);
    using Args = std::vector<std::string>;
    const Args expected[] = {
        {"run", "--cloud", "-", "--json", "--detach", "--model-access", "balance", "--agent", "claude", "--computer",
         "cmp_Box-1", "--yes"},
        {"run", "--cloud", "-", "--json", "--detach", "--model-access", "own", "--agent", "codex"},
        {"run", "list", "--json"},
        {"run", "status", kRunId, "--json"},
        {"run", "stop", kRunId, "--json"},
        {"run", "fetch", kRunId, "--json"},
        {"run", "events", kRunId, "--json", "--limit", "500"},
        {"run", "events", kRunId, "--json", "--since", "0", "--limit", "500"},
        {"run", "events", kRunId, "--json", "--since", "18446744073709551615", "--limit", "500"},
    };
    const std::string trimmed = "fix the flaky test\nand say why";
    const std::string canonical_project = fs::canonical(project()).string();
    for (std::size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(calls[i]["argv"].get<Args>(), expected[i]);
        // The first two calls are the starts. They get the task on standard input and run in the
        // project folder; the others get empty input and run in the home folder.
        const bool is_start = i < 2;
        EXPECT_EQ(calls[i]["stdin"], is_start ? trimmed : "");
        EXPECT_EQ(calls[i]["cwd"], is_start ? canonical_project : fs::canonical(home()).string());
        // `flaky` is a word from the task. Searching the whole environment for it, together with
        // the exact argument lists, covers the other ways the text could be passed on.
        const std::string env = calls[i]["env"].dump();
        EXPECT_EQ(env.find("flaky"), std::string::npos) << "the task is on standard input only";
    }
}

TEST_F(CloudRuns, HowAnAnswerIsRead) {
    const std::vector<std::string> status_args = {"run", "status", kRunId, "--json"};
    // The document decides, not the exit code: the expected kind counts as success even with exit
    // 3. `ok` is set to true in place if the document has one and added at the end if not. Without
    // a usable document the error is the first line with text, from standard error before standard
    // output, and a fixed sentence if both are empty. A refusal's message loses its line breaks,
    // so `no\nsuch run` reads `nosuch run`.
    const struct {
        const char* what;
        Json answer;  // the fake's answer to `run status`
        Json expected;
    } rows[] = {
        {"the expected kind, exit 3, ok added last",
         {{"stdout", "log line\n"}, {"json", {{"kind", "run.status"}, {"state", "running"}}}, {"exit", 3}},
         Json::parse(R"({"kind":"run.status","state":"running","ok":true})")},
        {"ok kept in its place",
         {{"json", {{"ok", false}, {"kind", "run.status"}, {"error", "ignored"}}}},
         Json::parse(R"({"ok":true,"kind":"run.status","error":"ignored"})")},
        {"a document on standard error only",
         {{"stderr", "{\"kind\":\"run.status\",\"n\":1}\n"}, {"exit", 1}},
         Json::parse(R"({"kind":"run.status","n":1,"ok":true})")},
        {"a refusal",
         {{"json", {{"kind", "error"}, {"error", {{"code", "not_found"}, {"message", " no\nsuch run "}}}}}, {"exit", 1}},
         Json::parse(R"({"ok":false,"code":"not_found","error":"nosuch run"})")},
        {"a refusal without a code",
         {{"json", {{"kind", "error"}}}},
         Json::parse(R"({"ok":false,"code":"internal","error":"Corvex could not answer."})")},
        {"the cost to confirm",
         {{"json", Json::parse(R"({"kind":"error","error":{"code":"confirmation_required","message":"Confirm the cost.",
             "details":{"billing":"billed","usd_per_hour":2,"balance_usd":"9"}}})")}},
         Json::parse(R"({"ok":false,"code":"confirmation_required","error":"Confirm the cost.","details":{"billing":"billed","usd_per_hour":2.0,"free_hours_left":null,"balance_usd":null}})")},
        {"another kind without error",
         {{"stdout", "\n  first out line\n"}, {"json", {{"kind", "run.ack"}}}, {"stderr", "  \n\twarning: slow  \nmore\n"}},
         Json::parse(R"({"ok":false,"code":"failed","error":"warning: slow"})")},
        {"no document, standard output's first line",
         {{"stdout", " \n plain text answer \n"}},
         Json::parse(R"({"ok":false,"code":"failed","error":"plain text answer"})")},
        {"nothing at all", {{"exit", 0}}, Json::parse(R"({"ok":false,"code":"failed","error":"Corvex did not answer."})")},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        Json entry = r.answer;
        // The rows describe just the answer; the command line it belongs to is the same for each
        // and is filled in here.
        entry["args"] = status_args;
        companion(runs_caps(kAllRunVerbs), {entry});
        const Json got = status(kRunId);
        // Compared as text because the place of `ok` among the members is part of what is
        // expected.
        EXPECT_EQ(got.dump(), r.expected.dump());
    }
}

TEST_F(CloudRuns, AMissingExecutableIsNotInstalled) {
    companion(runs_caps(kAllRunVerbs));
    // This read must come before the executable is removed. With the offer kept, `list()` gets
    // past the offer check and fails on starting the companion, which gives `not_installed`;
    // without it the answer would be `unsupported`, as in the test without a companion.
    ASSERT_EQ(caps()["run"], true);  // the capabilities are now cached
    fs::remove(bin() / "cor-vex");
    instance::testing::reset();
    EXPECT_EQ(list(), refused("not_installed", "cor-vex was not found on this computer"));
}

TEST_F(CloudRuns, AStartThatHangsIsEndedWithItsGroup) {
    // The limit must pass only once the companion has started its child, and
    // a loaded machine can take seconds to start the fake companion at all:
    // far more than it needs, and checked not to pass early.
    constexpr auto limit = 10s;
    testing::set_limits({.read = 60s, .fetch = 300s, .start = limit});
    // The fake starts a child that holds on to standard output and then hangs itself. Ending just
    // the companion would leave the child running with the output still open, so the whole group
    // has to go.
    companion(runs_caps(kAllRunVerbs),
              {{{"args", {"run", "--cloud"}}, {"match", "prefix"}, {"child_holds_stdout", 120}, {"hang", true}}});
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(start(project().string(), "t", "codex", "own", std::nullopt, false),
              refused("failed", "cor-vex did not answer in time"));
    // An earlier answer would mean that the start failed for some other reason than the limit.
    EXPECT_GE(std::chrono::steady_clock::now() - began, limit);
    std::vector<pid_t> pids;
    for (const auto& e : fake->log()) {
        // The type is tested first, so `argv` is looked at only in entries for a command line. The
        // capabilities read is left out by its first argument.
        if ((e["type"] == "cli" && e["argv"][0] == "run") || e["type"] == "child") pids.push_back(e["pid"].get<pid_t>());
    }
    // Without this count the check below could pass simply because the child had never been
    // started.
    EXPECT_EQ(pids.size(), 2u) << "the companion and its child";
    // A process reported here outlived the call, so each one is a failure of its own, with its
    // number and command.
    const auto left = test::end_left_behind(root().string(), 2s);
    for (const auto& p : left) ADD_FAILURE() << "left behind: " << p.pid << " " << p.command;
}

TEST_F(CloudRuns, TheCommandsArgumentsAndALostTask) {
    companion(Json::object());
    auto registry = std::make_shared<command::Registry>();
    cloud_commands::register_run_commands(*registry);
    test::RecordingHost host;
    command::Dispatcher dispatcher(registry, &host);
    // `since` must be a whole number that is not negative: 5.0, -1 and `"5"` are rejected while
    // the arguments are read, before the bad id is noticed. Null counts as not given, so that row
    // gets as far as the id check. `yes` has no default, so leaving it out is a rejection, while a
    // null `computer` means none.
    const struct {
        const char* name;
        const char* payload;
        const char* value;
        const char* rejection;
    } rows[] = {
        {"cloud_run_events", R"({"id":"x","since":5.0})", nullptr,
         "invalid args `since` for command `cloud_run_events`: invalid type: floating point `5.0`, expected u64"},
        {"cloud_run_events", R"({"id":"x","since":-1})", nullptr,
         "invalid args `since` for command `cloud_run_events`: invalid value: integer `-1`, expected u64"},
        {"cloud_run_events", R"({"id":"x","since":"5"})", nullptr,
         "invalid args `since` for command `cloud_run_events`: invalid type: string \"5\", expected u64"},
        {"cloud_run_events", R"({"id":"x","since":null})",
         R"({"ok":false,"code":"invalid_argument","error":"That is not a run's id."})", nullptr},
        {"cloud_run_start", R"({"cwd":"/nope","task":"t","agent":"codex","access":"own"})", nullptr,
         "invalid args `yes` for command `cloud_run_start`: command cloud_run_start missing required key yes"},
        {"cloud_run_start", R"({"cwd":"/nope","task":"t","agent":"codex","access":"own","yes":false,"computer":null})",
         R"({"ok":false,"code":"invalid_argument","error":"The project folder was not found."})", nullptr},
        {"cloud_run_status", R"({"id":"run_0123456789abcdef"})",
         R"({"ok":false,"code":"unsupported","error":"This Corvex does not offer runs in the cloud."})", nullptr},
        {"cloud_run_caps", "{}", R"({"ok":true,"run":false})", nullptr},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.name) + " " + r.payload);
        auto answer = test::invoke(dispatcher, r.name, test::json_payload(r.payload));
        ASSERT_TRUE(answer.answered);
        if (r.value) {
            ASSERT_TRUE(answer.value) << answer.rejection;
            // Compared as text, so the order of the members counts too.
            EXPECT_EQ(answer.value->dump(), Json::parse(r.value).dump());
        } else {
            EXPECT_FALSE(answer.value);
            EXPECT_EQ(answer.rejection, r.rejection);
        }
    }
    // Read before the call, since the message expected below contains the number of the task that
    // is about to be lost.
    const auto n = command::frame::next_task_number();
    command::frame::testing::refuse_starts(1);
    auto lost = test::invoke(dispatcher, "cloud_run_list", test::json_payload("{}"));
    ASSERT_TRUE(lost.value) << lost.rejection;
    // A lost task still answers with a value. Here it has no `code`, just `ok` and the message.
    EXPECT_EQ(*lost.value, Json({{"ok", false}, {"error", command::frame::cancelled(n)}}));
}

}  // namespace
}  // namespace corvex::cloud_runs
