// Task matching, land requests and task lands, the last two end to end
// through real curl and the fake Landing host.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "command/frame.hpp"
#include "command/registry.hpp"
#include "landing/commands.hpp"
#include "landing/lands.hpp"
#include "landing/poller.hpp"
#include "support/fake_landing_host.hpp"
#include "support/fixtures.hpp"

namespace corvex::weave_client {
namespace {

namespace fs = std::filesystem;

using test::write_file;

// Follows a land in both directions between a task and the host. For a request, the task id
// becomes a tag, the change is tied to one project, the newest land may forbid it, and only then
// is a body posted. For reading, the host's land list is matched to tasks by tag, number and page,
// and turned into the answer a task shows. The early tests call these steps directly, the fixture
// tests run them against the fake host, and the last one goes through the registered commands.
// Lands share this head unless a test gives another, because a refusal holds only for the same
// head.
const std::string kHead40 = "0123456789abcdef0123456789abcdef01234567";

// Fills a Land directly, past the checks of the JSON reader. Without a task argument it is a land
// that carries no tag.
Land land_of(const std::string& project, std::uint64_t number, const std::string& state,
             std::optional<std::string> task = std::nullopt, std::string head = kHead40) {
    Land l;
    l.id = "L";
    l.project = project;
    l.number = number;
    l.state = state;
    l.head_sha = std::move(head);
    l.task = std::move(task);
    return l;
}

// The limit applies to the whole tag: "code:" takes 5 characters, so an id of 123 gives 128 and
// passes, and 124 gives 129 and fails. Blanks around the id are trimmed first; a blank inside, a
// slash or a non-ASCII letter means no tag at all.
TEST(LandingTaskMatching, Tags) {
    struct Case {
        std::string id;
        std::optional<std::string> tag;
    } cases[] = {
        {"  t-1.a_b:c ", "code:t-1.a_b:c"},
        {"a b", std::nullopt},
        {"a/b", std::nullopt},
        {"\xC3\xA4", std::nullopt},
        {"   ", std::nullopt},
        {std::string(123, 'x'), "code:" + std::string(123, 'x')},
        {std::string(124, 'x'), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(task_tag(c.id), c.tag) << c.id;
}

// The sources have an order: a project known from branches wins even over a page that names
// "repo", and a page of no known form can still lead to a project through a land with the same
// web_url. Each source has to settle on exactly one project of the host, otherwise the answer is
// empty.
TEST(LandingTaskMatching, ProjectFromPagesBranchesAndLands) {
    // Forge and project names are compared without case for pages, so "REPO" finds "repo". "twin"
    // and "Twin" then both fit a page and neither is chosen, while a land names its project
    // exactly.
    const std::vector<HostProject> projects = {{"repo", "GitHub", "main", "forge"},
                                               {"Svc", "gitlab", "main", "forge"},
                                               {"twin", "github", "main", "forge"},
                                               {"Twin", "GITHUB", "main", "forge"}};
    struct Case {
        // The page must be https and end with the request number. Blanks around it, a query, a
        // fragment and doubled slashes are tolerated; a further segment such as "files" or a sign
        // as in "+42" is not.
        std::optional<std::string> url;
        // Has to equal the number in the page: pull/43 says nothing about change 42.
        std::uint64_t number;
        // Repeats of one name count once, two different names cancel each other, and a name the
        // host does not list gives nothing.
        std::vector<std::string> branch_projects;
        std::optional<std::string> project;
    } cases[] = {
        {"https://github.com/owner/REPO/pull/42", 42, {}, "repo"},
        {" https://github.com/owner/repo/pull/42?x=1#f ", 42, {}, "repo"},
        {"https://github.com/owner/repo/pull/43", 42, {}, std::nullopt},
        {"https://github.com/owner/repo/pull/42/files", 42, {}, std::nullopt},
        {"https://github.com//owner//repo/pull/42", 42, {}, "repo"},
        {"https://gitlab.com/group/sub/svc/-/merge_requests/7", 7, {}, "Svc"},
        {"https://gitlab.com/group/-/merge_requests/7", 7, {}, std::nullopt},
        {"https://gitlab.com/group/-/pull/7", 7, {}, std::nullopt},
        {"https://gitlab.com/a/svc/-/merge_requests/7/diffs", 7, {}, std::nullopt},
        {"https://github.com/o/twin/pull/1", 1, {}, std::nullopt},
        {"http://github.com/o/repo/pull/42", 42, {}, std::nullopt},
        {"https://github.com/o/repo/pull/+42", 42, {}, std::nullopt},
        {std::nullopt, 5, {"Svc"}, "Svc"},
        {std::nullopt, 5, {"Svc", "Svc"}, "Svc"},
        {std::nullopt, 5, {"Svc", "repo"}, std::nullopt},
        {std::nullopt, 5, {"unknown"}, std::nullopt},
        {"https://github.com/o/repo/pull/42", 42, {"Svc"}, "Svc"},
        {"https://x.example/page", 9, {}, "twin"},
    };
    // This page has no forge form, so only the equal web_url of the land can lead to "twin".
    std::vector<Land> lands = {land_of("twin", 9, "waiting")};
    lands[0].web_url = "https://x.example/page";
    for (const auto& c : cases) {
        TaskReq t{"t", c.number, std::nullopt, c.url};
        EXPECT_EQ(project_for(projects, lands, c.branch_projects, t), c.project) << c.url.value_or("-");
    }
}

// Comparing whole dumps also pins the order of the keys, and that missing values appear as null
// instead of being left out.
TEST(LandingTaskMatching, TaskAnswers) {
    const std::vector<HostProject> projects = {{"app", "github", "main", "forge"}};
    struct Case {
        // "requested" is shown as "waiting", and "superseded" as no land at all. A refused land is
        // final; a landed one is neither final nor in flight.
        std::string state;
        // "other" is not among the host's projects, so its forge and target branch come out as
        // empty strings, not null.
        std::string project;
        std::string answer;
    } cases[] = {
        {"requested", "app",
         R"({"present":true,"ok":true,"found":true,"landing":{"project":"app","forge":"github","target_branch":"main","number":4,"state":"waiting","reason":null,"since":null,"position":null},"land":{"head_sha":")" +
             kHead40 + R"(","held":null,"final":false,"in_flight":true,"web_url":null}})"},
        {"waiting", "other",
         R"({"present":true,"ok":true,"found":true,"landing":{"project":"other","forge":"","target_branch":"","number":4,"state":"waiting","reason":null,"since":null,"position":3},"land":{"head_sha":")" +
             kHead40 + R"(","held":null,"final":false,"in_flight":true,"web_url":null}})"},
        {"refused", "app",
         R"({"present":true,"ok":true,"found":true,"landing":{"project":"app","forge":"github","target_branch":"main","number":4,"state":"refused","reason":null,"since":null,"position":null},"land":{"head_sha":")" +
             kHead40 + R"(","held":null,"final":true,"in_flight":false,"web_url":null}})"},
        {"landed", "app",
         R"({"present":true,"ok":true,"found":true,"landing":{"project":"app","forge":"github","target_branch":"main","number":4,"state":"landed","reason":null,"since":null,"position":null},"land":{"head_sha":")" +
             kHead40 + R"(","held":null,"final":false,"in_flight":false,"web_url":null}})"},
        {"superseded", "app", R"({"present":true,"ok":true,"found":false})"},
    };
    for (const auto& c : cases) {
        Land l = land_of(c.project, 4, c.state);
        // Each land gets position 3, yet only the state "waiting" passes it on; "requested"
        // answers null although it is shown as waiting too.
        l.position = 3;
        EXPECT_EQ(task_answer(projects, l).dump(), c.answer) << c.state;
    }
    EXPECT_EQ(task_answer(projects, std::nullopt).dump(), R"({"present":true,"ok":true,"found":false})");
}

