#include "terminals/launch.hpp"

#include <gtest/gtest.h>

#include "support/fixtures.hpp"

namespace corvex::terminals::launch {
namespace {

using Env = std::vector<EnvPair>;

TEST(LaunchEnv, TerminalEnvironmentInOrder) {
    Env session = {{"COR_VEX_SESSION_ID", "s1"}};
    EXPECT_EQ(terminal_env("s1", session, std::nullopt),
              (Env{{"TERM", "xterm-256color"},
                   {"COLORTERM", "truecolor"},
                   {"TERM_PROGRAM", "Corvex-Workspace"},
                   {"CORVEX_WS_SESSION", "s1"},
                   {"COR_VEX_SESSION_ID", "s1"},
                   {"LANG", "en_US.UTF-8"}}));
    Env with_model = terminal_env("s1", {}, "de_DE.UTF-8", {{"OPENAI_API_KEY", "k"}});
    EXPECT_EQ(with_model.back(), (EnvPair{"OPENAI_API_KEY", "k"}));
    EXPECT_EQ(with_model.size(), 5u);  // no LANG: the app has one
}

TEST(LaunchEnv, LangIsAddedOnlyWithoutAUsableOne) {
    auto has_lang = [](const Env& e) {
        return std::count(e.begin(), e.end(), EnvPair{"LANG", "en_US.UTF-8"}) == 1;
    };
    EXPECT_TRUE(has_lang(terminal_env("s", {}, std::nullopt)));
    EXPECT_TRUE(has_lang(terminal_env("s", {}, "")));
    EXPECT_TRUE(has_lang(terminal_env("s", {}, std::string("C.\xff"))));
    EXPECT_FALSE(has_lang(terminal_env("s", {}, "C")));
    EXPECT_FALSE(has_lang(terminal_env("s", {}, "fr_FR.UTF-8")));
}

TEST(LaunchEnv, MergeReplacesInPlaceAndAppendsTheRest) {
    Env list = {{"A", "1"}, {"B", "2"}};
    merge_env(list, {{"B", "3"}, {"C", "4"}});
    EXPECT_EQ(list, (Env{{"A", "1"}, {"B", "3"}, {"C", "4"}}));
}

TEST(LaunchLines, CompanionActions) {
    EXPECT_EQ(connect_line(), "cor-vex cloud connect --yes");
    EXPECT_EQ(consent_line("cns_abcdefgh234567qz"), "cor-vex cloud consent --web cns_abcdefgh234567qz");
    EXPECT_EQ(consent_line("cns_abc; rm -rf ~"), std::nullopt);
    EXPECT_EQ(vault_share_line("team-1", false),
              "cor-vex cloud link team-1/queen && cor-vex cloud connect --yes");
    EXPECT_EQ(vault_share_line("team_1", true),
              "cor-vex cloud link team_1/queen; if ($?) { cor-vex cloud connect --yes }");
    for (const char* bad : {"Team", "", "-team", "team id", "team/x"})
        EXPECT_EQ(vault_share_line(bad, false), std::nullopt) << bad;
    EXPECT_EQ(vault_share_line(std::string(64, 'a'), false).has_value(), true);
    EXPECT_EQ(vault_share_line(std::string(65, 'a'), false), std::nullopt);
}

TEST(LaunchLines, DoctorActions) {
    const std::filesystem::path data = "/d/it's";
    EXPECT_EQ(action_line("doctor-fix", data), "cor-vex doctor --fix");
    EXPECT_EQ(action_line("setup-fix", data), "cor-vex setup --fix");
    EXPECT_EQ(action_line("secrets-off", data), "cor-vex security secrets off");
    EXPECT_EQ(action_line("proxy-disable", data), "cor-vex proxy disable");
    EXPECT_EQ(action_line("update-rollback", data), "cor-vex update --rollback");
    EXPECT_EQ(action_line("update-to:0.5.2", data), "cor-vex update 0.5.2");
    EXPECT_EQ(action_line("update-pin:1.20.300", data),
              R"(cor-vex update --pin 1.20.300 && printf '%s\n' 1.20.300 > '/d/it'\''s/corvex-pinned-version')");
    EXPECT_EQ(action_line("update-unpin", data),
              R"(cor-vex update --unpin && rm -f '/d/it'\''s/corvex-pinned-version')");
    EXPECT_EQ(action_line("update-unpin", std::nullopt), "cor-vex update --unpin");
    for (const char* bad : {"update-to:v1.2.3", "update-to:1.2", "update-to:1.2.3.4", "update-to:1.2.3-rc",
                            "update-pin:1.2.12345", "update-to:1.2.3; reboot", "Doctor-fix", "service-stop", ""})
        EXPECT_EQ(action_line(bad, data), std::nullopt) << bad;
}

TEST(LaunchLines, HostEnvironmentAssignments) {
    EXPECT_EQ(host_env_assignment({"A", "abc"}), "A='abc' ");
    EXPECT_EQ(host_env_assignment({"A", ""}), "A='' ");
    EXPECT_EQ(host_env_assignment({"A", "'"}), R"(A=''\''' )");
    EXPECT_EQ(host_env_assignment({"A", "x y\nz $HOME `id` \"q\""}), "A='x y\nz $HOME `id` \"q\"' ");
    EXPECT_EQ(host_env_assignment({"A", "1"}) + host_env_assignment({"B", "2"}), "A='1' B='2' ");
}

class ShellDirTest : public test::TempHomeTest {};

TEST_F(ShellDirTest, IsMadeInTheDataFolderOrFallsBackToHome) {
    EXPECT_EQ(shell_dir(), app_data() / "shell");
    EXPECT_TRUE(std::filesystem::is_directory(app_data() / "shell"));
    std::filesystem::remove_all(app_data());
    test::write_file(app_data(), "not a folder");
    EXPECT_EQ(shell_dir(), home());
}

TEST(LaunchLines, SignIn) {
    EXPECT_EQ(login_line("claude"), "'claude' 'auth' 'login'");
    EXPECT_EQ(login_line("gemini"), "'gemini'");
    EXPECT_EQ(login_line("cursor"), "'cursor-agent' 'login'");
    EXPECT_EQ(login_line("aider"), std::nullopt);
    EXPECT_EQ(login_line("Claude"), std::nullopt);
}

}  // namespace
}  // namespace corvex::terminals::launch
