// The MCP server names of Claude Code's configuration file.
#include "attach/claude_config.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include "support/fixtures.hpp"

namespace corvex::attach {
namespace {

namespace fs = std::filesystem;

// Runs against a private temporary home, so the `.claude.json` these tests write and delete is not
// the one of the person running them.
class ClaudeConfig : public test::TempHomeTest {
protected:
    // Sets the file's modification time, so that a rewrite can keep it.
    static void touch(const fs::path& path, long seconds) {
        // The first entry is the access time, the second the modification time. Zero nanoseconds
        // make two calls with the same seconds give exactly equal times.
        const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
};

TEST_F(ClaudeConfig, TheFileIsInTheConfigFolderOrTheHome) {
    test::ScopedEnv unset("CLAUDE_CONFIG_DIR", std::nullopt);
    EXPECT_EQ(claude_json_path(), home() / ".claude.json");
    // An empty value counts as unset, so the path stays in the home. The guards stack and live to
    // the end of the test, so each later one overrides the one before it.
    test::ScopedEnv empty("CLAUDE_CONFIG_DIR", "");
    EXPECT_EQ(claude_json_path(), home() / ".claude.json");
    test::ScopedEnv set("CLAUDE_CONFIG_DIR", (root() / "cfg").string());
    EXPECT_EQ(claude_json_path(), root() / "cfg" / ".claude.json");
}

TEST_F(ClaudeConfig, NamesRememberedWhileTheFileIsUnchanged) {
    const fs::path file = home() / ".claude.json";
    test::write_file(file, R"({"projects": {"/p": {"mcpServers": {"nested": {}}}},
                               "mcpServers": {"cor-vex": {"command": "cor-vex"}, "other": {}}})");
    touch(file, 1000);
    EXPECT_EQ(mcp_names(file)->user_names, (std::set<std::string>{"cor-vex", "other"}));
    EXPECT_EQ(mcp_names(file)->local_names.at("/p"), (std::set<std::string>{"nested"}));
    EXPECT_TRUE(user_has_cor_vex(file));

    // Rewritten with the same time: the remembered names stand.
    test::write_file(file, R"({"mcpServers": {}})");
    // The new text is shorter than the old one, so the two names that remain show that a changed
    // length alone does not cause a new read.
    touch(file, 1000);
    EXPECT_EQ(mcp_names(file)->user_names.size(), 2u);
    touch(file, 2000);
    EXPECT_TRUE(mcp_names(file)->user_names.empty());

    // A file that stops reading keeps the names last read for it.
    test::write_file(file, R"({"mcpServers": {"a": 1}})");
    // A new time makes the name `a` the remembered set first. With the empty set from time 2000
    // still remembered, a failed read that kept its names would look like one that lost them.
    touch(file, 2500);
    EXPECT_EQ(mcp_names(file)->user_names, (std::set<std::string>{"a"}));
    test::write_file(file, "{not json");
    touch(file, 3000);
    EXPECT_EQ(mcp_names(file)->user_names, (std::set<std::string>{"a"}));
    // Removal is treated differently from broken text: the names go, yet the result can still be
    // dereferenced and holds empty sets.
    fs::remove(file);
    EXPECT_TRUE(mcp_names(file)->user_names.empty());
    EXPECT_TRUE(mcp_names(home())->user_names.empty()) << "a folder is no file";
}

TEST(ClaudeStateNames, ShapesByTable) {
    struct Case {
        const char* text;
        bool reads;
    };
    // Values of single servers may have any shape, but `mcpServers` and a project must be objects.
    // A repeated project key is accepted, a repeated `mcpServers` is not, at either level.
    // Trailing blanks are fine, while a byte order mark or a second document makes the whole text
    // unreadable.
    const std::vector<Case> cases{
        {R"({})", true},
        {R"({"mcpServers": {"a": [1, {"x": 2}]}, "other": [null], "projects": {}})", true},
        {R"({"projects": {"/p": {"mcpServers": {"s": {}}, "x": 1}}})", true},
        {R"({"projects": {"/p": {}, "/p": {}}})", true},
        {R"({"mcpServers": null})", false},
        {R"({"mcpServers": []})", false},
        {R"({"projects": {"/p": "x"}})", false},
        {R"({"projects": {"/p": {"mcpServers": 3}}})", false},
        {R"({"mcpServers": {}, "mcpServers": {}})", false},
        {R"({"projects": {"/p": {"mcpServers": {}, "mcpServers": {}}}})", false},
        {"\xEF\xBB\xBF{}", false},
        {R"({} {})", false},
        {R"([])", false},
        {"{} \n\t ", true},
    };
    for (const auto& c : cases) EXPECT_EQ(names_of(c.text).has_value(), c.reads) << c.text;
    // The number is above the signed 64-bit range, and the server name is still taken because only
    // the key counts.
    auto names = names_of(R"({"mcpServers": {"u": 12345678901234567890}, "projects": {"/a": {"mcpServers": {"cor-vex": {}}}}})");
    ASSERT_TRUE(names);
    EXPECT_EQ(names->user_names, (std::set<std::string>{"u"}));
    EXPECT_TRUE(names->local_names.at("/a").contains("cor-vex"));
}

}  // namespace
}  // namespace corvex::attach