// A superseded land blocks nobody. A live land of another task, or of no task, blocks this one.
// For the task's own land, landed and reverted are the end, a refusal blocks only the head it was
// given for, and a waiting land may be asked for again.
TEST(LandingLandRequests, MayLand) {
    const std::string other = "Another task already asked to land this request: Landing follows it there.";
    struct Case {
        std::optional<Land> newest;
        std::optional<std::string> refusal;
    } cases[] = {
        {std::nullopt, std::nullopt},
        {land_of("a", 1, "waiting", "code:other"), other},
        {land_of("a", 1, "waiting"), other},
        {land_of("a", 1, "superseded", "code:other"), std::nullopt},
        {land_of("a", 1, "landed", "code:me"), "This change already landed."},
        {land_of("a", 1, "reverted", "code:me"), "This change already landed."},
        {land_of("a", 1, "refused", "code:me"), "Landing refused this change: push a new version to land it again."},
        {land_of("a", 1, "waiting", "code:me"), std::nullopt},
        {land_of("a", 1, "refused", "code:me", std::string(40, 'f')), std::nullopt},
    };
    // A null pointer means that no earlier land exists for the change.
    for (const auto& c : cases)
        EXPECT_EQ(may_land(c.newest ? &*c.newest : nullptr, "code:me", kHead40), c.refusal)
            << (c.newest ? c.newest->state : "none");
}

