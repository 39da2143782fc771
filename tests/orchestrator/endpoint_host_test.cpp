// A worker on a host calls the MCP endpoint the way a real one does: its
// agent's stdio client is the run folder's bridge, in a pane the app pinned
// on the sshd fixture's host, and every request crosses the shared
// connection's channel. The token it gets is bound to that host.
#include "orchestrator/endpoint.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "agents/neighbours.hpp"
#include "hooks/receiver.hpp"
#include "orchestrator/caller.hpp"
#include "orchestrator/queen.hpp"
#include "platform/off_main.hpp"
#include "platform/process.hpp"
#include "remote/host_runs.hpp"
#include "remote/host_sessions.hpp"
#include "remote/master.hpp"
#include "remote/remote.hpp"
#include "session_start/remote_settings.hpp"
#include "support/event_host.hpp"
#include "support/sshd.hpp"

namespace corvex::queen {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kEhWorker = "0b1c2d3e-4f50-4617-8829-3a4b5c6d7e8f";
constexpr const char* kEhAgentToken = "0123456789abcdef0123456789abcdef";
constexpr const char* kEhRemoteToken = "rt0123456789abcdef0123456789abcd";

// Runs the bridge unchanged, noting the MCP token it is given (the bridge
// itself never shows it) so the test can present it from elsewhere.
constexpr std::string_view kEhDriver = R"PY(import http.client, runpy, sys
bridge, note = sys.argv[1], sys.argv[2]
plain = http.client.HTTPResponse.getheader
def getheader(self, name, default=None):
    value = plain(self, name, default)
    if name == "Mcp-Session-Id" and value:
        with open(note, "w") as f:
            f.write(value)
    return value
http.client.HTTPResponse.getheader = getheader
sys.argv = [bridge, "agent"]
runpy.run_path(bridge, run_name="__main__")
)PY";

class EndpointHost : public test::SshdTest {
protected:
    void SetUp() override {
        SshdTest::SetUp();
        fs::create_directories(app_data());
        remote::init(app_data());
        remote::testing::reset_runs();
        caller::reset_for_tests();
        queen::reset_for_tests();
        caller::init(root() / "data", root() / "logbook");
        auto started = hooks::start(&host, kEhAgentToken, routes({}, [] {
            return Json::array({Json{{"name", "cloud_status"}, {"description", "d"}, {"inputSchema", {{"type", "object"}}}}});
        }), 0);
        ASSERT_TRUE(started) << started.error().message;
        port = started->port;
        hook_token = started->hook_token;
        fs::create_directories(home_dir() / "src");
        test::write_file(cloud_dir() / "tmux.conf", std::string(session_start::host_tmux_conf()));
    }
    void TearDown() override {
        (void)remote::run(sshd->alias(), "tmux -L cloud kill-server 2>/dev/null; true", 15s);
        remote::disconnect_all();
        caller::reset_for_tests();
        queen::reset_for_tests();
        remote::testing::forget_data_dir();
        SshdTest::TearDown();
    }
    fs::path home_dir() const { return sshd->host_home(); }
    fs::path cloud_dir() const { return home_dir() / ".local/share/cloud-remote"; }
    fs::path run_dir() const { return cloud_dir() / "run"; }

    Json nth_tool_call(std::size_t n) {
        EXPECT_TRUE(host.wait_until([&](const std::vector<test::Event>& events) {
            return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [](const auto& e) {
                       return e.name == "queen-tool";
                   })) >= n;
        }));
        std::size_t seen = 0;
        for (const auto& e : host.events())
            if (e.name == "queen-tool" && ++seen == n) return e.payload;
        return Json();
    }
    // The bridge's answers once it has written `n` lines (it writes each whole).
    std::vector<Json> answers(const fs::path& out, std::size_t n) {
        std::vector<Json> docs;
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            docs.clear();
            std::ifstream in(out);
            for (std::string line; std::getline(in, line);) docs.push_back(Json::parse(line, nullptr, false));
            if (docs.size() >= n) break;
            std::this_thread::yield();
        }
        return docs;
    }

    test::EventHost host;
    std::uint16_t port = 0;
    std::string hook_token;
};

