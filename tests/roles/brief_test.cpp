#include "roles/brief.hpp"

#include <gtest/gtest.h>

#include "roles/builtin.hpp"
#include "roles/catalogue.hpp"
#include "support/fixtures.hpp"

namespace corvex::roles {
namespace {

Role builtin(const std::string& id) { return *defaults().get(id); }

Role plain(std::string skill) {
    Role r;
    r.id = "plain";
    r.name = "Plain";
    r.skill = std::move(skill);
    return r;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

TEST(RoleBrief, AQuickCheckOutsideARepositoryWordForWord) {
    EXPECT_EQ(brief_on(builtin("check"), Repo{}, false, std::nullopt),
              "Your role in Corvex: Quick check (check).\n\nYou do one quick check: answer the question you were given "
              "in a few lines, with the evidence. Change nothing.\n\nCorvex skills to load: cor-vex.\n\nKeep things "
              "tidy, always: Change nothing in the project before you say done (no stray files; scratch output stays in "
              "your scratchpad); remove the temporary files, test servers, tmux sockets and processes you created, and "
              "leave no background job running. End with one line \"DONE: <the result in one line>\" (or \"BLOCKED: "
              "<why>\" only when the work itself could not be done) so the orchestrator can close your session; do not "
              "linger after that.");
}

TEST(RoleBrief, HeaderNamesTheBusNameAndBlankPartsAddNothing) {
    EXPECT_TRUE(brief_on(builtin("developer"), Repo{}, false, std::nullopt)
                    .starts_with("Your role in Corvex: Developer (developer; on the agent bus: coder)."));
    EXPECT_TRUE(brief_on(builtin("planner"), Repo{}, false, std::nullopt)
                    .starts_with("Your role in Corvex: Planner (planner).\n\n"));
    EXPECT_TRUE(brief_on(plain(" \n "), Repo{}, false, std::nullopt)
                    .starts_with("Your role in Corvex: Plain (plain).\n\nKeep things tidy, always: Save "));
    Role ruled = plain("Do it.");
    ruled.rules = {std::string(kShortBusRule), "Be kind."};
    std::string text = brief_on(ruled, Repo{}, false, std::nullopt);
    EXPECT_TRUE(has(text, "Do it.\nRules:\n- Coordinate over the Corvex agent bus (ctx_agent); ask the orchestrator "
                          "or the lead there, not the person. To reach the orchestrator: ctx_agent action post with "
                          "to_agent \"queen\" (the app delivers it to her). Broadcast (no to_agent) only what every "
                          "agent needs.\n- Be kind.\n\nKeep things tidy"))
        << text;
    EXPECT_FALSE(has(text, "Derar"));
}

TEST(RoleBrief, TheClosingParagraphFollowsTheRepository) {
    struct Case {
        Repo repo;
        bool reads_only;
        std::string a_begins;
        std::string b;
        std::string done;
    };
    Repo git{.git = true};
    Repo pushes{.git = true, .remote = true, .remote_answers = true};
    Repo host{.git = true, .remote = true, .host_remote = true};
    const Case cases[] = {
        {Repo{}, false, "Save your changes", "the temporary files,", "DONE: <what you changed>"},
        {git, false, "Commit your work on your branch before you say done (nothing uncommitted, no stray files in "
                     "the repo; scratch output stays in your scratchpad); the commit is enough here",
         "the temporary worktrees,", "DONE: <branch> <sha>"},
        {pushes, false, "Commit and push your work", "the temporary worktrees,", "DONE: <branch> <sha>"},
        {host, false, "Commit your work on your branch before you say done (nothing uncommitted, no stray files in "
                      "the repo; scratch output stays in your scratchpad), then push it",
         "the temporary worktrees,", "DONE: <branch> <sha>"},
        {git, true, "Change nothing in the project", "the temporary worktrees,", "DONE: <the result in one line>"},
        {Repo{}, true, "Change nothing in the project", "the temporary files,", "DONE: <the result in one line>"},
    };
    for (const auto& c : cases) {
        Role r = plain("Work.");
        if (c.reads_only) r.deny = {"Write", "Edit"};
        std::string text = brief_on(r, c.repo, false, std::nullopt);
        SCOPED_TRACE(text);
        EXPECT_TRUE(has(text, "Keep things tidy, always: " + c.a_begins));
        EXPECT_TRUE(has(text, "; remove " + c.b));
        EXPECT_TRUE(has(text, "End with one line \"" + c.done + "\""));
    }
}

TEST(RoleBrief, ForgeHintsNameTheBaseBranch) {
    Repo both{.git = true, .remote = true, .gitlab = true, .github = true};
    std::string text = brief_on(plain("Work."), both, false, std::nullopt);
    const auto gitlab = text.find("\n\nGitLab: run glab");
    const auto github = text.find("\n\nGitHub: use gh");
    ASSERT_NE(gitlab, std::string::npos);
    ASSERT_NE(github, std::string::npos);
    EXPECT_LT(gitlab, github);
    EXPECT_TRUE(has(text, "merge_request.target=main."));
    EXPECT_TRUE(has(text, "(gh pr create --base main)"));
    both.base = "develop";
    text = brief_on(plain("Work."), both, false, std::nullopt);
    EXPECT_TRUE(has(text, "merge_request.target=develop."));
    EXPECT_TRUE(has(text, "(gh pr create --base develop)"));
}

TEST(RoleBrief, ASharedTaskTakesTheHandOverAway) {
    Repo forge{.git = true, .remote = true, .gitlab = true};
    std::string text = brief_on(builtin("developer"), forge, false, 12);
    EXPECT_EQ(count(text, "#12"), 2u);
    EXPECT_FALSE(has(text, "Hand-over:"));
    EXPECT_FALSE(has(text, "GitLab"));
    EXPECT_TRUE(has(text, "and what you could not verify.\n\nCorvex skills"));  // the spaces before it went too
    EXPECT_TRUE(has(text, "You may start your own helper sessions"));           // the developer's cloud paragraph
    // Without a final "." the sentence runs to the end.
    EXPECT_TRUE(brief_on(plain("Do this. Hand-over: to nobody"), Repo{}, false, 3)
                    .starts_with("Your role in Corvex: Plain (plain).\n\nDo this.\n\nYou work on shared task #3."));
}

TEST(RoleBrief, SoloRemovesEveryHandOverSentence) {
    std::string text = brief_on(plain("Start here. Hand-over: some words. Further sentence."), Repo{}, true, std::nullopt);
    EXPECT_TRUE(has(text, "Start here. Further sentence.")) << text;
    EXPECT_TRUE(has(text, "Your result goes to the person in this chat; hand nothing over to other roles. End with"));
    EXPECT_TRUE(has(text, "so the person sees the result; do not linger after that."));
    text = brief_on(plain("First.\nHand-over: ends at the line\nNext line."), Repo{}, true, std::nullopt);
    EXPECT_TRUE(has(text, "First.\n\nNext line.")) << text;
}

TEST(RoleBrief, WordingForTheOrchestratorAndForPlainFolders) {
    Role dev = builtin("developer");
    std::string in_repo = brief_on(dev, Repo{.git = true}, false, std::nullopt);
    EXPECT_FALSE(has(in_repo, "Derar"));
    EXPECT_TRUE(has(in_repo, "through the orchestrator"));
    EXPECT_TRUE(has(in_repo, "commit on your branch in your own worktree."));
    std::string outside = brief_on(dev, Repo{}, false, std::nullopt);
    EXPECT_TRUE(has(outside, "save your changes in the project folder."));
    EXPECT_TRUE(has(outside, "Hand-over: your changes go to"));
    EXPECT_TRUE(has(brief_on(builtin("planner"), Repo{}, false, std::nullopt), "with evidence from the project"));
    // The ops prompt loses its build-host example.
    EXPECT_TRUE(has(brief_on(builtin("ops"), Repo{}, false, std::nullopt),
                    "run heavy builds where the project says, watch disk"));
}

TEST(RoleBrief, TheHostProbeScriptAndItsAnswer) {
    EXPECT_EQ(Repo::probe_script("~/src/it's"),
              "cd \"$HOME\"/'src/it'\\''s' 2>/dev/null && git rev-parse --git-dir >/dev/null 2>&1 && echo "
              "CORVEX_GIT_REPO && git remote -v 2>/dev/null; true");
    EXPECT_EQ(Repo::probe_script("~"), "cd \"$HOME\" 2>/dev/null && git rev-parse --git-dir >/dev/null 2>&1 && echo "
                                       "CORVEX_GIT_REPO && git remote -v 2>/dev/null; true");
    EXPECT_TRUE(Repo::probe_script("/srv/a b").starts_with("cd '/srv/a b' 2>/dev/null"));

    EXPECT_EQ(Repo::from_probe("origin\tgit@github.com:a/b.git (fetch)\n"), Repo{});
    Repo r = Repo::from_probe("noise\r\n  CORVEX_GIT_REPO \r\norigin\tgit@gitlab.com:a/b.git (fetch)\r\n"
                              "gh\thttps://github.com/a/b (push)\nlonely\n");
    EXPECT_EQ(r, (Repo{.git = true, .remote = true, .gitlab = true, .github = true, .host_remote = true}));
    EXPECT_EQ(Repo::from_probe("CORVEX_GIT_REPO\n"), Repo{.git = true});
}

class RepoFacts : public test::TempHomeTest {};

TEST_F(RepoFacts, ARealRepositoryWithAnOriginThatAnswers) {
    fs::create_directories(root() / "origin.git");
    test::sh("git init -q --bare -b develop origin.git", root());
    test::GitRepo repo(root() / "work", "develop");
    repo.commit_file("a.txt", "a");
    repo.git({"remote", "add", "origin", (root() / "origin.git").string()});
    repo.git({"remote", "add", "hub", "https://github.com/example/app.git"});
    repo.git({"push", "-q", "origin", "develop"});
    repo.git({"remote", "set-head", "origin", "develop"});

    Repo facts = Repo::of(repo.path());
    EXPECT_EQ(facts, (Repo{.git = true,
                           .remote = true,
                           .gitlab = false,
                           .github = true,
                           .remote_answers = true,
                           .host_remote = false,
                           .base = "develop"}));

    fs::create_directories(root() / "plain");
    EXPECT_EQ(Repo::of(root() / "plain"), Repo{});
    EXPECT_EQ(Repo::of(root() / "missing"), Repo{});
    test::GitRepo lone(root() / "lone");
    EXPECT_EQ(Repo::of(lone.path()), Repo{.git = true});
}

}  // namespace
}  // namespace corvex::roles
