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

// A session's start says whether the Orchestrator's rules govern it and
// which write judge they bring; a governed session without one writes
// nothing, and a session they do not govern is never judged.
TEST(QueenRules, TheStartsRulesSayWhatIsJudged) {
    std::vector<std::pair<std::string, std::string>> asked;
    const agents::WriteJudge judge = [&](const std::filesystem::path& cwd,
                                         const std::string& path) -> std::optional<std::string> {
        asked.emplace_back(cwd.string(), path);
        return "no " + path;
    };
    struct Case {
        const char* what;
        agents::SessionRules rules;
        std::optional<std::string> command, write;
    };
    const Case cases[] = {
        {"not governed", {}, std::nullopt, std::nullopt},
        {"not governed, a judge given", {.governed = false, .judge_write = judge}, std::nullopt, std::nullopt},
        {"governed with its judge", {.governed = true, .judge_write = judge}, std::string(kGitRefusal),
         "no package.json"},
        {"governed without a judge", {.governed = true}, std::string(kGitRefusal), std::string(kNoWriteRule)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(refuse_command(c.rules, {"git", "init"}), c.command) << c.what;
        EXPECT_EQ(refuse_command(c.rules, {"git", "status"}), std::nullopt) << c.what;
        EXPECT_EQ(refuse_write(c.rules, "/q", "package.json"), c.write) << c.what;
    }
    // Only the governed session's write reached the judge.
    EXPECT_EQ(asked, (std::vector<std::pair<std::string, std::string>>{{"/q", "package.json"}}));
}

}  // namespace
}  // namespace corvex::queen_agent
