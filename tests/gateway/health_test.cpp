// The health page's check against the shared fake companion: the health
// document, its ten minutes of memory and one check at a time.
#include "gateway/health.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "command/call.hpp"
#include "command/registry.hpp"
#include "gateway/commands.hpp"
#include "gateway_fixture.hpp"

namespace corvex::health {
namespace {

using namespace std::chrono_literals;
using test::GatewayTest;
using test::J;

// Used both to script the fake's answers and to count its runs. The count compares whole argument
// lists, so a run of the integrations check is not taken for one of the doctor.
const std::vector<std::string> kDoctor = {"doctor", "--json"};
const std::vector<std::string> kIntegrations = {"doctor", "integrations", "--json"};

class HealthPage : public GatewayTest {
protected:
    void SetUp() override {
        GatewayTest::SetUp();
        // With the hold set no service answers or is started, so every check goes through the
        // command line, where the fake can count it.
        service_down();
    }
    // The companion answers both documents (the doctor's after `delay` seconds).
    void answers(const Json& doctor, const Json& integrations, double delay = 0) const {
        fake->scenario({{"cli",
                         {{{"args", kDoctor}, {"json", doctor}, {"delay", delay}},
                          {{"args", kIntegrations}, {"json", integrations}}}}});
    }
    // Claude Code's configuration, with the companion's MCP server or without.
    void claude_config(bool with_companion) const {
        // Another server is declared in both variants, so the two differ only in whether the
        // companion's own is among the top-level ones.
        Json servers = {{"other", {{"command", "x"}}}};
        if (with_companion) servers["cor-vex"] = {{"command", "cor-vex"}, {"args", {"mcp"}}};
        // A project's own servers do not count, only the top-level ones.
        const Json config = {{"numStartups", 3},
                             {"projects", {{"/p", {{"mcpServers", {{"cor-vex", Json::object()}}}}}}},
                             {"mcpServers", servers}};
        test::write_file(home() / ".claude.json", config.dump(2));
    }
    // The facts are handed over at registration, so cv_health judges Claude Code's configuration
    // just as a direct health(true, facts) does.
    Result<Json> command(const std::string& name, Json payload) {
        command::Registry registry;
        gateway::register_commands(registry, facts);
        command::Call call(name, std::move(payload), nullptr, nullptr);
        return (*registry.find(name))(call);
    }
};

TEST_F(HealthPage, TheDoctorsChecksBecomeTheSummary) {
    // A name is cut to its first line that is not blank, its spaces are collapsed, and it is split
    // before "is": the second check becomes "Config file" and "is missing". The shell hook is
    // optional, but its own `needs_attention` brings it into the list; its advice has an empty
    // detail and is dropped while the check stays. Passed is what is counted less what needs
    // attention, 5 - 2 = 3, as a failure without a name is not put in the list.
    const Json doctor = J(R"({"version": "0.7.1", "checks": [
        {"name": "Daemon  runs on   this computer", "ok": true},
        {"name": "\n  \nConfig file  is  missing\nsecond line", "ok": false,
         "advice": {"id": "cfg", "title": "Create it", "detail": "Run setup.", "severity": "error",
                    "actions": [{"label": "Set up", "changes": "writes the config", "commands": ["cor-vex setup"]}]}},
        {"name": "Telemetry", "ok": false, "scored": false},
        {"name": "Shell hook", "ok": false, "optional": true, "needs_attention": true,
         "advice": {"title": "t", "detail": ""}},
        {"name": "  Claude Code instructions are not installed", "ok": false},
        {"name": 7, "ok": false},
        {"ok": true}
    ]})");
    const Json integrations = J(R"({"integrations": [
        {"name": " Claude Code ", "detected": true, "ok": true, "checks": [{"name": "hooks", "ok": true}, {"ok": 1}]},
        {"name": "Codex", "detected": false, "ok": true},
        {"detected": true, "checks": "none"}
    ]})");
    answers(doctor, integrations);
    claude_config(false);

    Json doc = health(true, facts);
    EXPECT_EQ(doc["version"], "0.7.1");
    EXPECT_EQ(doc["doctor_error"], nullptr);
    EXPECT_EQ(doc["integrations_error"], nullptr);
    // Counted: the daemon, the config, the shell hook, the nameless failure
    // and the last one; the unscored telemetry and the instructions (Claude
    // Code does not know the companion's server) are not.
    EXPECT_EQ(doc["doctor"], J(R"({"passed": 3, "total": 5, "needs_attention": 2, "attention": [
        {"name": "Config file", "detail": "is missing",
         "advice": {"id": "cfg", "title": "Create it", "severity": "error", "detail": "Run setup.",
                    "actions": [{"label": "Set up", "changes": "writes the config", "commands": ["cor-vex setup"]}]}},
        {"name": "Shell hook", "detail": ""}
    ], "listed": 5})"));
    // Codex is left out because it was not detected. The name keeps its outer spaces, while
    // `in_app` is judged on the trimmed one. What is missing or of the wrong type gets a fixed
    // value: no name is "Unknown", an `ok` that is absent or 1 is false, and checks that are no
    // list are an empty one.
    EXPECT_EQ(doc["integrations"], J(R"([
        {"name": " Claude Code ", "ok": true, "in_app": true, "checks": [{"name": "hooks", "ok": true}, {"name": "", "ok": false}]},
        {"name": "Unknown", "ok": false, "in_app": false, "checks": []}
    ])"));
    std::vector<std::string> keys;
    for (auto& [k, v] : doc.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"checked_at", "version", "doctor", "doctor_error", "integrations",
                                              "integrations_error"}));
    const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    // The time is in milliseconds since the epoch, taken from the real clock; a minute either way
    // leaves room for a slow machine.
    EXPECT_NEAR(doc["checked_at"].get<double>(), static_cast<double>(now_ms), 60000.0);

    // With the companion's server declared, the instructions check counts and needs attention.
    claude_config(true);
    // Forced, because the document from a moment ago is still fresh and would be returned without
    // a look at the new configuration.
    doc = health(true, facts);
    EXPECT_EQ(doc["doctor"]["total"], 6);
    // The list follows the doctor's order, so this check comes third, after the config and the
    // shell hook. Its name holds no "is" to split at and stays whole, with an empty detail.
    EXPECT_EQ(doc["doctor"]["attention"][2], J(R"({"name": "Claude Code instructions are not installed", "detail": ""})"));
}

