// The session data commands through the real dispatcher.
#include "session_data/commands.hpp"

#include <gtest/gtest.h>

#include "../gateway/gateway_fixture.hpp"
#include "app/command_modules.hpp"
#include "app/state_setup.hpp"
#include "command/dispatch.hpp"
#include "command/registry.hpp"
#include "session_data/reader.hpp"
#include "support/recording_host.hpp"
#include "transcript_fixture.hpp"

namespace corvex::session_data {
namespace {

using test::invoke;
using test::json_payload;

// Each test gets its own registry, host and dispatcher. The host and the app state are given the
// same data folder, so commands that reach it by either way see the same files.
class SessionDataCommands : public test::GatewayTest {
protected:
    void SetUp() override {
        GatewayTest::SetUp();
        auto registry = std::make_shared<command::Registry>();
        app::register_all_commands(*registry);
        m_host.set_data_dir(app_data());
        m_dispatcher = std::make_unique<command::Dispatcher>(registry, &m_host);
        m_dispatcher->manage(app::make_app_state({.data_dir = app_data()}));
    }
    // The dispatcher holds a pointer to the host and manages the app state, so it is dropped
    // before the base class tears down its folders and fake companion.
    void TearDown() override {
        m_dispatcher.reset();
        GatewayTest::TearDown();
    }
    // Folds the three outcomes into one string. JSON text can't begin with "!" or "(", so a
    // rejection or a missing answer can't be mistaken for a value.
    std::string call(const std::string& name, const Json& args) {
        auto a = invoke(*m_dispatcher, name, json_payload(args.dump()));
        if (!a.answered) return "(no answer)";
        return a.value ? a.value->dump() : "!" + a.rejection;
    }

private:
    test::RecordingHost m_host;
    std::unique_ptr<command::Dispatcher> m_dispatcher;
};

TEST_F(SessionDataCommands, AnswerForReal) {
    // With the service down and the program removed, the answers below must come from the
    // transcript on disk or from argument checks.
    service_down();
    fs::remove(fake->program());
    const std::string cwd = project.string();
    std::string text = test::line("assistant", "a1", Json::array({{{"type", "tool_use"}, {"id", "b1"}, {"name", "Bash"}, {"input", {{"command", "cat log"}}}}}));
    text += test::line("user", "u1", Json::array({{{"type", "tool_result"}, {"tool_use_id", "b1"}, {"content", std::string(5000, 'x')}}}));
    test::write_file(home() / ".claude/projects" / slug(cwd) / "abc.jsonl", text);

    const std::string handles = call("session_tool_results", {{"cwd", cwd}, {"id", "abc"}});
    EXPECT_NE(handles.find(R"("id":"b1","tool":"Bash","arg":"cat log","size":5000)"), std::string::npos) << handles;
    // A null host counts as no host. A session without a transcript gives an empty list here,
    // while asking for one of its results is an error.
    EXPECT_EQ(call("session_tool_results", {{"cwd", cwd}, {"id", "fff"}, {"host", nullptr}}), "[]");
    EXPECT_EQ(call("session_tool_result", {{"cwd", cwd}, {"id", "abc"}, {"toolUseId", "b1"}}),
              Json({{"text", std::string(5000, 'x')}, {"truncated", false}, {"source", "transcript"}}).dump());
    // The transcript exists but holds no such tool call, which has a different message from a
    // missing transcript.
    EXPECT_EQ(call("session_tool_result", {{"cwd", cwd}, {"id", "abc"}, {"toolUseId", "zz"}}),
              "!This result is no longer in the transcript.");
    EXPECT_EQ(call("session_tool_result", {{"cwd", cwd}, {"id", "fff"}, {"toolUseId", "b1"}}), "!This session has no transcript.");
    EXPECT_EQ(call("open_url", {{"url", "http://example.com"}}), "!This link can't be opened from the app.");
    // A host starting with a dash would read as an option on a command line, so it is refused by
    // name.
    EXPECT_EQ(call("handover_git", {{"cwd", cwd}, {"host", "-x"}}), "!invalid host");
    EXPECT_EQ(call("handover_git", {{"cwd", cwd}}), "!The session's folder is not a git worktree.");
    EXPECT_EQ(call("handover_save", {{"cwd", cwd}, {"record", "[]"}}), "!Not a cloud.handover/1 record.");
    EXPECT_EQ(call("session_metrics", {{"id", "a b"}}),
              R"({"state":"error","via":null,"why":"This session has no Corvex session id."})");
    EXPECT_EQ(call("cv_session", {{"cwd", ""}, {"action", "list"}}), "!No project folder for this session.");
    EXPECT_EQ(call("cv_handoff", {{"cwd", cwd}, {"action", "merge"}}), "!Pick two to eight packages to merge.");
    // A wrong argument type is rejected with the names of the argument and the command, not with
    // one of the action messages.
    EXPECT_EQ(call("cv_handoff", {{"cwd", cwd}, {"action", 3}}),
              "!invalid args `action` for command `cv_handoff`: invalid type: integer `3`, expected a string");
}

TEST_F(SessionDataCommands, HandoverGitTakesASnapshot) {
    test::GitRepo repo(project);
    repo.commit_file("a.txt", "a\n");
    // "local" as host means this machine: the snapshot reads the repository just made in the
    // project folder.
    const std::string doc = call("handover_git", {{"cwd", project.string()}, {"host", "local"}});
    EXPECT_NE(doc.find(R"("branch":"main")"), std::string::npos) << doc;
}

}  // namespace
}  // namespace corvex::session_data