TEST(LandingLandRequests, Bodies) {
    // The head is trimmed and put in lower case here, whereas land() refuses a head with a blank
    // before it in the host's list.
    EXPECT_EQ(land_body("app", 4, " " + std::string(40, 'A') + "\n", "code:t").value(),
              R"({"project":"app","number":4,"head_sha":")" + std::string(40, 'a') + R"(","task":"code:t"})");
    EXPECT_TRUE(land_body("app", 4, std::string(64, 'b'), "code:t"));
    // Number 0 and each malformed head (39 or 41 digits, or a letter outside a to f) share one
    // sentence, so no body is built for a change that could not be landed.
    for (auto [number, head] : {std::pair<std::uint64_t, std::string>{0, kHead40}, {4, std::string(39, 'a')},
                                {4, std::string(39, 'a') + "g"}, {4, std::string(41, 'a')}})
        EXPECT_EQ(land_body("app", number, head, "code:t").error(), "This change has no pushed version to land yet.");
}

// Keeps one fake host per test and lets serve() change what it answers. The config names the same
// "st" directory that the fake later runs on; if the two differed, the client would not find the
// host.
class LandingLandsTest : public test::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        testing::clear_greetings();
        landing::testing::reset();
        m_fake = std::make_unique<test::FakeLandingHost>(root() / "fake");
        write_file(app_data() / "queue" / "etc" / "corvex-host.toml", "state_dir = \"" + (root() / "st").string() + "\"\n");
    }
    // Poller state is reset here as well, since the command test changes how the poller starts and
    // would otherwise leave that to the next test.
    void TearDown() override {
        m_fake.reset();
        testing::clear_greetings();
        landing::testing::reset();
        TempHomeTest::TearDown();
    }
    // Can be called again and again: the scenario is replaced each time, but the host is started
    // only once, so its port and any cached greeting stay valid. A failed ASSERT leaves only this
    // function, not the calling test.
    void serve(Json scenario) {
        scenario["token"] = test::FakeLandingHost::token();
        if (!scenario.contains("projects")) scenario["projects"] = {{{"name", "app"}, {"forge", "github"}, {"target_branch", "main"}}};
        m_fake->scenario(scenario);
        if (!m_started) {
            ASSERT_NE(m_fake->run(root() / "st"), 0);
        }
        m_started = true;
    }
    // Picks from the requests of the whole test, which are not cleared by serve(). Tests that
    // serve several times therefore compare counts before and after.
    std::vector<Json> asked(const std::string& method) const {
        std::vector<Json> out;
        for (const auto& r : m_fake->requests())
            if (r["method"] == method) out.push_back(r);
        return out;
    }
    std::unique_ptr<test::FakeLandingHost> m_fake;
    bool m_started = false;
};

// The land as the host would send it in JSON, with the task already in its tagged form.
Json host_land(int number, const std::string& state, const std::string& task, const std::string& head = kHead40) {
    return {{"id", "L" + std::to_string(number)}, {"project", "app"}, {"number", number},
            {"state", state}, {"head_sha", head}, {"task", task}};
}

