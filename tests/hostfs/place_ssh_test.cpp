// Places over a real ssh connection to the loopback sshd: the builders'
// vectors against the host program's allow-list, and the start-up's ensure
// callback in front of the connection.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/state_setup.hpp"
#include "hostfs/hostfs.hpp"
#include "hostfs/link.hpp"
#include "remote/master.hpp"
#include "session_start/host_start.hpp"
#include "support/fixtures.hpp"
#include "support/sshd.hpp"

namespace corvex::hostfs {
namespace {

namespace t = corvex::test;

// Adds the link state's reset to a fixture that runs a real sshd, so no connection or ensure
// callback passes from one test to the next.
class PlaceSshTest : public t::SshdTest {
protected:
    void SetUp() override {
        SshdTest::SetUp();
        testing::reset();
    }
    void TearDown() override {
        // The shared connection is closed while sshd still exists, since its alias comes from
        // there. The base tear-down therefore has to be last.
        remote::disconnect(sshd->alias());
        testing::reset();
        SshdTest::TearDown();
    }
};

// Every builder's vector, sent with "dry", is one the host offers.
TEST_F(PlaceSshTest, EveryBuilderIsOfferedByTheHostProgram) {
    // canonical() fails on a path that does not exist, so it is applied to the home, which is
    // there, and not to the project folder, which the next line creates.
    const std::string root = (fs::canonical(sshd->host_home()) / "src/p").string();
    fs::create_directories(root);
    // Each row pairs a label for failure messages with the words a builder returns for sample
    // values.
    const std::pair<const char*, cv::Words> builders[] = {
        {"agent_list", cv::agent_list()},
        {"tasks_list", cv::tasks_list(true)},
        {"tasks_list_local", cv::tasks_list_local()},
        {"tasks_show", cv::tasks_show(12)},
        {"tasks_propose", cv::tasks_propose(false, "Title", "Goal", "Done when")},
        {"task", cv::task("decide", 12, {"--accept"}, std::pair<std::string, std::string>{"--reason", "fine"})},
        {"bus_post", cv::bus_post({"agent-1"}, "--hello", std::string("t1"), std::string("note"), root)},
        {"bus_post_as", cv::bus_post_as("agent-2", {}, "hi", std::nullopt, std::nullopt, root)},
        {"bus_list", cv::bus_list(50)},
        {"bus_list_project", cv::bus_list_project(50, root)},
        {"presence_list", cv::presence_list()},
        {"cloud_presence", cv::cloud_presence()},
        {"cloud_status", cv::cloud_status()},
        {"cloud_status_local_read", cv::cloud_status_local_read()},
        {"cloud_status_text", cv::cloud_status_text()},
        {"cloud_link_bring", cv::cloud_link_bring("team/vault", root)},
        {"knowledge_list", cv::knowledge_list(10)},
        {"knowledge_list_in", cv::knowledge_list_in(10, "decisions", std::string("q"))},
        {"knowledge_related", cv::knowledge_related("k1", 2)},
        {"knowledge_export", cv::knowledge_export()},
        {"activity_list", cv::activity_list("s1", 10)},
        {"call", cv::call("ctx_read", root, Json{{"path", "a.txt"}})},
        {"client_help", cv::client_help()},
        {"fs_write", cv::fs_write("s1", "editor", root, "a.txt")},
        {"docs_list", cv::docs_list(true)},
        {"docs_show", cv::docs_show(true, "d1")},
    };
    // Guards against a row getting lost. Adding a builder to the table means raising this number.
    ASSERT_EQ(std::size(builders), 26u);
    for (const auto& [name, words] : builders) {
        // Builders return the words after the program name, so the name is put in front to make a
        // full argument vector.
        cv::Words argv{"cor-vex"};
        argv.insert(argv.end(), words.begin(), words.end());
        auto reply = call(sshd->alias(), Json{{"op", "exec"}, {"cwd", root}, {"argv", argv}, {"dry", true}}, {}, false);
        // A failed request ends the test here, while a vector that is not offered is noted below
        // and the loop goes on, so one run lists all of those.
        ASSERT_TRUE(reply) << name << ": " << reply.error();
        // A reply without "offered" counts as false, and only the JSON boolean true passes, not a
        // number.
        EXPECT_EQ(reply->head.value("offered", Json(false)), Json(true)) << name;
    }
}

TEST_F(PlaceSshTest, TheEnsureCallbackNeedsTheHookTokenThenTheSharedConnection) {
    const auto tokenless_state = app::make_app_state({.data_dir = app_data()});
    const auto tokenless = session_start::host_service_ensure(tokenless_state);
    // The alias is a good one, so the refusal comes from the missing token alone, before any
    // connection is tried.
    EXPECT_EQ(tokenless(sshd->alias()).error(), "the app's hook settings have no hook token");
    const auto state = app::make_app_state({.data_dir = app_data(), .hook_token = "t", .agent_token = "agent"});
    fs::create_directories(app_data());
    const auto ensure = session_start::host_service_ensure(state);
    // With a token present, the alias is the next thing that can fail.
    EXPECT_EQ(ensure("bad alias").error(), "invalid host");

    // A refusing callback keeps the host offline with its sentence; the
    // start-up's own callback lets the connection start.
    const At host = *At::of(sshd->alias());
    set_ensure([](const std::string&) -> std::expected<void, std::string> { return std::unexpected("not now"); });
    // The file does not exist either, but the host is not reached, so the answer is the callback's
    // sentence and not "missing".
    EXPECT_EQ(host.read_all("~/src/none").error().message, "offline: not now");
    testing::reset();
    // The first callback given is the one kept, so the refusing one had to be dropped by the reset
    // before this one could count.
    set_ensure(ensure);
    t::write_file(sshd->host_home() / "src/p/f.txt", "over ssh");
    auto read = host.read_all("~/src/p/f.txt");
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, "over ssh");
    // The cached process id shows that the callback opened the shared connection on the way to the
    // read.
    EXPECT_TRUE(remote::cached_master_pid(sshd->alias()).has_value());
}

}  // namespace
}  // namespace corvex::hostfs
