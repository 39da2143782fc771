#include "remote/registry.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

#include "base/json_parse.hpp"
#include "base/unique_fd.hpp"
#include "remote/host_runs.hpp"
#include "remote/hostpool.hpp"
#include "remote/legacy.hpp"
#include "remote/sockets.hpp"
#include "support/fixtures.hpp"

namespace corvex::remote {
namespace {

namespace fs = std::filesystem;

std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

class HostRegistry : public test::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        fs::create_directories(app_data());
        testing::forget_data_dir();
        testing::reset_runs();
    }
    void TearDown() override {
        testing::forget_data_dir();
        testing::reset_runs();
        TempHomeTest::TearDown();
    }
    fs::path file() const { return app_data() / "remote-hosts.json"; }
    Registry save_ok(Registry r) {
        auto saved = save(app_data(), std::move(r));
        EXPECT_TRUE(saved) << saved.error().message;
        return saved ? *saved : Registry{};
    }
};

TEST_F(HostRegistry, NoFileIsANewRegistryAndAFileWithoutTheFlagReadsTrue) {
    const Registry fresh = load(app_data());
    EXPECT_EQ(fresh, Registry{});
    EXPECT_EQ(fresh.to_json().dump(), R"({"hosts":[],"default":"local","queen_remote":false})");
    test::write_file(file(), R"({"hosts":[],"default":"local"})");
    EXPECT_TRUE(load(app_data()).queen_remote);
}

TEST_F(HostRegistry, SavingCleansAndWritesTheFileFormat) {
    Registry r;
    r.hosts = {{"b", "  " + std::string(70, 'x') + " ", NoProxy::Refuse}, {"a", std::string(60, 'e') + "\u00e9", NoProxy::Mark},
               {"b", "again", NoProxy::Mark}, {"-x", "", NoProxy::Mark}, {"..", "", NoProxy::Mark}};
    r.default_host = "x";
    r.mac_agents.slots = 0;
    const Registry saved = save_ok(r);
    ASSERT_EQ(saved.hosts.size(), 2u);
    EXPECT_EQ(saved.hosts[0].alias, "b");
    EXPECT_EQ(saved.hosts[0].label, std::string(60, 'x'));
    EXPECT_EQ(saved.hosts[1].label, std::string(60, 'e')) << "60 characters, not bytes";
    EXPECT_EQ(saved.default_host, "b");
    EXPECT_EQ(saved.mac_agents.slots, 1);
    EXPECT_EQ(test::read_file(file()),
              "{\n  \"hosts\": [\n    {\n      \"alias\": \"b\",\n      \"label\": \"" + std::string(60, 'x') +
                  "\",\n      \"no_proxy\": \"refuse\"\n    },\n    {\n      \"alias\": \"a\",\n      \"label\": \"" +
                  std::string(60, 'e') +
                  "\"\n    }\n  ],\n  \"default\": \"b\",\n  \"queen_remote\": false,\n  \"mac_agents\": {\n    "
                  "\"on\": false,\n    \"slots\": 1,\n    \"folders\": [\n      \"~/build/mac-lanes\"\n    ]\n  }\n}");
    EXPECT_EQ(load(app_data()), saved);

    r.default_host = "local";
    r.mac_agents.slots = 4;
    EXPECT_EQ(save_ok(r).default_host, "local");
    EXPECT_FALSE(test::read_file(file()).contains("mac_agents"));
    r.hosts.clear();
    r.default_host = "gone";
    EXPECT_EQ(save_ok(r).default_host, "local");
}

TEST_F(HostRegistry, AnUnreadableFileIsMovedAsideBeforeASaveCouldReplaceIt) {
    const std::string cases[] = {
        R"({"hosts":[{"alias":"a","no_proxy":"ask"}],"default":"local"})",
        R"({"hosts":[],"default":"local","default":"a"})",
        R"({"hosts":[{"alias":"a","label":3}],"default":"local"})",
        R"({"hosts":[],"default":"local","mac_agents":{"slots":256}})",
        R"({"default":"local"})",
        "{damaged",
    };
    for (std::size_t n = 0; n < std::size(cases); ++n) {
        const std::string& text = cases[n];
        test::write_file(file(), text);
        EXPECT_EQ(load(app_data()), Registry{}) << text;
        EXPECT_FALSE(fs::exists(file())) << text;
        // Each damage keeps its own copy: the newest is under the next free name (the fifth at most).
        const std::string kept = n == 0 ? ".damaged" : ".damaged-" + std::to_string(std::min<std::size_t>(n + 1, 5));
        EXPECT_EQ(test::read_file(app_data() / ("remote-hosts.json" + kept)), text);
    }
    // Keys it does not know are passed over, not refused.
    test::write_file(file(), R"({"hosts":[{"alias":"a","extra":1}],"default":"a","later":true})");
    EXPECT_EQ(load(app_data()).hosts.size(), 1u);
}

