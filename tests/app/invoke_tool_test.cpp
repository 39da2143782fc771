// The developer tool that later work uses to try commands end to end.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "platform/off_main.hpp"
#include "support/fake_corvex.hpp"
#include "support/fixtures.hpp"

namespace corvex {
namespace {

using namespace std::chrono_literals;

off_main::Output run_invoke(std::vector<std::string> args) {
    auto tool = std::filesystem::path(CORVEX_BINARY).parent_path() / "invoke";
    EXPECT_TRUE(std::filesystem::exists(tool)) << "build the developer tools with the tests";
    auto r = off_main::output_within(process::Command(tool.string(), std::move(args)), 20s);
    if (!r) ADD_FAILURE() << r.error().message;
    return r ? *r : off_main::Output{};
}

// With the companion installed, as on a person's computer: whatever service
// a run starts must end with it (the fixture's check finds any left).
class InvokeTool : public test::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        std::filesystem::create_symlink(test::FakeCorvex::source(), bin() / "cor-vex");
    }
};

TEST_F(InvokeTool, PrintsTheAnswerOrTheRejection) {
    auto ok = run_invoke({"dock_badge", R"({"count":5})"});
    EXPECT_EQ(ok.status.code, 0);
    EXPECT_EQ(ok.out, "null\n");

    auto refused = run_invoke({"dock_badge", R"({"count":-1})"});
    EXPECT_EQ(refused.status.code, 1);
    EXPECT_EQ(refused.err, "invalid args `count` for command `dock_badge`: invalid value: integer `-1`, expected u32\n");

    auto bytes = run_invoke({"--bytes", "cloud_connect_cancel", "raw"});
    EXPECT_EQ(bytes.status.code, 1);
    EXPECT_NE(bytes.err.find("used a bytes payload"), std::string::npos) << bytes.err;

    auto missing = run_invoke({"Dock_badge"});
    EXPECT_EQ(missing.status.code, 1);
    EXPECT_EQ(missing.err, "Command Dock_badge not found\n");
}

TEST_F(InvokeTool, UsesTheGivenDataFolderAndKeepsIt) {
    test::TempDir dir;
    auto saved = run_invoke({"--data-dir", dir.path().string(), "keys_file_save", R"({"json":"{\"keys\":{}}"})"});
    EXPECT_EQ(saved.status.code, 0) << saved.err;
    auto loaded = run_invoke({"--data-dir", dir.path().string(), "keys_file_load"});
    EXPECT_EQ(loaded.status.code, 0) << loaded.err;
    auto answer = Json::parse(loaded.out);
    EXPECT_EQ(answer["path"], (dir.path() / "keys.json").string());
    EXPECT_EQ(answer["text"], R"({"keys":{}})");
}

// The tool answers as the app does: its wiring is filled before the command
// runs, so the agent catalogue gives each agent's name, not its id.
TEST_F(InvokeTool, AnswersThroughTheAppsOwnWiring) {
    auto profiles = run_invoke({"agent_profiles"});
    ASSERT_EQ(profiles.status.code, 0) << profiles.err;
    auto answer = Json::parse(profiles.out);
    ASSERT_TRUE(answer.is_array() && answer.size() > 1) << profiles.out;
    for (const auto& p : answer) EXPECT_NE(p["name"], p["id"]) << p.dump();
}

}  // namespace
}  // namespace corvex