TEST_F(HealthPage, TheDoctorsOwnNumbersWithoutChecks) {
    struct Case {
        const char* doctor;
        Json summary;
    };
    // Without any checks the doctor's own numbers serve, and a whole `total` of zero or more is
    // required: 3.0 and -1 give no summary. The other two are optional. A `passed` of 2.0 is not a
    // whole number and becomes null, and an absent `needs_attention` is 0, not worked out as 5 -
    // 4.
    const Case cases[] = {
        {R"({"checks": [], "total": 5, "passed": 4})",
         J(R"({"passed": 4, "total": 5, "needs_attention": 0, "attention": [], "listed": 0})")},
        {R"({"total": 3, "passed": 2.0, "needs_attention": 1})",
         J(R"({"passed": null, "total": 3, "needs_attention": 1, "attention": [], "listed": 0})")},
        {R"({"total": 3.0})", nullptr},
        {R"({"total": -1})", nullptr},
        {R"({"checks": {}})", nullptr},
        {R"([1, 2])", nullptr},
    };
    for (const auto& c : cases) {
        answers(J(c.doctor), J(R"({"integrations": "none"})"));
        const Json doc = health(true, facts);
        EXPECT_EQ(doc["doctor"], c.summary) << c.doctor;
        // The error is set exactly when there is no summary, so the page has one or the other to
        // show. The integrations fail on their own account and do not touch the doctor's part.
        EXPECT_EQ(doc["doctor_error"], c.summary.is_null() ? Json("Corvex's check gave no answer.") : Json())
            << c.doctor;
        EXPECT_EQ(doc["integrations"], nullptr);
        EXPECT_EQ(doc["integrations_error"], "Corvex gave no integrations document.");
        later(1s);
    }
}

