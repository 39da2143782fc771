// The signed team actions and team plans through the dispatcher, against the
// shared fake companion, which verifies every signature with the public key
// of this computer's real device key (on a private keyring) as the person's
// team would.
#include "team_sign/commands.hpp"

#include <gtest/gtest.h>

#include "app_state/app_key.hpp"
#include "chat_key/keys.hpp"
#include "cloud/account_scope.hpp"
#include "cloud/cloud.hpp"
#include "command/dispatch.hpp"
#include "command/registry.hpp"
#include "companion/instance_testing.hpp"
#include "support/fake_corvex.hpp"
#include "support/keyring.hpp"
#include "support/recording_host.hpp"
#include "team_sign/plan_updates.hpp"

namespace corvex::team_sign {
namespace {

namespace fs = std::filesystem;
using test::invoke;
using test::json_payload;

constexpr const char* kInstance = "0123abcd-0123-4567-89ab-0123456789ab";
constexpr const char* kVault = "0123456789abcdef0123456789abcdef";
// A long run of one letter is easy to search for, which `in_our_files` relies on to show that the
// app key was not written to disk.
const std::string kAppKey(64, 'b');

// Runs each command by name through a real dispatcher, with the fake companion found on PATH. The
// caches and the app key are shared by the whole process, so they are reset on both sides of every
// test.
class TeamSignCommands : public test::KeyringTest {
protected:
    void SetUp() override {
        KeyringTest::SetUp();
        fake = std::make_unique<test::FakeCorvex>(bin(), root());
        // A login shell reads this file. The fake's directory goes in front of the PATH already
        // set, so the fake is found before any companion installed on the machine.
        test::write_file(home() / ".profile", "PATH='" + bin().string() + "':\"$PATH\"; export PATH\n");
        cloud::forget_all();
        plan_updates::clear();
        account_scope::testing::reset_seen();
        app_key::testing::set_key(kAppKey);
        auto registry = std::make_shared<command::Registry>();
        register_commands(*registry);
        dispatcher = std::make_unique<command::Dispatcher>(registry, &host);
        project = root() / "project";
        fs::create_directories(project);
    }
    // The dispatcher goes before the fake its commands talk to, and the base class comes last
    // because the fake was built in its directories.
    void TearDown() override {
        dispatcher.reset();
        fake.reset();
        instance::testing::reset();
        cloud::forget_all();
        plan_updates::clear();
        app_key::testing::set_key(std::nullopt);
        KeyringTest::TearDown();
    }
    // The instance id here must equal the one in each scenario's `team`, since signed frames name
    // the instance.
    Json status_entry() const {
        return {{"args", {"cloud", "status", "--json"}},
                {"json", {{"connected", true}, {"available", true}, {"instance", {{"id", kInstance}}},
                          {"user", {{"id", "u"}}}}}};
    }
    // Returns the command's value, which may itself be a refusal with `ok` false; only a rejection
    // by the dispatcher fails the test here. `EXPECT` is used because `ASSERT` cannot return from
    // a function with a result, so a rejection gives null instead of reading an empty optional.
    Json call(const std::string& name, const Json& payload) {
        auto answer = invoke(*dispatcher, name, json_payload(payload.dump()));
        EXPECT_TRUE(answer.answered);
        EXPECT_TRUE(answer.value) << answer.rejection;
        return answer.value ? *answer.value : Json();
    }
    bool in_our_files(const std::string& needle) const {
        for (const fs::path& dir : {app_data(), home()}) {
            // The directory iterator throws on a path that does not exist, and a test may not have
            // created either one.
            if (!fs::exists(dir)) continue;
            for (const auto& f : fs::recursive_directory_iterator(dir))
                if (f.is_regular_file() && test::read_file(f.path()).find(needle) != std::string::npos) return true;
        }
        return false;
    }

