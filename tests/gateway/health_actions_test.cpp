// The health page's versions, services, posture and quiet actions against
// the shared fake companion.
#include "gateway/health.hpp"

#include <gtest/gtest.h>

#include "command/call.hpp"
#include "command/registry.hpp"
#include "companion/instance_channel.hpp"
#include "gateway/commands.hpp"
#include "gateway_fixture.hpp"

namespace corvex::health {
namespace {

using namespace std::chrono_literals;
using test::GatewayTest;
using test::J;
using test::local;

// The command line's capabilities, listing the status kinds it reads.
Json cli_caps(Json kinds) {
    // An entry for the fake's `cli` list: the arguments it answers and the JSON it prints for
    // them. The routes are left empty, so what the companion offers in a test rests on `kinds`
    // alone.
    return {{"args", {"capabilities", "--json"}},
            {"json", {{"kind", "capabilities"}, {"routes", Json::array()}, {"kinds", std::move(kinds)}}}};
}

class HealthActions : public GatewayTest {
protected:
    void SetUp() override {
        GatewayTest::SetUp();
        // The folder has to exist before init() names it: the hold's marker and the pin file are
        // both looked for in there.
        fs::create_directories(app_data());
        init(app_data());
    }
    // Runs a command by its name, the way the page reaches it. The registry is made anew for each
    // call, so whatever one call remembers for the next lives behind the commands, not in the
    // registry. The name must be a registered one, since what find() returns is dereferenced at
    // once.
    Result<Json> command(const std::string& name, Json payload = Json::object()) {
        command::Registry registry;
        gateway::register_commands(registry, facts);
        command::Call call(name, std::move(payload), nullptr, nullptr);
        return (*registry.find(name))(call);
    }
    // The same file that the terminal's pin and unpin lines write and remove, so a pin set in the
    // terminal is what versions() reads back.
    fs::path pin_file() const { return app_data() / "corvex-pinned-version"; }
};

TEST_F(HealthActions, AQuietActionSetsTheHoldFirstAndForgetsWhatWasRemembered) {
    // The fake's "daemon stop" fails when no service runs: the hold stays set.
    ASSERT_FALSE(instance::held());
    auto stopped = quiet("service-stop");
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().message, "cor-vex: the service is not running");
    // The hold stands although the command failed. It records the person's wish, which services()
    // shows as `stopped_by_you`, and not the outcome of the command.
    EXPECT_TRUE(instance::held());
    EXPECT_TRUE(fs::exists(app_data() / "corvex-service-stopped"));
    // Entry 0 is the stop itself, so quiet() may not ask the companion anything before it runs the
    // action.
    const auto run = fake->run_entries().at(0);
    EXPECT_EQ(run["argv"], Json({"daemon", "stop"}));
    EXPECT_EQ(run["cwd"], home().string()) << "run in the home folder";

    // "service-start" clears the hold and starts the service.
    ASSERT_TRUE(quiet("service-start")) << "the fake starts its service";
    EXPECT_FALSE(instance::held());
    EXPECT_TRUE(instance::service_state().listening);