TEST_F(HealthPage, WithoutTheCompanionBothErrorsSaySo) {
    // health() still returns a document when the program is gone; each half carries the failure in
    // its own error member.
    fs::remove(fake->program());
    const Json doc = health(true, facts);
    EXPECT_EQ(doc["version"], nullptr);
    EXPECT_EQ(doc["doctor"], nullptr);
    EXPECT_EQ(doc["doctor_error"], "cor-vex is not on the login PATH.");
    EXPECT_EQ(doc["integrations"], nullptr);
    EXPECT_EQ(doc["integrations_error"], "cor-vex is not on the login PATH.");
}

TEST_F(HealthPage, TwoForcedCallsAtOnceRunOneCheck) {
    // The delay of one second keeps the first check running long enough for the second call to
    // meet it.
    answers(J(R"({"version": "1.0.0", "checks": [{"name": "a", "ok": true}]})"), J(R"({"integrations": []})"), 1.0);
    auto first = std::async(std::launch::async, [this] { return health(true, facts); });
    // The second call comes while the first one's check is under way.
    for (int i = 0; i < 3000 && runs_of(kDoctor) == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(runs_of(kDoctor), 1);
    auto second = std::async(std::launch::async, [this] { return health(true, facts); });
    const Json a = first.get();
    const Json b = second.get();
    // `checked_at` is part of the comparison, so equal documents mean that the second call was
    // given the first one's result. Even a forced call joins a check under way.
    EXPECT_EQ(a, b);
    EXPECT_EQ(runs_of(kDoctor), 1);
    EXPECT_EQ(runs_of(kIntegrations), 1);
}

TEST_F(HealthPage, ADocumentIsKeptTenMinutesUnlessForcedOrForgotten) {
    answers(J(R"({"version": "1.0.0", "total": 1})"), J(R"({"integrations": []})"));
    EXPECT_EQ(last_health(), std::nullopt);
    // Not forced, but with nothing remembered the check has to run.
    const Json first = health(false, facts);
    EXPECT_EQ(last_health(), first);
    later(599s);
    EXPECT_EQ(health(false, facts), first);
    EXPECT_EQ(runs_of(kDoctor), 1);
    // 599 s + 1 s is exactly the limit: a document is kept while it is younger than 600 s and no
    // longer.
    later(1s);
    (void)health(false, facts);
    EXPECT_EQ(runs_of(kDoctor), 2) << "at 600 s the check runs again";

    (void)health(true, facts);
    EXPECT_EQ(runs_of(kDoctor), 3) << "forced";
    // Unlike force, this runs nothing; it only empties the memory, so the next ordinary call has
    // to check.
    changed();
    EXPECT_EQ(last_health(), std::nullopt);
    (void)health(false, facts);
    EXPECT_EQ(runs_of(kDoctor), 4) << "after a change of the companion";
}

TEST_F(HealthPage, TheCommandRunsAFreshCheckUnlessToldOtherwise) {
    answers(J(R"({"version": "1.0.0", "total": 1})"), J(R"({"integrations": []})"));
    // `cachedOnly` does not start the companion. With nothing remembered the answer is a null, not
    // a failure.
    EXPECT_EQ(command("cv_health", {{"cachedOnly", true}}), Json()) << "nothing remembered yet";
    EXPECT_EQ(runs_of(kDoctor), 0);
    auto fresh = command("cv_health", Json::object());
    ASSERT_TRUE(fresh);
    EXPECT_EQ((*fresh)["version"], "1.0.0");
    auto again = command("cv_health", Json::object());
    ASSERT_TRUE(again);
    EXPECT_EQ(runs_of(kDoctor), 2) << "absent force means forced";
    // Comparing with `again` shows that the second forced check replaced the first document in
    // memory.
    EXPECT_EQ(command("cv_health", {{"force", false}}), *again);
    EXPECT_EQ(command("cv_health", {{"cachedOnly", true}}), *again);
    EXPECT_EQ(runs_of(kDoctor), 2);
    // `force` must be a boolean. Another type is refused instead of being read as forced or not.
    EXPECT_FALSE(command("cv_health", {{"force", "yes"}}));

    // The command form of changed(): it answers null, and the document remembered until now is
    // gone.
    EXPECT_EQ(command("cv_instance_changed", Json::object()), Json());
    EXPECT_EQ(command("cv_health", {{"cachedOnly", true}}), Json());
}

}  // namespace
}  // namespace corvex::health
