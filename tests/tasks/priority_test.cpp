// Priority and labels, the task capabilities by the state of the companion's
// service, and bringing local tasks into a vault.
#include "tasks/priority.hpp"

#include <gtest/gtest.h>

#include "../companion/companion_fixture.hpp"
#include "companion/instance_channel.hpp"
#include "tasks/actions.hpp"
#include "tasks/bring.hpp"
#include "tasks/caps.hpp"
#include "tasks/local_tasks.hpp"

namespace corvex::tasks {
namespace {

namespace fs = std::filesystem;
using Words = std::vector<std::string>;

TEST(TaskPriority, WordsAndLabelsAreCheckedBeforeAnythingRuns) {
    EXPECT_EQ(prio_word(" HIGH\t"), "high");
    // A word with an extra character is refused, not trimmed down to the known one.
    for (const char* bad : {"urgent", "", "Normal!"}) EXPECT_EQ(prio_word(bad), std::nullopt) << bad;

    // The refused label follows this text, with control characters removed and cut to 40
    // characters: "a\tb" shows as "ab", and 50 b's with "_" show as 40 b's.
    const std::string rule = "A label is 1–32 of a–z, 0–9 and -, starting with a letter or digit: ";
    const struct {
        std::vector<std::string> labels;
        std::string want;  // the taken labels joined by ",", or the refusal's error
    } cases[] = {
        {{" UI ", "ui", "", "docs"}, "ui,docs"},
        {{"", "  "}, ""},
        {{std::string(32, 'a'), "x-"}, std::string(32, 'a') + ",x-"},
        {{std::string(33, 'a')}, rule + std::string(33, 'a').substr(0, 40)},
        {{"-x", "a_b"}, rule + "-x"},
        {{"a_b"}, rule + "a_b"},
        {{"é"}, rule + "é"},
        {{"a\tb"}, rule + "ab"},
        {{std::string(50, 'b') + "_"}, rule + std::string(40, 'b')},
    };
    // Labels are trimmed, lowered and freed of blanks and repeats: " UI ", "ui", "" and "docs"
    // become ui and docs. 32 characters pass and 33 do not. With several bad labels the first is
    // named, so "-x" hides "a_b".
    for (const auto& c : cases) {
        auto got = prio_labels(c.labels);
        // A result holds either a refusal or labels, so this has to be checked before one of them
        // is read.
        if (got.refused) {
            EXPECT_EQ((*got.refused)["error"], c.want);
        } else {
            std::string joined;
            for (const auto& l : *got.labels) joined += (joined.empty() ? "" : ",") + l;
            EXPECT_EQ(joined, c.want);
        }
    }
    std::vector<std::string> seventeen;
    for (int i = 0; i < 17; ++i) seventeen.push_back("l" + std::to_string(i));
    EXPECT_EQ((*prio_labels(seventeen).refused)["error"], "At most 16 labels.");
    // Replaces "l16" with a repeat of "l0" in capitals. The 17 inputs then leave 16 labels, which
    // shows that the limit is counted after lowering and removing repeats.
    seventeen.back() = "L0";
    EXPECT_EQ(prio_labels(seventeen).labels->size(), 16u);

    // The first argument picks the command: false puts `cloud` in front, true uses the local one.
    // Labels travel as one word joined by commas.
    EXPECT_EQ(prio_args(false, 12, "high", Words{"ui", "docs"}),
              (Words{"cloud", "tasks", "priority", "12", "--priority", "high", "--labels", "ui,docs", "--json"}));
    // An empty list means "remove the labels" and needs its own flag.
    EXPECT_EQ(prio_args(true, 3, "normal", Words{}),
              (Words{"tasks", "priority", "3", "--priority", "normal", "--clear-labels", "--json"}));
    // No list at all means "leave the labels alone", so no label option is passed. Mixing this up
    // with the empty list would wipe labels.
    EXPECT_EQ(prio_args(true, 3, "normal", std::nullopt), (Words{"tasks", "priority", "3", "--priority", "normal", "--json"}));
}

// Known capabilities point to the version, whatever the last look found. Without them, a missing
// look or a usable channel asks for another try, a silent service is named as such, and a service
// without capabilities counts as too old.
TEST(TaskPriority, TheRefusalSaysWhyByWhatTheLastLookFound) {
    const std::string checking = "Corvex has not answered yet; try again in a moment.";
    const std::string service = "The Corvex service is not reachable, so priority cannot be set now.";
    const std::string version = "Setting priority needs a newer Corvex.";
    const struct {
        bool had_caps;
        int reach;  // 0 no look stored, 1 nothing listens, 2 no capabilities, 3 a usable channel
        std::string want;
    } cases[] = {
        {true, 0, version}, {true, 1, version}, {false, 0, checking},
        {false, 1, service}, {false, 2, version}, {false, 3, checking},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(prio_refusal(prio_reason(c.had_caps, c.reach)), c.want) << c.had_caps << " " << c.reach;
    }
    // A reason the function does not know falls back to the version sentence.
    EXPECT_EQ(prio_refusal("anything else"), version);
}

// Builds an acknowledgement for task 12. Null labels leave the member out, unlike an empty array,
// which shows a task with no labels.
std::string tp_ack(const Json& priority, const Json& labels) {
    Json task = {{"number", 12}, {"title", "t"}, {"state", "open"}, {"priority", priority}};
    if (!labels.is_null()) task["labels"] = labels;
    return Json{{"contract", "local-read/1"}, {"kind", "tasks.ack"}, {"task", task}}.dump();
}

// Labels are compared as sets without regard to case. "docs" twice has the right count but lacks
// "ui", so it does not confirm.
TEST(TaskPriority, AChangeIsConfirmedOnlyByTheTaskItShows) {
    const Words two = {"ui", "docs"};
    const struct {
        const char* name;
        std::string out;
        // No value means the change did not touch labels; an empty list means the task has to show
        // none.
        std::optional<Words> labels;
        bool confirmed;
    } cases[] = {
        {"capitals confirm", tp_ack("HIGH", nullptr), std::nullopt, true},
        {"labels in any order and case", tp_ack("high", {"Docs", "UI"}), two, true},
        {"a label too many", tp_ack("high", {"docs", "ui", "x"}), two, false},
        {"a label missing", tp_ack("high", {"docs", "docs"}), two, false},
        {"cleared", tp_ack("high", Json::array()), Words{}, true},
        {"other priority", tp_ack("normal", nullptr), std::nullopt, false},
    };
    for (const auto& c : cases) {
        const Json got = prio_answer(true, c.out, "", "high", c.labels);
        // A mismatch is not a failure: `ok` stays true and `confirmed` alone tells the two apart.
        EXPECT_EQ(got["ok"], true) << c.name;
        EXPECT_EQ(got["confirmed"], c.confirmed) << c.name;
        // This is the priority that was asked for, even in the case where the task shows "normal".
        EXPECT_EQ(got["priority"], "high") << c.name;
    }
    // The task record does not carry a priority member the companion left out.
    const Json silent = prio_answer(true, "", "", "high", std::nullopt);
    EXPECT_EQ(silent["code"], "unconfirmed");
}

class TaskPriorityRun : public test::CompanionTest {
protected:
    void SetUp() override {
        CompanionTest::SetUp();
        test::write_file(home() / ".profile", "PATH='" + bin().string() + "':\"$PATH\"; export PATH\n");
        project = (root() / "project").string();
        fs::create_directories(project);
    }
    // Scripts what the service says it can do, a priority command that is matched by prefix and so
    // accepts any task number and options, and an empty local list for the probe. The
    // acknowledgement shows "high" without labels, so a test asking for another priority would not
    // be confirmed.
    void service(const Json& commands) const {
        fake->scenario(Json{
            {"service", {{"capabilities", {{"kind", "capabilities"}, {"routes", Json::array()}, {"commands", commands}}}}},
            {"cli", {{{"args", {"cloud", "tasks", "priority"}}, {"match", "prefix"}, {"stdout", tp_ack("high", nullptr)}},
                     {{"args", {"tasks", "list", "--json"}}, {"json", {{"contract", "local-read/1"}, {"tasks", Json::array()}}}}}}});
    }
    std::string project;
};

// Three stages share one process: no service in reach, a service that offers priority for shared
// tasks, and one that offers it for local tasks. The stored look has to be dropped between them,
// or the earlier capabilities would still decide.
TEST_F(TaskPriorityRun, TheWayFollowsTheServiceAndItsState) {
    // Keeps the service out of reach, so the first answers have no capabilities to go by.
    instance::set_held(true);
    service(Json::object());
    const Json before_look = set_priority(project, std::nullopt, false, 12, "high", std::nullopt);
    EXPECT_EQ(before_look.dump(), failed_answer("unsupported", "The Corvex service is not reachable, so priority cannot be set now.").dump());
    Json caps_answer = caps(false);
    EXPECT_EQ(caps_answer["priority_why"], "service");
    // No way is offered yet for either kind of task, while the local verbs are still listed from
    // the probe.
    EXPECT_EQ(caps_answer["priority"].dump(), R"({"cloud":null,"local":null})");
    EXPECT_EQ(caps_answer["local"].size(), 10u);
    EXPECT_TRUE(fake->runs().size() >= 1u);  // the local-task probe

    instance::set_held(false);
    instance::invalidate();
    // A verb may be a plain word or an object that also says by which way it works; priority is
    // listed here as working by the command line.
    service({{"cloud.tasks", {"list", {{"verb", "priority"}, {"via", {"cli"}}}}}});
    (void)fake->start_service();
    // Asks for a local task, yet the run below uses the `cloud` command, because that is where
    // this service lists the verb.
    const Json local = set_priority(project, std::nullopt, true, 12, "high", std::nullopt);
    EXPECT_EQ(local["confirmed"], true) << local.dump();
    EXPECT_EQ(fake->runs().back(), (Words{"cloud", "tasks", "priority", "12", "--priority", "high", "--json"}));
    caps_answer = caps(false);
    EXPECT_EQ(caps_answer["priority"].dump(), R"({"cloud":"cli","local":"cli"})");
    EXPECT_EQ(caps_answer["priority_why"], "version");

    instance::invalidate();
    // Now the verb is listed under `tasks` alone. That serves local tasks and not shared ones, so
    // `cloud` turns null and the shared change below is refused.
    service({{"tasks", {"priority"}}});
    caps_answer = caps(false);
    EXPECT_EQ(caps_answer["priority"].dump(), R"({"cloud":null,"local":"cli"})");
    const Json shared = set_priority(project, std::nullopt, false, 12, "high", std::nullopt);
    EXPECT_EQ(shared["error"], "Setting priority needs a newer Corvex.");
}

TEST_F(TaskPriorityRun, TheCapsProbeLocalTasksOnlyWhenNothingUsableIsRecordedOrWhenAsked) {
    instance::set_held(true);  // no service: the probe alone is looked at
    {
        // The remembered answer belongs to the whole process, so an earlier test may have filled
        // it. The inner block gives up the lock before the calls that follow.
        std::lock_guard lock(LOCAL.mutex);
        LOCAL.value.reset();
    }
    const Words probe = {"tasks", "list", "--json"};
    // The arrays are compared whole, so the order of the verbs counts too.
    const Json verbs = {"list", "show", "propose", "claim", "update", "submit", "release", "decide", "verify", "stop"};
    // Works on a copy of the entry and replaces the whole scenario, so the probe is the one
    // command that has an answer.
    auto answer_probe = [&](const Json& entry) {
        Json e = entry;
        e["args"] = probe;
        fake->scenario(Json{{"cli", Json::array({e})}});
    };
    // A probe that gets no answer records nothing: the verbs stay offered and
    // the next call probes again.
    answer_probe(Json{{"stderr", "boom"}, {"exit", 1}});
    EXPECT_EQ(caps(false)["local"], verbs);
    EXPECT_EQ(caps(false)["local"], verbs);
    // Two calls made two probes, so the failed answer was not remembered.
    EXPECT_EQ(fake->count(probe), 2);

    // An old companion: no local tasks, so no local priority either; kept
    // while the executable is the same, probed again when asked.
    answer_probe(Json{{"stderr", "error: unknown tasks subcommand 'list'"}, {"exit", 2}});
    Json got = caps(false);
    EXPECT_EQ(fake->count(probe), 3);
    EXPECT_TRUE(got["local"].is_null()) << got;
    EXPECT_EQ(got["priority"].dump(), R"({"cloud":null,"local":null})");
    // The verbs for shared tasks do not depend on the local probe and stay on offer.
    EXPECT_EQ(got["cloud"], verbs);
    EXPECT_EQ(got["via"], "cli");
    EXPECT_EQ(got["priorities"].dump(), R"(["high","normal"])");
    answer_probe(Json{{"json", {{"contract", "local-read/1"}, {"kind", "tasks.list"}, {"tasks", Json::array()}}}});
    // The fake would now answer well, but the remembered refusal is used and the count stays at 3.
    EXPECT_TRUE(caps(false)["local"].is_null());
    EXPECT_EQ(fake->count(probe), 3);
    // Passing true probes again despite the record, which brings the verbs back.
    EXPECT_EQ(caps(true)["local"], verbs);
    EXPECT_EQ(fake->count(probe), 4);
    // Every probe ran in the home folder.
    for (const auto& e : fake->run_entries()) EXPECT_EQ(e["cwd"], home().string());
}

// Of the five rows, the one with local number 3 counts as brought. The null local number and the
// failed proposal appear in neither list. Skipped rows keep their number, and their reason is
// passed on whatever its type, or as null.
TEST(TaskBring, TheAnswerListsWhatWentAndWhatStayed) {
    const Json rows = Json::array({Json{{"action", "propose"}, {"local_number", 3}, {"number", 7}},
                                   Json{{"action", "propose"}, {"local_number", nullptr}, {"number", 7}},
                                   Json{{"action", "propose"}, {"number", 4}, {"error", "no"}},
                                   Json{{"action", "skip"}, {"number", 5}},
                                   Json{{"action", "skip"}, {"number", 6}, {"reason", {{"why", 1}}}}});
    // The outcome is judged by `tasks_applied`: left out it counts as done, false as not done. The
    // trimmed message then doubles as the error. With no message a fixed sentence is used, but a
    // blank one stays an empty error.
    auto doc = [&](Json bring) { return Json{{"contract", "local-read/1"}, {"bring_local", std::move(bring)}}.dump(); };
    const struct {
        std::string text;
        std::string want;
    } cases[] = {
        {doc({{"tasks", rows}}),
         R"({"ok":true,"brought":[3],"skipped":[{"number":5,"why":null},{"number":6,"why":{"why":1}}],"message":null,"error":null})"},
        {doc({{"tasks_applied", false}, {"message", "  held \n"}}),
         R"({"ok":false,"brought":[],"skipped":[],"message":"held","error":"held"})"},
        {doc({{"tasks_applied", false}}), R"({"ok":false,"brought":[],"skipped":[],"message":null,"error":"The tasks did not go this time; try again."})"},
        {doc({{"tasks_applied", false}, {"message", " "}}), R"({"ok":false,"brought":[],"skipped":[],"message":"","error":""})"},
        {Json{{"contract", "local-read/1"}, {"error", {{"code", "denied"}, {"message", "no"}}}}.dump(),
         R"({"ok":false,"code":"denied","error":"no"})"},
    };
    // An unreadable answer would dump as "null" here and fail the comparison instead of throwing.
    for (const auto& c : cases) EXPECT_EQ(parse_bring(c.text).value_or(Json()).dump(), c.want) << c.text;
    // Another contract, or a `bring_local` that is not an object, gives no value at all, which
    // differs from a readable refusal.
    EXPECT_EQ(parse_bring(Json{{"contract", "other"}, {"bring_local", Json::object()}}.dump()), std::nullopt);
    EXPECT_EQ(parse_bring(Json{{"contract", "local-read/1"}, {"bring_local", 1}}.dump()), std::nullopt);
}

TEST_F(TaskPriorityRun, ABringWithoutAVaultRunsNothing) {
    service(Json::object());
    auto here = *hostfs::At::of(std::nullopt);
    // A vault needs a slash between two parts. "-x/y" has one, but its leading dash could be read
    // as an option on the command line.
    for (const std::string vault : {"", "novault", "-x/y"}) {
        EXPECT_EQ(bring_at(here, project, vault).dump(), R"({"ok":false,"error":"The project is not linked to a vault."})");
    }
    EXPECT_TRUE(fake->runs().empty());
    fake->scenario(Json{{"cli", {{{"args", {"cloud", "link"}}, {"match", "prefix"}, {"stderr", "error: unknown command"}, {"exit", 2}}}}});
    // `bring_work` makes the run itself, and an unknown command becomes the sentence about a newer
    // companion.
    EXPECT_EQ(bring_work(here, project, "team/app").dump(),
              failed_answer("unsupported", kBringNeedsNewer).dump());
    // The folder is passed as an argument, so the link does not depend on where the command runs.
    EXPECT_EQ(fake->runs().back(), (Words{"cloud", "link", "--vault", "team/app", "--bring-local", "--leave-unsettled-local",
                                          "--json", "--project-root", project}));
}

}  // namespace
}  // namespace corvex::tasks