    // A remembered health document is forgotten by every quiet action.
    (void)health(true, facts);
    ASSERT_TRUE(last_health());
    // Telemetry has nothing to do with the service, which shows that forgetting is not tied to the
    // two service actions.
    ASSERT_TRUE(quiet("telemetry-off"));
    EXPECT_EQ(last_health(), std::nullopt);
}

TEST_F(HealthActions, AnIdOutsideTheTableRunsNothing) {
    (void)health(true, facts);
    // Counted after the check above, so that its own runs of the companion do not blur the
    // comparison below.
    const auto before = fake->run_entries().size();
    // The id is compared exactly, with no trimming and no folding of case. "secrets-off" and
    // "doctor-fix" are real ids, but of terminal actions, which action_line() turns into a command
    // line; the quiet table must not accept them.
    for (const char* id : {"secrets-off", "Service-stop", "service-stop ", "doctor-fix", ""}) {
        auto r = command("cv_quiet_action", {{"action", id}});
        ASSERT_FALSE(r) << id;
        EXPECT_EQ(r.error().message, std::string(id) + " is not an action the app runs.");
    }
    EXPECT_EQ(fake->run_entries().size(), before);
    EXPECT_FALSE(instance::held());
    EXPECT_TRUE(last_health()) << "the caches stay";
}

TEST_F(HealthActions, AFailedQuietActionSaysWhatTheCompanionSaid) {
    struct Case {
        Json entry;
        std::string sentence;
    };
    // The sentence is the first line of stderr that is not blank, trimmed; without stderr it is
    // taken from stdout in the same way, and without either a fixed sentence stands in. In the
    // first case the empty line is skipped, the spaces around "proxy: port 8080 is taken" go, and
    // "more" and stdout are ignored. A long line is cut: 250 characters become 200.
    const Case cases[] = {
        {{{"stderr", "\n  proxy: port 8080 is taken  \nmore\n"}, {"stdout", "ignored\n"}, {"exit", 1}},
         "proxy: port 8080 is taken"},
        {{{"stdout", "   \n  second line \n"}, {"exit", 3}}, "second line"},
        {{{"exit", 1}}, "Corvex refused it."},
        {{{"stderr", std::string(250, 'e')}, {"exit", 1}}, std::string(200, 'e')},
    };
    for (const auto& c : cases) {
        Json entry = c.entry;
        entry["args"] = {"proxy", "stop"};
        fake->scenario({{"cli", {entry}}});
        auto r = command("cv_quiet_action", {{"action", "proxy-stop"}});
        ASSERT_FALSE(r) << c.entry.dump();
        EXPECT_EQ(r.error().message, c.sentence) << c.entry.dump();
    }
    // With no entries the fake gives its own answer and the action succeeds. A success carries no
    // value, hence the null.
    fake->scenario(Json::object());
    EXPECT_EQ(command("cv_quiet_action", {{"action", "proxy-stop"}}), Json());
}

TEST_F(HealthActions, PostureShowsBothStatusDocuments) {
    service_down();
    fake->scenario({{"cli", {cli_caps({"security.status", "telemetry.status"})}}});
    // Run before the posture is read, so that `enabled` below can only be false if the action
    // changed the fake's own state. The scenario scripts the capabilities alone; both status
    // documents are the fake's builtin ones.
    ASSERT_TRUE(quiet("telemetry-off"));
    auto posture = command("cv_posture");
    ASSERT_TRUE(posture);
    EXPECT_EQ((*posture)["security"],
              J(R"({"state": "ok", "via": "cli", "doc": {"kind": "security.status", "contract": "local-read/1",
                    "secrets": {"scanning": true}}})"));
    EXPECT_EQ((*posture)["telemetry"]["doc"]["enabled"], false) << "the quiet action reached the companion";

    // A companion that does not offer the telemetry document still shows its security.
    fake->scenario({{"cli", {cli_caps({"security.status"})}}});
    // The kinds are remembered, so without this reset the earlier list, which still offers
    // telemetry, could answer.
    gateway::testing::reset();
    posture = command("cv_posture");
    ASSERT_TRUE(posture);
    EXPECT_EQ((*posture)["telemetry"]["state"], "unsupported");
    EXPECT_EQ((*posture)["security"]["state"], "ok");
}

TEST_F(HealthActions, VersionsFromTheUpdateDocument) {
    service_down();
    struct Case {
        Json update;
        Json want;  // the members compared
    };
    // A leading "v" is dropped, and a version may be a plain string or an object's `version`. A
    // receipt counts when it is an object, even an empty one; null and false do not. A flag that
    // is not a boolean, like "no", becomes null. In the second case "abc" names no version, so
    // `current` falls back to the 1.0.0 of the remembered health check.
    const Case cases[] = {
        {{{"current", "v0.6.0"}, {"active", {{"version", "0.6.1-rc.2"}}}, {"kept", "0.5.9"}, {"receipt", Json::object()},
          {"pinned", nullptr}, {"auto_update", true}, {"notify_only", "no"}},
         {{"current", "0.6.0"}, {"active", "0.6.1-rc.2"}, {"kept", "0.5.9"}, {"receipt", true}, {"pinned", nullptr},
          {"auto_update", true}, {"notify_only", nullptr}}},
        {{{"current", "abc"}, {"receipt", nullptr}},
         {{"current", "1.0.0"}, {"active", nullptr}, {"receipt", false}}},
        {{{"current", {{"version", "2.0.0"}}}, {"receipt", false}}, {{"current", "2.0.0"}, {"receipt", false}}},
    };
    // Leaves a health document with version 1.0.0 in memory, the fallback for an update document
    // that names no current version.
    fake->scenario({{"cli", {{{"args", {"doctor", "--json"}}, {"json", {{"version", "1.0.0"}, {"total", 0}}}}}}});
    (void)health(true, facts);
    for (const auto& c : cases) {
        Json doc = local(c.update);
        doc["kind"] = "update.status";
        fake->scenario({{"cli", {cli_caps({"update.status"}), {{"args", {"update", "status", "--json"}}, {"json", doc}}}}});
        const Json v = versions();
        EXPECT_EQ(v["state"], "ok") << v.dump();
        EXPECT_EQ(v["via"], "cli");
        for (const auto& [key, want] : c.want.items()) EXPECT_EQ(v[key], want) << key << " of " << c.update.dump();
        // The number of members does not depend on the document: what the sparse second and third
        // cases lack is given as null, not left out.
        EXPECT_EQ(v.size(), 10u);
    }

    // Not offered, and offered but failing.
    fake->scenario({{"cli", {cli_caps(Json::array())}}});
    later(601s);  // the command line's kinds are read again
    Json v = versions();
    EXPECT_EQ(v["state"], "unsupported");
    // The health check is more than ten minutes old by now, yet its version still serves. The age
    // limit decides when health() checks again, not whether versions() may use the document.
    EXPECT_EQ(v["current"], "1.0.0");
    EXPECT_EQ(v["kept"], nullptr);
    fake->scenario({{"cli", {cli_caps({"update.status"}), {{"args", {"update", "status", "--json"}}, {"stderr", "boom\n"}, {"exit", 1}}}}});
    later(601s);
    v = versions();
    EXPECT_EQ(v["state"], "error");
    EXPECT_TRUE(v["why"].is_string());
    // Json keeps its members in the order they were added, so this fixes the order as well as the
    // names. A failed answer has no `via`.
    std::vector<std::string> keys;
    for (auto& [k, x] : v.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"state", "why", "current", "kept", "pinned_here"}));
}

