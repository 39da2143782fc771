// The Orchestrator's command rule judges what really runs: the words of a
// plain command, the text a shell is handed, and nothing it cannot judge.
#include "acp/queen_rules.hpp"

#include <gtest/gtest.h>

namespace corvex::queen_agent {
namespace {

using Argv = std::vector<std::string>;

std::vector<std::string> sh(const std::string& text) { return {"/bin/sh", "-c", text}; }

TEST(QueenRules, TheCommandThatRunsIsJudged) {
    const std::string git(kGitRefusal), link(kLinkRefusal), opaque(kOpaqueRefusal);
    struct Case {
        Argv argv;
        std::optional<std::string> refusal;
    };
    const std::vector<Case> cases = {
        {{"git", "-C", ".", "init"}, git},
        {{"/usr/bin/git", "init"}, git},
        {{"GIT", "init"}, git},
        {{"git", "--git-dir", "x", "init"}, git},
        {{"git", "--git-dir=x", "init"}, git},
        {{"git", "init-db"}, std::nullopt},
        {{"git", "status"}, std::nullopt},
        {{"cor-vex", "--json", "cloud", "sync"}, link},
        {{"cor-vex", "cloud", "status"}, std::nullopt},
        {{"env", "FOO=1", "git", "init"}, git},
        // A word is a word: without a shell, ";" inside one runs nothing.
        {{"echo", "a; git init"}, std::nullopt},
        // The shell's text, as the shell splits it.
        {sh("git init"), git},
        {sh("  git   'init'  "), git},
        {sh("g\\it \"init\""), git},
        {sh("git status # git init"), std::nullopt},
        {sh("cor-vex cloud link team/x"), link},
        {sh("bash -c \"git init\""), git},
        {sh("eval git init"), git},
        {sh("ls -la ~/notes 'a b'"), std::nullopt},
        // What the shell would change before running anything.
        {sh("echo hi; cor-vex cloud link team/x"), opaque},
        {sh("npm test && git init"), opaque},
        {sh("x=git; $x init"), opaque},
        {sh("$(printf git) init"), opaque},
        {sh("`printf git` init"), opaque},
        {sh("echo \"$HOME\""), opaque},
        {sh("/usr/bin/gi? init"), opaque},
        {sh("ls > out.txt"), opaque},
        {sh("echo 'open"), opaque},
        {sh("g{i,}t init"), opaque},
        {{"zsh", "-c", "=git init"}, opaque},
        {{"sh", "-c", "sh -c 'sh -c \"git init\"'"}, git},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& w : c.argv) shown += "[" + w + "]";
        EXPECT_EQ(judge_command(c.argv), c.refusal) << shown;
    }
}

TEST(QueenRules, OnlyGovernedSessionsAreJudged) {
    EXPECT_EQ(refuse_command("ws-1", {"git", "init"}), std::nullopt);
    set_governed([](const std::string& ws) { return ws == "ws-1"; });
    EXPECT_EQ(refuse_command("ws-1", {"git", "init"}), std::string(kGitRefusal));
    EXPECT_EQ(refuse_command("ws-2", {"git", "init"}), std::nullopt);
    set_governed({});
    EXPECT_EQ(refuse_command("ws-1", {"git", "init"}), std::nullopt);
    EXPECT_EQ(refuse_write("ws-1", "/q", "package.json"), std::nullopt);
}

TEST(QueenRules, WritesMeetTheInstalledJudgeForGovernedSessionsOnly) {
    std::vector<std::pair<std::string, std::string>> asked;
    set_write_judge([&](const std::filesystem::path& cwd, const std::string& path) -> std::optional<std::string> {
        asked.emplace_back(cwd.string(), path);
        return "no " + path;
    });
    EXPECT_EQ(refuse_write("ws-1", "/q", "package.json"), std::nullopt) << "no session governed yet";
    set_governed([](const std::string& ws) { return ws == "ws-1"; });
    EXPECT_EQ(refuse_write("ws-1", "/q", "package.json"), "no package.json");
    EXPECT_EQ(refuse_write("ws-2", "/q", "package.json"), std::nullopt);
    set_write_judge({});
    EXPECT_EQ(refuse_write("ws-1", "/q", ".git/config"), std::nullopt) << "no judge, nothing refused";
    set_governed({});
    EXPECT_EQ(asked, (std::vector<std::pair<std::string, std::string>>{{"/q", "package.json"}}));
}

}  // namespace
}  // namespace corvex::queen_agent
