// The team stop's commands through the real dispatcher: the local layer
// before any host, the hosts over the loopback sshd, the cloud through the
// shared fake companion; and the record across a killed process.
#include "team_stop/commands.hpp"

#include <signal.h>

#include <thread>

#include <gtest/gtest.h>

#include "app/command_modules.hpp"
#include "app/state_setup.hpp"
#include "command/dispatch.hpp"
#include "command/registry.hpp"
#include "companion/instance_testing.hpp"
#include "hostfs/link.hpp"
#include "platform/off_main.hpp"
#include "platform/process.hpp"
#include "support/build_paths.hpp"
#include "support/fake_corvex.hpp"
#include "support/fixtures.hpp"
#include "support/recording_host.hpp"
#include "support/sshd.hpp"
#include "team_stop/freeze.hpp"

namespace corvex::team_stop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class TeamStopCommands : public test::SshdTest {
protected:
    void SetUp() override {
        SshdTest::SetUp();
        hostfs::testing::reset();
        instance::testing::reset();
        fake = std::make_unique<test::FakeCorvex>(bin(), root());
        registry = std::make_shared<command::Registry>();
        app::register_all_commands(*registry);
        host.set_data_dir(app_data());
        dispatcher = std::make_unique<command::Dispatcher>(registry, &host);
        dispatcher->manage(app::make_app_state({.data_dir = app_data()}));
        test::write_file(home() / ".ssh/config", "Host h1\n  HostName 127.0.0.1\n  Port " +
                                                     std::to_string(sshd->port()) + "\n  User " + sshd->user() + "\n");
        fs::create_directories(host_state());
    }
    void TearDown() override {
        dispatcher.reset();
        fake.reset();
        instance::testing::reset();
        hostfs::testing::reset();
        SshdTest::TearDown();
    }
    test::Answer call(const std::string& name, const Json& args) {
        return test::invoke(*dispatcher, name, args, 60s);
    }
    Json ok(const std::string& name, const Json& args) {
        auto a = call(name, args);
        EXPECT_TRUE(a.value) << name << ": " << a.rejection;
        return a.value.value_or(Json());
    }
    fs::path host_state() const { return sshd->host_home() / ".local/state/corvex-host"; }

    std::unique_ptr<test::FakeCorvex> fake;
    std::shared_ptr<command::Registry> registry;
    test::RecordingHost host;
    std::unique_ptr<command::Dispatcher> dispatcher;
};

TEST_F(TeamStopCommands, FreezeAndThawHereAndOnHosts) {
    EXPECT_EQ(ok("team_stop_local", Json::object()).dump(), R"({"frozen":null})");

    // No hosts: no host task at all.
    const Json first = ok("team_stop_freeze", {{"reason", " release\nday "}});
    EXPECT_EQ(first["hosts"], Json::object());
    EXPECT_EQ(first["frozen"]["reason"], "releaseday");
    EXPECT_EQ(first["frozen"]["source"], "local");
    EXPECT_EQ(first["frozen"]["by"], "app");
    EXPECT_EQ(hostfs::testing::starts(), 0);
    EXPECT_EQ(ok("team_stop_local", Json::object())["frozen"], first["frozen"]);
    EXPECT_EQ(test::read_file(app_data() / "freeze.json"), first["frozen"].dump());

    // A stop in force: the older record is answered and is what hosts get.
    const Json second = ok("team_stop_freeze", {{"reason", "later"}, {"hosts", {"h1", "local", "-x"}}});
    EXPECT_EQ(second["frozen"], first["frozen"]);
    EXPECT_EQ(second["hosts"].dump(), R"({"h1":"frozen","-x":"invalid host"})");
    EXPECT_EQ(test::read_file(host_state() / "freeze.json"), first["frozen"].dump());

    const Json lifted = ok("team_stop_thaw", {{"hosts", {"h1"}}});
    EXPECT_EQ(lifted.dump(), R"({"frozen":null,"hosts":{"h1":"thawed"}})");
    EXPECT_FALSE(fs::exists(app_data() / "freeze.json"));
    EXPECT_FALSE(fs::exists(host_state() / "freeze.json"));

    // Lifting with no record here still lifts the hosts.
    test::write_file(host_state() / "freeze.json", first["frozen"].dump());
    EXPECT_EQ(ok("team_stop_thaw", {{"hosts", {"h1"}}}).dump(), R"({"frozen":null,"hosts":{"h1":"thawed"}})");
    EXPECT_FALSE(fs::exists(host_state() / "freeze.json"));
    EXPECT_EQ(ok("team_stop_thaw", Json::object()).dump(), R"({"frozen":null,"hosts":{}})");
}

TEST_F(TeamStopCommands, ALocalFailureStopsBeforeAnyHost) {
    const struct {
        const char* name;
        Json args;
        const char* rejection;
    } rows[] = {
        {"team_stop_freeze", {{"reason", " \n "}, {"hosts", {"h1"}}}, "Say why you stop everything."},
        {"team_stop_freeze", {{"hosts", {"h1"}}},
         "invalid args `reason` for command `team_stop_freeze`: command team_stop_freeze missing required key reason"},
        {"team_stop_freeze", {{"reason", "r"}, {"hosts", "h1"}},
         "invalid args `hosts` for command `team_stop_freeze`: invalid type: string \"h1\", expected a sequence"},
    };
    for (const auto& r : rows) EXPECT_EQ(call(r.name, r.args).rejection, r.rejection) << r.args.dump();

    // The Landing host's state folder cannot be made: nothing reaches the host.
    test::write_file(app_data() / "queue/etc/corvex-host.toml", "state_dir = \"/proc/self/none\"\n");
    EXPECT_EQ(call("team_stop_freeze", {{"reason", "r"}, {"hosts", {"h1"}}}).rejection,
              "Could not make the folder for the stop.");
    // A folder in the record's place cannot be lifted: the hosts keep theirs.
    test::write_file(app_data() / "queue/etc/corvex-host.toml", "");
    fs::create_directories(app_data() / "queue/state/freeze.json/x");
    test::write_file(host_state() / "freeze.json", "{}");
    EXPECT_EQ(call("team_stop_thaw", {{"hosts", {"h1"}}}).rejection, "Could not lift the stop on this computer.");
    EXPECT_TRUE(fs::exists(host_state() / "freeze.json"));
    EXPECT_EQ(hostfs::testing::starts(), 0);
}

