/*
 * Checks how a session is identified and prepared before it starts: the environment pairs for its
 * id, name and role, the project folder it belongs to, and the marker file that lets the companion
 * find that folder. prepare_spawn brings these together, so its test relies on the rules for
 * roles, roots and markers that the others check one at a time. The folder tests work on real
 * directories and git checkouts under a temporary home. Parsing of the mode words and of the
 * companion's tool names is covered at the end.
 */
#include "attach/session.hpp"

#include <gtest/gtest.h>

#include "companion/project_root.hpp"
#include "support/fixtures.hpp"
#include "support/hostile.hpp"
#include "workspace/workspace_file.hpp"

namespace corvex::attach {
namespace {

namespace fs = std::filesystem;

// Letters, digits, colon, dot, underscore and hyphen are shown to pass, up to 128 characters. A
// refused id gives an empty list; it is neither shortened nor cleaned.
TEST(AttachSession, SessionEnvNamesOnlyWellFormedIds) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(session_env("ws:1.a_b-C"), (Pairs{{"COR_VEX_SESSION_ID", "ws:1.a_b-C"}}));
    EXPECT_EQ(session_env(std::string(128, 'a')).size(), 1u);
    EXPECT_TRUE(session_env(std::string(129, 'a')).empty());
    EXPECT_TRUE(session_env("").empty());
    EXPECT_TRUE(session_env("a b").empty());
    EXPECT_TRUE(session_env("a/b").empty());
}

TEST(AttachSession, ANamedSessionGetsItsNameAfterItsId) {
    workspace::workspace_file::set_session_name("named-1", "  Build box\t");
    EXPECT_EQ(session_env("named-1"),
              (EnvList{{"COR_VEX_SESSION_ID", "named-1"}, {"COR_VEX_SESSION_NAME", "Build box"}}));
    workspace::workspace_file::set_session_name("named-1", "");  // an empty name removes it
    // Removing the name drops the whole pair instead of leaving it with an empty value, and later
    // calls with this id see no name.
    EXPECT_EQ(session_env("named-1"), (EnvList{{"COR_VEX_SESSION_ID", "named-1"}}));
}

// Trimming comes before the checks, so a reserved word cannot slip through with spaces around it.
// A role that cannot be used becomes worker: 64 characters are kept, 65 are not.
TEST(AttachSession, RoleValues) {
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {"data-team_2", "data-team_2"},
        {"  data-team_2 ", "data-team_2"},
        {" reviewer ", "worker"},  // reserved, after trimming
        {"queen", "worker"},
        {"two words", "worker"},
        {std::string(65, 'r'), "worker"},
        {std::string(64, 'r'), std::string(64, 'r')},
        {"", "worker"},
        {std::nullopt, "worker"},
    };
    for (const auto& [role, value] : cases) EXPECT_EQ(role_value(role, false), value) << role.value_or("(none)");
    // The orchestrator flag wins over a role that would otherwise be valid.
    EXPECT_EQ(role_value("data-team_2", true), "queen");
}

class ProjectRoot : public test::TempHomeTest {
protected:
    // Roots are returned with symbolic links resolved, so expected paths need the same treatment.
    // fs::canonical throws for a missing path; create the folder first.
    std::string real(const fs::path& p) { return fs::canonical(p).string(); }
};

