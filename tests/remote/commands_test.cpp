#include "remote/commands.hpp"

#include <gtest/gtest.h>

#include "app/command_modules.hpp"
#include "app/state_setup.hpp"
#include "command/dispatch.hpp"
#include "command/registry.hpp"
#include "remote/probe.hpp"
#include "remote/registry.hpp"
#include "remote/remote.hpp"
#include "roles/host_run.hpp"
#include "support/recording_host.hpp"
#include "support/sshd.hpp"
#include "terminals/term_agent.hpp"

namespace corvex::remote {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::invoke;
using test::json_payload;

class RemoteCommands : public test::SshdTest {
protected:
    void SetUp() override {
        SshdTest::SetUp();
        fs::create_directories(app_data());
        auto registry = std::make_shared<command::Registry>();
        app::register_all_commands(*registry);
        dispatcher = std::make_unique<command::Dispatcher>(registry, &host);
        dispatcher->manage(app::make_app_state({.data_dir = app_data()}));
        testing::reset_probes();
    }
    void TearDown() override {
        dispatcher.reset();
        testing::reset_probes();
        SshdTest::TearDown();
    }
    test::Answer call(const std::string& name, const Json& args) {
        return invoke(*dispatcher, name, json_payload(args.dump()), 90s);
    }

    test::RecordingHost host;
    std::unique_ptr<command::Dispatcher> dispatcher;
};

TEST_F(RemoteCommands, RegistryLoadAndSave) {
    test::write_file(home() / ".ssh/config", "Host b1 -odd\n");
    auto loaded = call("remote_hosts_load", Json::object());
    ASSERT_TRUE(loaded.value) << loaded.rejection;
    EXPECT_EQ(loaded.value->dump(),
              R"({"registry":{"hosts":[],"default":"local","queen_remote":false},"aliases":["b1","-odd"],"damaged":null})");
    auto saved = call("remote_hosts_save",
                      Json{{"registry", Json{{"hosts", Json::array({Json{{"alias", "b1"}, {"label", " B "}},
                                                                   Json{{"alias", "b1"}}})},
                                             {"default", "zz"}}}});
    ASSERT_TRUE(saved.value) << saved.rejection;
    EXPECT_EQ(saved.value->dump(),
              R"({"hosts":[{"alias":"b1","label":"B"}],"default":"b1","queen_remote":true})");
    EXPECT_EQ(call("remote_hosts_save", Json{{"registry", Json{{"hosts", Json::array()}}}}).rejection,
              "invalid args `registry` for command `remote_hosts_save`: not a host registry (\"hosts\" and "
              "\"default\" are needed, each value of its type)");
    EXPECT_EQ((*call("remote_hosts_load", Json::object()).value)["registry"], *saved.value);
    // A registry that is no registry is set aside and named, once; one that
    // cannot be read refuses the load and the save, and stays.
    test::write_file(app_data() / "remote-hosts.json", R"({"hosts":5})");
    auto aside = call("remote_hosts_load", Json::object());
    ASSERT_TRUE(aside.value) << aside.rejection;
    EXPECT_EQ((*aside.value)["damaged"], (app_data() / "remote-hosts.json.damaged").string());
    EXPECT_EQ(test::read_file(app_data() / "remote-hosts.json.damaged"), R"({"hosts":5})");
    EXPECT_EQ((*call("remote_hosts_load", Json::object()).value)["damaged"], nullptr);
    // Set aside by a read of the native side's own: the page's next load names it.
    test::write_file(app_data() / "remote-hosts.json", "not json");
    EXPECT_TRUE(load(app_data()).hosts.empty());
    EXPECT_FALSE(fs::exists(app_data() / "remote-hosts.json"));
    auto told = call("remote_hosts_load", Json::object());
    ASSERT_TRUE(told.value) << told.rejection;
    EXPECT_EQ((*told.value)["damaged"], (app_data() / "remote-hosts.json.damaged-2").string());
    EXPECT_EQ(test::read_file(app_data() / "remote-hosts.json.damaged-2"), "not json");
    fs::create_symlink(app_data() / "remote-hosts.json.damaged", app_data() / "remote-hosts.json");
    EXPECT_EQ(call("remote_hosts_load", Json::object()).rejection,
              "remote-hosts.json could not be read (it is a link), so it was left as it is; nothing is saved over "
              "it until it can be read.");
    EXPECT_FALSE(call("remote_hosts_save", Json{{"registry", *saved.value}}).value);
    EXPECT_TRUE(fs::is_symlink(app_data() / "remote-hosts.json"));
}

TEST_F(RemoteCommands, ProbeAnswersFromTheCacheUnlessForced) {
    EXPECT_EQ(call("remote_probe", Json{{"alias", "-x"}}).rejection, "invalid host");
    auto first = call("remote_probe", Json{{"alias", sshd->alias()}});
    ASSERT_TRUE(first.value) << first.rejection;
    EXPECT_EQ((*first.value)["reachable"], true);
    EXPECT_EQ((*first.value)["home"], sshd->host_home().string());
    // Within 30 s the same record, the host not contacted (it is down now).
    sshd->stop();
    auto again = call("remote_probe", Json{{"alias", sshd->alias()}, {"force", nullptr}});
    ASSERT_TRUE(again.value) << again.rejection;
    EXPECT_EQ(*again.value, *first.value);
    testing::set_probe_timing({}, 0ms);
    auto forced = call("remote_probe", Json{{"alias", sshd->alias()}, {"force", true}});
    testing::set_probe_timing({}, 1500ms);
    ASSERT_TRUE(forced.value) << forced.rejection;
    EXPECT_EQ((*forced.value)["reachable"], false);
    EXPECT_TRUE((*forced.value)["error"].get<std::string>().starts_with("sshd-test cannot be reached"));
}

TEST_F(RemoteCommands, MachineSuggestionsAndThePoolFolder) {
    test::write_file(home() / ".ssh/config", "Host b1\n  HostName h1\nHost -bad\n");
    auto s = call("machine_suggestions", Json::object());
    ASSERT_TRUE(s.value) << s.rejection;
    EXPECT_EQ((*s.value)["ssh"].dump(), R"({"hosts":[{"alias":"b1","hostname":"h1"}],"skipped":[]})");

    fs::create_directories(root() / "lanes/x");
    Registry r;
    r.mac_agents.folders = {(root() / "lanes").string()};
    ASSERT_TRUE(save(app_data(), r));
    auto pool = call("mac_pool_folder", Json{{"cwd", (root() / "lanes/x").string()}});
    ASSERT_TRUE(pool.value) << pool.rejection;
    EXPECT_EQ(*pool.value, fs::canonical(root() / "lanes/x").string());
    EXPECT_EQ(*call("mac_pool_folder", Json{{"cwd", root().string()}}).value, Json(nullptr));
}

TEST_F(RemoteCommands, OtherHostSeamsReachTheHost) {
    // The rights' host runs and the host process listing go through the runner.
    auto out = roles::run_on_host(sshd->alias(), "echo on-host; echo \"$HOME\"", 20s);
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(*out, "on-host\n" + sshd->host_home().string() + "\n");
    auto failed = roles::run_on_host(sshd->alias(), "echo broken >&2; exit 3", 20s);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "The script on sshd-test failed (broken).");
    const std::string ps = term_agent::host_ps(sshd->alias());
    EXPECT_TRUE(ps.contains(" ps -A -o pid=,ppid=,stat=,args=")) << ps;
    sshd->stop();
    EXPECT_EQ(term_agent::host_ps(sshd->alias()), "");
}

}  // namespace
}  // namespace corvex::remote
