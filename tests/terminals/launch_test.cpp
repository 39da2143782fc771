/*
 * Checks the pieces from which a terminal is started: its environment list, the shell command
 * lines and the folder the shell opens in. All but the folder test compare returned values only;
 * that one works in a temporary home because shell_dir creates a directory.
 */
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
    // Five are the four fixed entries, TERM to CORVEX_WS_SESSION, and the model's key, which comes
    // last.
    EXPECT_EQ(with_model.size(), 5u);  // no LANG: the app has one
}

TEST(LaunchEnv, LangIsAddedOnlyWithoutAUsableOne) {
    // Counting to exactly one also fails on a doubled LANG entry.
    auto has_lang = [](const Env& e) {
        return std::count(e.begin(), e.end(), EnvPair{"LANG", "en_US.UTF-8"}) == 1;
    };
    EXPECT_TRUE(has_lang(terminal_env("s", {}, std::nullopt)));
    EXPECT_TRUE(has_lang(terminal_env("s", {}, "")));
    // The byte ff is never valid in UTF-8, so this value counts as unusable, like an empty one.
    EXPECT_TRUE(has_lang(terminal_env("s", {}, std::string("C.\xff"))));
    EXPECT_FALSE(has_lang(terminal_env("s", {}, "C")));
    EXPECT_FALSE(has_lang(terminal_env("s", {}, "fr_FR.UTF-8")));
}

TEST(LaunchEnv, MergeReplacesInPlaceAndAppendsTheRest) {
    Env list = {{"A", "1"}, {"B", "2"}};
    // B keeps its second place with the new value; C is new and goes to the end.
    merge_env(list, {{"B", "3"}, {"C", "4"}});
    EXPECT_EQ(list, (Env{{"A", "1"}, {"B", "3"}, {"C", "4"}}));
}

TEST(LaunchLines, CompanionActions) {
    EXPECT_EQ(connect_line(), "cor-vex cloud connect --yes");
    EXPECT_EQ(consent_line("cns_abcdefgh234567qz"), "cor-vex cloud consent --web cns_abcdefgh234567qz");
    // The id goes into the line unquoted, so text with other characters gives no line at all.
    EXPECT_EQ(consent_line("cns_abc; rm -rf ~"), std::nullopt);
}

TEST(LaunchLines, HostEnvironmentAssignments) {
    EXPECT_EQ(host_env_assignment({"A", "abc"}), "A='abc' ");
    EXPECT_EQ(host_env_assignment({"A", ""}), "A='' ");
    // A single quote cannot stand inside single quotes: the text closes them, adds an escaped
    // quote and opens them again.
    EXPECT_EQ(host_env_assignment({"A", "'"}), R"(A=''\''' )");
    EXPECT_EQ(host_env_assignment({"A", "x y\nz $HOME `id` \"q\""}), "A='x y\nz $HOME `id` \"q\"' ");
    // The trailing space lets assignments be joined directly.
    EXPECT_EQ(host_env_assignment({"A", "1"}) + host_env_assignment({"B", "2"}), "A='1' B='2' ");
}

class ShellDirTest : public test::TempHomeTest {};

TEST_F(ShellDirTest, IsMadeInTheDataFolderOrFallsBackToHome) {
    EXPECT_EQ(shell_dir(), app_data() / "shell");
    EXPECT_TRUE(std::filesystem::is_directory(app_data() / "shell"));
    std::filesystem::remove_all(app_data());
    // A plain file in the data folder's place makes creating "shell" impossible, which forces the
    // fallback.
    test::write_file(app_data(), "not a folder");
    EXPECT_EQ(shell_dir(), home());
}

TEST(LaunchLines, SignIn) {
    EXPECT_EQ(login_line("claude"), "'claude' 'auth' 'login'");
    EXPECT_EQ(login_line("gemini"), "'gemini'");
    EXPECT_EQ(login_line("cursor"), "'cursor-agent' 'login'");
    EXPECT_EQ(login_line("aider"), std::nullopt);
    // Names match by exact case; an unknown one gives no line.
    EXPECT_EQ(login_line("Claude"), std::nullopt);
}

}  // namespace
}  // namespace corvex::terminals::launch