TEST_F(EndpointHost, AWorkersBridgeProvesEachCallAndItsTokenWorksOnlyOverThatHostsChannel) {
    const remote::Creds creds{.remote_token = kEhRemoteToken, .hook_token = hook_token, .agent_token = kEhAgentToken};
    ASSERT_EQ(remote::ensure_master(sshd->alias(), port, creds), std::nullopt);
    for (const auto& [name, content] : session_start::run_files(run_dir().string(), kEhRemoteToken))
        test::write_file(run_dir() / name, content);
    test::write_file(home_dir() / "driver.py", std::string(kEhDriver));
    // Two calls in a row: a proof used twice would be refused the second time.
    test::write_file(home_dir() / "requests",
                     R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})"
                     "\n"
                     R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                     "\n"
                     R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"cloud_status"}})"
                     "\n"
                     R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"cloud_status"}})"
                     "\n");
    ASSERT_FALSE(caller::expect(kEhWorker, caller::Kind::Worker));

    const std::string h = home_dir().string();
    auto run = remote::start_run(sshd->alias(), h, kEhWorker, h + "/src", {{"CORVEX_CLOUD_SESSION", kEhWorker}},
                                 "python3 -I " + remote::sq(h + "/driver.py") + " " +
                                     remote::sq((run_dir() / "bridge.py").string()) + " " + remote::sq(h + "/token") +
                                     " < " + remote::sq(h + "/requests") + " > " + remote::sq(h + "/out") + " 2> " +
                                     remote::sq(h + "/err"),
                                 80, 24);
    ASSERT_TRUE(run) << run.error();

    // The host named the bridge itself, below the pinned pane.
    for (std::size_t n : {1u, 2u}) {
        const Json asked = nth_tool_call(n);
        // The bridge's answers say why a call never reached the front end (a refused proof, say).
        ASSERT_TRUE(asked.is_object()) << "answers: " << test::read_file(home_dir() / "out")
                                       << "\nerrors: " << test::read_file(home_dir() / "err");
        EXPECT_EQ(asked["caller"], kEhWorker);
        EXPECT_EQ(asked["agent"], true);
        EXPECT_EQ(asked["verified"]["session"], kEhWorker);
        EXPECT_EQ(asked["verified"]["kind"], "worker");
        EXPECT_EQ(asked["verified"]["pid_source"], "host");
        ASSERT_TRUE(asked["verified"]["pid"].is_number());
        const auto pid = asked["verified"]["pid"].get<std::uint32_t>();
        EXPECT_NE(pid, run->pane);
        EXPECT_TRUE(caller::descends_in(pid, run->pane));
        EXPECT_NE(test::read_file("/proc/" + std::to_string(pid) + "/cmdline").find("driver.py"), std::string::npos);
        reply(asked["id"].get<std::uint64_t>(), Json{{"n", n}}, std::nullopt);
    }
    const auto docs = answers(home_dir() / "out", 3);
    ASSERT_EQ(docs.size(), 3u) << test::read_file(home_dir() / "err");
    EXPECT_TRUE(docs[0]["result"].is_object()) << docs[0];
    EXPECT_EQ(docs[1]["result"]["content"][0]["text"], "{\n  \"n\": 1\n}") << docs[1];
    EXPECT_EQ(docs[2]["result"]["content"][0]["text"], "{\n  \"n\": 2\n}") << docs[2];

    // The same token presented on this computer is refused, and nothing reaches the front end.
    const std::string token = test::read_file(home_dir() / "token");
    ASSERT_EQ(token.size(), 64u);
    auto local = off_main::output_within(
        process::Command("curl", {"-s", "-m", "30", "-H", "Content-Type: application/json", "-H", "Mcp-Session-Id: " + token,
                                  "--data-binary",
                                  R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"cloud_status"}})",
                                  "http://127.0.0.1:" + std::to_string(port) + "/agent/" + kEhAgentToken}),
        40s);
    ASSERT_TRUE(local);
    const Json refused = Json::parse(local->out, nullptr, false);
    EXPECT_EQ(refused["result"]["isError"], true) << local->out;
    EXPECT_TRUE(refused["result"]["content"][0]["text"].get<std::string>().starts_with(
        "This token belongs to a session on " + sshd->alias() + ", but the call did not come over that host's channel"))
        << local->out;
    const auto events = host.events();
    EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const auto& e) { return e.name == "queen-tool"; }), 2);
}

}  // namespace
}  // namespace corvex::queen