TEST_F(HostRegistry, RegisteredHostsAndNoProxyReadTheFile) {
    EXPECT_TRUE(registered_hosts().empty()) << "nothing before init";
    init(app_data());
    Registry r;
    r.hosts = {{"b1", "", NoProxy::Refuse}, {"b2", "", NoProxy::Mark}};
    save_ok(r);
    EXPECT_EQ(registered_hosts(), (std::vector<std::string>{"b1", "b2"}));
    EXPECT_EQ(no_proxy(app_data(), "b1"), NoProxy::Refuse);
    EXPECT_EQ(no_proxy(app_data(), "b2"), NoProxy::Mark);
    EXPECT_EQ(no_proxy(app_data(), "b3"), NoProxy::Mark);
}

TEST_F(HostRegistry, HostPoolSettingsAreCleaned) {
    hostpool::MacAgents m;
    m.slots = 200;
    m.folders = {"~/src/", " /srv/work// ", "src", "~", "~/src", "~user/x", "/", std::string("/a\nb"),
                 "/" + std::string(1024, 'a')};
    auto c = m.clean();
    EXPECT_EQ(c.slots, 12);
    EXPECT_EQ(c.folders, (std::vector<std::string>{"~/src", "/srv/work"}));
    m.folders.clear();
    for (int i = 0; i < 20; ++i) m.folders.push_back("/f" + std::to_string(i));
    EXPECT_EQ(m.clean().folders.size(), 16u);
    EXPECT_EQ(m.clean().folders.back(), "/f15");
    m.folders.clear();
    EXPECT_TRUE(m.clean().folders.empty()) << "no fallback to the default";
    EXPECT_FALSE(m.clean().is_default());
    hostpool::MacAgents d;
    EXPECT_TRUE(d.is_default());
    d.slots = 5;
    EXPECT_FALSE(d.is_default());
}

TEST_F(HostRegistry, PoolFoldersMatchWholeResolvedComponents) {
    fs::create_directories(root() / "a/b/c");
    fs::create_directories(root() / "a/bc");
    fs::create_directories(home() / "build/mac-lanes/lane1");
    fs::create_directory_symlink(root() / "a/b", root() / "link");
    const std::vector<std::string> pool = {(root() / "a/b").string()};
    EXPECT_EQ(hostpool::allowed(root() / "a/b/c", pool, home()), fs::canonical(root() / "a/b/c"));
    EXPECT_EQ(hostpool::allowed(root() / "link/c", pool, home()), fs::canonical(root() / "a/b/c"));
    EXPECT_EQ(hostpool::allowed(root() / "a/bc", pool, home()), std::nullopt);
    EXPECT_EQ(hostpool::allowed(root() / "a/b/missing", pool, home()), std::nullopt);
    EXPECT_EQ(hostpool::allowed(home() / "build/mac-lanes/lane1", hostpool::default_folders(), home()),
              fs::canonical(home() / "build/mac-lanes/lane1"));
    EXPECT_EQ(hostpool::allowed(home() / "build", hostpool::default_folders(), home()), std::nullopt);
    const std::string note = hostpool::note(" build-1 ");
    EXPECT_TRUE(note.starts_with("Where you run: this computer (the machine the Corvex app runs on, through the host "
                                 "pool), not on build-1. "));
    EXPECT_TRUE(note.contains("belong on build-1; ask"));
}

TEST_F(HostRegistry, ControlSocketNamesAndFolder) {
    // Reference values: CPython's SipHash-1-3 with zero keys (PYTHONHASHSEED=0).
    EXPECT_EQ(siphash13("abc\xff"), 0xef09e0f4895a251dULL);
    EXPECT_EQ(siphash13("12345678\xff"), 0x40cc4e544a5af2cdULL);
    EXPECT_EQ(control_name("sshd-test"), "cm-94e63452");
    EXPECT_EQ(control_name(kLegacyAlias), "cm-813fe6a0");
    EXPECT_EQ(socket_dir("/d", "/h"), fs::path("/d/ssh"));
    EXPECT_EQ(socket_dir("/d " + std::string(5, 'x'), "/h"), fs::path("/h/.ssh/cloud-cm"));
    const std::string fits = "/" + std::string(100 - 29 - 4 - 1, 'd');  // "/ssh" and 29 more: 100 bytes
    EXPECT_EQ(socket_dir(fits, "/h"), fs::path(fits) / "ssh");
    EXPECT_EQ(socket_dir(fits + "d", "/h"), fs::path("/h/.ssh/cloud-cm"));
    EXPECT_EQ(socket_dir("", "/h"), fs::path("/h/.ssh/cloud-cm"));
}

