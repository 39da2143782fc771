#include "hooks/receiver.hpp"

#include "overlap/overlap.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "app/wiring.hpp"
#include "orchestrator/endpoint.hpp"
#include "overlap/overlap.hpp"
#include "platform/off_main.hpp"
#include "review/review_fixture.hpp"
#include "review/shell_hook.hpp"
#include "support/recording_host.hpp"

namespace corvex::hooks {
namespace {

using namespace std::chrono_literals;
namespace t = corvex::test;

// A post by the real curl, as Claude Code's hook commands send it; answers
// "<status> <content type>\n<body>".
std::string post(std::uint16_t port, const std::string& target, const std::string& body) {
    process::Command c("curl", {"-s", "-o", "-", "-w", "\n%{http_code} %{content_type}", "-m", "20", "-H",
                                "X-WS-Session: s1", "--data-binary", "@-",
                                "http://127.0.0.1:" + std::to_string(port) + target});
    off_main::Options o;
    o.input = body;
    auto out = off_main::output_within(std::move(c), 30s, o);
    if (!out) return "curl failed";
    const std::size_t nl = out->out.rfind('\n');
    return out->out.substr(nl + 1) + "\n" + out->out.substr(0, nl);
}

class ReviewLinks : public review::test_support::ReviewTest {
protected:
    void SetUp() override {
        ReviewTest::SetUp();
        host.set_data_dir(app_data());
        // The posts come from this process's curl: it stands as session s1's
        // root. The overlap guard asks through the test's `asker` once it is set.
        Links links = queen::routes([](const std::string& s) -> std::optional<caller::Pid> {
            if (s == "s1") return static_cast<caller::Pid>(::getpid());
            return std::nullopt;
        });
        links.asker = [this](const command::Host* app, command::Event event, Json q,
                             std::chrono::nanoseconds limit) -> Result<Json> {
            if (!asker) return fail("The Orchestrator cannot ask the front end in this build.");
            return asker(app, event, std::move(q), limit);
        };
        auto started = start(&host, std::string(32, 'a'), std::move(links), 0);
        ASSERT_TRUE(started) << started.error().message;
        token = started->hook_token;
        port = started->port;
    }
    t::RecordingHost host;
    overlap::Asker asker;
    std::string token;
    std::uint16_t port = 0;
};

// A shell command's hooks posted to the receiver make its changes the turn's own.
TEST_F(ReviewLinks, ShellHooksThroughTheReceiverReachTheTurnReview) {
    repo->file("keep.txt", "k\n").file("drop.txt", "d\n").commit_all();
    mark_turn("start");
    const auto event = [&](const char* name) {
        return Json{{"hook_event_name", name}, {"tool_name", "Bash"}, {"tool_use_id", "tu1"}, {"cwd", top.string()}}
            .dump();
    };
    EXPECT_EQ(post(port, "/hook/" + token, event("PreToolUse")), "204 \n");
    t::sh("bash -c 'echo more >> keep.txt && rm drop.txt'", top);
    EXPECT_EQ(post(port, "/hook/" + token, event("PostToolUse")), "204 \n");
    EXPECT_EQ(record().turns.back().touched, (std::vector<std::string>{"drop.txt", "keep.txt"}));
}

// An edit hook on the overlap route reaches the guard, and its decision the hook.
TEST_F(ReviewLinks, OverlapRequestsAreAnsweredByTheGuard) {
    std::vector<Json> asked;
    asker = [&](const command::Host*, const std::string&, Json q, std::chrono::nanoseconds) -> Result<Json> {
        asked.push_back(std::move(q));
        return Json{{"decision", "deny"}, {"reason", "Busy in s2."}};
    };
    const Json edit = {{"tool_name", "Edit"}, {"tool_input", {{"file_path", "a.txt"}}}, {"cwd", "/w"}};
    const std::string answer = post(port, "/overlap/" + token, edit.dump());
    EXPECT_EQ(answer.substr(0, answer.find('\n')), "200 application/json");
    const Json body = Json::parse(answer.substr(answer.find('\n') + 1));
    EXPECT_EQ(body["hookSpecificOutput"]["permissionDecision"], "deny");
    EXPECT_EQ(body["hookSpecificOutput"]["permissionDecisionReason"], "Busy in s2.");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0]["ws_session"], "s1");

    // A body the receiver cut is not read as the edit: the edit goes on unasked.
    const std::string big = Json{{"tool_name", "Edit"}, {"tool_input", {{"file_path", std::string(5u << 20, 'x')}}}}.dump();
    EXPECT_EQ(post(port, "/overlap/" + token, big), "204 \n");
    EXPECT_EQ(asked.size(), 1u);
}

}  // namespace
}  // namespace corvex::hooks
