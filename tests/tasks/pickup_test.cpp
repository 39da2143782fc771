// Task pickup: the status text read line by line, the plan for turning it
// on, and the runs against the shared fake companion.
#include "tasks/worker.hpp"

#include <gtest/gtest.h>

#include "../companion/companion_fixture.hpp"
#include "command/call.hpp"
#include "command/frame.hpp"
#include "command/registry.hpp"
#include "tasks/actions.hpp"
#include "tasks/commands.hpp"

namespace corvex::tasks {
namespace {

namespace fs = std::filesystem;

// Lines are trimmed and matched from their start, so "Status: x Worker mode: active" gives no
// state. The state is matched by case: "Active" is unknown. Of two mode lines the first counts, so
// paused then active stays paused. Counts need a leading number: "3 vaults" gives 3 and "+2" gives
// 2, while "yes" and "-1" give null. "2 of ten" keeps the 2 and leaves out the cap. An
// unrecognized subcommand outweighs an active line above it.
TEST(TaskPickup, TheStatusTextGivesTheState) {
    const struct {
        std::string text;
        std::string want;  // the answer without `refusals`
    } cases[] = {
        {"Worker mode: active since Monday\nOpted in: 3 vaults\nTasks today: 2 of 10\nTurned on: Automatically",
         R"({"ok":true,"state":"active","on":true,"vaults":3,"tasks_used":2,"tasks_cap":10,"auto":true})"},
        {"Worker mode: Active", R"({"ok":true,"state":"unknown","on":false,"vaults":null})"},
        {"   Worker mode:   stopped  \nOpted in: +2\nTasks today: 2 of ten\nTurned on: by the owner",
         R"({"ok":true,"state":"stopped","on":false,"vaults":2,"tasks_used":2,"auto":false,"code":"worker_stopped","title":"Task pickup was stopped for this computer's Corvex, so agents cannot claim tasks.","fix":"The project's owner turns task pickup on again in your team's Corvex."})"},
        {"Worker mode: not opted in\nOpted in: yes\nTasks today: 7\nTurned on: not connected",
         R"({"ok":true,"state":"off","on":false,"vaults":null,"tasks_used":7,"auto":false,"code":"worker_off","title":"Task pickup is off on this computer, so agents cannot claim tasks.","fix":"Turn on task pickup for this computer and choose its shared projects in your team's Corvex. Agents can claim on their next try; nothing needs a sync."})"},
        {"Worker mode: paused\nWorker mode: active\nOpted in: -1\nTurned on: after connect",
         R"({"ok":true,"state":"paused","on":false,"vaults":null,"auto":true,"code":"worker_paused","title":"Task pickup is paused on this computer, so agents cannot claim tasks.","fix":"A person resumes it with Resume on this computer on the Tasks page; an agent cannot."})"},
        {"Status: x Worker mode: active", R"({"ok":false,"code":"unknown","error":"Status: x Worker mode: active"})"},
        {"", R"({"ok":false,"code":"unknown","error":"Corvex gave no answer."})"},
        {"Worker mode: active\nerror: unrecognized subcommand",
         R"({"ok":false,"code":"unsupported","error":"Worker mode needs a newer Corvex."})"},
    };
    for (const auto& c : cases) {
        Json got = parse_worker(true, c.text, "");
        // The refusal list comes with failed readings too, not just with a known state.
        ASSERT_TRUE(got.contains("refusals")) << c.text;
        EXPECT_EQ(got["refusals"].size(), 11u);
        // Taken out before the dump, so that the expected texts stay short; its content is checked
        // after the loop.
        got.erase("refusals");
        EXPECT_EQ(got.dump(), c.want) << c.text;
    }
    // With the first argument false the code is "failed", whatever the text says.
    EXPECT_EQ(parse_worker(false, "\n  boom  \n", "")["code"], "failed");
    const Json list = refusal_list();
    // Compares one entry by its position, so reordering the table breaks this test as well as
    // changing its words.
    EXPECT_EQ(list[8].dump(), Json({{"when", "worker mode is paused"}, {"code", "worker_paused"},
                                    {"title", REFUSALS[8].error}, {"fix", REFUSALS[8].fix}})
                                  .dump());
}

// Builds the `--json` status document. Both the capability and the `turn_on` body matter to the
// plan, so each can be varied alone.
Json tp_status(Json body, Json caps = {{"worker_on", true}}, Json names = nullptr) {
    Json turn_on = {{"body", std::move(body)}};
    // Null names leave the member out altogether, which is a different input from an empty list.
    if (!names.is_null()) turn_on["vaults"] = std::move(names);
    return {{"capabilities", std::move(caps)}, {"turn_on", std::move(turn_on)}};
}

// Vaults follow the order of the ids in the body, not that of the names. The first name entry for
// an id decides: v1 has " " first, so it falls back to "v1" and the later "late" is ignored. A
// name that is not a string also falls back to the id, while " Two " keeps its spaces. The budget
// passes through as it came, so "7" stays a string, but a numeric previous id becomes null.
TEST(TaskPickup, ThePlanNamesTheProposedVaults) {
    // Every unusable input gives this same answer, so a caller cannot tell a failed command from a
    // missing or malformed list of ids.
    const std::string off = failed_answer("failed", kStayedOff).dump();
    const struct {
        const char* name;
        bool ok;
        Json doc;
        std::string want;
    } cases[] = {
        {"names, budget, previous opt-in", true,
         tp_status({{"vaults", {"v1", "v2", "v3"}}, {"daily_budget", 5}, {"prev_optin_id", "p"}}, {{"worker_on", true}},
                   Json::array({Json{{"vault_id", "v2"}, {"name", " Two "}}, Json{{"vault_id", "v1"}, {"name", " "}},
                                Json{{"vault_id", "v1"}, {"name", "late"}}, Json{{"vault_id", "v3"}, {"name", 3}}})),
         R"({"ok":true,"vaults":[{"id":"v1","name":"v1"},{"id":"v2","name":" Two "},{"id":"v3","name":"v3"}],"ids":["v1","v2","v3"],"daily_budget":5,"prev_optin_id":"p"})"},
        {"no names, string budget, numeric previous id", true,
         tp_status({{"vaults", {"a"}}, {"daily_budget", "7"}, {"prev_optin_id", 9}}),
         R"({"ok":true,"vaults":[{"id":"a","name":"a"}],"ids":["a"],"daily_budget":"7","prev_optin_id":null})"},
        {"failed command", false, tp_status({{"vaults", {"a"}}}), off},
        {"worker_on false", true, tp_status({{"vaults", {"a"}}}, {{"worker_on", false}}), off},
        {"worker_on a string", true, tp_status({{"vaults", {"a"}}}, {{"worker_on", "true"}}), off},
        {"empty ids", true, tp_status({{"vaults", Json::array()}}), off},
        {"a number among ids", true, tp_status({{"vaults", {"a", 1}}}), off},
        {"no ids", true, tp_status(Json::object()), off},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_turn_on_plan(c.ok, c.doc.dump()).dump(), c.want) << c.name;
    EXPECT_EQ(parse_turn_on_plan(true, "no document").dump(), off);
}

class TaskPickupRun : public test::CompanionTest {
protected:
    void SetUp() override {
        CompanionTest::SetUp();
        // Puts the fake's folder ahead of the rest of PATH when a shell reads the profile, so the
        // lookup meets the fake first. The base set-up has to run before, as it prepares the
        // folders used here.
        test::write_file(home() / ".profile", "PATH='" + bin().string() + "':\"$PATH\"; export PATH\n");
        project = (root() / "project").string();
        fs::create_directories(project);
    }
    // The text and the `--json` document are scripted apart, so the state and the capability can
    // be combined freely. Resuming fails here, with a 400-character line after a blank one; a test
    // that needs a working resume scripts its own.
    void status(const std::string& text, bool worker_on) const {
        fake->scenario(Json{
            {"cli",
             {{{"args", {"cloud", "worker", "status"}}, {"stdout", text}},
              {{"args", {"cloud", "worker", "status", "--json"}},
               {"json", tp_status({{"vaults", {"v"}}}, {{"worker_on", worker_on}})}},
              {{"args", {"cloud", "worker", "resume"}}, {"stderr", "\n" + std::string(400, 'e') + "\nmore\n"}, {"exit", 1}}}}});
    }
    std::string project;
};

// The state comes from the text read and the permission from a second, `--json` read. In the
// paused state that second read is skipped and the member is absent, not false.
TEST_F(TaskPickupRun, TheStateAsksForTheTurnOnUnlessPaused) {
    status("Worker mode: active\n", true);
    Json got = worker(project);
    EXPECT_EQ(got["can_turn_on"], true);
    EXPECT_EQ(fake->runs().back(), (std::vector<std::string>{"cloud", "worker", "status", "--json"}));
    EXPECT_EQ(fake->run_entries().front()["cwd"], project);

    status("Worker mode: paused\n", true);
    // Taken before the call, so that exactly one new run proves the `--json` read was left out.
    const auto before = fake->runs().size();
    got = worker((root() / "missing").string());
    EXPECT_FALSE(got.contains("can_turn_on"));
    EXPECT_EQ(fake->runs().size(), before + 1);
    // A folder that does not exist is no error here: the status is read in the home folder.
    EXPECT_EQ(fake->run_entries().back()["cwd"], home().string());

    const Json resumed = worker_resume();
    // The error is the first non-blank line cut to 300 characters, so the 400 e's become 300 and
    // "more" is dropped.
    EXPECT_EQ(resumed.dump(), failed_answer("failed", std::string(300, 'e')).dump());
}

// The string "true" and the number 1 must not pass as true. The member is then present with the
// value false, unlike in the paused state.
TEST_F(TaskPickupRun, OnlyTheBooleanTrueLetsPickupBeTurnedOn) {
    const std::pair<Json, bool> cases[] = {{true, true}, {"true", false}, {1, false}, {false, false}};
    for (const auto& [worker_on, want] : cases) {
        // The document has no `turn_on` part, so the answer rests on the capability alone.
        fake->scenario(Json{{"cli",
                             {{{"args", {"cloud", "worker", "status"}}, {"stdout", "Worker mode: stopped\n"}},
                              {{"args", {"cloud", "worker", "status", "--json"}},
                               {"json", {{"capabilities", {{"worker_on", worker_on}}}}}}}}});
        const Json got = worker(project);
        EXPECT_EQ(got["state"], "stopped") << got;
        EXPECT_EQ(got["can_turn_on"], want) << worker_on;
        EXPECT_EQ(got.items().begin().key(), "ok");
        // Stepping back from the end reads the last member, which depends on the order of
        // insertion being kept.
        EXPECT_EQ((--got.end()).key(), "can_turn_on") << "added last";
    }
}

TEST_F(TaskPickupRun, AResumeAnswersTheStateReadAfterIt) {
    fake->scenario(Json{{"cli",
                         {{{"args", {"cloud", "worker", "resume"}}, {"stdout", "resumed\n"}},
                          {{"args", {"cloud", "worker", "status"}}, {"stdout", "Worker mode: active\nOpted in: 2 vaults\n"}},
                          {{"args", {"cloud", "worker", "status", "--json"}},
                           {"json", {{"capabilities", {{"worker_on", true}}}}}}}}});
    const Json got = worker_resume();
    EXPECT_EQ(got["state"], "active") << got;
    EXPECT_EQ(got["vaults"], 2);
    EXPECT_EQ(got["can_turn_on"], true);
    // The resume has to come first; a status read before it would report the state that the resume
    // was meant to change.
    EXPECT_EQ(fake->runs(), (std::vector<std::vector<std::string>>{{"cloud", "worker", "resume"},
                                                                   {"cloud", "worker", "status"},
                                                                   {"cloud", "worker", "status", "--json"}}));
    // A resume is given no folder, so its status reads run in the home folder as well.
    for (const auto& e : fake->run_entries()) EXPECT_EQ(e["cwd"], home().string());

    // Without the companion nothing runs: the runner's sentence, no refusal list.
    fs::remove(fake->program());
    // The exact text shows that no state, no `can_turn_on` and no refusals are added when the run
    // cannot start.
    const std::string missing = R"({"ok":false,"code":"failed","error":"cor-vex was not found on this computer"})";
    EXPECT_EQ(worker(project).dump(), missing);
    EXPECT_EQ(worker_resume().dump(), missing);
}

TEST_F(TaskPickupRun, AFolderThatIsNoFolderReadsInTheHomeFolder) {
    status("Worker mode: active\n", true);
    test::write_file(root() / "file", "x");
    // An empty path and a path to a plain file are treated like a missing folder.
    for (const std::string& cwd : {std::string(), (root() / "file").string()}) {
        EXPECT_EQ(worker(cwd)["state"], "active") << cwd;
        EXPECT_EQ(fake->run_entries().back()["cwd"], home().string()) << cwd;
    }
}

// The plan is stricter than the state read: a blank or missing folder gives the refusal and does
// not fall back to the home folder.
TEST_F(TaskPickupRun, ThePlanRunsNothingForABlankFolder) {
    status("", true);
    for (const std::string& cwd : std::vector<std::string>{"   ", (root() / "missing").string()}) {
        EXPECT_EQ(worker_turn_on_plan(cwd).dump(), failed_answer("failed", kStayedOff).dump());
    }
    EXPECT_TRUE(fake->runs().empty());
    // The same scenario gives a plan in a real folder, so the empty run list above comes from the
    // folder check and not from the scripted answers.
    EXPECT_EQ(worker_turn_on_plan(project)["ids"].dump(), R"(["v"])");
}

TEST_F(TaskPickupRun, ThePlanCommandAnswersAPlanOrThatPickupStayedOff) {
    // Goes through a fresh registry instead of calling the function directly, so the check of the
    // payload and the start on the pool are tested too.
    auto command = [](Json payload) -> Result<Json> {
        command::Registry registry;
        register_commands(registry);
        command::Call call("worker_turn_on_plan", std::move(payload), nullptr, nullptr);
        return (*registry.find("worker_turn_on_plan"))(call);
    };
    status("", true);
    auto plan = command(Json{{"cwd", project}});
    ASSERT_TRUE(plan) << plan.error().message;
    // A body without a budget or a previous id still gives both members, as null.
    EXPECT_EQ(plan->dump(), R"({"ok":true,"vaults":[{"id":"v","name":"v"}],"ids":["v"],"daily_budget":null,"prev_optin_id":null})");
    const auto ran = fake->runs().size();

    // Work that cannot be started on the pool still answers a document.
    command::frame::testing::refuse_starts(1);
    plan = command(Json{{"cwd", project}});
    // Reset before the assertions, because a failing `ASSERT_TRUE` leaves the test at once and the
    // refusal would carry over to later tests.
    command::frame::testing::refuse_starts(0);
    ASSERT_TRUE(plan) << plan.error().message;
    EXPECT_EQ(plan->dump(), failed_answer("failed", kStayedOff).dump());
    EXPECT_EQ(fake->runs().size(), ran);

    // The argument is checked before anything runs.
    for (const Json& payload : {Json::object(), Json{{"cwd", 7}}}) EXPECT_FALSE(command(payload)) << payload;
    // The count has not moved since the first plan, so neither the refused start nor the bad
    // payloads reached the companion.
    EXPECT_EQ(fake->runs().size(), ran);
}

}  // namespace
}  // namespace corvex::tasks