TEST_F(HostRegistry, TheLegacyHostIsRegisteredOnlyOnItsSigns) {
    // No sign at all: nothing is written.
    EXPECT_FALSE(keep_legacy_registry(app_data(), home()));
    EXPECT_FALSE(fs::exists(file()));

    // Its alias in ~/.ssh/config, in another case.
    test::write_file(home() / ".ssh/config", "Host " + upper(kLegacyAlias) + "\n  User u\n");
    EXPECT_TRUE(keep_legacy_registry(app_data(), home()));
    const Registry r = load(app_data());
    ASSERT_EQ(r.hosts.size(), 1u);
    EXPECT_EQ(r.hosts[0], (Host{std::string(kLegacyAlias), std::string(kLegacyLabel), NoProxy::Mark}));
    EXPECT_EQ(r.default_host, kLegacyAlias);
    EXPECT_TRUE(r.queen_remote);
    // A registry exists: nothing changes, whatever the signs.
    Registry other;
    save_ok(other);
    EXPECT_FALSE(keep_legacy_registry(app_data(), home()));
    EXPECT_EQ(load(app_data()), other);
}

TEST_F(HostRegistry, LegacySignsFromOldFiles) {
    fs::remove_all(home() / ".ssh");
    test::write_file(app_data() / "remote-hosted.txt", "other\r\n  " + std::string(kLegacyAlias) + " \r\n");
    EXPECT_TRUE(keep_legacy_registry(app_data(), home()));
    fs::remove(file());
    fs::remove(app_data() / "remote-hosted.txt");
    test::write_file(app_data() / "cloud-host-runs.json",
                     R"({"s-1":{"alias":")" + std::string(kLegacyAlias) + R"(","tmux_id":"$1","created":1,"pane":9}})");
    EXPECT_TRUE(keep_legacy_registry(app_data(), home()));
    fs::remove(file());
    fs::remove(app_data() / "cloud-host-runs.json");
    // The old control socket of the legacy host.
    const fs::path dir = socket_dir(app_data(), home());
    fs::create_directories(dir);
    test::write_file(dir / control_name(kLegacyAlias), "");
    EXPECT_TRUE(keep_legacy_registry(app_data(), home()));
    EXPECT_TRUE(fs::exists(dir / control_name(kLegacyAlias))) << "old files stay where they are";
}

TEST_F(HostRegistry, HostRunsAreSavedAtOnceAndDamageIsKept) {
    init(app_data());
    const fs::path runs = app_data() / "cloud-host-runs.json";
    test::write_file(runs, R"({"s-1":{"alias":"b1","tmux_id":"$1","created":5,"pane":77},)"
                           R"("bad-id":{"alias":"b1","tmux_id":"5","created":5,"pane":77},)"
                           R"("bad-pane":{"alias":"b1","tmux_id":"$2","created":5,"pane":1}})");
    auto one = host_run("s-1");
    ASSERT_TRUE(one);
    EXPECT_EQ(run_tmux(*one), "tmux -L cloud");
    EXPECT_FALSE(host_run("bad-id"));
    EXPECT_FALSE(host_run("bad-pane"));
    HostRun pinned_run{.alias = "b2", .tmux_id = "$3", .created = 9, .pane = 88, .tmux_bin = "/usr/bin/tmux",
                       .tmux_sock = "/tmp/it's"};
    EXPECT_EQ(run_tmux(pinned_run), "'/usr/bin/tmux' -S '/tmp/it'\\''s'");
    set_run("s-1", pinned_run);
    EXPECT_EQ(*parse_json(test::read_file(runs)),
              *parse_json(R"({"s-1":{"alias":"b2","tmux_id":"$3","created":9,"pane":88,"tmux_bin":"/usr/bin/tmux",)"
                          R"("tmux_sock":"/tmp/it's"}})"));
    EXPECT_FALSE(test::read_file(runs).contains(' ')) << "written compactly";
    forget_run("s-1");
    EXPECT_EQ(test::read_file(runs), "{}");

    // A file with one entry missing "created" is not a map of records: it
    // is kept aside instead of being replaced by the next save.
    testing::reset_runs();
    const std::string damaged = R"({"s-1":{"alias":"b1","tmux_id":"$1","pane":77}})";
    test::write_file(runs, damaged);
    EXPECT_FALSE(host_run("s-1"));
    EXPECT_EQ(test::read_file(app_data() / "cloud-host-runs.json.damaged"), damaged);
}

}  // namespace
}  // namespace corvex::remote