// The full path with nothing in the way: " t1 " becomes "code:t1", the page gives the project
// "app", and the upper-case head with its newline is posted in lower case.
TEST_F(LandingLandsTest, ALandRequestReachesTheHost) {
    serve({{"lands", Json::array()}});
    TaskReq req{" t1 ", 42, std::nullopt, "https://github.com/o/app/pull/42"};
    auto r = request(req, std::string(40, 'A') + "\n");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["landing"]["state"], "waiting");
    EXPECT_EQ((*r)["land"]["in_flight"], true);
    const auto posts = asked("POST");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0]["body"], R"({"project":"app","number":42,"head_sha":")" + std::string(40, 'a') + R"(","task":"code:t1"})");
    EXPECT_EQ(posts[0]["headers"]["Content-Type"], "application/json");
}

// Most of these refusals are settled before a POST goes out. With number 0 the page for 42 no
// longer fits, so the project stays unknown. The entry with only an odd state cannot be read and
// stops the request as well.
TEST_F(LandingLandsTest, LandRequestRefusals) {
    const std::string url = "https://github.com/o/app/pull/42";
    struct Case {
        Json scenario;
        std::string id;
        std::uint64_t number;
        std::string head;
        std::string sentence;
    } cases[] = {
        {{{"lands", Json::array()}}, "a b", 42, kHead40, "This task cannot be named to Landing."},
        {{{"lands", Json::array()}}, "t1", 42, std::string(39, 'a'), "This change has no pushed version to land yet."},
        {{{"lands", Json::array()}}, "t1", 0, kHead40,
         "Landing cannot tell which project this change is in: its request names no project of this computer."},
        {{{"lands", {host_land(42, "waiting", "code:other")}}}, "t1", 42, kHead40,
         "Another task already asked to land this request: Landing follows it there."},
        {{{"lands", {host_land(42, "refused", "code:t1")}}}, "t1", 42, kHead40,
         "Landing refused this change: push a new version to land it again."},
        {{{"lands", {Json{{"state", "odd"}}}}}, "t1", 42, kHead40,
         "Landing on this computer gave an answer Corvex Code cannot read."},
        {{{"lands", Json::array()}, {"routes", {{"POST /api/v1/lands", {{"status", 201}, {"body", Json::object()}}}}}},
         "t1", 42, kHead40, "Landing on this computer could not take the request."},
        {{{"lands", Json::array()},
          {"routes", {{"POST /api/v1/lands", {{"status", 404}, {"body", {{"error", "unknown_project"}}}}}}}},
         "t1", 42, kHead40, "Landing on this computer does not know this project."},
        {{{"lands", Json::array()}, {"land", {{"state", "waiting"}}}}, "t1", 42, kHead40,
         "Landing on this computer gave an answer Corvex Code cannot read."},
    };
    for (const auto& c : cases) {
        serve(c.scenario);
        // The fake keeps the requests of earlier cases, so only the growth counts.
        const std::size_t posts_before = asked("POST").size();
        auto r = request(TaskReq{c.id, c.number, std::nullopt, url}, c.head);
        ASSERT_FALSE(r) << r->dump();
        EXPECT_EQ(r.error(), c.sentence) << c.scenario.dump();
        // A POST goes out when the host itself says no, or when its reply to the POST is
        // unreadable. That last case is recognised by the "land" key, since an unreadable list
        // gives the same sentence without any POST.
        const bool reached = c.sentence.find("could not take") != std::string::npos ||
                             c.sentence.find("does not know") != std::string::npos ||
                             c.scenario.contains("land");
        EXPECT_EQ(asked("POST").size() - posts_before, reached ? 1u : 0u) << c.sentence;
    }
    // After a refusal a new head reaches the host again.
    serve({{"lands", {host_land(42, "refused", "code:t1")}}});
    // The refused land has the head kHead40, so forty "f" digits count as a new version and the
    // request passes.
    EXPECT_TRUE(request(TaskReq{"t1", 42, std::nullopt, url}, std::string(40, 'f')));
}

