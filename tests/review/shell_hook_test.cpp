/*
 * Tests how the hooks around a shell command credit the files it changed to the session that ran
 * it. A start puts the command into the shared shells() table, and its end compares the worktree
 * with the state at the start and adds the changed paths to the open turn, or to the loose list
 * when no turn is open. The hook helper goes through shell_hook_wanted and shell_hook as a real
 * event does, while other tests call shell_tool with a phase directly. The start has to come
 * before the command writes anything, or the change is missed.
 */
#include "review/shell_hook.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "review/review_fixture.hpp"
#include "support/recording_host.hpp"

namespace corvex::review {
namespace {

using test_support::kHere;
using test_support::ReviewTest;
namespace t = corvex::test;

TEST(ShellHook, WantedHooksTable) {
    const Json base = {{"hook_event_name", "PreToolUse"}, {"tool_name", "Bash"}, {"ws_session", "s1"}, {"cwd", "/w"}};
    // Each row differs from the accepted base in one field, so a failing row points at its cause.
    // A null value removes the key, which tests a missing field apart from an empty one.
    auto with = [&](const char* key, Json value) {
        Json h = base;
        if (value.is_null())
            h.erase(key);
        else
            h[key] = std::move(value);
        return h;
    };
    struct Case {
        Json hook;
        bool wanted;
    };
    // A prefix ending in "__" is allowed before ctx_shell or ctx_execute, but the rest must match
    // whole: "BashOutput" and "Bash__Read" are refused. A tool name that is a number and a hook
    // that is no object must give false, not throw.
    const Case cases[] = {
        {base, true},
        {with("hook_event_name", "PostToolUse"), true},
        {with("hook_event_name", "PostToolUseFailure"), true},
        {with("hook_event_name", "PermissionDenied"), true},
        {with("hook_event_name", "Stop"), false},
        {with("tool_name", "mcp__cloud__ctx_shell"), true},
        {with("tool_name", "x__ctx_execute"), true},
        {with("tool_name", "shell"), true},
        {with("tool_name", "execute"), true},
        {with("tool_name", "BashOutput"), false},
        {with("tool_name", "Bash__Read"), false},
        {with("tool_name", 7), false},
        {with("cwd", nullptr), false},
        {with("cwd", ""), false},
        {with("ws_session", ""), false},
        {with("ws_session", nullptr), false},
        {Json::array(), false},
    };
    for (const auto& c : cases) EXPECT_EQ(shell_hook_wanted(c.hook), c.wanted) << c.hook.dump();
}

class ShellTool : public ReviewTest {
protected:
    void SetUp() override {
        ReviewTest::SetUp();
        host.set_data_dir(app_data());
    }
    // The delay is shared by the whole process, so it is cleared here even when a test stops
    // early.
    void TearDown() override {
        testing::set_shell_start_delay({});
        ReviewTest::TearDown();
    }
    void hook(const std::string& event, const std::string& tool_id = "", bool from_host = false) {
        Json h = {{"hook_event_name", event}, {"tool_name", "Bash"}, {"ws_session", "s1"}, {"cwd", top.string()}};
        if (!tool_id.empty()) h["tool_use_id"] = tool_id;
        ASSERT_TRUE(shell_hook_wanted(h));
        shell_hook(host, h, from_host);
    }
    std::size_t running() {
        auto table = shells().lock();
        return table ? (*table)->size() : 0;
    }
    // The script is put between single quotes, so it must not contain one itself.
    void bash(const std::string& script) { t::sh("bash -c '" + script + "'", top); }
    t::RecordingHost host;
};

// Claude Code's hooks around a real bash command: what it changed becomes
// the turn's own.
TEST_F(ShellTool, ACommandsChangesBecomeTheTurnsOwn) {
    repo->file("keep.txt", "k\n").file("drop.txt", "d\n").commit_all();
    mark_turn("start");
    hook("PreToolUse", "tu1");
    EXPECT_EQ(running(), 1u);
    bash("echo more >> keep.txt && rm drop.txt");
    hook("PostToolUse", "tu1");
    EXPECT_EQ(running(), 0u);
    // keep.txt was changed first, but the paths come back sorted, and a deleted file counts as
    // touched like a changed one.
    EXPECT_EQ(record().turns.back().touched, (std::vector<std::string>{"drop.txt", "keep.txt"}));
    auto turn = mark_turn("end");
    ASSERT_TRUE(turn);
    EXPECT_EQ(turn->files, 2u);
}

TEST_F(ShellTool, DeniedSideBySideAndDefaultIds) {
    mark_turn("start");
    ASSERT_TRUE(shell_tool(kHere, "s1", top.string(), "start", "a"));
    ASSERT_TRUE(shell_tool(kHere, "s1", top.string(), "start", "b"));
    EXPECT_EQ(running(), 2u);
    t::write_file(top / "x.txt", "x\n");
    // x.txt appeared after the start of "a", yet a denied command never ran, so its entry is
    // dropped without comparing anything.
    ASSERT_TRUE(shell_tool(kHere, "s1", top.string(), "denied", "a"));
    EXPECT_EQ(running(), 1u);
    EXPECT_TRUE(record().turns.back().touched.empty());
    // An unknown phase succeeds and leaves "b" in the table.
    ASSERT_TRUE(shell_tool(kHere, "s1", top.string(), "other", "b"));
    EXPECT_EQ(running(), 1u);
    // Without a tool use id the hook says "bash": a second start replaces the first.
    hook("PreToolUse");
    hook("PreToolUse");
    EXPECT_EQ(running(), 2u);
    // An end without a start does nothing.
    ASSERT_TRUE(shell_tool(kHere, "s1", top.string(), "end", "never"));
    // A mark settles the session's commands: their changes count now.
    mark_turn("end");
    EXPECT_EQ(running(), 0u);
}

TEST_F(ShellTool, NoChangeLeavesTheRecordAndNoTurnGoesLoose) {
    // With no turn and no change, not even a record file is written for the session.
    ASSERT_TRUE(shell_tool(kHere, "s1", top.string(), "start", "a"));
    ASSERT_TRUE(shell_tool(kHere, "s1", top.string(), "end", "a"));
    EXPECT_FALSE(fs::exists(app_data() / "review" / "s1.json"));
    mark_turn("end");  // the record now belongs to this worktree
    ASSERT_TRUE(shell_tool(kHere, "s1", top.string(), "start", "a"));
    t::write_file(top / "y.txt", "y\n");
    ASSERT_TRUE(shell_tool(kHere, "s1", top.string(), "end", "a"));
    EXPECT_EQ(record().loose, std::vector<std::string>{"y.txt"});
    // Outside a worktree: nothing is recorded.
    fs::create_directories(root() / "plain");
    ASSERT_TRUE(shell_tool(kHere, "s1", (root() / "plain").string(), "start", "p"));
    EXPECT_EQ(running(), 0u);
}

TEST_F(ShellTool, ASlowStartMarksTheTurnUncertain) {
    mark_turn("start");
    // The start is held up for 1.9 seconds. The command may have begun writing before such a late
    // snapshot, so the turn is flagged instead of being trusted to list all changes.
    testing::set_shell_start_delay([] { std::this_thread::sleep_for(std::chrono::milliseconds(1900)); });
    ASSERT_TRUE(shell_tool(kHere, "s1", top.string(), "start", "slow"));
    EXPECT_TRUE(record().turns.back().uncertain);
    t::write_file(top / "z.txt", "z\n");
    // The flag belongs to one turn: the new turn starts without it, and a quick start leaves it
    // so.
    mark_turn("start");
    testing::set_shell_start_delay({});
    ASSERT_TRUE(shell_tool(kHere, "s1", top.string(), "start", "quick"));
    EXPECT_FALSE(record().turns.back().uncertain);
}

// A start that came in on the hosts' route for a session with no known host
// snapshots nothing of this computer.
TEST_F(ShellTool, HostRouteStartsNeedAKnownHost) {
    hook("PreToolUse", "h1", true);
    EXPECT_EQ(running(), 0u);
    note_host("s1", std::string("box"));
    hook("PreToolUse", "h2", true);  // no worktree can be found on an unreachable host
    EXPECT_EQ(running(), 0u);
    note_host("s1", std::nullopt);
    // The same event off the hosts' route does add an entry, which shows that the zeros above came
    // from the route and the host.
    hook("PreToolUse", "h3", false);
    EXPECT_EQ(running(), 1u);
}

}  // namespace
}  // namespace corvex::review