TEST_F(ProjectRoot, BroadFoldersAreNoProjects) {
    // The name .claude-backup begins like .claude but lies beside it, which shows that whole path
    // components are compared, not leading text.
    for (const char* rel : {"src/app", ".claude/worktrees/feature", ".claude-backup", ".claude/projects/x", ".cor-vex/x"})
        fs::create_directories(home() / rel);
    // The exception inside .claude is narrow: worktrees/feature is a project, but the worktrees
    // folder itself is not, and neither is projects/x.
    const std::pair<fs::path, bool> cases[] = {
        {home() / "src" / "app", true},
        {home() / ".claude" / "worktrees" / "feature", true},
        {home() / ".claude-backup", true},
        {home(), false},
        {home().parent_path(), false},
        {home() / ".claude" / "projects" / "x", false},
        {home() / ".claude" / "worktrees", false},
        {home() / ".cor-vex", false},
        {fs::temp_directory_path(), false},
        {"/", false},
        {home() / "missing", false},
    };
    for (const auto& [folder, is_root] : cases) {
        auto root = companion::project_root(folder.string());
        EXPECT_EQ(root.has_value(), is_root) << folder;
        if (root) {
            EXPECT_EQ(*root, real(folder));
        }
    }
    EXPECT_EQ(companion::project_root("  " + (home() / "src" / "app").string() + " "), real(home() / "src" / "app"));
    // A tilde is taken literally, so the caller has to pass an expanded path.
    EXPECT_EQ(companion::project_root("~/src/app"), std::nullopt);
    test::write_file(home() / "file.txt", "x");
    EXPECT_EQ(companion::project_root((home() / "file.txt").string()), std::nullopt);
}

// The worktree lies in app-wt next to app, and its .git file points back to that checkout. Both
// have to agree before the checkout becomes the root.
TEST_F(ProjectRoot, AWorktreeBesideItsCheckoutBelongsToTheCheckout) {
    test::GitRepo app(home() / "app");
    // git worktree add checks out a commit, so the repository needs one first.
    app.commit_file("a.txt", "a");
    app.git({"worktree", "add", "-q", (home() / "app-wt" / "feature").string()});
    EXPECT_EQ(companion::project_root((home() / "app-wt" / "feature").string()), real(home() / "app"));
    // The same layout pointing at another checkout keeps the worktree its own root.
    test::GitRepo other(home() / "other");
    other.commit_file("b.txt", "b");
    other.git({"worktree", "add", "-q", (home() / "app-wt" / "stray").string()});
    // The folder name app-wt suggests app, but the .git file leads to other, so the name alone
    // does not decide.
    EXPECT_EQ(companion::project_root((home() / "app-wt" / "stray").string()), real(home() / "app-wt" / "stray"));
}

// Opening a pipe with no writer blocks, and /dev/zero has no end, so reading either as an ordinary
// .git file would hang the call.
TEST_F(ProjectRoot, APipeOrEndlessFileAsAWorktreesGitFileIsNotRead) {
    fs::create_directories(home() / "app");
    for (const char* name : {"piped", "zeroed"}) {
        const fs::path worktree = home() / "app-wt" / name;
        fs::create_directories(worktree);
        if (std::string(name) == "piped") test::make_fifo(worktree / ".git");
        else test::link_to_dev_zero(worktree / ".git");
        std::optional<std::string> root;
        // The result is written through a reference capture; the time limit turns a hang into a
        // failed expectation.
        EXPECT_TRUE(test::finishes_within([&] { root = companion::project_root(worktree.string()); }, std::chrono::seconds(20),
                                          std::string(name) == "piped" ? worktree / ".git" : fs::path()))
            << name;
        EXPECT_EQ(root, real(worktree)) << name;
    }
}

// The return value lists only the files made by that call, so an empty list means that nothing was
// written. A marker in the same folder or above it, or a package.json, is enough to make a new one
// unnecessary.
TEST_F(ProjectRoot, AMarkerOnlyWhereTheCompanionWouldFindNone) {
    fs::create_directories(home() / "bare" / "sub");
    auto made = companion::ensure_project_marker((home() / "bare").string());
    EXPECT_EQ(made, std::vector<fs::path>{fs::canonical(home() / "bare") / ".cor-vex.toml"});
    EXPECT_EQ(test::read_file(home() / "bare" / ".cor-vex.toml"), "");
    EXPECT_TRUE(companion::ensure_project_marker((home() / "bare").string()).empty()) << "a second call makes none";
    EXPECT_TRUE(companion::ensure_project_marker((home() / "bare" / "sub").string()).empty()) << "one above is found";
    test::write_file(home() / "node" / "package.json", "{}");
    EXPECT_TRUE(companion::ensure_project_marker((home() / "node").string()).empty());
    fs::create_directories(home() / "repo" / ".git" / "inside");
    EXPECT_TRUE(companion::ensure_project_marker((home() / "repo" / ".git" / "inside").string()).empty());
    // Checks the disk as well, since an empty list alone would not show that a path inside .git
    // stayed untouched.
    EXPECT_FALSE(fs::exists(home() / "repo" / ".git" / "inside" / ".cor-vex.toml"));
}

