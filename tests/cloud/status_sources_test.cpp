// Where this computer's status card comes from: the cache, the companion's
// service, its command line; the team-stop completion; and the account
// guard around a read.
#include <gtest/gtest.h>

#include "../companion/companion_fixture.hpp"
#include "cloud/account_scope.hpp"
#include "cloud/cloud.hpp"
#include "companion/cloud_run.hpp"
#include "companion/instance_channel.hpp"

namespace corvex::cloud {
namespace {

using namespace std::chrono_literals;

const std::vector<std::string> kJsonArgs = {"cloud", "status", "--json"};
const std::vector<std::string> kTextArgs = {"cloud", "status"};

Json status_doc(const std::string& user) {
    return Json{{"connected", true},
                {"available", true},
                {"user", {{"id", user}}},
                {"url", "https://cloud.example/app"},
                {"role", "member"},
                {"team_stop", {{"active", false}, {"cache", "fresh"}, {"generation", 2}, {"may_stop", true}}}};
}

Json cli_entry(const std::vector<std::string>& args, const Json& answer) {
    Json entry = answer;
    entry["args"] = args;
    return entry;
}

class StatusSources : public test::CompanionTest {
protected:
    void SetUp() override {
        CompanionTest::SetUp();
        // The system profile sets PATH afresh for a login shell.
        test::write_file(home() / ".profile", "PATH='" + bin().string() + "':\"$PATH\"; export PATH\n");
        forget_all();
        account_scope::testing::reset_seen();
        project = root() / "project";
        fs::create_directories(project);
    }
    void TearDown() override {
        testing::set_after_read({});
        instance::testing::set_shell_limit(0ns);
        forget_all();
        CompanionTest::TearDown();
    }
    void cli(const Json& json_answer, const Json& text_answer = Json{{"stdout", "Workspace: Acme\n"}}) {
        Json s = scenario_base;
        s["cli"] = Json::array({cli_entry(kJsonArgs, json_answer), cli_entry(kTextArgs, text_answer)});
        fake->scenario(s);
    }
    int json_runs() const { return fake->count(kJsonArgs); }

