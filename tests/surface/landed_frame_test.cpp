// The commands of the bus views, conversations, the companion's channel,
// places, checkpoints and terminals that landed before this surface closed,
// checked against the command frame: their arguments in declaration order,
// the place, and what each answers when its work cannot start.
#include <gtest/gtest.h>

#include <functional>

#include <fmt/format.h>

#include "app/command_modules.hpp"
#include "app/state_setup.hpp"
#include "command/dispatch.hpp"
#include "command/frame.hpp"
#include "command/registry.hpp"
#include "support/fixtures.hpp"
#include "support/recording_host.hpp"

namespace corvex::surface {
namespace {

using test::invoke;
using test::json_payload;

// Drives the same dispatcher with no ssh host behind it. A row may therefore name a plausible host
// such as "box" only when its task is refused a start; other rows use names that are turned down
// or that mean this machine.
class LandedFrame : public test::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        auto registry = std::make_shared<command::Registry>();
        app::register_all_commands(*registry);
        // The recording host and the app state get the same folder, so code that asks either one
        // works on the same files.
        m_host.set_data_dir(root() / "data");
        m_dispatcher = std::make_unique<command::Dispatcher>(registry, &m_host);
        m_dispatcher->manage(app::make_app_state({.data_dir = root() / "data"}));
    }
    void TearDown() override {
        m_dispatcher.reset();
        TempHomeTest::TearDown();
    }
    std::string call(const std::string& name, const Json& args) {
        auto a = invoke(*m_dispatcher, name, json_payload(args.dump()));
        if (!a.answered) return "(no answer)";
        // A command that replies twice fails here. It is an EXPECT, so the text is still returned
        // and the row's own comparison runs as well.
        EXPECT_EQ(a.replies, 1) << name;
        return a.value ? a.value->dump() : "!" + a.rejection;
    }

private:
    test::RecordingHost m_host;
    std::unique_ptr<command::Dispatcher> m_dispatcher;
};

// The key stands both before and after the command: for bus_post and "to" the text is "!invalid
// args `to` for command `bus_post`: command bus_post missing required key to". The leading "!" is
// the mark call puts on a rejection.
std::string key_missing(const std::string& command, const std::string& key) {
    return fmt::format("!invalid args `{}` for command `{}`: command {} missing required key {}", key, command, command,
                       key);
}

// One call and the exact string that call must return for it, including the "!" of a rejection.
struct FrameRow {
    const char* command;
    Json args;
    std::string answer;  // "{N}" stands for the task number
    // Refuses the first task start during this row. A command that starts no task must answer the
    // same with it as without, which the paired lifecycle_own and term_agent rows rely on.
    bool cannot_start = false;
};

// Takes the call as a function because the fixture's own call is protected and out of reach here.
void run_rows(const std::vector<FrameRow>& rows, const std::function<std::string(const std::string&, const Json&)>& call) {
    for (const auto& row : rows) {
        // All rows fail on the same EXPECT_EQ line, so the trace is what tells which row it was.
        SCOPED_TRACE(fmt::format("{} {}{}", row.command, row.args.dump(), row.cannot_start ? " (cannot start)" : ""));
        // Read before the call, because the task started by the call takes this number and moves
        // the counter on.
        const std::uint64_t n = command::frame::next_task_number();
        command::frame::testing::refuse_starts(row.cannot_start ? 1 : 0);
        const std::string got = call(row.command, row.args);
        // A row whose command starts no task leaves its refusal unused; without this reset it
        // would still be pending after the row.
        command::frame::testing::refuse_starts(0);
        std::string want = row.answer;
        // Replaces the first placeholder only, 3 being the length of "{N}". With n at 7, "!task
        // {N} was cancelled" becomes "!task 7 was cancelled"; an answer without the placeholder is
        // compared as it stands.
        if (auto at = want.find("{N}"); at != std::string::npos) want.replace(at, 3, std::to_string(n));
        EXPECT_EQ(got, want);
    }
}

