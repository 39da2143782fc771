// Shared task lists, task views and proposals on this computer, read from
// the shared fake companion and its service.
#include "cloud/task_reads.hpp"

#include <gtest/gtest.h>

#include "../companion/companion_fixture.hpp"
#include "cloud/account_scope.hpp"
#include "cloud/task_record.hpp"
#include "companion/cloud_doc.hpp"
#include "tasks/proposal.hpp"
#include "tasks/task_propose.hpp"

namespace corvex::cloud {
namespace {

const Json kTrTask = {{"number", 12}, {"state", "open"}, {"title", "Fix the login"}, {"acceptance", "tests pass"}};

Json tr_entry(std::vector<std::string> args, Json answer) {
    answer["args"] = std::move(args);
    return answer;
}

class TaskReads : public test::CompanionTest {
protected:
    void SetUp() override {
        CompanionTest::SetUp();
        testing::clear();
        // The system profile sets PATH afresh for a login shell.
        test::write_file(home() / ".profile", "PATH='" + bin().string() + "':\"$PATH\"; export PATH\n");
        project = (root() / "project").string();
        fs::create_directories(project);
    }
    void TearDown() override {
        testing::set_after_load({});
        testing::clear();
        CompanionTest::TearDown();
    }
    // A board of shared tasks, no service (its start fails), and `cli` entries first.
    void board(Json cli = Json::array(), Json service = nullptr) {
        cli.push_back(tr_entry({"serve", "--daemon"}, Json{{"builtin", true}, {"fail", true}}));
        Json s = {{"tasks", {{"shared", Json::array({kTrTask})}}}, {"cli", cli}};
        if (!service.is_null()) s["service"] = service;
        fake->scenario(s);
    }
    // The task runs only (a look for the service's socket may run the companion too).
    std::vector<std::vector<std::string>> task_runs() const {
        std::vector<std::vector<std::string>> out;
        for (auto& r : fake->runs()) {
            if (!r.empty() && (r[0] == "cloud" || r[0] == "tasks")) out.push_back(std::move(r));
        }
        return out;
    }
    std::string project;
};

TEST_F(TaskReads, AMissingFolderRunsNothingAndCachesNothing) {
    board();
    EXPECT_EQ(tasks((root() / "gone").string(), false)->dump(), R"({"ok":false,"error":"folder not found","tasks":[]})");
    EXPECT_EQ(task_show_at(*hostfs::At::of(std::nullopt), (root() / "gone").string(), 3)->dump(),
              R"({"ok":false,"error":"folder not found"})");
    EXPECT_TRUE(fake->log().empty());
    EXPECT_EQ(testing::slots(), 0u);
}

TEST_F(TaskReads, AServiceDocumentRunsNoCommandLine) {
    board(Json::array(),
          Json{{"routes",
                Json::array({Json{{"method", "GET"},
                                  {"path", "/v1/local/tasks"},
                                  {"kind", "tasks.list"},
                                  {"params", {"project_root"}},
                                  {"json", {{"contract", "local-read/1"}, {"vault", "t/v"}, {"tasks", {kTrTask}}}}}})}});
    fake->start_service();
    const Answer a = tasks(project, false);
    EXPECT_EQ((*a)["ok"], true) << *a;
    EXPECT_EQ((*a)["tasks"][0], *local_task(kTrTask));
    EXPECT_TRUE(task_runs().empty());
    const auto asked = fake->requests_to("/v1/local/tasks");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_NE(asked[0]["query"].get<std::string>().find("project_root="), std::string::npos);
    EXPECT_EQ(tasks(project, false).get(), a.get()) << "the kept answer itself";
    EXPECT_EQ(fake->requests_to("/v1/local/tasks").size(), 1u);
}

TEST_F(TaskReads, AServiceDocumentOfAnotherContractFallsThrough) {
    board(Json::array(), Json{{"routes", Json::array({Json{{"method", "GET"},
                                                           {"path", "/v1/local/tasks"},
                                                           {"kind", "tasks.list"},
                                                           {"params", {"project_root"}},
                                                           {"json", {{"contract", "local-read/2"}}}}})}});
    fake->start_service();
    const Json a = *tasks(project, false);
    EXPECT_EQ(a["vault"], "team/app") << a;
    EXPECT_EQ(task_runs(), (std::vector<std::vector<std::string>>{{"cloud", "tasks", "list", "--json"}}));
    EXPECT_EQ(fake->run_entries().back()["env"]["NO_COLOR"], "1");
}

TEST_F(TaskReads, WithoutTheContractTheTextFormAfterTheMarkerIsRead) {
    board(Json::array({tr_entry({"cloud", "tasks", "list", "--json"},
                                Json{{"stdout", "#99 open (x): ghost\n"}, {"stderr", "no json here"}, {"exit", 2}})}));
    const Json a = *tasks(project, false);
    EXPECT_EQ(a.dump(), R"({"ok":true,"linked":true,"tasks":[{"number":12,"state":"open","running":false,)"
                        R"("origin":"cloud","role":null,"mine":false,"title":"Fix the login"}],"more":0,"contract":null})");
    EXPECT_EQ(fake->count({"cloud", "tasks", "list"}), 1);
}

TEST_F(TaskReads, TheContractInTheErrorOutputCountsAndTheTextFormIsNotRun) {
    board(Json::array({tr_entry({"cloud", "tasks", "list", "--json"},
                                Json{{"stderr", R"({"contract":"local-read/1","tasks":[{"number":3}]})"}})}));
    const Json a = *tasks(project, false);
    EXPECT_EQ(a["tasks"][0]["number"], 3) << a;
    EXPECT_EQ(fake->count({"cloud", "tasks", "list"}), 0);
}

TEST_F(TaskReads, AFailedReadBecomesStaleBehindAGoodList) {
    board();
    ASSERT_EQ((*tasks(project, false))["ok"], true);
    forget_tasks(project);
    board(Json::array({tr_entry({"cloud", "tasks", "list", "--json"}, Json{{"exit", 1}}),
                       tr_entry({"cloud", "tasks", "list"}, Json{{"exit", 1}})}));
    const Json a = *tasks(project, false);
    EXPECT_EQ(a["ok"], true);
    EXPECT_EQ(a["stale"]["code"], "unavailable") << a;
    EXPECT_EQ(a["stale"]["error"], "cor-vex cloud tasks failed");
}

TEST_F(TaskReads, TwoAccountSwitchesGiveTheAccountChangedAnswer) {
    board();
    testing::set_after_load([] { (void)account_scope::advance(); });
    EXPECT_EQ(tasks(project, false)->dump(), R"({"ok":false,"available":false,"code":"account_changed","tasks":[]})");
    EXPECT_EQ(fake->count({"cloud", "tasks", "list", "--json"}), 2);
    int switches = 0;
    testing::set_after_load([&switches] {
        if (switches++ == 0) (void)account_scope::advance();
    });
    EXPECT_EQ((*tasks(project, false))["ok"], true) << "one switch: read once more";
}

TEST_F(TaskReads, TaskViewsFromTheDocumentAndTheTextForm) {
    board();
    const auto here = *hostfs::At::of(std::nullopt);
    const Json doc = *task_show_at(here, project, 12);
    EXPECT_EQ(doc.dump(), Json({{"ok", true}, {"contract", "local-read/1"}, {"task", *local_task(kTrTask)}}).dump());

    board(Json::array({tr_entry({"cloud", "tasks", "show", "12", "--json"}, Json{{"stdout", "old\n"}, {"exit", 2}})}));
    testing::clear();
    const Json text = *task_show_at(here, project, 12);
    EXPECT_EQ(text.dump(), R"({"ok":true,"contract":null,"task":{"number":12,"title":"Fix the login","goal":null,)"
                           R"("acceptance":"tests pass","created_by":null,"state":"open"}})");

    board(Json::array({tr_entry({"cloud", "tasks", "show", "12", "--json"}, Json{{"stdout", "nothing\n"}}),
                       tr_entry({"cloud", "tasks", "show", "12"},
                                Json{{"stdout", "\n  \nsome words\n"}, {"stderr", " \n"}, {"exit", 1}})}));
    testing::clear();
    EXPECT_EQ(task_show_at(here, project, 12)->dump(), R"({"ok":false,"error":"some words"})")
        << "the marker line is skipped";

    board(Json::array({tr_entry({"cloud", "tasks", "show", "12", "--json"},
                                Json{{"json", {{"contract", "local-read/1"}, {"kind", "error"}}}})}));
    testing::clear();
    EXPECT_EQ(task_show_at(here, project, 12)->dump(),
              R"({"ok":false,"error":"Corvex could not answer.","code":"internal"})");
}

// A companion that fails with its error as raw JSON is said in the words of
// that error, in the list and in a task's view; JSON without words, or cut
// off, gets a sentence of the app's.
TEST_F(TaskReads, ACompanionsRawJsonErrorIsSaidInWords) {
    const auto here = *hostfs::At::of(std::nullopt);
    struct Case {
        const char* what;
        Json failed;  // the fake's answer to both forms
        std::string words;
    };
    const std::vector<Case> cases = {
        {"an error object", Json{{"stdout", R"({"ok":false,"error":{"code":"vault","message":"The vault\u001b[2J is locked."}})"}, {"exit", 1}},
         "The vault[2J is locked."},
        {"an error text on stderr", Json{{"stderr", R"({"error":"Not signed in."})"}, {"exit", 1}}, "Not signed in."},
        {"JSON without words", Json{{"stdout", R"({"ok":false,"n":3})"}, {"exit", 1}}, std::string(kUnreadableError)},
        {"JSON cut off", Json{{"stdout", "{\n  \"error\": {\"message\": \"x\""}, {"exit", 1}}, std::string(kUnreadableError)},
        {"plain words", Json{{"stderr", "disk full\n"}, {"exit", 1}}, "disk full"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        board(Json::array({tr_entry({"cloud", "tasks", "list", "--json"}, c.failed),
                           tr_entry({"cloud", "tasks", "list"}, c.failed),
                           tr_entry({"cloud", "tasks", "show", "12", "--json"}, c.failed),
                           tr_entry({"cloud", "tasks", "show", "12"}, c.failed)}));
        testing::clear();
        const Json list = *tasks(project, true);
        EXPECT_EQ(list["ok"], false) << list;
        EXPECT_EQ(list["error"], c.words) << list;
        const Json shown = *task_show_at(here, project, 12);
        EXPECT_EQ(shown["error"], c.words) << shown;
    }
}

TEST_F(TaskReads, ShowTextGrammar) {
    const std::pair<std::string, Json> headers[] = {
        {"Cloud task #12 \u2014 open (claimed by another agent)", "open"},
        {"Cloud task #12 \u2014 claimed running", "claimed"},
        {"Cloud task #12 \u2014 open running running", "open"},
        {"Cloud task #12 \u2014 (waiting)", "(waiting)"},
        {"Cloud task #12 \u2014 open running (claimed)", "open"},
        {"Cloud task #13 \u2014 open", nullptr},
        {"Cloud task #120 \u2014 open", nullptr},
        {"Cloud task #12 \u2014open", nullptr},
    };
    for (const auto& [line, state] : headers) EXPECT_EQ(parse_show_text(12, line + "\n")["state"], state) << line;

    const Json r = parse_show_text(5, "Title:\n  Title: first \r\nTitle: second\nGoal: g\nDone when: d\nCreated by: Ada\n");
    EXPECT_EQ(r.dump(), R"({"number":5,"title":"first","goal":"g","acceptance":"d","created_by":"Ada","state":null})");
    EXPECT_EQ(parse_show_text(5, "Title:\n")["title"], "");
    EXPECT_EQ(parse_show_text(5, "{\"a\":1}")["title"], "");
}

TEST_F(TaskReads, ADocumentAnswerCopiesAnObjectStaleOnly) {
    EXPECT_EQ(shown(Json{{"contract", "local-read/1"}, {"stale", "s"}}).dump(),
              R"({"ok":true,"contract":"local-read/1","task":null})");
    EXPECT_EQ(shown(Json{{"task", {{"number", "x"}}}, {"stale", {{"age_s", 1}}}}).dump(),
              R"({"ok":true,"contract":"local-read/1","task":null,"stale":{"age_s":1}})");
}

TEST(TaskProposeRule, TrimsCutsAndTests) {
    const std::string e4 = "\u00e9\u00e9\u00e9\u00e9";
    const struct {
        std::string title, goal, acceptance;
        bool accepted;
    } cases[] = {
        {"  abcd  ", "", "ok", false},
        {"\u00e9\u00e9\u00e9\u00e9\u00e9", "", "ok", true},
        {e4, "", "ok", false},
        {"Title", "", " \t ", false},
        {"Title", "  ", "ok", true},
    };
    for (const auto& c : cases) EXPECT_EQ(tasks::normalised(c.title, c.goal, c.acceptance).has_value(), c.accepted) << c.title;
    const auto p = tasks::normalised(std::string(200, 't'), " g\u0007 ", std::string(2001, 'a'));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->title, std::string(180, 't'));
    EXPECT_EQ(p->goal, "g\u0007") << "trimmed and cut, not cleaned";
    EXPECT_EQ(p->acceptance.size(), 2000u);
}

TEST_F(TaskReads, AHostileTitleReachesTheCompanionByteForByte) {
    board();
    const std::string title = "Don't \u2019stop\u2019 \"now\" $HOME; `id` $(touch x)\nZweite Zeile \u00e4\u00f6\u00fc \u65e5\u672c";
    const auto here = *hostfs::At::of(std::nullopt);
    auto said = tasks::propose_at(here, project, true, title, "  ", "tests pass");
    ASSERT_TRUE(said) << said.error();
    EXPECT_EQ(*said, "Proposed: " + title);
    EXPECT_EQ(fake->runs().back(), (std::vector<std::string>{"cloud", "tasks", "propose", "--title", title,
                                                             "--acceptance", "tests pass"}));
    EXPECT_FALSE(fs::exists(fs::path(project) / "x"));
    EXPECT_FALSE(fs::exists(root() / "x"));

    auto local = tasks::propose_at(here, project, false, title, "a goal", "tests pass");
    ASSERT_TRUE(local) << local.error();
    EXPECT_EQ(fake->runs().back(), (std::vector<std::string>{"tasks", "propose", "--title", title, "--goal", "a goal",
                                                             "--acceptance", "tests pass"}));
}

TEST_F(TaskReads, ProposalFailuresAndWhatTheyForget) {
    const auto here = *hostfs::At::of(std::nullopt);
    board();
    (void)tasks(project, false);
    EXPECT_EQ(tasks::propose_at(here, (root() / "gone").string(), true, "abc", "", "").error(), "folder not found");
    EXPECT_EQ(tasks::propose_at(here, project, true, "abc", "", "x").error(), tasks::kProposeRule);
    EXPECT_FALSE(testing::slot(list_key("", project))->dirty) << "a refused proposal forgets nothing";

    board(Json::array({tr_entry({"cloud", "tasks", "propose"}, Json{{"match", "prefix"}, {"exit", 1}})}));
    EXPECT_EQ(tasks::propose_at(here, project, true, "Title", "", "x").error(), "cor-vex cloud tasks propose failed");
    EXPECT_TRUE(testing::slot(list_key("", project))->dirty) << "a failed shared proposal forgets the list";

    board(Json::array({tr_entry({"tasks", "propose"}, Json{{"match", "prefix"}, {"stderr", "queued\n"}})}));
    EXPECT_EQ(*tasks::propose_at(here, project, false, "Title", "", "x"), "queued");

    board(Json::array({tr_entry({"tasks", "propose"}, Json{{"match", "prefix"}, {"exit", 1}})}));
    EXPECT_EQ(tasks::propose_at(here, project, false, "Title", "", "x").error(), "cor-vex tasks propose failed");

    board(Json::array({tr_entry({"tasks", "propose"}, Json{{"match", "prefix"}, {"stdout", "error: unknown command"}})}));
    EXPECT_EQ(tasks::propose_at(here, project, false, "Title", "", "x").error(), "Local tasks need a newer Corvex.");
}

}  // namespace
}  // namespace corvex::cloud
