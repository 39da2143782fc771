// The MCP server names of Claude Code's configuration file.
#include "attach/claude_config.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include "support/fixtures.hpp"

namespace corvex::attach {
namespace {

namespace fs = std::filesystem;

class ClaudeConfig : public test::TempHomeTest {
protected:
    // Sets the file's modification time, so that a rewrite can keep it.
    static void touch(const fs::path& path, long seconds) {
        const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
};

TEST_F(ClaudeConfig, TheFileIsInTheConfigFolderOrTheHome) {
    test::ScopedEnv unset("CLAUDE_CONFIG_DIR", std::nullopt);
    EXPECT_EQ(claude_json_path(), home() / ".claude.json");
    test::ScopedEnv empty("CLAUDE_CONFIG_DIR", "");
    EXPECT_EQ(claude_json_path(), home() / ".claude.json");
    test::ScopedEnv set("CLAUDE_CONFIG_DIR", (root() / "cfg").string());
    EXPECT_EQ(claude_json_path(), root() / "cfg" / ".claude.json");
}

TEST_F(ClaudeConfig, TopLevelServersOnlyRememberedWhileTheFileIsUnchanged) {
    const fs::path file = home() / ".claude.json";
    test::write_file(file, R"({"projects": {"/p": {"mcpServers": {"nested": {}}}},
                               "mcpServers": {"cor-vex": {"command": "cor-vex"}, "other": {}}})");
    touch(file, 1000);
    EXPECT_EQ(mcp_names(file), (std::set<std::string>{"cor-vex", "other"}));

    // Rewritten with the same time: the remembered names stand.
    test::write_file(file, R"({"mcpServers": {}})");
    touch(file, 1000);
    EXPECT_EQ(mcp_names(file), (std::set<std::string>{"cor-vex", "other"}));
    touch(file, 2000);
    EXPECT_TRUE(mcp_names(file).empty());

    for (const char* text : {"{not json", R"({"mcpServers": ["cor-vex"]})", "[]"}) {
        test::write_file(file, text);
        touch(file, 3000 + static_cast<long>(std::string_view(text).size()));
        EXPECT_TRUE(mcp_names(file).empty()) << text;
    }
    fs::remove(file);
    EXPECT_TRUE(mcp_names(file).empty());
    EXPECT_TRUE(mcp_names(home()).empty()) << "a folder is no file";
}

}  // namespace
}  // namespace corvex::attach
