#include "plugins/places.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "plugins_fixture.hpp"

namespace corvex::plugins {
namespace {

using testing_support::PluginsTest;

class PluginPlaces : public PluginsTest {};

TEST_F(PluginPlaces, PlacesOfEachAgentAndScope) {
    const Paths p = paths();
    EXPECT_EQ(p.claude_json, home() / ".claude.json");
    EXPECT_EQ(p.state_dir, app_data() / "plugins");
    auto local = loc(p, "claude", "local", fs::path("/work/app/"));
    ASSERT_TRUE(local);
    EXPECT_EQ(local->keys, (std::vector<std::string>{"projects", "/work/app/", "mcpServers"}));
    EXPECT_EQ(loc(p, "codex", "user", std::nullopt)->file, home() / ".codex/config.toml");
    EXPECT_TRUE(loc(p, "codex", "user", std::nullopt)->toml);
    EXPECT_EQ(loc(p, "gemini", "project", fs::path("/w"))->file, fs::path("/w/.gemini/settings.json"));
    struct Refusal {
        const char* agent;
        const char* scope;
        const char* message;
    };
    const Refusal refusals[] = {
        {"codex", "project", "codex keeps no project servers the app can change."},
        {"copilot", "project", "copilot keeps no project servers the app can change."},
        {"claude", "plugin", "claude keeps no plugin servers the app can change."},
    };
    for (const Refusal& r : refusals) EXPECT_EQ(loc(p, r.agent, r.scope, fs::path("/w")).error().message, r.message);
    EXPECT_EQ(loc(p, "claude", "project", std::nullopt).error().message, "Pick a project for a project server.");

    test::ScopedEnv config("CLAUDE_CONFIG_DIR", (root() / "cc").string());
    EXPECT_EQ(Paths::real().claude_json, root() / "cc" / ".claude.json");
    EXPECT_EQ(Paths::real().claude_dir, root() / "cc");
    test::ScopedEnv empty("CLAUDE_CONFIG_DIR", "");
    EXPECT_EQ(Paths::real().claude_dir, home() / ".claude");
}

TEST_F(PluginPlaces, InsideByComponentsTextOrCanonicalPath) {
    struct Case {
        const char* path;
        const char* root;
        bool inside;
    };
    const Case cases[] = {
        {"/work/app", "/work/app/", true},  {"/work/app/x", "/work/app", true},
        {"/work/application", "/work/app", false}, {"/work/app\\x", "/work/app", false},
        {"/work/app", "/work/app\\", false},
    };
    for (const Case& c : cases) EXPECT_EQ(inside(c.path, c.root), c.inside) << c.path << " in " << c.root;
    fs::create_directories(root() / "real" / "sub");
    fs::create_symlink(root() / "real", root() / "alias");
    EXPECT_TRUE(inside(root() / "alias" / "sub", root() / "real"));
}

TEST_F(PluginPlaces, KnownProjectsAreAbsoluteListedRootsWithoutDotDot) {
    const fs::path ws = paths().workspace;
    EXPECT_TRUE(known_project(ws, project() / "sub"));
    EXPECT_EQ(known_project(ws, project() / ".." / "proj").error().message,
              tilde(project() / ".." / "proj") + " is not one of your projects; add it as a project first.");
    EXPECT_FALSE(known_project(ws, root() / "elsewhere"));
    test::write_file(ws, R"({"projects":[{"root":"rel"},{"root":3},{"root":")" + project().string() + R"("}]})");
    EXPECT_TRUE(known_project(ws, project()));
    test::write_file(ws, R"({"projects":[{"root":"."}]})");
    EXPECT_FALSE(check_place(ws, "project", fs::path(".")));
    test::write_file(ws, "not json");
    EXPECT_FALSE(check_place(ws, "local", project()));
    EXPECT_TRUE(check_place(ws, "user", std::nullopt));
    EXPECT_EQ(check_place(ws, "project", std::nullopt).error().message, "Pick a project for a project server.");
}

TEST_F(PluginPlaces, AgentsOfferTheirScopes) {
    fs::create_directories(home() / ".codex");
    Json without = agents_list(paths(), false);
    ASSERT_EQ(without.size(), 6u);
    for (const Json& a : without) EXPECT_EQ(a["scopes"], Json::array({"user"}));
    EXPECT_EQ(without[0]["present"], true);
    EXPECT_EQ(without[1]["present"], true);
    EXPECT_EQ(without[2]["present"], false);
    Json with = agents_list(paths(), true);
    EXPECT_EQ(with[0]["scopes"], Json::array({"user", "local", "project"}));
    EXPECT_EQ(with[1]["scopes"], Json::array({"user"}));
    EXPECT_EQ(with[4]["scopes"], Json::array({"user", "project"}));
    EXPECT_EQ(*lock_reason("gemini", "project"),
              "Gemini has no switch for one person: turning it off here would change the project's file for "
              "everyone. Turn it off in Gemini, or remove it.");
    EXPECT_FALSE(lock_reason("claude", "project"));
}

TEST_F(PluginPlaces, ClaudeKnowsAProjectByItsCanonicalPathFirst) {
    fs::create_symlink(project(), root() / "link");
    Json doc{{"projects", Json{{project().string(), Json::object()}, {(root() / "x").string(), 1}}}};
    EXPECT_EQ(*claude_project_key(doc, root() / "link"), project().string());
    EXPECT_FALSE(claude_project_key(doc, root() / "x"));
    EXPECT_FALSE(claude_project_key(Json::object(), project()));
}

}  // namespace
}  // namespace corvex::plugins