TEST_F(LandingLandsTest, TaskLands) {
    // Later entries are newer: change 2 landed first and was then superseded. The last two entries
    // are unreadable, but one still carries a task tag and the other names nothing.
    Json lands = {host_land(1, "waiting", "code:a"), host_land(2, "landed", "code:b"), host_land(2, "superseded", "code:b"),
                  Json{{"number", 9}, {"task", "code:c"}}, Json{{"bad", true}}};
    serve({{"lands", lands}});
    // Task "a" appears twice, and answers are keyed by id, so five tasks give four answers.
    std::vector<TaskReq> tasks = {{"a", 1, std::nullopt, std::nullopt}, {"b", 2, std::nullopt, std::nullopt},
                                  {"c", 3, std::nullopt, std::nullopt}, {"d e", 4, std::nullopt, std::nullopt},
                                  {"a", 7, std::nullopt, std::nullopt}};
    const Json answer = read_tasks(tasks);
    ASSERT_EQ(answer["ok"], true) << answer.dump();
    const Json& t = answer["tasks"];
    EXPECT_EQ(t.size(), 4u);
    EXPECT_EQ(t.begin().key(), "a");
    // The second "a" asks for change 7, which has no land, and its answer replaces the one for
    // change 1.
    EXPECT_EQ(t["a"].dump(), R"({"present":true,"ok":true,"found":false})");
    // The newer, superseded land decides, so the older landed one is not brought back.
    EXPECT_EQ(t["b"].dump(), R"({"present":true,"ok":true,"found":false})");
    // The unreadable entry carries the tag of "c", so the task gets an error instead of "not
    // found", even though the numbers 9 and 3 differ. The entry without a tag spoils no other
    // answer.
    EXPECT_EQ(t["c"]["error"], kUnreadable);
    // This id makes no tag, so the host cannot know the task: it is not present, which is
    // different from not found.
    EXPECT_EQ(t["d e"].dump(), R"({"present":false})");
    EXPECT_EQ(read_tasks({}).dump(), R"({"present":true,"ok":true,"tasks":{}})");

    std::vector<TaskReq> many;
    // Two more than the cap: of 130 different ids 128 are answered.
    for (int i = 0; i < 130; ++i) many.push_back({"t" + std::to_string(i), 1, std::nullopt, std::nullopt});
    EXPECT_EQ(read_tasks(many)["tasks"].size(), 128u);

    // A failing land list answers the failure and greets again next time.
    const auto hellos = [&] {
        std::size_t n = 0;
        for (const auto& r : m_fake->requests()) n += r["path"] == "/api/v1/hello";
        return n;
    };
    const auto before = hellos();
    // Only the land list fails. The host keeps running on the same port, so a later greeting
    // cannot be due to a changed address.
    serve({{"routes", {{"GET /api/v1/lands", {{"status", 500}}}}}});
    EXPECT_EQ(read_tasks(tasks).dump(),
              R"({"present":true,"ok":false,"found":false,"error":"Landing on this computer failed on this request: try again, or look at the host's log."})");
    serve({{"lands", lands}});
    EXPECT_EQ(read_tasks(tasks)["ok"], true);
    // The failing call still used the cached greeting and dropped it afterwards, so exactly one
    // new hello follows, from the call that succeeds.
    EXPECT_EQ(hellos(), before + 1);
}

// Both lands share task and number and differ only in their page, so the page alone can separate
// them. The list is parsed from text and no host is asked.
TEST_F(LandingLandsTest, UrlMatchingOfTaskLands) {
    Json with_url = host_land(5, "waiting", "code:u");
    with_url["web_url"] = "https://github.com/o/app/pull/5";
    Json other_url = host_land(5, "checking", "code:u");
    other_url["web_url"] = "https://github.com/o/app/pull/6";
    const Lands lands = *lands_of(Json{{"lands", {with_url, other_url}}}.dump());
    const std::vector<HostProject> projects = {{"app", "github", "main", "forge"}};
    auto state_for = [&](std::optional<std::string> url) {
        const Json a = answer_for(projects, lands, nullptr, TaskReq{"u", 5, std::nullopt, std::move(url)});
        return a["found"] == true ? a["landing"]["state"].get<std::string>() : "none";
    };
    // Without a usable page the number and tag decide, and the later entry wins. Text that is not
    // a page counts as none.
    EXPECT_EQ(state_for(std::nullopt), "checking");
    EXPECT_EQ(state_for("not a page"), "checking");
    // A matching page picks the older "waiting" land over the newer one, with the blanks around it
    // ignored.
    EXPECT_EQ(state_for(" https://github.com/o/app/pull/5 "), "waiting");
    // A real page that fits neither land gives nothing; it does not fall back to the number.
    EXPECT_EQ(state_for("https://github.com/o/app/pull/7"), "none");
}

// Without the config the functions and the commands must agree: reading reports "not present" as a
// normal answer, while asking for a land is an error.
TEST_F(LandingLandsTest, NotSetUpAndCommands) {
    fs::remove(app_data() / "queue" / "etc" / "corvex-host.toml");
    EXPECT_EQ(read_tasks({}).dump(), R"({"present":false})");
    EXPECT_EQ(request(TaskReq{"t", 1, std::nullopt, std::nullopt}, kHead40).error(), kNotSetUp);

    command::Registry registry;
    landing::register_commands(registry);
    // Calls the handler directly with its arguments, so the JSON checks of each command are tested
    // as well. The name has to be a registered one.
    auto run = [&](const std::string& name, Json args) {
        command::Call call(name, args, nullptr, nullptr);
        return (*registry.find(name))(call);
    };
    // A task with only an id does not decode. The message has to name the argument at fault; its
    // exact wording is left open.
    auto lands = run("weave_task_lands", {{"tasks", {{{"id", "t"}}}}});
    ASSERT_FALSE(lands);
    EXPECT_NE(lands.error().message.find("tasks"), std::string::npos);
    EXPECT_EQ(run("weave_task_lands", {{"tasks", Json::array()}})->dump(), R"({"present":false})");
    auto land = run("weave_land", {{"task", "t"}, {"number", 1}, {"headSha", kHead40}});
    ASSERT_FALSE(land);
    EXPECT_EQ(land.error().message, kNotSetUp);
    // A change number is a whole number from zero up, so -1 and 1.5 are refused as arguments and
    // never looked up.
    EXPECT_FALSE(run("landing_task", {{"number", -1}}));
    EXPECT_FALSE(run("landing_task", {{"number", 1.5}}));
    // With nothing polled yet these two answer that they know nothing; they do not fail.
    EXPECT_EQ(run("landing_task", {{"number", 1}})->dump(), R"({"found":false})");
    EXPECT_EQ(run("landing_source", Json::object())->dump(), R"({"source":null})");

    // The status command polls once itself while the poller has no answer.
    landing::testing::never_start();
    EXPECT_EQ(run("landing_status", Json::object())->dump(), R"({"ok":true,"present":false,"source":null,"status":null})");
    // Work that cannot start: each command's own failure answer.
    landing::testing::reset();
    // Three refused starts, one for each command run below. Another command that starts work in
    // between would use one up.
    command::frame::testing::refuse_starts(3);
    EXPECT_EQ(run("landing_status", Json::object())->dump(),
              R"({"ok":false,"present":true,"status":null,"error":"Could not read the Landing status."})");
    // The refused poll must not be stored as a result, or later readers would take it for a real
    // status.
    EXPECT_EQ(landing::last(), std::nullopt);
    // A land request turns the refused start into an error, while the task list below wraps the
    // same trouble in a normal answer with "ok" false.
    EXPECT_EQ(run("weave_land", {{"task", "t"}, {"number", 1}, {"headSha", kHead40}}).error().message, kUnreachable);
    // "present" is true here although the config is gone: the work that would have looked for it
    // never ran.
    EXPECT_EQ(run("weave_task_lands", {{"tasks", Json::array()}})->dump(),
              R"({"present":true,"ok":false,"found":false,"error":"Could not reach Landing on this computer."})");
}

}  // namespace
}  // namespace corvex::weave_client
