// Task actions: the verb table, the log line, the reading of the companion's
// answer with the task pickup refusals, and the run on this computer against
// the shared fake companion.
#include "tasks/actions.hpp"

#include <gtest/gtest.h>

#include "../companion/companion_fixture.hpp"
#include "companion/cloud_run.hpp"
#include "cloud/task_cache.hpp"

namespace corvex::tasks {
namespace {

namespace fs = std::filesystem;

using Words = std::vector<std::string>;

// Each row pairs one request with either the words it becomes or the sentence that refuses it.
// `decide` and `verify` need `accept` set, and an unset one is refused even when a reason is
// given; `stop` gives the same words whether `accept` is set or not. A reason is optional for an
// acceptance, but rejecting under `verify` and stopping both need one. Verbs match by exact case,
// so `STOP` is unknown.
TEST(TaskActionArgs, TheVerbTableGivesTheArgumentsOrTheSentence) {
    const struct {
        std::string verb;
        std::optional<bool> accept;
        std::string reason;
        Words args;  // after the number; empty with `refused`
        std::string refused;
    } cases[] = {
        {"decide", true, "", {"--accept"}, ""},
        {"decide", true, "ok", {"--accept", "--reason", "ok"}, ""},
        {"decide", false, "", {"--decline"}, ""},
        {"decide", std::nullopt, "x", {}, "Say whether to accept."},
        {"verify", true, "", {"--verdict", "accept"}, ""},
        {"verify", true, "nice", {"--verdict", "accept", "--findings", "nice"}, ""},
        {"verify", false, "bad", {"--verdict", "reject", "--findings", "bad"}, ""},
        {"verify", false, "", {}, "A rejection needs a short reason."},
        {"verify", std::nullopt, "x", {}, "Say whether to accept."},
        {"stop", std::nullopt, "done", {"--reason", "done"}, ""},
        {"stop", true, "done", {"--reason", "done"}, ""},
        {"stop", false, "", {}, "Stopping a task needs a short reason."},
        {"Decide", true, "", {}, "Unknown task action Decide."},
        {"STOP", true, "x", {}, "Unknown task action STOP."},
        {"", true, "", {}, "Unknown task action ."},
        {"claim", true, "", {}, "Unknown task action claim."},
    };
    for (const auto& c : cases) {
        // The reason goes in twice, inside the ActionArgs and as an argument of its own. Both hold
        // the same text here, so these rows do not tell which of the two ends up in the words.
        auto got = action_args(ActionArgs{.verb = c.verb, .reason = c.reason, .accept = c.accept}, c.reason, 12);
        EXPECT_EQ(got.refused, c.refused) << c.verb << " " << c.reason;
        if (c.refused.empty()) {
            // The row `verify`, false, "bad" must give: tasks verify 12 --verdict reject
            // --findings bad --json. The number comes right after the verb and `--json` closes the
            // list, so the rows hold only what lies between. For refused rows the sentence alone
            // is checked, not the arguments.
            Words want = {"tasks", c.verb, "12"};
            want.insert(want.end(), c.args.begin(), c.args.end());
            want.push_back("--json");
            EXPECT_EQ(got.args, want) << c.verb << " " << c.reason;
        }
    }
}

TEST(TaskActionArgs, TheLogLineQuotesOnlyFreeText) {
    EXPECT_EQ(shell_line({"tasks", "stop", "7", "--reason", "done", "--json"}),
              "cor-vex tasks stop 7 --reason done --json");
    // An empty word must show as '' or it would vanish from the line. A single quote cannot stand
    // inside single quotes, so it closes them, adds an escaped quote and opens them again. `$`,
    // `;` and backticks need nothing more, since the shell leaves them alone within single quotes.
    EXPECT_EQ(shell_line({"a b", "", "it's", "$x;`y`"}), R"(cor-vex 'a b' '' 'it'\''s' '$x;`y`')");
}

// Builds the smallest document that counts as an acknowledgement, then lays `extra` over it; a key
// in `extra` that is already there replaces the value. The fixture below also uses it for what the
// fake companion prints.
Json ack(Json extra) {
    Json doc = {{"contract", "local-read/1"}, {"kind", "tasks.ack"}};
    for (auto& [k, v] : extra.items()) doc[k] = v;
    return doc;
}

// The rows fix which evidence wins. Words for an unknown command on stderr outrank even a valid
// acknowledgement on stdout. A clean exit proves nothing by itself: without a tasks.ack the answer
// is `unconfirmed`, while a failed run that says nothing is `failed`. When plain output is quoted,
// it is the first line that is not blank, trimmed, so "\n boom \n" reads as "boom".
TEST(TaskActionAnswer, EachRunReadsAsTheCompanionMeantIt) {
    const Json task = {{"number", 4}, {"title", "T"}, {"state", "open"}};
    const struct {
        const char* name;
        bool ok;
        std::string out;
        std::string err;
        std::string code;  // "" for ok true
        // Holds the expected state when `code` is empty, and the expected error sentence
        // otherwise. With no task in the acknowledgement, the state comes from its `change`.
        std::string error_or_state;
    } cases[] = {
        {"ack with task", true, ack({{"task", task}}).dump(), "", "", "open"},
        {"ack with change only", true, ack({{"change", {{"state", "done"}}}}).dump(), "", "", "done"},
        {"ack of another contract", true, Json{{"contract", "x"}, {"kind", "tasks.ack"}}.dump(), "", "unconfirmed",
         "Corvex gave no tasks.ack: {\"contract\":\"x\",\"kind\":\"tasks.ack\"}"},
        {"no kind", true, Json{{"contract", "local-read/1"}}.dump(), "", "unconfirmed",
         "Corvex answered `none`, not a tasks.ack: the action is not confirmed."},
        {"long kind", true, Json{{"contract", "local-read/1"}, {"kind", std::string(80, 'k')}}.dump(), "",
         "unconfirmed", "Corvex answered `" + std::string(60, 'k') + "`, not a tasks.ack: the action is not confirmed."},
        {"unknown command beats the ack", true, ack({{"task", task}}).dump(), "error: unknown command", "unsupported",
         "Needs a newer Corvex."},
        {"capitals are not the old words", false, "", "Unknown Command", "failed", "Unknown Command"},
        {"refusal of another code", false,
         Json{{"contract", "local-read/1"}, {"error", {{"code", "gone"}, {"message", "no such task"}}}}.dump(), "",
         "gone", "no such task"},
        {"refusal without a code", false, Json{{"contract", "local-read/1"}, {"error", {{"message", "gone away"}}}}.dump(),
         "", "internal", "gone away"},
        {"failed and silent", false, "", "", "failed", "Corvex refused the action."},
        {"clean and silent", true, "", "", "unconfirmed", "Corvex gave no tasks.ack: no answer"},
        {"clean with refusal words", true, "\n  \nworker mode is paused\n", "", "unconfirmed",
         "Corvex gave no tasks.ack: worker mode is paused"},
        {"first line from stderr", false, "", "\n boom \n", "failed", "boom"},
    };
    for (const auto& c : cases) {
        const Json got = parse_action(c.ok, c.out, c.err);
        if (c.code.empty()) {
            EXPECT_EQ(got["ok"], true) << c.name << got.dump();
            EXPECT_EQ(got["state"], c.error_or_state) << c.name;
            EXPECT_EQ(got["contract"], "local-read/1") << c.name;
        } else {
            EXPECT_EQ(got["ok"], false) << c.name;
            EXPECT_EQ(got["code"], c.code) << c.name << got.dump();
            EXPECT_EQ(got["error"], c.error_or_state) << c.name;
        }
    }
    // Neither a task nor a change state: state null.
    EXPECT_TRUE(parse_action(true, ack(Json::object()).dump(), "")["state"].is_null());
    EXPECT_EQ(parse_action(true, ack({{"task", task}}).dump(), "")["task"]["number"], 4);
}

TEST(TaskActionAnswer, PickupRefusalsAreToldWithTheirFix) {
    Json doc = {{"contract", "local-read/1"},
                {"error", {{"code", "forbidden"}, {"message", "Claim refused: WORKER MODE IS PAUSED here"}}}};
    Json got = parse_action(false, doc.dump(), "");
    // The phrase is found inside a longer message whatever its case, and the row's code replaces
    // the companion's own `forbidden`, while `said` keeps the original wording. Comparing whole
    // dumps also rules out extra keys. The row is picked by index, so adding or moving rows ahead
    // of it in REFUSALS breaks this expectation.
    EXPECT_EQ(got.dump(), Json({{"ok", false},
                                {"code", "worker_paused"},
                                {"error", REFUSALS[8].error},
                                {"fix", REFUSALS[8].fix},
                                {"said", "Claim refused: WORKER MODE IS PAUSED here"}})
                              .dump());
    // The phrase stands on the second line, yet the refusal is recognised: the search covers more
    // than the first line, while `said` quotes the first line alone.
    got = parse_action(false, "", "x\ntask budget is used up");
    EXPECT_EQ(got["code"], "worker_budget");
    EXPECT_EQ(got["fix"], REFUSALS[2].fix);
    EXPECT_EQ(got["said"], "x");
    // The earlier row wins; the match holds after full lower-casing.
    EXPECT_EQ(refusal("worker mode is paused; this agent is not on the bus")->code, "worker_presence");
    // Lower-casing İ in full gives an i followed by a combining dot, so the text no longer
    // contains the plain word and no row matches. A null pointer is how `refusal` reports that.
    EXPECT_EQ(refusal("İnstance is not opted in"), nullptr);
    EXPECT_EQ(refusal("INSTANCE IS NOT OPTED IN")->code, "worker_off");
    EXPECT_EQ(refusal("fine"), nullptr);
}

// Gives each test an existing project folder and a fake companion that acknowledges any task
// command with the state `stopped`, so tests can compare the words the fake recorded.
class TaskActionRun : public test::CompanionTest {
protected:
    void SetUp() override {
        CompanionTest::SetUp();
        // A login profile of this test's own, so that the login environment
        // is captured afresh (with this test's fake) rather than reused.
        test::write_file(home() / ".profile", "PATH='" + bin().string() + "':\"$PATH\"; export PATH\n");
        project = (root() / "project").string();
        fs::create_directories(project);
        // The prefix match lets one entry answer every verb, number and reason after `tasks`.
        fake->scenario(Json{{"cli",
                             {{{"args", {"tasks"}},
                               {"match", "prefix"},
                               {"json", ack({{"change", {{"state", "stopped"}}}})}}}}});
    }
    std::string project;
};

TEST_F(TaskActionRun, TheReasonReachesTheCompanionAsOneArgumentCleaned) {
    const std::string reason = " it's \"done\" $HOME; `x` ‘q’ é\nnext\t ";
    // An absent host and the name `local` must both run on this computer with identical words.
    for (const std::optional<std::string>& host : {std::optional<std::string>(), std::optional<std::string>("local")}) {
        ActionRunner run(project, host, 7);
        const Json got = run(ActionArgs{.verb = "stop", .reason = reason, .accept = std::nullopt});
        EXPECT_EQ(got["ok"], true) << got.dump();
        EXPECT_EQ(got["state"], "stopped");
        // Stops the test here if nothing ran, because `back()` on an empty list is undefined.
        ASSERT_FALSE(fake->runs().empty());
        // Quotes, `$HOME` and backticks arrive literally, so no shell expanded them. Cleaning
        // trims the ends and drops the line break without leaving a space, which joins "é" and
        // "next".
        EXPECT_EQ(fake->runs().back(),
                  (Words{"tasks", "stop", "7", "--reason", "it's \"done\" $HOME; `x` ‘q’ énext", "--json"}));
    }
    ActionRunner long_reason(project, std::nullopt, 7);
    (void)long_reason(ActionArgs{.verb = "stop", .reason = std::string(600, 'r'), .accept = std::nullopt});
    // Word 4 is the one after `--reason`; 600 characters are cut to 500.
    EXPECT_EQ(fake->runs().back()[4], std::string(500, 'r'));
}

// The rows also fix the order of the checks. The first has a bad host and an unknown verb, and the
// host is reported. The blank reason counts as empty, which refuses `stop` but not an accepting
// `decide`, so that row gets as far as the folder check.
TEST_F(TaskActionRun, RefusalsAndAMissingFolderRunNothing) {
    const struct {
        std::string cwd;
        std::optional<std::string> host;
        std::string verb;
        std::string want;
    } cases[] = {
        {project, "bad host!", "nope", R"({"ok":false,"code":"invalid","error":"invalid host"})"},
        {project, std::nullopt, "stop", R"({"ok":false,"code":"invalid","error":"Stopping a task needs a short reason."})"},
        {(root() / "gone").string(), std::nullopt, "decide", R"({"ok":false,"code":"failed","error":"folder not found"})"},
    };
    for (const auto& c : cases) {
        ActionRunner run(c.cwd, c.host, 3);
        EXPECT_EQ(run(ActionArgs{.verb = c.verb, .reason = "  \t\n", .accept = true}).dump(), c.want);
    }
    EXPECT_TRUE(fake->runs().empty());
}

TEST_F(TaskActionRun, AnOverrunForgetsTheKeptListsAMissingFolderDoesNot) {
    cloud::testing::clear();
    // Puts an empty task list in the cache for the folder and returns its key, so a test can later
    // see whether the slot was marked dirty, the sign that the list must be read again.
    auto keep = [](const std::string& cwd) {
        (void)cloud::shared_once(cloud::list_key("", cwd), false, [] { return Json{{"ok", true}, {"tasks", Json::array()}}; });
        return cloud::list_key("", cwd);
    };
    const std::string gone = (root() / "gone").string();
    const std::string gone_key = keep(gone);
    ActionRunner missing(gone, std::nullopt, 3);
    EXPECT_EQ(missing(ActionArgs{.verb = "stop", .reason = "x", .accept = std::nullopt})["error"], "folder not found");
    // Nothing ran, so the task cannot have changed and the kept list still holds.
    EXPECT_FALSE(cloud::testing::slot(gone_key)->dirty);

    // The companion hangs past the run's limit: the run is ended and the
    // task may have changed all the same. The call must reach the companion
    // before the limit, and a loaded machine can stretch the fake's start
    // past any fixed limit: the limit doubles until the fake has seen it.
    fake->scenario(Json{{"cli", Json::array({Json{{"args", Json::array({"tasks"})}, {"match", "prefix"}, {"hang", true}}})}});
    const Words stop = {"tasks", "stop", "3", "--reason", "x", "--json"};
    ActionRunner run(project, std::nullopt, 3);
    // Tries limits of 500 ms, 1 s, 2 s and so on up to 64 s, eight at most, and ends after the
    // first pass in which the fake logged the command.
    for (auto limit = std::chrono::milliseconds(500); fake->count(stop) == 0 && limit <= std::chrono::seconds(64);
         limit *= 2) {
        instance::testing::set_shell_limit(limit);
        // The list is kept anew on each pass because the pass before left its slot dirty; the
        // check below makes sure the mark seen afterwards comes from this run.
        const std::string key = keep(project);
        ASSERT_FALSE(cloud::testing::slot(key)->dirty);
        const Json got = run(ActionArgs{.verb = "stop", .reason = "x", .accept = std::nullopt});
        EXPECT_EQ(got.dump(), failed_answer("failed", instance::kLate).dump());
        EXPECT_TRUE(cloud::testing::slot(key)->dirty);
    }
    instance::testing::set_shell_limit({});
    // Zero would mean that even the longest limit was too short for the fake to start; more than
    // one would mean that a run cut off by the limit was sent again.
    EXPECT_EQ(fake->count(stop), 1);
    cloud::testing::clear();
}

}  // namespace
}  // namespace corvex::tasks