TEST_F(HealthActions, ThePinFileCountsOnlyWithAValidVersion) {
    service_down();
    struct Case {
        const char* text;
        Json pinned;
    };
    // Space around the version is trimmed, but the rest must be three plain numbers. Unlike in the
    // update document, a leading "v" is refused here, and so is "0.5.12345", whose last part has
    // five digits.
    const Case cases[] = {
        {"  0.5.2 \n", "0.5.2"}, {"v0.5.2\n", nullptr}, {"0.5\n", nullptr}, {"0.5.12345", nullptr}, {"", nullptr},
    };
    for (const auto& c : cases) {
        test::write_file(pin_file(), c.text);
        EXPECT_EQ(versions()["pinned_here"], c.pinned) << c.text;
    }
    fs::remove(pin_file());
    EXPECT_EQ(versions()["pinned_here"], nullptr);
    // The builtin update document of the fake, read through the command.
    fake->scenario({{"cli", {cli_caps({"update.status"})}}});
    gateway::testing::reset();
    auto v = command("cv_versions");
    ASSERT_TRUE(v);
    // A suffix such as "-fake" is fine in the companion's own version, though the same text in the
    // pin file would count as no pin.
    EXPECT_EQ((*v)["current"], "0.0.0-fake");
}

TEST_F(HealthActions, ServicesShowTheServiceTheHoldAndNoProxy) {
    service_down();
    EXPECT_EQ(services(facts), J(R"({"service": {"listening": false, "local_read": false, "version": null,
        "stopped_by_you": true, "autostart": null}, "proxy": {"up": false, "port": null}, "capabilities": false})"));

    // The hold is lifted before the service starts; otherwise `stopped_by_you` would stay true
    // beside a listening service.
    instance::set_held(false);
    // caps() writes the further members last, so this 0.9.1 replaces its default 9.9.9.
    service_up({{"service", {{"capabilities", caps(Json::array(), {{"version", "0.9.1"}})}}}});
    auto s = command("cv_services");
    ASSERT_TRUE(s);
    EXPECT_EQ(*s, J(R"({"service": {"listening": true, "local_read": true, "version": "0.9.1",
        "stopped_by_you": false, "autostart": null}, "proxy": {"up": false, "port": null}, "capabilities": true})"));
}

TEST_F(HealthActions, ServicesShowTheProxyTheFactsTell) {
    service_down();
    struct Case {
        const char* name;
        Facts given;
        Json proxy;
    };
    // A proxy on port 4321, running or not.
    const auto on_4321 = [](bool running) {
        return Facts{.proxy = [running] { return Proxy{.running = running, .port = 4321}; },
                     .claude_names_companion = {}};
    };
    // The port is shown only while the proxy runs: 4321 is dropped when it is stopped. Facts
    // without a proxy function are allowed and read as a proxy that is down.
    const Case cases[] = {
        {"no facts", Facts{}, J(R"({"up": false, "port": null})")},
        {"running", on_4321(true), J(R"({"up": true, "port": 4321})")},
        {"stopped with a port", on_4321(false), J(R"({"up": false, "port": null})")},
    };
    for (const Case& c : cases) EXPECT_EQ(services(c.given)["proxy"], c.proxy) << c.name;

    // The command's answer reads the facts its registrar was handed.
    command::Registry registry;
    // Registered by hand because the fixture's command() hands in the app's own facts, which tell
    // of no running proxy here.
    gateway::register_commands(registry, cases[1].given);
    command::Call call("cv_services", Json::object(), nullptr, nullptr);
    auto s = (*registry.find("cv_services"))(call);
    ASSERT_TRUE(s);
    EXPECT_EQ((*s)["proxy"], cases[1].proxy);
}

}  // namespace
}  // namespace corvex::health
