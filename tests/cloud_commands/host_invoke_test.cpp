// The task list, show and propose commands on a host end to end: the invoke
// tool in a process of its own, a real ssh connection to a local sshd and the
// host file service, with the shared fake companion on the host's PATH.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "platform/off_main.hpp"
#include "support/build_paths.hpp"
#include "support/companion_host.hpp"
#include "support/fake_corvex.hpp"
#include "support/sshd.hpp"

namespace corvex::cloud_commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Words = std::vector<std::string>;

class SurfaceOnHost : public test::CompanionHostTest {
protected:
    void SetUp() override {
        CompanionHostTest::SetUp();
        // The host file service runs the companion with its own environment:
        // a wrapper names the fake's scenario and log.
        folder = (fs::canonical(sshd->host_home()) / "src/app").string();
        fs::create_directories(folder);
        fs::create_directories(root() / "invoke-state");
    }
    std::vector<Words> runs() const {
        std::vector<Words> out;
        std::ifstream in(host("cor-vex.log"));
        std::string line;
        while (std::getline(in, line)) {
            const Json e = Json::parse(line, nullptr, false);
            if (e.is_object() && e.value("type", "") == "cli") out.push_back(e["argv"].get<Words>());
        }
        return out;
    }
    // One command in a process of its own: its exit code and its last line
    // on standard output (the answer), or its standard error (the rejection).
    std::pair<int, std::string> call(const std::string& name, const Json& args) const {
        process::Command tool((fs::path(CORVEX_BINARY).parent_path() / "invoke").string(),
                              {"--data-dir", (root() / "invoke-state").string(), name, args.dump()});
        auto out = off_main::output_within(std::move(tool), 120s);
        if (!out) {
            ADD_FAILURE() << name << ": " << out.error().message;
            return {-1, ""};
        }
        std::string text = out->status.code == 0 ? out->out : out->err;
        while (!text.empty() && text.back() == '\n') text.pop_back();
        const auto nl = text.rfind('\n');
        return {out->status.code, nl == std::string::npos ? text : text.substr(nl + 1)};
    }
    std::string folder;
};

TEST_F(SurfaceOnHost, ListShowAndProposeThroughTheHostsCompanion) {
    test::write_file(host("cor-vex.json"),
                     Json{{"tasks",
                           {{"shared", Json::array({Json{{"number", 12}, {"title", "On the host"}, {"state", "open"}}})},
                            {"local", Json::array({Json{{"number", 3}, {"title", "Host note"}, {"state", "open"}}})}}}}
                         .dump());
    const std::string alias = " " + sshd->alias() + " ";  // blanks around an alias do not count

    auto [code, text] = call("cloud_tasks", {{"cwd", folder}, {"host", alias}});
    ASSERT_EQ(code, 0) << text;
    const Json list = Json::parse(text);
    EXPECT_EQ(list["ok"], true) << list;
    EXPECT_EQ(list["host"], sshd->alias());
    ASSERT_EQ(list["tasks"].size(), 1u) << list;
    EXPECT_EQ(list["tasks"][0]["title"], "On the host");

    std::tie(code, text) = call("cloud_task_show", {{"cwd", folder}, {"number", 12}, {"host", sshd->alias()}});
    ASSERT_EQ(code, 0) << text;
    EXPECT_EQ(Json::parse(text)["task"]["title"], "On the host") << text;

    std::tie(code, text) = call("local_tasks", {{"cwd", folder}, {"host", sshd->alias()}});
    ASSERT_EQ(code, 0) << text;
    EXPECT_EQ(Json::parse(text)["tasks"][0]["title"], "Host note") << text;

    std::tie(code, text) = call("local_task_propose", {{"cwd", folder}, {"title", "From here"}, {"acceptance", "ok"},
                                                        {"host", sshd->alias()}});
    EXPECT_EQ(code, 0);
    EXPECT_EQ(text, "\"Proposed: From here\"");
    EXPECT_EQ(runs().back(), (Words{"tasks", "propose", "--title", "From here", "--acceptance", "ok"}));
    std::tie(code, text) = call("cloud_task_propose", {{"cwd", folder}, {"title", "Shared one"}, {"acceptance", "ok"},
                                                        {"host", sshd->alias()}});
    EXPECT_EQ(text, "\"Proposed: Shared one\"");
    EXPECT_EQ(runs().back(), (Words{"cloud", "tasks", "propose", "--title", "Shared one", "--acceptance", "ok"}));

    // A folder the host does not have: the list's own failure, with the host.
    std::tie(code, text) = call("cloud_tasks", {{"cwd", folder + "/missing"}, {"host", sshd->alias()}});
    ASSERT_EQ(code, 0) << text;
    const Json missing = Json::parse(text);
    EXPECT_EQ(missing["ok"], false);
    EXPECT_EQ(missing["tasks"], Json::array());
    EXPECT_EQ(missing["host"], sshd->alias());
    std::tie(code, text) = call("cloud_task_propose", {{"cwd", folder + "/missing"}, {"title", "Shared one"},
                                                        {"acceptance", "ok"}, {"host", sshd->alias()}});
    EXPECT_EQ(code, 1);
    EXPECT_EQ(text, "folder not found on the host");
}

}  // namespace
}  // namespace corvex::cloud_commands