    std::unique_ptr<test::FakeCorvex> fake;
    // Declared before the dispatcher, which keeps its address, so it is also destroyed after it.
    test::RecordingHost host;
    std::unique_ptr<command::Dispatcher> dispatcher;
    fs::path project;
};

TEST_F(TeamSignCommands, ProposalTheFakeVerifies) {
    start_keyring(true);
    // The key is made before the scenario because the fake needs its public half to verify with.
    // The command then has to find this same key on the keyring.
    auto key = chat_key::task_propose_this_computer();
    ASSERT_TRUE(key) << key.error().message;
    const auto routes = Json::array({
        {{"method", "POST"}, {"path", "/v1/local/tasks/propose/prepare"}, {"kind", "tasks.propose.prepare"},
         {"team", "tasks.propose.prepare"}},
        {{"method", "POST"}, {"path", "/v1/local/tasks/propose"}, {"kind", "tasks.propose"}, {"team", "tasks.propose"}},
    });
    Json team = {{"instance_id", kInstance}, {"task_public_key", key->public_key_b64()}, {"vault_id", kVault}};
    fake->scenario({{"team", team}, {"cli", {status_entry()}}, {"service", {{"routes", routes}}}});
    fake->start_service();

    const Json payload = {{"cwd", project.string()}, {"title", "Fix the login page"}, {"acceptance", "Tests pass"}};
    const Json out = call("task_propose_signed", payload);
    EXPECT_EQ(out["ok"], true) << out.dump();
    EXPECT_EQ(out["signed"], true);
    EXPECT_EQ(out["doc"]["signed"], true) << "the fake verified the signature";
    const auto prepared = fake->requests_to("/v1/local/tasks/propose/prepare");
    ASSERT_EQ(prepared.size(), 1u);
    // The app key travels as a request header, and the next check makes sure it was not also left
    // in a file.
    EXPECT_NE(prepared[0]["head"].get<std::string>().find("x-corvex-app-key: " + kAppKey), std::string::npos);
    EXPECT_FALSE(in_our_files(kAppKey));

    // A key the team does not hold: the fake refuses, the key is unbound.
    team["task_public_key"] = chat_key::optin_this_computer()->public_key_b64();
    fake->scenario({{"team", team}, {"cli", {status_entry()}}, {"service", {{"routes", routes}}}});
    const Json refused = call("task_propose_signed", payload);
    EXPECT_EQ(refused["ok"], false);
    EXPECT_EQ(refused["code"], "signature_invalid") << refused.dump();
    EXPECT_EQ(refused["reason"], "signature_invalid");
}

// Turning pickup on goes through the command line, not the service: no service is started here,
// and the checks read the fake's recorded runs.
TEST_F(TeamSignCommands, TurnOnTheFakeVerifies) {
    start_keyring(true);
    auto key = chat_key::optin_this_computer();
    ASSERT_TRUE(key) << key.error().message;
    fake->scenario({{"team", {{"instance_id", kInstance}, {"optin_public_key", key->public_key_b64()}}},
                    {"cli", {status_entry()}}});
    const Json payload = {{"cwd", project.string()}, {"vaults", {kVault}}, {"dailyBudget", {{"tasks", 3}}}};
    const Json out = call("worker_turn_on_signed", payload);
    ASSERT_EQ(out["ok"], true) << out.dump();
    EXPECT_EQ(out["doc"]["worker_on"], true);
    const auto runs = fake->run_entries();
    // The third argument tells the runs apart: "cloud worker on --json" has "on" at index 2, where
    // the status run has "status".
    const auto on = std::find_if(runs.begin(), runs.end(), [](const Json& r) {
        // Runs with shorter argument lists are passed over, never read past their end.
        const Json& argv = r.at("argv");
        return argv.size() > 2 && argv[2] == "on";
    });
    ASSERT_NE(on, runs.end());
    // The app key reaches the companion through its environment.
    EXPECT_EQ((*on)["env"]["COR_VEX_APP_KEY"], kAppKey);
    EXPECT_EQ((*on)["cwd"], project.string());
    EXPECT_FALSE(in_our_files(kAppKey));

    // Without an app key: the status run and the signing happen, the turn-on
    // run does not.
    app_key::testing::set_key(std::nullopt);
    const Json refused = call("worker_turn_on_signed", payload);
    EXPECT_EQ(refused["code"], "app_only");
    // Counts run over the whole test: two status runs are one for each call, and the single
    // turn-on run below belongs to the first call.
    EXPECT_EQ(fake->count({"cloud", "worker", "status", "--json"}), 2);
    EXPECT_EQ(fake->count({"cloud", "worker", "on", "--json"}), 1);
}

TEST_F(TeamSignCommands, PublishThenFreshUpdates) {
    const std::string plan = "plan_0123456789ab";
    const Json updates = {{"contract", "local-read/1"},
                          {"kind", "cloud.plan.updates"},
                          {"project_root", project.string()},
                          {"plans", Json::array()}};
    // Used both to script the answer and to count the runs, so the two cannot drift apart. The
    // project path is part of the match.
    const std::vector<std::string> read_args = {"cloud", "plan", "updates", "--json", "--project-root",
                                                project.string()};
    fake->scenario({{"cli",
                     {{{"args", read_args}, {"json", updates}},
                      {{"args", {"cloud", "plan", "publish", "--json"}},
                       {"json", {{"ok", true}, {"plan_id", plan}, {"version", 1},
                                 {"content_sha256", "sha256:" + std::string(64, 'e')}}}}}}});
    const Json read = {{"projectRoot", project.string()}};
    EXPECT_EQ(call("plan_updates", read)["available"], true);
    EXPECT_EQ(call("plan_updates", read)["available"], true);
    // Two reads and one run: the second answer came from the cache.
    EXPECT_EQ(fake->count(read_args), 1);

    const Json body = {{"title", "Plan"}, {"goal", "Goal"}, {"sessions", Json::array()}};
    const Json published = call("plan_publish", {{"projectRoot", project.string()},
                                                 {"body", body},
                                                 {"idempotencyKey", "01234567-89ab-cdef-0123-456789abcdef"}});
    // The companion also answered a content hash. The exact comparison shows that it is not passed
    // on.
    EXPECT_EQ(published, (Json{{"ok", true}, {"plan_id", plan}, {"version", 1}}));
    const auto runs = fake->run_entries();
    // Compared as text, so the order of the members counts too. The idempotency key changes its
    // spelling for the companion, and the body goes through in the order the caller gave.
    EXPECT_EQ(runs.back()["stdin"],
              R"({"idempotency_key":"01234567-89ab-cdef-0123-456789abcdef","body":{"title":"Plan","goal":"Goal","sessions":[]}})");
    EXPECT_EQ(runs.back()["cwd"], project.string());
    EXPECT_EQ(call("plan_updates", read)["available"], true);
    EXPECT_EQ(fake->count(read_args), 2) << "the publish emptied the cache";

    // A release refused before its work leaves the cache; one refused by its
    // work (no companion offers releases) empties it.
    Json release = {{"projectRoot", project.string()}, {"planId", plan}, {"version", 1},
                    {"directive", plan + ":2:all"}, {"agentId", "a"}, {"goal", "g"}};
    // The directive names version 2 while the payload says 1, which is refused from the arguments
    // alone. The read that follows is still answered from the cache, so the count stays at 2.
    EXPECT_EQ(call("plan_release", release)["code"], "invalid_argument");
    call("plan_updates", read);
    EXPECT_EQ(fake->count(read_args), 2);
    // Now the versions agree and the release gets as far as its work. It fails there, but the
    // cache is emptied anyway, and the next read raises the count to 3.
    release["directive"] = plan + ":1:all";
    EXPECT_EQ(call("plan_release", release)["code"], "unsupported");
    call("plan_updates", read);
    EXPECT_EQ(fake->count(read_args), 3);
}

// Two kinds of answer are kept apart: a payload that does not decode is rejected with the
// argument's name, while one that decodes but cannot be used gets a value with a code. A project
// root shaped like an option is treated as no project, since it would be passed as a command line
// argument.
TEST_F(TeamSignCommands, AnswersWithoutTheCompanion) {
    const struct Row {
        const char* name;
        // Kept as raw JSON so that rows can hold payloads a typed caller could not build. One
        // expected value uses the R"x( form because its sentence contains a closing bracket
        // followed by a quote, which would end a plain raw string.
        const char* payload;
        const char* value;      // the JSON answered, or null for a rejection
        const char* rejection;
    } rows[] = {
        {"plan_updates", R"({"projectRoot":"  "})", R"({"ok":true,"available":false,"code":"no_project"})", ""},
        {"plan_updates", R"({"projectRoot":"--project-root"})", R"({"ok":true,"available":false,"code":"no_project"})",
         ""},
        {"plan_release",
         R"({"projectRoot":"/p","planId":"plan_0123456789ab","version":3,"directive":"plan_0123456789ab:4:api","agentId":"a","goal":"g"})",
         R"x({"ok":false,"code":"invalid_argument","error":"Corvex did not take the release (an error in the app)"})x", ""},
        {"plan_publish",
         R"({"projectRoot":"/nowhere","body":{"title":"T","goal":"G","sessions":[]},"idempotencyKey":"01234567-89ab-cdef-0123-456789abcdef"})",
         R"({"ok":false,"code":"invalid_argument"})", ""},
        {"plan_publish", R"({"projectRoot":"/p","body":{"title":"T","goal":"G","sessions":[],"x":1},"idempotencyKey":"k"})",
         nullptr,
         "invalid args `body` for command `plan_publish`: unknown field `x`, expected one of `title`, `goal`, "
         "`decisions`, `sessions`"},
        {"worker_turn_on_signed", R"({"cwd":"/nowhere","vaults":[]})",
         R"({"ok":false,"code":"no_folder","error":"Open a project folder first, then turn task pickup on. Task pickup was not turned on."})",
         ""},
        {"task_propose_signed", R"({"cwd":"/p","title":"T"})", nullptr,
         "invalid args `acceptance` for command `task_propose_signed`: command task_propose_signed missing required "
         "key acceptance"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.name) + " " + r.payload);
        auto answer = invoke(*dispatcher, r.name, json_payload(r.payload));
        ASSERT_TRUE(answer.answered);
        if (r.value) {
            ASSERT_TRUE(answer.value) << answer.rejection;
            // Parsing and dumping the expected text removes differences in spacing but keeps the
            // member order, so the order is part of the check.
            EXPECT_EQ(answer.value->dump(), Json::parse(r.value).dump());
        } else {
            EXPECT_FALSE(answer.value);
            EXPECT_EQ(answer.rejection, r.rejection);
        }
    }
    // Checked before the scenario below, so it speaks for the rows alone.
    EXPECT_TRUE(fake->runs().empty()) << "nothing asked the companion";
    // Without a service that offers them, neither publishing nor releasing.
    fake->scenario({{"service", {{"capabilities", {{"kind", "capabilities"}, {"routes", Json::array()},
                                                    {"commands", {{"cloud.plan", {{{"verb", "release"},
                                                                                   {"via", {"route"}}}}}}}}}}}});
    fake->start_service();
    EXPECT_EQ(call("plan_send_offered", Json::object()), false);
    // The directive's version matches this time, so "unsupported" comes from the missing offer and
    // not from the argument check.
    EXPECT_EQ(call("plan_release", {{"projectRoot", "/p"}, {"planId", "plan_0123456789ab"}, {"version", 3},
                                    {"directive", "plan_0123456789ab:3:all"}, {"agentId", "a"}, {"goal", "g"}})["code"],
              "unsupported");
}

}  // namespace
}  // namespace corvex::team_sign
