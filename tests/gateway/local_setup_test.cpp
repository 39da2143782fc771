// The local companion's version and status, and the refused install.
#include "gateway/local_setup.hpp"

#include <gtest/gtest.h>

#include "attach/gateway_use_fixture.hpp"

namespace corvex::local_setup {
namespace {

namespace fs = std::filesystem;
using V = std::optional<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>>;

TEST(LocalVersions, Parse) {
    const std::pair<const char*, V> rows[] = {
        {"cor-vex 3.12.17", std::make_tuple(3, 12, 17)},
        {"cor-vex v3.12.17-beta.1", std::make_tuple(3, 12, 17)},
        {"cor-vex vv3.12.17+build", std::make_tuple(3, 12, 17)},
        {"cor-vex (3.12.17)", std::make_tuple(3, 12, 17)},
        {"cor-vex\u00a03.12.17", std::make_tuple(3, 12, 17)},  // a no-break space is white space
        {"cor-vex\u30003.1.2", std::make_tuple(3, 1, 2)},
        {"3.12 3.12.17.4 2.0.1", std::make_tuple(2, 0, 1)},
        {"version 1.2.x 3.4.5", std::make_tuple(3, 4, 5)},
        {"18446744073709551615.0.0", std::make_tuple(UINT64_MAX, 0, 0)},
        {"18446744073709551616.0.0", std::nullopt},
        {"1..2", std::nullopt},
        {"1.2.3a", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, want] : rows) EXPECT_EQ(parse_version(text), want) << text;
}

// The state is judged against "need", not "pin": 3.12.15 is below the pin of 3.12.17 and still
// "ok", while 3.12.14 is "old". Output with no readable number, such as "cor-vex dev", is let
// through as "ok".
TEST(LocalVersions, Classes) {
    struct Row {
        VersionOutcome outcome;
        const char* want;
    };
    const Row rows[] = {
        {Found{"cor-vex 3.12.14"}, R"({"state":"old","version":"cor-vex 3.12.14","need":"3.12.15","pin":"3.12.17","reason":null,"path":null})"},
        {Found{"cor-vex 3.12.15"}, R"({"state":"ok","version":"cor-vex 3.12.15","need":"3.12.15","pin":"3.12.17","reason":null,"path":null})"},
        {Found{"cor-vex 4.0.0"}, R"({"state":"ok","version":"cor-vex 4.0.0","need":"3.12.15","pin":"3.12.17","reason":null,"path":null})"},
        {Found{"cor-vex dev"}, R"({"state":"ok","version":"cor-vex dev","need":"3.12.15","pin":"3.12.17","reason":null,"path":null})"},
        {Missing{"gone"}, R"({"state":"missing","version":null,"need":"3.12.15","pin":"3.12.17","reason":"gone","path":null})"},
        {Failed{"odd"}, R"({"state":"unknown","version":null,"need":"3.12.15","pin":"3.12.17","reason":"odd","path":null})"},
    };
    // Comparing the dumped text also fixes the order of the members and the nulls that stand for
    // absent values.
    for (const auto& r : rows) EXPECT_EQ(to_json(status_of(r.outcome)).dump(), r.want);
}

// Home is shortened to "~" only where it ends at a whole path component. A closing slash on home
// makes no difference, and an absent or empty home leaves the path as it is.
TEST(LocalVersions, ShownPath) {
    EXPECT_EQ(shown_path("/h/me/.cargo/bin/cor-vex", "/h/me"), "~/.cargo/bin/cor-vex");
    EXPECT_EQ(shown_path("/h/me/.cargo/bin/cor-vex", "/h/me/"), "~/.cargo/bin/cor-vex");
    EXPECT_EQ(shown_path("/h/meadow/bin/cor-vex", "/h/me"), "/h/meadow/bin/cor-vex");  // by component
    EXPECT_EQ(shown_path("/usr/bin/cor-vex", "/h/me"), "/usr/bin/cor-vex");
    EXPECT_EQ(shown_path("/usr/bin/cor-vex", std::nullopt), "/usr/bin/cor-vex");
    EXPECT_EQ(shown_path("/usr/bin/cor-vex", ""), "/usr/bin/cor-vex");
}

class LocalStatusTest : public test::GatewayUseTest {
protected:
    void SetUp() override {
        GatewayUseTest::SetUp();
        service_down();
        // Both variables are exported, since a program started from the login shell would not see
        // them otherwise. LOGIN_MARK is what a test later looks for in the environment of the run.
        test::write_file(home() / ".profile",
                         "PATH='" + bin().string() + "':\"$PATH\"; export PATH\nLOGIN_MARK=from-login; export LOGIN_MARK\n");
    }
    void version(const Json& answer) const {
        Json entry = answer;
        entry["args"] = {"--version"};
        fake->scenario({{"cli", {entry}}});
    }
    // ASSERT macros need a function that returns void, so a failure is recorded with EXPECT and a
    // null document is returned in place of reading an empty result.
    Json status() const {
        auto got = command("corvex_local_status", Json::object());
        EXPECT_TRUE(got);
        return got ? *got : Json();
    }
};

TEST_F(LocalStatusTest, TheFoundCompanionRunsWithTheLoginEnvironment) {
    // Two lines name the companion, in different case and with different line ends. The later one
    // wins, trimmed at its ends but with its inner double space kept.
    version({{"stdout", "Welcome!\ncor-vex 3.12.16\r\nCOR-VEX  3.12.17 (build x)  \r\nbye\n"}});
    const Json got = status();
    EXPECT_EQ(got["state"], "ok");
    EXPECT_EQ(got["version"], "COR-VEX  3.12.17 (build x)") << "the last line naming the companion";
    EXPECT_EQ(got["path"], fake->program().string());
    auto runs = fake->run_entries();
    // Calling back() on an empty list is undefined, so the test must stop here if nothing ran.
    ASSERT_FALSE(runs.empty());
    EXPECT_EQ(runs.back()["argv"], Json({"--version"}));
    EXPECT_EQ(runs.back()["env"]["LOGIN_MARK"], "from-login");

    version({{"stdout", "cor-vex 3.12.14\n"}});
    EXPECT_EQ(status()["state"], "old");
    // The bare number would parse as a version, but its line does not name the companion, so the
    // run counts as having printed none.
    version({{"stdout", "3.12.17\n"}});
    EXPECT_EQ(status()["reason"], "cor-vex --version printed no version (exit 0)");
    // The exit code outweighs a good version line.
    version({{"stdout", "cor-vex 3.12.17\n"}, {"exit", 1}});
    EXPECT_EQ(status()["reason"], fake->program().string() + " is there, but not on the login PATH");
}

TEST_F(LocalStatusTest, AHangIsEndedAtTheLimit) {
    local_setup::testing::set_limit(std::chrono::seconds(1));
    version({{"stdout", "cor-vex 3.12.17\n"}, {"hang", true}});
    const auto started = std::chrono::steady_clock::now();
    // The version text is in the scenario, yet a run that has to be ended gives "unknown", not
    // "ok". The ten-second bound leaves room for a slow machine around the one-second limit.
    const Json got = status();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(got["state"], "unknown");
    EXPECT_EQ(got["reason"], "cor-vex --version: timed out after 1 s");
}

TEST_F(LocalStatusTest, InTheHomeFolderOrMissing) {
    const fs::path cargo = home() / ".cargo" / "bin";
    fs::create_directories(cargo);
    // Moving the program takes it off the login PATH written in SetUp, so it has to be found under
    // the home folder.
    fs::rename(fake->program(), cargo / "cor-vex");
    version({{"stdout", "cor-vex 3.12.15\n"}});
    Json got = status();
    EXPECT_EQ(got["path"], "~/.cargo/bin/cor-vex");
    EXPECT_EQ(got["state"], "ok");

    fs::remove(cargo / "cor-vex");
    instance::testing::reset();
    got = status();
    EXPECT_EQ(got.dump(), R"({"state":"missing","version":null,"need":"3.12.15","pin":"3.12.17",)"
                          R"("reason":"cor-vex not found on the login PATH","path":null})");
}

TEST_F(LocalStatusTest, TheInstallIsRefusedAndNothingRuns) {
    auto got = command("corvex_local_install", {{"job", "j-1"}});
    // Reading error() from a result that holds a value is undefined, hence the ASSERT before it.
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, install_refusal());
    EXPECT_TRUE(got.error().message.starts_with("One-click install is not offered on Linux"));
    EXPECT_NE(got.error().message.find(kCompanionSite), std::string::npos);
    EXPECT_TRUE(fake->log().empty());
}

}  // namespace
}  // namespace corvex::local_setup
