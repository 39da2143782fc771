// Shared and local tasks of a project on a host, through a real ssh
// connection with the shared fake companion on the host's PATH.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "cloud/task_reads.hpp"
#include "cloud/task_record.hpp"
#include "hostfs/hostfs.hpp"
#include "hostfs/link.hpp"
#include "remote/master.hpp"
#include "support/companion_host.hpp"
#include "support/fake_corvex.hpp"
#include "support/fixtures.hpp"
#include "support/sshd.hpp"
#include "tasks/local_tasks.hpp"
#include "tasks/task_propose.hpp"

namespace corvex::cloud {
namespace {

namespace fs = std::filesystem;

const Json kThTask = {{"number", 12}, {"state", "open"}, {"title", "On the host"}};

class TaskHost : public test::CompanionHostTest {
protected:
    void SetUp() override {
        CompanionHostTest::SetUp();
        testing::clear();
        // The host file service runs the companion with its own environment:
        // a wrapper names the fake's scenario and log.
        folder = (fs::canonical(sshd->host_home()) / "src/app").string();
        fs::create_directories(folder);
    }
    void TearDown() override {
        testing::clear();
        CompanionHostTest::TearDown();
    }
    void scenario(const Json& s) const { test::write_file(host("cor-vex.json"), s.dump()); }
    std::vector<std::vector<std::string>> runs() const {
        std::vector<std::vector<std::string>> out;
        std::ifstream in(host("cor-vex.log"));
        std::string line;
        while (std::getline(in, line)) {
            const Json e = Json::parse(line, nullptr, false);
            if (e.is_object() && e.value("type", "") == "cli") out.push_back(e["argv"].get<std::vector<std::string>>());
        }
        return out;
    }
    hostfs::At at() const { return *hostfs::At::of(sshd->alias()); }
    std::string folder;
};

TEST_F(TaskHost, TheListCarriesTheHostAndIsKept) {
    scenario(Json{{"tasks", {{"shared", {kThTask}}}}});
    const Answer a = tasks_at(at(), folder, false);
    EXPECT_EQ((*a)["ok"], true) << *a;
    EXPECT_EQ((*a)["tasks"][0], *local_task(kThTask));
    EXPECT_EQ((*a).back(), sshd->alias()) << "host is the last member";
    EXPECT_EQ(tasks_at(at(), folder, false).get(), a.get());
    EXPECT_EQ(runs().size(), 1u);
    EXPECT_EQ(tasks_at(at(), folder + "/missing", false)->dump(),
              Json({{"ok", false}, {"error", "folder not found on the host"}, {"tasks", Json::array()},
                    {"host", sshd->alias()}})
                  .dump());
    EXPECT_EQ(testing::slots(), 1u) << "this computer's key and the host's are apart, a missing folder has none";
}

TEST_F(TaskHost, AFailedListIsReadAsTextAndCarriesTheHost) {
    scenario(Json{{"cli", {{{"args", {"cloud", "tasks", "list", "--json"}}, {"stderr", "Not connected\n"}, {"exit", 1}}}}});
    const Json a = *tasks_at(at(), folder, false);
    EXPECT_EQ(a.dump(), Json({{"ok", false}, {"linked", nullptr}, {"error", "Not connected"}, {"tasks", Json::array()},
                              {"code", "not_connected"}, {"host", sshd->alias()}})
                            .dump());
}

TEST_F(TaskHost, TaskViewsOnTheHost) {
    scenario(Json{{"tasks", {{"shared", {kThTask}}}}});
    EXPECT_EQ((*task_show_at(at(), folder, 12))["task"], *local_task(kThTask));
    testing::clear();
    scenario(Json{{"cli", {{{"args", {"cloud", "tasks", "show", "12", "--json"}}, {"json", {{"task", kThTask}}}}}}});
    EXPECT_EQ(task_show_at(at(), folder, 12)->dump(),
              R"({"ok":true,"contract":null,"task":{"number":12,"title":"","goal":null,"acceptance":null,)"
              R"("created_by":null,"state":null}})");
}

TEST_F(TaskHost, AHostileTitleReachesTheHostsCompanionByteForByte) {
    scenario(Json{{"tasks", {{"shared", Json::array()}}}});
    (void)tasks_at(at(), folder, false);
    const std::string title = "Don't \u2019stop\u2019 \"now\" $HOME; `id` $(touch x)\nZweite Zeile \u00e4\u00f6\u00fc";
    auto said = tasks::propose_at(at(), folder, true, title, "", "tests pass");
    ASSERT_TRUE(said) << said.error();
    EXPECT_EQ(runs().back(), (std::vector<std::string>{"cloud", "tasks", "propose", "--title", title, "--acceptance",
                                                       "tests pass"}));
    EXPECT_FALSE(fs::exists(fs::path(folder) / "x"));
    EXPECT_TRUE(testing::slot(list_key(sshd->alias(), folder))->dirty);

    scenario(Json{{"cli", {{{"args", {"cloud", "tasks", "propose"}}, {"match", "prefix"}, {"exit", 1}}}}});
    EXPECT_EQ(tasks::propose_at(at(), folder, true, "Title", "", "x").error(), "cor-vex tasks propose failed");
    scenario(Json{{"cli", {{{"args", {"tasks", "propose"}}, {"match", "prefix"}, {"stdout", "unknown command"}, {"exit", 1}}}}});
    EXPECT_EQ(tasks::propose_at(at(), folder, false, "Title", "", "x").error(), "unknown command");
}

TEST_F(TaskHost, LocalTasksOnTheHost) {
    scenario(Json{{"tasks", {{"local", Json::array({Json{{"number", 3}}})}}}});
    const Json plain = tasks::local_list_at(at(), folder, false);
    EXPECT_EQ(plain["tasks"][0]["number"], 3) << plain;
    EXPECT_EQ(runs().size(), 1u);
    scenario(Json::object());  // an old companion: no task commands at all
    EXPECT_EQ(tasks::local_list_at(at(), folder, false).dump(),
              R"({"ok":false,"code":"unsupported","error":"Local tasks need a newer Corvex on the host.","tasks":[]})");
    scenario(Json{{"cli", {{{"args", {"tasks", "list", "--json", "--local"}}, {"stderr", "\n broken \n"}}}}});
    EXPECT_EQ(tasks::both_lists(at(), folder).dump(),
              R"({"ok":false,"error":"broken","tasks":[],"in_linked":false})");
}

}  // namespace
}  // namespace corvex::cloud