// The steps depend on their order: proj must still be without a marker when the companion appears,
// or the last expectation would find nothing left to make.
TEST_F(ProjectRoot, SpawnPreparation) {
    fs::create_directories(home() / "proj");
    const std::string root = real(home() / "proj");
    // Without the companion nothing is written into the project.
    test::ScopedEnv no_companion("PATH", bin().string());
    auto worker = prepare_spawn((home() / "proj").string(), "reviewer", false);
    // reviewer is a reserved word, so the bus role becomes worker, while COR_VEX_ROLE stays coder
    // for it and for a custom role alike.
    EXPECT_EQ(worker.env, (EnvList{{"COR_VEX_AGENT_ROLE", "worker"}, {"COR_VEX_ROLE", "coder"},
                                   {"COR_VEX_PROJECT_ROOT", root}}));
    EXPECT_EQ(worker.root, root);
    EXPECT_TRUE(worker.markers.empty());
    // On another computer only the role is told.
    EXPECT_EQ(prepare_spawn(std::nullopt, "data-team_2", false).env,
              (EnvList{{"COR_VEX_AGENT_ROLE", "data-team_2"}, {"COR_VEX_ROLE", "coder"}}));
    // The Orchestrator's folder is made; its session is no coder.
    auto queen = prepare_spawn((home() / "queen").string(), std::nullopt, true);
    EXPECT_EQ(queen.env, (EnvList{{"COR_VEX_AGENT_ROLE", "queen"}, {"COR_VEX_PROJECT_ROOT", real(home() / "queen")}}));
    // This marker appears although the companion is still missing from PATH, unlike the worker's
    // case above.
    EXPECT_TRUE(fs::exists(home() / "queen" / ".cor-vex.toml"));
    // With the companion installed the bare project gets its marker.
    fake_program("cor-vex", "#!/bin/sh\n");
    EXPECT_EQ(prepare_spawn((home() / "proj").string(), std::nullopt, false).markers,
              std::vector<fs::path>{fs::path(root) / ".cor-vex.toml"});
}

// Unlike roles, mode words are not trimmed, and case matters. Anything else becomes Unset instead
// of an error.
TEST(AttachSession, ModeWordsAreTakenExactly) {
    EXPECT_EQ(parse_mode("hybrid"), Mode::Hybrid);
    EXPECT_EQ(parse_mode("replace"), Mode::Replace);
    for (const char* other : {"", "Hybrid", "HYBRID", "Replace", "hybrid ", " replace", "hybrids", "replacement"})
        EXPECT_EQ(parse_mode(std::string(other)), Mode::Unset) << other;
    EXPECT_EQ(parse_mode(std::nullopt), Mode::Unset);
}

TEST(AttachSession, OwnToolNamesAreTheCompanionsSimpleOnes) {
    struct Case {
        const char* name;
        std::optional<std::string> tool;
    };
    // The prefix has to match up to its closing double underscore, so the server cor-vex-2 is not
    // taken for cor-vex. What follows must be non-empty and hold no further double underscore,
    // which rules out ctx__read.
    const Case cases[] = {
        {"mcp__cor-vex__ctx_read", "ctx_read"},
        {"mcp__cor-vex__", std::nullopt},
        {"mcp__cor-vex__ctx__read", std::nullopt},
        {"mcp__cor-vex-2__ctx_read", std::nullopt},
        {"mcp__other__ctx_read", std::nullopt},
        {"Bash", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(own_mcp_tool(c.name), c.tool) << c.name;
}

}  // namespace
}  // namespace corvex::attach