TEST_F(LandedFrame, BusAndPresenceCommands) {
    // Some commands report failure inside a document with "ok" false instead of rejecting, so
    // these two texts carry no "!". bus_post rejects with the same messages.
    const std::string doc_host = R"({"ok":false,"error":"invalid host"})";
    const std::string doc_blank = R"({"ok":false,"error":"The message is empty or too long."})";
    // Passed to fmt::format as an argument, never as the format itself, so its braces survive
    // until run_rows fills in the number.
    const std::string task = "task {N} was cancelled";
    const Json post = {{"address", "#w/v"}, {"message", "hi"}, {"category", "question"}, {"projectRoot", "/p"},
                       {"session", "s"}};
    // Takes the object by value, so post stays unchanged for the later rows and calls can be
    // nested to set two keys.
    auto with = [](Json j, const char* key, Json value) {
        j[key] = std::move(value);
        return j;
    };
    const std::vector<FrameRow> rows = {
        {"bus_post", {{"message", "hi"}}, key_missing("bus_post", "to")},
        {"bus_post", {{"to", Json::array()}}, key_missing("bus_post", "message")},
        {"bus_post", {{"to", Json::array()}, {"message", " \t\u3000\n"}, {"host", "-x"}}, "!The message is empty or too long."},
        {"bus_post", {{"to", Json::array()}, {"message", std::string(65537, 'm')}}, "!The message is empty or too long."},
        {"bus_post", {{"to", Json::array()}, {"message", "hi"}, {"host", "-x"}}, "!invalid host"},
        {"bus_post", {{"to", Json::array()}, {"message", "hi"}, {"host", std::string(129, 'h')}}, "!invalid host"},
        {"bus_post", {{"to", Json::array()}, {"message", "hi"}}, "!" + task, true},
        {"bus_host_snapshot", Json::object(), key_missing("bus_host_snapshot", "host")},
        {"bus_host_snapshot", {{"host", ""}}, R"({"ok":false,"error":"not a host"})"},
        {"bus_host_snapshot", {{"host", " local "}, {"roots", nullptr}}, R"({"ok":false,"error":"not a host"})"},
        {"bus_host_snapshot", {{"host", "-x"}}, doc_host},
        {"bus_host_snapshot", {{"host", "box"}}, fmt::format(R"({{"ok":false,"error":"{}"}})", task), true},
        {"bus_cloud_post", {{"address", "#w/v"}, {"message", "hi"}, {"category", "question"}, {"projectRoot", "/p"}},
         key_missing("bus_cloud_post", "session")},
        {"bus_cloud_post", with(with(post, "message", "  "), "host", "-x"), doc_blank},
        {"bus_cloud_post", with(post, "host", "a/b"), doc_host},
        {"bus_cloud_post", post, fmt::format(R"({{"ok":false,"error":"{}"}})", task), true},
        {"bus_cloud_send_signed", {{"message", "hi"}}, key_missing("bus_cloud_send_signed", "address")},
        {"bus_cloud_send_signed", with(with(post, "message", "\u3000"), "host", "-x"), doc_blank},
        {"bus_cloud_send_signed", with(post, "host", "-x"), doc_host},
        {"bus_cloud_send_signed", post, fmt::format(R"({{"ok":false,"error":"{}"}})", task), true},
        {"bus_snapshot", Json::object(), "!" + task, true},
        {"remote_presence", {{"hosts", nullptr}}, fmt::format(R"({{"ok":false,"workers":[],"reason":"{}"}})", task), true},
        {"needs_you_items", Json::object(), fmt::format(R"({{"ok":false,"items":[],"reasons":{{"local":"{}"}}}})", task), true},
        {"direct_messages", Json::object(), "[]", true},
    };
    run_rows(rows, [this](const std::string& n, const Json& a) { return call(n, a); });
}

TEST_F(LandedFrame, ConversationChannelPlaceCheckpointAndTerminalCommands) {
    const std::string task = "task {N} was cancelled";
    // A refused start shows in two ways. The conversation lists answer "[]" and the channel
    // commands "null", which a caller cannot tell from an empty result, while list_dir, open_link,
    // attach_check and the rewind commands reject with the task's text. Rows that answer without
    // the flag also show what is decided early: a five-letter prefix with no ids gives "[]", and
    // the new id "xyz" is a bad session id where "def" gets as far as the task.
    const std::vector<FrameRow> rows = {
        {"find_conversations", {{"prefix", "abcdef"}}, key_missing("find_conversations", "ids")},
        {"find_conversations", {{"ids", Json::array()}, {"prefix", "abcde"}}, "[]"},
        {"find_conversations", {{"ids", Json::array({"abc"})}}, "[]", true},
        {"recent_sessions", Json::object(), "[]", true},
        {"corvex_channel", Json::object(), "null", true},
        {"corvex_watch", Json::object(), key_missing("corvex_watch", "roots")},
        {"corvex_watch", {{"roots", Json::array()}}, "null", true},
        {"list_dir", {{"host", "-x"}}, key_missing("list_dir", "path")},
        {"list_dir", {{"path", "/"}, {"host", "-x"}}, "!invalid host"},
        {"list_dir", {{"path", "/"}}, "!" + task, true},
        {"open_link", {{"target", "x"}, {"cwd", "/"}}, key_missing("open_link", "reveal")},
        {"open_link", {{"target", "x"}, {"cwd", "/"}, {"reveal", false}, {"host", "-x"}}, "!invalid host"},
        {"attach_check", {{"paths", Json::array()}}, key_missing("attach_check", "remote")},
        {"attach_check", {{"paths", Json::array()}, {"remote", false}}, "[]"},
        {"rewind_points", Json::object(), key_missing("rewind_points", "id")},
        {"rewind_points", {{"id", "never-had-one"}}, "[]"},
        {"rewind_fork_claude", {{"cwd", "/"}, {"sid", "abc"}, {"ts", "t"}}, key_missing("rewind_fork_claude", "newSid")},
        {"rewind_fork_claude", {{"cwd", "/"}, {"sid", "abc"}, {"ts", "t"}, {"newSid", "xyz"}}, "!bad session id"},
        {"rewind_forget", {{"id", "never-had-one"}}, "null"},
        {"lifecycle_own", {{"id", "none"}}, "[]"},
        // Without a live terminal both answer at once, with no blocking work.
        {"lifecycle_own", {{"id", "none"}}, "[]", true},
        {"term_agent", {{"id", "none"}}, "null"},
        {"term_agent", {{"id", "none"}}, "null", true},
        {"term_agent", Json::object(), key_missing("term_agent", "id")},
        {"open_link", {{"target", "/nowhere/at/all"}, {"cwd", "/"}, {"reveal", false}}, "!" + task, true},
        {"open_link", {{"target", "/nowhere/at/all"}, {"cwd", "/"}, {"reveal", false}, {"host", " local "}}, "!Not found: /nowhere/at/all"},
        {"attach_check", {{"paths", Json::array({"/x"})}, {"remote", false}}, "!" + task, true},
        {"rewind_points", {{"id", "s"}}, "!" + task, true},
        {"rewind_fork_claude", {{"cwd", "/"}, {"sid", "abc"}, {"ts", "t"}, {"newSid", "def"}}, "!" + task, true},
        {"rewind_forget", {{"id", "s"}}, "!" + task, true},
    };
    run_rows(rows, [this](const std::string& n, const Json& a) { return call(n, a); });
}

}  // namespace
}  // namespace corvex::surface