    fs::path project;
    Json scenario_base = Json::object();
};

TEST_F(StatusSources, AGoodCardIsKeptAMinuteAndFreshReadsAgain) {
    cli(Json{{"json", status_doc("u1")}});
    const Json first = status(project.string(), false);
    ASSERT_EQ(first["ok"], true) << first;
    EXPECT_EQ(first["workspace"], "Acme");
    EXPECT_EQ(status(project.string(), false), first);
    EXPECT_EQ(json_runs(), 1) << "the second call started nothing";
    (void)status(project.string(), true);
    EXPECT_EQ(json_runs(), 2);

    cli(Json{{"stdout", "oops\n"}, {"exit", 1}});
    const Json bad = status(std::string("/no/such/folder"), true);
    EXPECT_EQ(bad["ok"], false);
    (void)status(std::string("/no/such/folder"), false);
    EXPECT_EQ(json_runs(), 4) << "an error card is not kept";
    EXPECT_EQ(fake->run_entries().back()["cwd"], home().string()) << "a missing folder reads in the home folder";
}

TEST_F(StatusSources, CommandLineOutcomes) {
    const struct {
        const char* what;
        Json json_answer;
        Json want;  // members that must match
        bool remove_program = false;
        std::chrono::nanoseconds limit = 0ns;
    } rows[] = {
        {"JSON with exit 3", Json{{"json", status_doc("u1")}, {"exit", 3}}, Json{{"ok", true}, {"connected", true}}},
        {"unknown command", Json{{"stderr", "error: Unknown Command 'cloud'\n"}, {"exit", 2}},
         Json{{"ok", false},
              {"code", "needs_update"},
              {"error", "This Corvex has no cloud command. Update it in Settings \u203a Corvex."}}},
        {"no JSON, words on the error stream", Json{{"stdout", "plain\n"}, {"stderr", "\n  first problem \r\nsecond\n"}},
         Json{{"ok", false}, {"error", "first problem"}}},
        {"a hang", Json{{"hang", true}}, Json{{"ok", false}, {"error", std::string(instance::kLate)}}, false, 1s},
        {"65 MiB", Json{{"bytes", 65 << 20}}, Json{{"ok", false}, {"error", std::string(instance::kTooMuch)}}},
        {"no companion", Json{{"json", status_doc("u1")}},
         Json{{"ok", false}, {"code", "not_installed"}, {"error", "Corvex is not installed on this computer."}}, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        instance::testing::set_shell_limit(row.limit);
        cli(row.json_answer);
        if (row.remove_program) fs::remove(fake->program());
        const Json card = status(project.string(), true);
        for (auto it = row.want.begin(); it != row.want.end(); ++it) EXPECT_EQ(card[it.key()], it.value()) << card;
    }
}

TEST_F(StatusSources, TheServiceAnswersFirstAndIsCompletedFromTheCommandLine) {
    Json answer = Json{{"contract", "local-read/1"},
                       {"kind", "cloud.status"},
                       {"connected", true},
                       {"available", true},
                       {"user", {{"id", "u1"}}},
                       {"url", "https://cloud.example"},
                       {"workspace", {{"name", "From service"}}},
                       {"project", {{"root", (project / "").string()}, {"vault", "v1"}}},
                       {"capture", {{"considered", 1}}}};
    auto route = [&](const Json& body, const Json& extra) {
        Json r = Json{{"method", "GET"}, {"path", "/v1/local/cloud/status"}, {"kind", "cloud.status"},
                      {"params", {"project_root"}}, {"json", body}};
        for (auto it = extra.begin(); it != extra.end(); ++it) r[it.key()] = it.value();
        return r;
    };
    scenario_base["service"] = Json{{"routes", Json::array({route(answer, Json::object())})}};
    cli(Json{{"json", status_doc("u1")}});
    fake->start_service();

    Json card = status(project.string(), true);
    EXPECT_EQ(card["via"], "socket") << card;
    EXPECT_EQ(card["workspace"], "From service");
    EXPECT_EQ(card["project"].dump(), R"({"name":"project","shared":true,"vault":"v1"})");
    EXPECT_EQ(card["capture"], (Json{{"considered", 1}}));
    // No team-stop block in the service's answer: the command line's.
    EXPECT_EQ(card["team_stop_offered"], true);
    EXPECT_EQ(card["team_stop_released"], 2);
    EXPECT_EQ(card["may_stop"], true);
    EXPECT_EQ(card["role"], "member");
    EXPECT_EQ(json_runs(), 1);
    ASSERT_FALSE(fake->requests_to("/v1/local/cloud/status").empty());
    EXPECT_NE(fake->requests_to("/v1/local/cloud/status").back()["target"].get<std::string>().find("project_root="),
              std::string::npos);

    // Cases the command line answers instead.
    Json no_project = Json{{"contract", "local-read/1"}, {"error", {{"code", "no_project"}, {"message", "no"}}}};
    Json other_contract = answer;
    other_contract["contract"] = "local-read/2";
    Json without_project = answer;
    without_project.erase("project");
    const struct {
        const char* what;
        Json route;
        bool folder;
    } rows[] = {
        {"no_project", route(no_project, Json::object()), true},
        {"another contract", route(other_contract, Json::object()), true},
        {"no project member", route(without_project, Json::object()), true},
        {"a route that needs a project, without a folder", route(answer, Json{{"project", true}}), false},
        {"a route without project_root, with a folder", route(answer, Json{{"params", Json::array()}}), true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        scenario_base["service"] = Json{{"routes", Json::array({row.route})}};
        cli(Json{{"json", status_doc("u1")}});
        instance::invalidate();  // the capabilities are read afresh
        const int before = json_runs();
        const Json c = row.folder ? status(project.string(), true) : status(std::nullopt, true);
        EXPECT_EQ(c["ok"], true);
        EXPECT_FALSE(c.contains("via")) << c;
        EXPECT_EQ(json_runs(), before + 1);
    }

    // A connected service card whose command line says not connected stays as it was.
    Json connected_off = status_doc("u1");
    connected_off["connected"] = false;
    scenario_base["service"] = Json{{"routes", Json::array({route(answer, Json::object())})}};
    cli(Json{{"json", connected_off}});
    instance::invalidate();
    card = status(project.string(), true);
    EXPECT_EQ(card["via"], "socket");
    EXPECT_EQ(card["team_stop_offered"], false);
    EXPECT_EQ(card["may_stop"], nullptr);
}

TEST_F(StatusSources, AnAccountSwitchDuringAReadKeepsOnlyTheSecondAttempt) {
    cli(Json{{"json", status_doc("u1")}});
    const Json first = status(project.string(), true);
    ASSERT_EQ(first["ok"], true);
    const Json u2_card = parse_status(status_doc("u2").dump());

    int hooks = 0;
    testing::set_after_read([&] {
        if (hooks++ > 0) return;
        // Another read sees the new account while this one runs.
        cli(Json{{"json", status_doc("u2")}});
        ASSERT_TRUE(account_scope::observe(u2_card, account_scope::epoch()).current);
    });
    const std::uint64_t before = account_scope::epoch();
    const Json card = status(project.string(), true);
    EXPECT_EQ(account_scope::epoch(), before + 1);
    EXPECT_EQ(card["account"], u2_card["account"]);
    EXPECT_EQ(json_runs(), 3);
    auto kept = cached(project.string());
    ASSERT_TRUE(kept);
    EXPECT_EQ((*kept)["account"], u2_card["account"]) << "nothing of the first attempt is kept";

    // Overtaken twice: the account-changed answer, nothing kept.
    forget_all();
    testing::set_after_read([] { (void)account_scope::advance(); });
    const Json changed = status(project.string(), true);
    EXPECT_EQ(changed.dump(), R"({"ok":false,"available":false,"code":"account_changed","connected":false})");
    EXPECT_EQ(testing::cached_entries(), 0u);

    // A forgotten epoch is not served even within the minute.
    testing::set_after_read({});
    (void)status(project.string(), true);
    ASSERT_TRUE(cached(project.string()));
    forget_account(account_scope::epoch());
    EXPECT_FALSE(cached(project.string()));
}

}  // namespace
}  // namespace corvex::cloud