TEST_F(TeamStopCommands, TheCloudLayer) {
    fake->scenario({{"cli",
                     {{{"args", {"cloud", "stop", "--status", "--json"}}, {"json", {{"stopped", false}}}},
                      {{"args", {"cloud", "stop"}},
                       {"match", "prefix"},
                       {"json", {{"ok", false}, {"step_up_url", "https://cloud.example.com/confirm"}}},
                       {"exit", 1}}}}});
    // Refusals come before the companion runs.
    EXPECT_EQ(call("team_stop_cloud", {{"reason", "\t"}}).rejection, "Say why you stop everything.");
    EXPECT_EQ(call("team_stop_cloud", {{"reason", std::string(501, 'r')}}).rejection,
              "The reason is longer than 500 characters.");
    EXPECT_EQ(call("team_stop_cloud_release", {{"slug", " \x01\n "}}).rejection,
              "Type the team's name to release the stop.");
    EXPECT_TRUE(fake->runs().empty());

    EXPECT_EQ(ok("team_stop_cloud", {{"reason", " db down "}, {"web", "https://Cloud.example.com/t"}}).dump(),
              R"({"cloud":"step-up","url":"https://cloud.example.com/confirm"})");
    EXPECT_EQ(ok("team_stop_cloud", {{"reason", "db down"}})["cloud"], "refused");
    EXPECT_EQ(ok("team_stop_cloud_release", {{"slug", " acme\n"}, {"note", "   "}})["cloud"], "refused");
    EXPECT_EQ(ok("team_stop_cloud_release", {{"slug", "acme"}, {"note", std::string(600, 'n')}, {"web", nullptr}})["cloud"],
              "refused");
    EXPECT_EQ(ok("team_stop_live", Json::object()).dump(),
              R"({"stopped":false,"since":null,"by":null,"reason":null,"generation":null})");
    using V = std::vector<std::string>;
    EXPECT_EQ(fake->runs(), (std::vector<V>{
                                V{"cloud", "stop", "--reason=db down", "--json"},
                                V{"cloud", "stop", "--reason=db down", "--json"},
                                V{"cloud", "stop", "--release", "--confirm=acme", "--json"},
                                V{"cloud", "stop", "--release", "--confirm=acme", "--note=" + std::string(500, 'n'), "--json"},
                                V{"cloud", "stop", "--status", "--json"},
                            }));
    // The cloud layer never touches the stop on this computer.
    EXPECT_EQ(ok("team_stop_local", Json::object()).dump(), R"({"frozen":null})");
}

// The developer tool runs the commands in a process of its own.
process::Command invoke_tool(const fs::path& data, const std::string& name, const Json& args) {
    return process::Command((fs::path(CORVEX_BINARY).parent_path() / "invoke").string(),
                            {"--data-dir", data.string(), name, args.dump()});
}

// The record outlives a process killed while it asks a host that never
// answers: the local layer was written, whole, before any host was asked.
TEST_F(TeamStopCommands, TheRecordSurvivesAKilledProcess) {
    const fs::path asked = root() / "host-asked";
    // A host whose ssh client says it started, then never answers.
    test::write_file(home() / ".ssh/config",
                     "Host silent\n  HostName 127.0.0.1\n  Port " + std::to_string(sshd->port()) +
                         "\n  ProxyCommand /bin/sh -c 'touch " + asked.string() + "; exec sleep 600'\n");
    const fs::path state = root() / "invoke-state";
    fs::create_directories(state);
    auto child =
        process::Child::start(invoke_tool(state, "team_stop_freeze", {{"reason", "kill test"}, {"hosts", {"silent"}}}));
    ASSERT_TRUE(child) << child.error().message;
    for (int i = 0; i < 3000 && !fs::exists(asked); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fs::exists(asked)) << "the host was never asked";
    // The ssh client runs in a group of its own: end it and its proxy too.
    const auto below = test::descendants_of(child->pid());
    ASSERT_EQ(::kill(-child->pid(), SIGKILL), 0);
    for (pid_t pid : below) (void)::kill(pid, SIGKILL);
    (void)child->wait();

    auto shown = off_main::output_within(invoke_tool(state, "team_stop_local", Json::object()), 20s);
    ASSERT_TRUE(shown) << shown.error().message;
    ASSERT_EQ(shown->status.code, 0) << shown->err;
    const Json local = Json::parse(shown->out);
    EXPECT_EQ(local["frozen"]["reason"], "kill test");
    EXPECT_FALSE(local["frozen"]["since"].get<std::string>().empty());
    // Only the record is left beside it: no temporary.
    for (const auto& entry : fs::directory_iterator(app_data()))
        EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();

    // A record removed by hand is no stop; one written by hand is.
    fs::remove(app_data() / "freeze.json");
    auto none = off_main::output_within(invoke_tool(state, "team_stop_local", Json::object()), 20s);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->out, "{\"frozen\":null}\n");
}

}  // namespace
}  // namespace corvex::team_stop
