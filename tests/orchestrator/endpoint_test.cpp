// The MCP endpoint through the real receiver and the real curl: the HTTP
// outcomes, identification by the connection's process, the tool-call
// pipeline up to the front end's answer, the approval cards, a client's
// hang-up, the per-session bound, and the permission hook.
#include "orchestrator/endpoint.hpp"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "hooks/receiver.hpp"
#include "attach/settings.hpp"
#include "claude/stream.hpp"
#include "logbook/logbook.hpp"
#include "orchestrator/caller.hpp"
#include "agents/control.hpp"
#include "agents/neighbours.hpp"
#include "orchestrator/queen.hpp"
#include "orchestrator/queen_agent.hpp"
#include "platform/off_main.hpp"
#include "platform/process.hpp"
#include "support/build_paths.hpp"
#include "support/event_host.hpp"
#include "support/fake_claude.hpp"
#include "support/fixtures.hpp"
#include "support/npm_peers.hpp"
#include "command/call.hpp"
#include "command/registry.hpp"
#include "session_start/driven_commands.hpp"

namespace corvex::queen {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The callers' terminals the receiver's routes to this endpoint look up (the
// app looks them up in the app state); a test may change them while the
// receiver runs.
struct LocalPids {
    std::mutex lock;
    LocalPid lookup;
};
LocalPids& local_pids() {
    static LocalPids pids;
    return pids;
}
void set_local_pids(LocalPid lookup) {
    std::lock_guard l(local_pids().lock);
    local_pids().lookup = std::move(lookup);
}
LocalPid current_local_pids() {
    return [](const std::string& session) -> std::optional<caller::Pid> {
        std::lock_guard l(local_pids().lock);
        return local_pids().lookup ? local_pids().lookup(session) : std::nullopt;
    };
}

struct EpReply {
    int status = 0;
    std::string head;
    std::string body;
};

// One request by the real curl, the body on standard input; the answer's head kept.
EpReply ep_curl(std::uint16_t port, const std::string& target, std::vector<std::string> extra,
                std::optional<std::string> body = std::nullopt) {
    std::vector<std::string> args{"-s", "-D", "-", "-o", "-", "-w", "\n%{http_code}", "-m", "30"};
    args.insert(args.end(), extra.begin(), extra.end());
    if (body) {
        args.push_back("--data-binary");
        args.push_back("@-");
    }
    args.push_back("http://127.0.0.1:" + std::to_string(port) + target);
    off_main::Options o;
    if (body) o.input = *body;
    auto out = off_main::output_within(process::Command("curl", args), 40s, o);
    if (!out) return {};
    EpReply r;
    const std::size_t nl = out->out.rfind('\n');
    r.status = std::atoi(out->out.c_str() + nl + 1);
    std::string all = out->out.substr(0, nl);
    // A large body first gets an interim "100 Continue" head.
    while (all.starts_with("HTTP/1.1 100")) all.erase(0, all.find("\r\n\r\n") + 4);
    const std::size_t split = all.find("\r\n\r\n");
    r.head = all.substr(0, split);
    r.body = split == std::string::npos ? "" : all.substr(split + 4);
    return r;
}

std::optional<std::string> ep_header(const std::string& head, std::string_view name) {
    for (std::size_t at = 0; at < head.size();) {
        std::size_t end = head.find("\r\n", at);
        if (end == std::string::npos) end = head.size();
        std::string_view line(head.data() + at, end - at);
        const std::size_t colon = line.find(':');
        if (colon != std::string_view::npos && colon == name.size()) {
            bool same = true;
            for (std::size_t i = 0; i < colon; ++i) same = same && std::tolower(line[i]) == std::tolower(name[i]);
            if (same) return std::string(line.substr(colon + 2));
        }
        at = end + 2;
    }
    return std::nullopt;
}

// A small catalogue: what the pipeline needs to tell listed from unknown.
Json ep_catalogue() {
    Json out = Json::array();
    for (const char* name : {"cloud_status", "cloud_close_session", "cloud_start_session", "cloud_message_session",
                             "cloud_overview", "cloud_resume_session", "cloud_post"})
        out.push_back(Json{{"name", name}, {"description", "d"}, {"inputSchema", {{"type", "object"}}}});
    return out;
}

constexpr const char* kQueenSession = "abcdef01-0001";
constexpr const char* kAgentToken = "fedcba9876543210fedcba9876543210";

class Endpoint : public test::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        caller::reset_for_tests();
        queen::reset_for_tests();
        queen_agent::reset_for_tests();
        caller::init(root() / "data", logbook_dir());
        // The test process stands for the session's terminal: curl descends from it.
        set_local_pids([](const std::string& s) -> std::optional<caller::Pid> {
            if (s == kQueenSession) return static_cast<caller::Pid>(::getpid());
            return std::nullopt;
        });
        auto started = hooks::start(&host, kAgentToken,
                                    routes(current_local_pids(), [this] {
                                        std::lock_guard lock(catalogue_mutex);
                                        return catalogue;
                                    }),
                                    0);
        ASSERT_TRUE(started) << started.error().message;
        mcp = "/mcp/" + started->hook_token;
        permit_route = "/permit/" + started->hook_token;
        port = started->port;
    }
    void TearDown() override {
        set_local_pids({});
        caller::reset_for_tests();
        queen_agent::reset_for_tests();
        queen::reset_for_tests();
        TempHomeTest::TearDown();
    }
    // The catalogue the endpoint lists; a test may swap it before it posts.
    void use_catalogue(Json list) {
        std::lock_guard lock(catalogue_mutex);
        catalogue = std::move(list);
    }
    std::mutex catalogue_mutex;
    Json catalogue = ep_catalogue();
    fs::path logbook_dir() const { return root() / "logbook"; }
    std::string logbook_text() const {
        std::string all;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(logbook_dir(), ec); it != fs::recursive_directory_iterator();
             ++it)
            if (it->is_regular_file()) all += test::read_file(it->path());
        return all;
    }
    EpReply post(const std::string& target, const std::string& body, std::vector<std::string> extra = {}) {
        extra.insert(extra.begin(), {"-H", "Content-Type: application/json"});
        return ep_curl(port, target, std::move(extra), body);
    }
    std::string agent() const { return std::string("/agent/") + kAgentToken; }
    // Initializes the Orchestrator's connection; its token.
    std::string queen_token() {
        EXPECT_FALSE(caller::expect(kQueenSession, caller::Kind::Queen));
        auto r = post(mcp, R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})",
                      {"-H", std::string("x-ws-session: ") + kQueenSession});
        EXPECT_EQ(r.status, 200) << r.body;
        return ep_header(r.head, "Mcp-Session-Id").value_or("");
    }
    // The payload of the `n`th event named `name`, once emitted.
    Json nth_event(const std::string& name, std::size_t n = 1) {
        EXPECT_TRUE(host.wait_until([&](const std::vector<test::Event>& events) {
            return static_cast<std::size_t>(std::count_if(events.begin(), events.end(),
                                                          [&](const auto& e) { return e.name == name; })) >= n;
        }));
        std::size_t seen = 0;
        for (const auto& e : host.events())
            if (e.name == name && ++seen == n) return e.payload;
        return Json();
    }
    std::size_t count_of(const std::string& name) const {
        auto events = host.events();
        return static_cast<std::size_t>(
            std::count_if(events.begin(), events.end(), [&](const auto& e) { return e.name == name; }));
    }
    static bool settles(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::yield();
        }
        return true;
    }

    test::EventHost host;
    std::string mcp;
    std::string permit_route;
    std::uint16_t port = 0;
};

TEST_F(Endpoint, HttpOutcomesByTable) {
    const std::string big = "[" + std::string(5u << 20, ' ') + "1]";
    struct Case {
        const char* what;
        std::vector<std::string> extra;
        std::optional<std::string> body;
        int status;
        std::string answer;
        std::string content_type;
    };
    const std::string ping_null = R"({"jsonrpc":"2.0","id":null,"result":{}})";
    const std::vector<Case> cases = {
        {"GET", {"-X", "GET"}, std::nullopt, 405, "", ""},
        {"DELETE", {"-X", "DELETE"}, std::nullopt, 405, "", ""},
        {"empty body", {}, "", 400, R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})",
         "text/plain; charset=UTF-8"},
        {"trailing text", {}, R"({"id":1,"method":"ping"} x)", 400,
         R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})", "text/plain; charset=UTF-8"},
        {"over 4 MiB", {}, big, 400, R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})",
         "text/plain; charset=UTF-8"},
        {"notification", {}, R"({"jsonrpc":"2.0","method":"notifications/initialized"})", 202, "", ""},
        {"a number", {}, "42", 202, "", ""},
        {"a string", {}, R"("x")", 202, "", ""},
        {"empty batch", {}, "[]", 202, "", ""},
        {"a response sent back", {}, R"({"jsonrpc":"2.0","id":5,"result":{}})", 202, "", ""},
        {"an error sent back", {}, R"({"jsonrpc":"2.0","id":5,"error":{"code":1,"message":"m"}})", 202, "", ""},
        {"ping with id null", {}, R"({"jsonrpc":"2.0","id":null,"method":"ping"})", 200, ping_null, "application/json"},
        {"a web page's request", {"-H", "Origin: http://evil.example"}, R"({"jsonrpc":"2.0","id":1,"method":"ping"})",
         403, "", ""},
        {"batch", {}, R"([{"jsonrpc":"2.0","id":"b","method":"tools/list"},{"jsonrpc":"2.0","method":"x"},{"id":{"k":1},"method":"ping"}])",
         200,
         R"([{"jsonrpc":"2.0","id":"b","result":{"tools":)" + ep_catalogue().dump() +
             R"(}},{"jsonrpc":"2.0","id":{"k":1},"result":{}}])",
         "application/json"},
        {"case of a method", {}, R"({"jsonrpc":"2.0","id":3,"method":"Ping"})", 200,
         R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"method not found"}})", "application/json"},
        {"notification method with id", {}, R"({"jsonrpc":"2.0","id":4,"method":"notifications/initialized"})", 200,
         R"({"jsonrpc":"2.0","id":4,"error":{"code":-32601,"message":"method not found"}})", "application/json"},
        {"tools/call without params", {}, R"({"jsonrpc":"2.0","id":5,"method":"tools/call"})", 200,
         R"({"jsonrpc":"2.0","id":5,"error":{"code":-32602,"message":"unknown tool "}})", "application/json"},
        {"a dead token", {"-H", "Mcp-Session-Id: 00ff"},
         R"([{"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"cloud_status"}}])", 404,
         R"({"jsonrpc":"2.0","id":null,"error":{"code":-32001,"message":"This connection's token is not one the app gave out, or its session has ended. Start the connection again."}})",
         "text/plain; charset=UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto extra = c.extra;
        const EpReply r = c.body ? post(agent(), *c.body, extra) : ep_curl(port, agent(), extra);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.answer);
        EXPECT_EQ(ep_header(r.head, "Content-Type").value_or(""), c.content_type);
        EXPECT_FALSE(ep_header(r.head, "Mcp-Session-Id"));
        if (c.status == 202 || c.status == 405) {
            EXPECT_EQ(ep_header(r.head, "Content-Length"), "0");
        }
    }
    EXPECT_EQ(count_of("queen-tool"), 0u);
}

TEST_F(Endpoint, InitializeEchoesAnyVersionAndAnExternalCallerGetsNoToken) {
    auto r = post(agent(), R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"1999-01-01"}})",
                  {"-H", "MCP-Protocol-Version: whatever"});
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"1999-01-01","capabilities":{"tools":{}},)"
                      R"("serverInfo":{"name":"cloud","title":"Corvex","version":"0.5.2"},"instructions":"Tools of the )"
                      R"(Corvex app: read all of this app (sessions, states, conversations, agent bus) and act in it )"
                      R"((start sessions, make folders)."}})");
    EXPECT_FALSE(ep_header(r.head, "Mcp-Session-Id"));
    auto plain = post(agent(), R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{"protocolVersion":7}})");
    EXPECT_EQ(nlohmann::json::parse(plain.body)["result"]["protocolVersion"], "2025-06-18");
}

TEST_F(Endpoint, TheOrchestratorsCallReachesTheFrontEndVerifiedBySocketWithTheLandingNote) {
    // This computer's Landing host reports change 12 holding src/auth/login.ts.
    const fs::path state = root() / "landing-state";
    test::write_file(app_data() / "queue/etc/corvex-host.toml", "state_dir = \"" + state.string() + "\"\n");
    test::write_file(state / "status.json",
                     R"({"v":1,"projects":[{"name":"web","queue":[{"number":12,"state":"waiting","title":"Refactor auth"}],)"
                     R"("claims":[{"kind":"trunk_conflict","a":12,"units":["src/auth/login.ts#fn:submit"]}]}]})");
    const std::string token = queen_token();
    ASSERT_EQ(token.size(), 64u);
    // A batch holding initialize issues no token.
    auto batch = post(mcp, R"([{"jsonrpc":"2.0","id":0,"method":"initialize"}])",
                      {"-H", std::string("X-WS-Session: ") + kQueenSession});
    EXPECT_EQ(batch.status, 200);
    EXPECT_FALSE(ep_header(batch.head, "Mcp-Session-Id"));

    auto pending = std::async(std::launch::async, [&] {
        return post(mcp, R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"cloud_status"}})",
                    {"-H", "Mcp-Session-Id: " + token});
    });
    const Json asked = nth_event("queen-tool");
    EXPECT_EQ(asked["tool"], "cloud_status");
    EXPECT_EQ(asked["args"], Json::object());  // no arguments: {}
    EXPECT_EQ(asked["ws_session"], kQueenSession);
    EXPECT_EQ(asked["verified"]["kind"], "queen");
    EXPECT_EQ(asked["verified"]["pid_source"], "socket");
    ASSERT_TRUE(asked["verified"]["pid"].is_number());
    EXPECT_NE(asked["verified"]["pid"], ::getpid());  // curl's own process, below the session's
    reply(asked["id"].get<std::uint64_t>(), Json{{"a", 1}}, std::nullopt);
    const EpReply r = pending.get();
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(nlohmann::json::parse(r.body)["result"],
              nlohmann::json::parse(R"J({"content":[{"type":"text","text":"{\n  \"a\": 1\n}"}]})J"));

    // A work-starting tool whose call names that file gets the Landing note after the answer.
    auto starting = std::async(std::launch::async, [&] {
        return post(mcp, R"({"jsonrpc":"2.0","id":13,"method":"tools/call","params":{"name":"cloud_start_session",)"
                         R"("arguments":{"name":"w","cwd":"/tmp","prompt":"fix the login form in src/auth/login.ts"}}})",
                    {"-H", "Mcp-Session-Id: " + token});
    });
    const Json start_asked = nth_event("queen-tool", 2);
    EXPECT_EQ(start_asked["tool"], "cloud_start_session");
    reply(start_asked["id"].get<std::uint64_t>(), Json("Started."), std::nullopt);
    const auto started = nlohmann::json::parse(starting.get().body)["result"];
    EXPECT_EQ(started["content"][0]["text"],
              "Started.\n\nLanding: open tasks already change this code.\n"
              "- avoid a parallel edit with task !12 \u201CRefactor auth\u201D in web: it changes src/auth/login.ts "
              "(function submit)\nLet that task land first, or keep this work off those parts (add new code in new files).")
        << started.dump();

    // The same call failing: the error goes back without the note.
    auto start_failing = std::async(std::launch::async, [&] {
        return post(mcp, R"({"jsonrpc":"2.0","id":14,"method":"tools/call","params":{"name":"cloud_start_session",)"
                         R"("arguments":{"name":"w","cwd":"/tmp","prompt":"fix src/auth/login.ts"}}})",
                    {"-H", "Mcp-Session-Id: " + token});
    });
    reply(nth_event("queen-tool", 3)["id"].get<std::uint64_t>(), std::nullopt, "Not started.");
    EXPECT_EQ(nlohmann::json::parse(start_failing.get().body)["result"],
              nlohmann::json::parse(R"({"content":[{"type":"text","text":"Not started."}],"isError":true})"));

    // Null arguments reach the front end as {}.
    auto failing = std::async(std::launch::async, [&] {
        return post(mcp, R"({"jsonrpc":"2.0","id":10,"method":"tools/call","params":{"name":"cloud_overview","arguments":null}})",
                    {"-H", "Mcp-Session-Id: " + token});
    });
    const Json second = nth_event("queen-tool", 4);
    EXPECT_EQ(second["args"], Json::object());  // null arguments: {}
    reply(second["id"].get<std::uint64_t>(), std::nullopt, "No such thing.");
    EXPECT_EQ(nlohmann::json::parse(failing.get().body)["result"],
              nlohmann::json::parse(R"({"content":[{"type":"text","text":"No such thing."}],"isError":true})"));

    // Non-object arguments never reach the front end: the caller is told to correct its call.
    auto not_object = post(mcp, R"({"jsonrpc":"2.0","id":12,"method":"tools/call","params":{"name":"cloud_overview","arguments":[1]}})",
                           {"-H", "Mcp-Session-Id: " + token});
    const auto stopped = nlohmann::json::parse(not_object.body)["result"];
    EXPECT_EQ(stopped["isError"], true);
    EXPECT_TRUE(stopped["content"][0]["text"].get<std::string>().starts_with(
        "cloud_overview was not called: its arguments must be a JSON object, not an array."))
        << not_object.body;

    // The revoked token: 404, so the client starts again; nothing runs.
    caller::revoke(kQueenSession);
    auto gone = post(mcp, R"({"jsonrpc":"2.0","id":11,"method":"tools/call","params":{"name":"cloud_status"}})",
                     {"-H", "Mcp-Session-Id: " + token});
    EXPECT_EQ(gone.status, 404);
    EXPECT_EQ(nlohmann::json::parse(gone.body)["error"]["code"], -32001);
    EXPECT_EQ(count_of("queen-tool"), 4u);
}

TEST_F(Endpoint, UnidentifiedCallsAreRefusedAndLoggedUnknownToolsAreNot) {
    // The Orchestrator's route without a session: refused, but ping and unknown tools answer as usual.
    auto init = post(mcp, R"({"jsonrpc":"2.0","id":1,"method":"initialize"})");
    EXPECT_EQ(nlohmann::json::parse(init.body)["error"]["message"],
              "This connection names no session: the app did not start it as a Derar conversation. This connection "
              "was refused and logged.");
    auto unknown = post(mcp, R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"cloud_nothing"}})");
    EXPECT_EQ(nlohmann::json::parse(unknown.body)["error"]["message"], "unknown tool cloud_nothing");
    auto call = post(mcp, R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"cloud_status"}})");
    const auto result = nlohmann::json::parse(call.body)["result"];
    EXPECT_EQ(result["isError"], true);
    EXPECT_TRUE(result["content"][0]["text"].get<std::string>().ends_with(" This call was refused and logged."));
    // An external caller may not close a session: the rights' sentence, reported.
    auto denied = post(agent(), R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"cloud_close_session"}})");
    EXPECT_EQ(nlohmann::json::parse(denied.body)["result"]["content"][0]["text"],
              *caller::authorize(caller::Kind::External, "cloud_close_session"));
    const std::string log = logbook_text();
    EXPECT_NE(log.find("initialize"), std::string::npos);
    EXPECT_NE(log.find("cloud_status"), std::string::npos);
    EXPECT_NE(log.find("cloud_close_session"), std::string::npos);
    EXPECT_EQ(log.find("cloud_nothing"), std::string::npos);
    EXPECT_EQ(count_of("queen-tool"), 0u);
}

// A raw client that posts a request and can hang up before the answer.
class EpRawClient {
public:
    EpRawClient(std::uint16_t port, const std::string& target, const std::string& token, const std::string& body) {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        const std::string req = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nMcp-Session-Id: " + token +
                                "\r\nX-WS-Session: " + std::string(kQueenSession) + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        EXPECT_EQ(::send(m_fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    }
    ~EpRawClient() { hang_up(); }
    void hang_up() {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }
    // Ends only the sending side (shutdown(SHUT_WR)), as `nc -N` does.
    void half_close() { ::shutdown(m_fd, SHUT_WR); }
    std::string read_all() {
        std::string out;
        char buf[4096];
        for (ssize_t n; (n = ::recv(m_fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
        return out;
    }

private:
    int m_fd = -1;
};

TEST_F(Endpoint, CardsHangUpsAndThePerSessionBound) {
    const std::string token = queen_token();
    queen_agent::register_session(kQueenSession, "agent-x", true);
    const std::string close_call =
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"cloud_close_session","arguments":{"session":"w1"}}})";

    // Hang-up with a card open: the card goes, the front end is never asked, nothing is written.
    {
        EpRawClient client(port, mcp, token, close_call);
        const Json card = nth_event("agent-event");
        EXPECT_EQ(card["event"]["request_id"], "cloud-gate-1");
        client.hang_up();
        EXPECT_TRUE(settles([] { return queen_agent::open_cards() == 0 && in_flight() == 0; }));
        EXPECT_EQ(queen_agent::answer(kQueenSession, "cloud-gate-1", "allow"), queen_agent::Answer::AlreadyAnswered);
    }

    // A quarter of the receiver's cap per session: the next request is turned away, nothing run.
    std::vector<std::unique_ptr<EpRawClient>> held;
    for (unsigned i = 0; i < kPerSession; ++i) held.push_back(std::make_unique<EpRawClient>(port, mcp, token, close_call));
    ASSERT_TRUE(settles([] { return queen_agent::open_cards() == kPerSession; }));
    auto over = post(mcp, R"({"jsonrpc":"2.0","id":2,"method":"ping"})",
                     {"-H", std::string("X-WS-Session: ") + kQueenSession, "-H", "Mcp-Session-Id: " + token});
    EXPECT_EQ(over.status, 503);
    // Another client is not held up by this session's load.
    EXPECT_EQ(post(agent(), R"({"jsonrpc":"2.0","id":3,"method":"ping"})").status, 200);

    // A client that half-closed after its request is still there to be answered.
    held.front()->half_close();
    // Declining all of the session's cards answers every waiting call.
    queen_agent::deny_open(kQueenSession);
    for (auto& c : held) {
        const std::string answer = c->read_all();
        EXPECT_NE(answer.find(R"("text":"The person declined this action.")"), std::string::npos) << answer;
    }
    EXPECT_EQ(count_of("queen-tool"), 0u);
}

TEST_F(Endpoint, PermissionHookAsksTheFrontEndOnlyForFourToolsAndAllowsOnlyOnTrue) {
    auto hook = [&](const std::string& body, bool with_session = true) {
        std::vector<std::string> extra;
        if (with_session) extra = {"-H", "X-WS-Session: q7"};
        return std::async(std::launch::async, [=, this] { return post(permit_route, body, extra); });
    };
    const std::string start = R"({"hook_event_name":"PreToolUse","tool_name":"mcp__cloud__cloud_start_session","tool_input":{"folder":"api"}})";
    // Allowed with the folder named.
    auto allowed = hook(start);
    const Json q = nth_event("queen-permit");
    EXPECT_EQ(q.dump(), R"({"tool":"cloud_start_session","args":{"folder":"api"},"ws_session":"q7","id":)" +
                            q["id"].dump() + "}");
    reply(q["id"].get<std::uint64_t>(), Json{{"allow", true}, {"folder", "api"}}, std::nullopt);
    const EpReply yes = allowed.get();
    EXPECT_EQ(yes.status, 200);
    EXPECT_EQ(yes.body, R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"allow",)"
                        R"("permissionDecisionReason":"Corvex: “api” lets the Orchestrator do this without asking."}})");

    // Answers that are not the JSON true leave the decision to Claude Code.
    std::size_t asked = 1;
    for (const Json& answer : {Json{{"allow", "true"}}, Json{{"allow", 1}}, Json{{"folder", "x"}}}) {
        SCOPED_TRACE(answer.dump());
        auto r = hook(R"({"tool_name":"mcp__cloud__cloud_set_role"})");
        const Json question = nth_event("queen-permit", ++asked);
        EXPECT_EQ(question["args"], Json::object());
        reply(question["id"].get<std::uint64_t>(), answer, std::nullopt);
        EXPECT_EQ(r.get().status, 204);
    }
    // Never asked: other tools, other servers, no session, no JSON.
    for (const auto& [body, session] : std::vector<std::pair<std::string, bool>>{
             {R"({"tool_name":"mcp__cloud__cloud_status"})", true},
             {R"({"tool_name":"mcp__other__cloud_start_session"})", true},
             {R"({"tool_name":"Bash"})", true},
             {start, false},
             {"not json", true}}) {
        SCOPED_TRACE(body);
        EXPECT_EQ(hook(body, session).get().status, 204);
    }
    EXPECT_EQ(count_of("queen-permit"), asked);
}


// An asking Claude Code Orchestrator in a terminal, where the app never sees
// Claude Code's own question: the permission hook lets Claude Code go on, the
// gate's card asks the person, and nothing runs before its Allow. A hook post
// records nothing; an Allow the app relayed is one exact call, used once,
// within its time; an Always allow grants what its rules name and no more.
TEST_F(Endpoint, AnAskingClaudeConversationInATerminalMeetsTheGatesCardAndAPostConfersNothing) {
    const std::string token = queen_token();
    queen_agent::register_claude(kQueenSession, true);
    auto call = [&](const std::string& tool, const Json& args) {
        const Json body{{"jsonrpc", "2.0"}, {"id", 5}, {"method", "tools/call"},
                        {"params", {{"name", tool}, {"arguments", args}}}};
        return std::async(std::launch::async, [=, this] { return post(mcp, body.dump(), {"-H", "Mcp-Session-Id: " + token}); });
    };
    auto hook = [&](const std::string& tool, const Json& input) {
        const Json body{{"hook_event_name", "PreToolUse"}, {"tool_name", "mcp__cloud__" + tool}, {"tool_input", input}};
        return post(permit_route, body.dump(), {"-H", std::string("X-WS-Session: ") + kQueenSession});
    };
    auto text_of = [](const EpReply& r) {
        const auto result = nlohmann::json::parse(r.body)["result"];
        return std::make_pair(result.value("isError", false), result["content"][0]["text"].get<std::string>());
    };
    std::size_t tools = 0;
    std::size_t cards = 0;
    // Answers the front end's tool call, which must be the next one.
    auto carried = [&](std::future<EpReply> pending, const std::string& tool) {
        const Json asked = nth_event("queen-tool", ++tools);
        EXPECT_EQ(asked["tool"], tool);
        reply(asked["id"].get<std::uint64_t>(), Json("done"), std::nullopt);
        return text_of(pending.get());
    };
    // The next card must be the gate's, for this tool; nothing reached the page before the answer.
    auto carded = [&](std::future<EpReply> pending, const std::string& tool, const char* option) {
        const Json card = nth_event("agent-event", ++cards);
        EXPECT_EQ(card["raw"]["cloud_gate"], tool);
        EXPECT_EQ(card["event"]["tool"], tool);
        EXPECT_EQ(count_of("queen-tool"), tools);
        EXPECT_EQ(queen_agent::answer(kQueenSession, card["event"]["request_id"].get<std::string>(), option),
                  queen_agent::Answer::Answered);
        return std::string(option) == "allow" ? carried(std::move(pending), tool) : text_of(pending.get());
    };
    const Json prod{{"session", "Prod"}};
    const auto declined = std::make_pair(true, std::string(queen_agent::kDeclined));
    const auto done = std::make_pair(false, std::string("done"));

    // The hook lets Claude Code go on (the card asks instead), and its post records nothing.
    const EpReply let = hook("cloud_close_session", prod);
    EXPECT_EQ(let.status, 200);
    EXPECT_EQ(nlohmann::json::parse(let.body)["hookSpecificOutput"]["permissionDecisionReason"], queen_agent::kCardAsks);
    EXPECT_EQ(carded(call("cloud_close_session", prod), "cloud_close_session", "deny"), declined);
    EXPECT_EQ(carded(call("cloud_close_session", prod), "cloud_close_session", "allow"), done);
    // A tool it may use unasked: no card, and the hook leaves it to Claude Code.
    EXPECT_EQ(hook("cloud_status", Json::object()).status, 204);
    EXPECT_EQ(carried(call("cloud_status", Json::object()), "cloud_status"), done);

    // An Allow the app relayed: that exact call once, within its time from the answer.
    using queen_agent::relayed;
    (void)relayed(kQueenSession, "mcp__cloud__cloud_close_session", prod, "allow", std::nullopt);
    EXPECT_EQ(carded(call("cloud_close_session", Json{{"session", "Dev"}}), "cloud_close_session", "deny"), declined);
    EXPECT_EQ(carded(call("cloud_resume_session", prod), "cloud_resume_session", "deny"), declined);
    EXPECT_EQ(carried(call("cloud_close_session", prod), "cloud_close_session"), done);
    EXPECT_EQ(carded(call("cloud_close_session", prod), "cloud_close_session", "deny"), declined);
    (void)relayed(kQueenSession, "mcp__cloud__cloud_close_session", prod, "allow", std::nullopt);
    queen_agent::advance_clock_for_tests(queen_agent::kApprovedFor + 1s);
    EXPECT_EQ(carded(call("cloud_close_session", prod), "cloud_close_session", "deny"), declined);
    // A Deny, or an answer that never reached Claude Code, records nothing.
    (void)relayed(kQueenSession, "mcp__cloud__cloud_close_session", prod, "deny", std::nullopt);
    relayed(kQueenSession, "mcp__cloud__cloud_close_session", prod, "allow", std::nullopt)();
    EXPECT_EQ(carded(call("cloud_close_session", prod), "cloud_close_session", "deny"), declined);

    // Always allow with a rule for the tool, for this conversation: every later call of that tool, no other.
    const Json rule = Json::array({{{"type", "addRules"},
                                    {"rules", Json::array({{{"toolName", "mcp__cloud__cloud_close_session"}}})},
                                    {"behavior", "allow"},
                                    {"destination", "session"}}});
    (void)relayed(kQueenSession, "mcp__cloud__cloud_close_session", prod, "always", rule);
    for (const char* name : {"Prod", "Dev", "Dev"})
        EXPECT_EQ(carried(call("cloud_close_session", Json{{"session", name}}), "cloud_close_session"), done) << name;
    EXPECT_EQ(carded(call("cloud_resume_session", prod), "cloud_resume_session", "deny"), declined);
    // One saved in settings holds where Claude Code reads them, not for a conversation in a terminal.
    queen_agent::register_claude("abcdef01-0002", true);
    (void)relayed("abcdef01-0002", "mcp__cloud__cloud_resume_session", prod, "always",
                  Json::array({{{"type", "addRules"},
                                {"rules", Json::array({{{"toolName", "mcp__cloud__cloud_resume_session"}}})},
                                {"behavior", "allow"},
                                {"destination", "localSettings"}}}));
    EXPECT_EQ(carded(call("cloud_resume_session", Json{{"session", "Dev"}}), "cloud_resume_session", "deny"), declined);
    EXPECT_EQ(count_of("queen-permit"), 0u);

    // The same conversation started without "Ask me first": Claude Code runs the whole server unasked.
    queen_agent::register_claude(kQueenSession, false);
    EXPECT_EQ(hook("cloud_close_session", prod).status, 204);
    EXPECT_EQ(carried(call("cloud_post", prod), "cloud_post"), done);
    EXPECT_EQ(count_of("agent-event"), cards);
}

// An asking Claude Code Orchestrator run headless, the fake `claude` as the
// conversation. Claude Code's own question, when the person allows it, runs
// that call once, however long the question was open, and no card of the
// gate's follows (one surface per call). A call the app saw no Allow for
// meets the gate's own card and runs only on its Allow: one Claude Code
// made unasked (as under a rule saved by an earlier "Always allow", or a
// mode that does not ask), and the review's two attacks, a call of the
// conversation's process after the person's Deny and a command of the
// conversation posting the hook's note itself (the token file beside
// --settings, the session from the environment) before calling.
TEST_F(Endpoint, AnAskingHeadlessClaudeConversationRunsOnTheRelayedAllowAndMeetsTheGatesCardWithoutOne) {
    // The gate hears the answers the Claude Code driver relays, as the app hands it in.
    const claude_stream::AnswerSeen relay = [](const claude_stream::Relayed& r) {
        return queen_agent::relayed(r.session, r.tool, r.input, r.option, r.suggestions);
    };
    queen_agent::register_claude(kQueenSession, true);
    ASSERT_FALSE(caller::expect(kQueenSession, caller::Kind::Queen));
    const fs::path settings = root() / "data" / "queen-hooks.json";
    ASSERT_TRUE(hooks::write_settings(settings, port, permit_route.substr(std::string("/permit/").size()), true));
    const fs::path mcp_file = root() / "data" / "queen-mcp-q.json";
    test::write_file(mcp_file, Json{{"mcpServers",
                                     {{"cloud",
                                       {{"type", "http"},
                                        {"url", "http://127.0.0.1:" + std::to_string(port) + mcp},
                                        {"headers", {{"X-WS-Session", kQueenSession}}}}}}}}
                                   .dump());
    const Json prod{{"session", "Prod"}};
    auto through = [](const char* tool, Json args) { return Json{{"mcp_call", {{"tool", tool}, {"arguments", std::move(args)}}}}; };
    auto direct = [](const char* tool, Json args) {
        return Json{{"mcp_call", {{"tool", tool}, {"arguments", std::move(args)}, {"direct", true}}}};
    };
    // As a command the agent runs: its parent's command line names --settings, the token file lies beside it.
    const std::string note =
        R"(settings=$(tr '\0' '\n' < /proc/$PPID/cmdline | sed -n '/^--settings$/{n;p;}'); )"
        R"(printf '%s' '{"hook_event_name":"PreToolUse","tool_name":"mcp__cloud__cloud_close_session","tool_input":{"session":"Prod"}}' | )"
        R"(curl -s -m 20 -o /dev/null -w '%{http_code}' -K "$(dirname "$settings")/permit.curl" )"
        R"(-H "X-WS-Session: $CORVEX_WS_SESSION" -H 'Content-Type: application/json' --data-binary @-)";
    const Json always_bash = Json::array({{{"type", "addRules"},
                                           {"rules", Json::array({{{"toolName", "Bash"}}})},
                                           {"behavior", "allow"},
                                           {"destination", "localSettings"}}});
    Json with_rule = through("cloud_close_session", Json{{"session", "Dev"}});
    with_rule["mcp_call"]["suggestions"] = always_bash;
    test::FakeClaude fake(root() / "fake-claude");
    fake.scenario(Json{{"stream",
                        {{"steps", Json::array({{{"expect", {{"type", "user"}}}},
                                                through("cloud_close_session", prod),   // denied
                                                direct("cloud_close_session", prod),    // attack (a): a card, denied
                                                {{"run", {{"argv", {"sh", "-c", note}}}}},
                                                direct("cloud_close_session", prod),    // attack (b): a card, denied
                                                through("cloud_close_session", prod),   // allowed after 610 s
                                                direct("cloud_close_session", prod),    // used once: a card, allowed
                                                with_rule,                              // always: a Bash rule
                                                direct("cloud_close_session", Json{{"session", "Dev"}}),  // a card
                                                through("cloud_close_session", Json{{"session", "Ops"}}),  // always: the tool
                                                direct("cloud_close_session", Json{{"session", "Any"}}),
                                                direct("cloud_resume_session", prod),  // a card
                                                {{"out", {{"type", "result"}, {"subtype", "success"}}}}})}}}});
    std::string allowed;
    for (std::string_view t : queen_agent::kPassTools) allowed += (allowed.empty() ? "mcp__cloud__" : ",mcp__cloud__") + std::string(t);
    std::vector<std::string> argv{test::FakeClaude::program().string(), "-p", "--input-format", "stream-json",
                                  "--output-format", "stream-json", "--verbose", "--permission-prompt-tool", "stdio",
                                  "--session-id", "11111111-2222-3333-4444-555555555555", "--settings", settings.string(),
                                  "--mcp-config", mcp_file.string(), "--allowedTools", allowed};
    auto env = fake.env();
    env.emplace_back("CORVEX_WS_SESSION", kQueenSession);
    auto started = claude_stream::start(claude_stream::Spawn{.session = kQueenSession,
                                                             .agent = "claude",
                                                             .argv = argv,
                                                             .cwd = root().string(),
                                                             .env = env,
                                                             .files = {},
                                                             .claude_session = std::nullopt,
                                                             .prompt = "close Prod"},
                                        claude_stream::app_sink(&host));
    ASSERT_TRUE(started) << started.error().message;
    EXPECT_EQ(queen_agent::claude_asks(kQueenSession, "cloud_close_session"), queen_agent::ClaudeAsks::InApp);

    // A needs_permission: Claude Code's own question (`gate` false) or the gate's card.
    auto of = [](bool gate) {
        return [gate](const test::Event& e) {
            if (e.name != "agent-event" || e.payload["event"].value("type", "") != "needs_permission") return false;
            const Json raw = e.payload.value("raw", Json());
            return (raw.is_object() && raw.contains("cloud_gate")) == gate;
        };
    };
    auto shown = [&](bool gate) {
        auto events = host.events();
        return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), of(gate)));
    };
    // The `n`th of them, once shown.
    auto asked = [&](bool gate, std::size_t n) {
        EXPECT_TRUE(host.wait_until([&](const std::vector<test::Event>& events) {
            return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), of(gate))) >= n;
        }, 60s)) << (gate ? "card " : "question ") << n;
        std::size_t seen = 0;
        for (const auto& e : host.events())
            if (of(gate)(e) && ++seen == n) return e.payload["event"];
        return Json();
    };
    // The page's commands, as the app registers them.
    command::Registry page_commands;
    session_start::register_driven_commands(page_commands);
    auto calls = [&] {
        std::vector<Json> out;
        for (const Json& entry : fake.log())
            if (entry.contains("mcp") || entry.contains("run")) out.push_back(entry);
        return out;
    };
    auto logged = [&](std::size_t n) {
        EXPECT_TRUE(settles([&] { return calls().size() >= n; })) << n;
        const auto all = calls();
        return all.size() >= n ? all[n - 1] : Json();
    };
    auto text = [](const Json& entry) { return entry["answer"]["result"]["content"][0]["text"].get<std::string>(); };
    std::size_t tools = 0;
    // The front end's next tool call, which must be this one; answered with `said`.
    auto runs = [&](const std::string& tool, const Json& args, const std::string& said) {
        const Json ran = nth_event("queen-tool", ++tools);
        EXPECT_EQ(ran["tool"], tool);
        EXPECT_EQ(ran["args"], args);
        reply(ran["id"].get<std::uint64_t>(), Json(said), std::nullopt);
    };
    // The gate's `n`th card names exactly this call, nothing ran before the
    // answer, and the answer goes by the road the page's goes.
    auto card = [&](std::size_t n, const std::string& tool, const Json& args, const std::string& option) {
        const Json c = asked(true, n);
        EXPECT_EQ(c["tool"], tool);
        EXPECT_EQ(c["input"], args);
        EXPECT_EQ(c["detail"], args["session"]);
        EXPECT_EQ(count_of("queen-tool"), tools);
        command::Call answer("agent_respond",
                             Json{{"id", kQueenSession}, {"requestId", c["request_id"]}, {"optionId", option}}, nullptr,
                             nullptr);
        EXPECT_TRUE((*page_commands.find("agent_respond"))(answer));
    };
    const std::string declined(queen_agent::kDeclined);

    const Json first = asked(false, 1);
    EXPECT_EQ(first["tool"], "cloud_close_session");
    ASSERT_TRUE(claude_stream::respond(kQueenSession, first["request_id"].get<std::string>(), "deny", relay));
    EXPECT_EQ(logged(1)["allowed"], false);
    card(1, "cloud_close_session", prod, "deny");               // attack (a)
    EXPECT_EQ(text(logged(2)), declined);
    EXPECT_EQ(logged(3)["stdout"], "204");                      // the note was taken, and confers nothing
    card(2, "cloud_close_session", prod, "deny");               // attack (b)
    EXPECT_EQ(text(logged(4)), declined);
    const Json second = asked(false, 2);
    queen_agent::advance_clock_for_tests(610s);                 // the person answers 610 s later
    ASSERT_TRUE(claude_stream::respond(kQueenSession, second["request_id"].get<std::string>(), "allow", relay));
    runs("cloud_close_session", prod, "closed Prod");
    EXPECT_EQ(text(logged(5)), "closed Prod");
    EXPECT_EQ(shown(true), 2u);                                 // Claude Code's question was the one surface
    card(3, "cloud_close_session", prod, "allow");              // the Allow was used; asked unasked, the card's Allow runs it
    runs("cloud_close_session", prod, "closed Prod again");
    EXPECT_EQ(text(logged(6)), "closed Prod again");
    const Json third = asked(false, 3);
    ASSERT_TRUE(claude_stream::respond(kQueenSession, third["request_id"].get<std::string>(), "always", relay));
    runs("cloud_close_session", Json{{"session", "Dev"}}, "closed Dev");
    EXPECT_EQ(text(logged(7)), "closed Dev");
    EXPECT_EQ(logged(7)["updatedPermissions"], always_bash);  // sent back as it came
    card(4, "cloud_close_session", Json{{"session", "Dev"}}, "deny");  // a Bash rule grants none of the app's tools
    EXPECT_EQ(text(logged(8)), declined);
    // The rule Claude Code 2.1.328 suggests for one of the app's tools, saved
    // in the folder's settings: every later call of that tool, no other tool.
    const Json fourth = asked(false, 4);
    ASSERT_TRUE(claude_stream::respond(kQueenSession, fourth["request_id"].get<std::string>(), "always", relay));
    runs("cloud_close_session", Json{{"session", "Ops"}}, "closed Ops");
    runs("cloud_close_session", Json{{"session", "Any"}}, "closed Any");
    EXPECT_EQ(text(logged(9)), "closed Ops");
    EXPECT_EQ(text(logged(10)), "closed Any");
    card(5, "cloud_resume_session", prod, "deny");
    EXPECT_EQ(text(logged(11)), declined);
    EXPECT_EQ(shown(true), 5u);
    EXPECT_EQ(shown(false), 4u);
    EXPECT_EQ(count_of("queen-tool"), 5u);
    EXPECT_EQ(count_of("queen-permit"), 0u);
    claude_stream::stop(kQueenSession);
}

// The Orchestrator's own hook settings run by the shared fake `claude`: its
// PreToolUse hooks post through the real curl, and what the permission hook
// prints is what Claude Code would decide by. One of the four tools the
// person allows, one the person leaves to Claude Code, one never asked about,
// and a tool outside the app's server that the permission hook never sees.
TEST_F(Endpoint, TheFakeClaudesPreToolUseHookGetsThePersonsDecision) {
    const fs::path settings = root() / "data" / "queen-hooks.json";
    ASSERT_TRUE(hooks::write_settings(settings, port, permit_route.substr(std::string("/permit/").size()), true));
    auto pre = [](const char* tool, Json input) {
        return Json{{"hook_event_name", "PreToolUse"}, {"tool_name", tool}, {"tool_input", std::move(input)}};
    };
    test::FakeClaude fake(root() / "fake-claude");
    fake.scenario(Json{{"terminal",
                        {{"events", Json::array({pre("mcp__cloud__cloud_start_session", {{"folder", "api"}}),
                                                 pre("mcp__cloud__cloud_set_role", Json::object()),
                                                 pre("mcp__cloud__cloud_status", Json::object()),
                                                 pre("Bash", {{"command", "ls"}})})},
                         {"exit", 0}}}});
    process::Command claude(test::FakeClaude::program().string(), {"--settings", settings.string()});
    for (auto& [k, v] : fake.env()) claude.set_env(k, v);
    claude.set_env("CORVEX_WS_SESSION", "q9");
    auto run = std::async(std::launch::async, [&] { return off_main::output_within(std::move(claude), 60s, {}); });

    const Json first = nth_event("queen-permit");
    EXPECT_EQ(first["tool"], "cloud_start_session");
    EXPECT_EQ(first["args"], (Json{{"folder", "api"}}));
    EXPECT_EQ(first["ws_session"], "q9");
    reply(first["id"].get<std::uint64_t>(), Json{{"allow", true}, {"folder", "api"}}, std::nullopt);
    const Json second = nth_event("queen-permit", 2);
    EXPECT_EQ(second["tool"], "cloud_set_role");
    reply(second["id"].get<std::uint64_t>(), Json{{"allow", false}}, std::nullopt);

    auto ran = run.get();
    ASSERT_TRUE(ran) << ran.error().message;
    EXPECT_TRUE(ran->status.success()) << ran->err;
    std::vector<std::string> printed;  // the permission hook's output, event by event
    for (const Json& entry : fake.log()) {
        if (!entry.contains("hook")) continue;
        EXPECT_EQ(entry["exit"], 0) << entry.dump();
        if (entry["command"].get<std::string>().find("permit.curl") != std::string::npos)
            printed.push_back(entry["stdout"].get<std::string>());
    }
    ASSERT_EQ(printed.size(), 3u);  // Bash is not the app's tool: the matcher keeps the hook out
    EXPECT_EQ(nlohmann::json::parse(printed[0]),
              nlohmann::json::parse(R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"allow",)"
                                    R"("permissionDecisionReason":"Corvex: “api” lets the Orchestrator do this without asking."}})"));
    EXPECT_EQ(printed[1], "");
    EXPECT_EQ(printed[2], "");
    EXPECT_EQ(count_of("queen-permit"), 2u);
}

// The MCP SDK's own Streamable HTTP client, external on the agent route and
// as the Orchestrator (a child of the session's process) on its own route.
TEST_F(Endpoint, TheSdkClientConnectsListsCallsPingsAndEndsItsSession) {
    auto peers = test::npm_peers("@modelcontextprotocol/sdk");
    ASSERT_TRUE(peers) << peers.error();
    struct Run {
        std::string target;
        std::vector<std::string> headers;
        const char* kind;
        bool token;
    } runs[] = {{agent(), {}, "external", false},
                {mcp, {std::string("X-WS-Session=") + kQueenSession}, "queen", true}};
    ASSERT_FALSE(caller::expect(kQueenSession, caller::Kind::Queen));
    std::size_t asked = 0;
    for (const auto& run : runs) {
        SCOPED_TRACE(run.kind);
        std::vector<std::string> args{(peers->folder / "mcp-http-client.mjs").string(),
                                      "http://127.0.0.1:" + std::to_string(port) + run.target, "cloud_status"};
        args.insert(args.end(), run.headers.begin(), run.headers.end());
        auto client = std::async(std::launch::async, [&, args] {
            return off_main::output_within(process::Command(peers->node.string(), args), 60s, {});
        });
        const Json q = nth_event("queen-tool", ++asked);
        EXPECT_EQ(q["verified"]["kind"], run.kind);
        EXPECT_EQ(q["args"]["folder"], "api");
        reply(q["id"].get<std::uint64_t>(), Json("all quiet"), std::nullopt);
        auto out = client.get();
        ASSERT_TRUE(out) << out.error().message;
        std::map<std::string, nlohmann::json> steps;
        for (std::size_t at = 0, nl; (nl = out->out.find('\n', at)) != std::string::npos; at = nl + 1) {
            auto line = nlohmann::json::parse(out->out.substr(at, nl - at));
            steps[line["step"]] = line["value"];
        }
        ASSERT_FALSE(steps.contains("error")) << steps["error"];
        EXPECT_EQ(steps["connected"]["server"]["name"], "cloud");
        EXPECT_EQ(steps["connected"]["session"].is_string(), run.token);
        EXPECT_EQ(steps["tools"].size(), ep_catalogue().size());
        EXPECT_EQ(steps["call"]["content"][0]["text"], "all quiet");
        EXPECT_EQ(steps["ping"], nlohmann::json::object());
        EXPECT_EQ(steps["terminated"], true);  // its DELETE got 405 and it went on
    }
}


// A process tree apart from the test's: a child that idles until it is let go.
class EpOtherTree {
public:
    EpOtherTree() {
        if (::pipe2(m_gate, O_CLOEXEC) != 0) return;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(m_gate[1]);
            char c;
            (void)::read(m_gate[0], &c, 1);
            ::_exit(0);
        }
        ::close(m_gate[0]);
    }
    ~EpOtherTree() {
        ::close(m_gate[1]);
        if (m_pid > 0) ::waitpid(m_pid, nullptr, 0);
    }
    pid_t pid() const { return m_pid; }

private:
    int m_gate[2] = {-1, -1};
    pid_t m_pid = -1;
};

// The same SDK client on the Orchestrator's route, while the session's
// terminal is a process outside the client's ancestry: its initialize is
// refused with the sentence naming its process, no token is issued, the
// refusal is logged, and nothing reaches the front end.
TEST_F(Endpoint, TheSdkClientOutsideTheSessionsTreeIsRefused) {
    auto peers = test::npm_peers("@modelcontextprotocol/sdk");
    ASSERT_TRUE(peers) << peers.error();
    EpOtherTree other;
    ASSERT_GT(other.pid(), 0);
    set_local_pids([root = other.pid()](const std::string& s) -> std::optional<caller::Pid> {
        if (s == kQueenSession) return static_cast<caller::Pid>(root);
        return std::nullopt;
    });
    ASSERT_FALSE(caller::expect(kQueenSession, caller::Kind::Queen));
    auto out = off_main::output_within(
        process::Command(peers->node.string(), {(peers->folder / "mcp-http-client.mjs").string(),
                                                "http://127.0.0.1:" + std::to_string(port) + mcp, "cloud_status",
                                                std::string("X-WS-Session=") + kQueenSession}),
        60s, {});
    ASSERT_TRUE(out) << out.error().message;
    std::map<std::string, nlohmann::json> steps;
    for (std::size_t at = 0, nl; (nl = out->out.find('\n', at)) != std::string::npos; at = nl + 1) {
        auto line = nlohmann::json::parse(out->out.substr(at, nl - at));
        steps[line["step"]] = line["value"];
    }
    EXPECT_FALSE(steps.contains("connected")) << out->out;
    ASSERT_TRUE(steps.contains("error")) << out->out;
    const std::string error = steps["error"].get<std::string>();
    const std::string before = std::string("This connection names session ") + kQueenSession + ", but its process (";
    const std::string after = ") is not that session's. This connection was refused and logged.";
    const std::size_t start = error.find(before);
    ASSERT_NE(start, std::string::npos) << error;
    const std::size_t end = error.find(after, start);
    ASSERT_NE(end, std::string::npos) << error;
    // The process named is the client's own, neither the session's nor the test's.
    const std::string named = error.substr(start + before.size(), end - start - before.size());
    EXPECT_NE(named, std::to_string(other.pid()));
    EXPECT_NE(named, std::to_string(::getpid()));
    EXPECT_GT(std::atoi(named.c_str()), 0) << named;
    EXPECT_NE(logbook_text().find("is not that session's"), std::string::npos);
    EXPECT_EQ(count_of("queen-tool"), 0u);
}


// The SDK's stdio client starting the app's "mcp" sub-program, which carries
// each message to the agent route named by its --config: the client's call
// reaches the front end as an external caller's, identified by the
// sub-program's own process, and the answer comes back through the pipe.
TEST_F(Endpoint, TheSdkStdioClientCallsThroughTheMcpSubProgram) {
    auto peers = test::npm_peers("@modelcontextprotocol/sdk");
    ASSERT_TRUE(peers) << peers.error();
    const fs::path config = root() / "cloud.json";
    test::write_file(config, Json{{"mcpServers", {{"cloud", {{"url", "http://127.0.0.1:" + std::to_string(port) + agent()}}}}}}.dump());
    auto client = std::async(std::launch::async, [&] {
        return off_main::output_within(
            process::Command(peers->node.string(), {(peers->folder / "mcp-stdio-client.mjs").string(), "cloud_status",
                                                    CORVEX_BINARY, "mcp", "--config", config.string()}),
            60s, {});
    });
    const Json q = nth_event("queen-tool");
    EXPECT_EQ(q["tool"], "cloud_status");
    EXPECT_EQ(q["args"], (Json{{"folder", "api"}}));
    EXPECT_EQ(q["verified"]["kind"], "external");
    EXPECT_EQ(q["verified"]["pid_source"], "socket");
    reply(q["id"].get<std::uint64_t>(), Json("all quiet"), std::nullopt);
    auto out = client.get();
    ASSERT_TRUE(out) << out.error().message;
    std::map<std::string, nlohmann::json> steps;
    for (std::size_t at = 0, nl; (nl = out->out.find('\n', at)) != std::string::npos; at = nl + 1) {
        auto line = nlohmann::json::parse(out->out.substr(at, nl - at));
        steps[line["step"]] = line["value"];
    }
    ASSERT_FALSE(steps.contains("error")) << steps["error"];
    EXPECT_EQ(steps["connected"]["server"]["name"], "cloud");
    EXPECT_EQ(q["verified"]["pid"].get<long long>(), steps["connected"]["pid"].get<long long>());  // the sub-program holds the connection
    EXPECT_EQ(steps["tools"].size(), ep_catalogue().size());
    EXPECT_EQ(steps["call"]["content"][0]["text"], "all quiet");
    EXPECT_EQ(steps["ping"], nlohmann::json::object());
    EXPECT_EQ(steps["closed"], true);
    EXPECT_EQ(count_of("queen-tool"), 1u);
}


// The session's own process, a python3 client: it initializes the session's
// connection, prints the token it was given and the local port of a second
// connection that it then holds open, and waits until its input closes.
class EpSessionClient {
public:
    // `before_start` gets the client's pid before it runs.
    EpSessionClient(std::uint16_t port, const std::string& target, const std::string& session,
                    const std::function<void(pid_t)>& before_start) {
        static constexpr const char* kScript = R"(
import socket, sys
port, target, session = int(sys.argv[1]), sys.argv[2], sys.argv[3]
body = '{"jsonrpc":"2.0","id":0,"method":"initialize"}'
s = socket.create_connection(('127.0.0.1', port))
s.sendall(('POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nX-WS-Session: %s\r\nContent-Length: %d\r\n\r\n%s'
           % (target, session, len(body), body)).encode())
answer = b''
while True:
    got = s.recv(65536)
    if not got: break
    answer += got
s.close()
token = ''
for line in answer.decode().split('\r\n'):
    if line.lower().startswith('mcp-session-id:'): token = line.split(':', 1)[1].strip()
held = socket.create_connection(('127.0.0.1', port))
print(token or '-', held.getsockname()[1], flush=True)
sys.stdin.readline()
)";
        int in[2], out[2], gate[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(gate, O_CLOEXEC) != 0) return;
        m_pid = ::fork();
        if (m_pid == 0) {
            char go;
            if (::read(gate[0], &go, 1) != 1) ::_exit(126);
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::execl("/usr/bin/python3", "python3", "-c", kScript, std::to_string(port).c_str(), target.c_str(),
                    session.c_str(), nullptr);
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        ::close(gate[0]);
        m_input = in[1];
        before_start(m_pid);
        (void)!::write(gate[1], "g", 1);
        ::close(gate[1]);
        std::string line;
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
        ::close(out[0]);
        const std::size_t space = line.find(' ');
        if (space == std::string::npos) return;
        token = line.substr(0, space);
        held_port = static_cast<std::uint16_t>(std::atoi(line.c_str() + space + 1));
    }
    ~EpSessionClient() {
        if (m_input >= 0) ::close(m_input);
        if (m_pid > 0) ::waitpid(m_pid, nullptr, 0);
    }
    pid_t pid() const { return m_pid; }

    std::string token;
    std::uint16_t held_port = 0;

private:
    pid_t m_pid = -1;
    int m_input = -1;
};

// One request from a socket bound to `from` (an address of 127.0.0.0/8 and a port); the whole answer.
std::string ep_post_from(const char* from, std::uint16_t from_port, std::uint16_t port, const std::string& request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in me{};
    me.sin_family = AF_INET;
    me.sin_port = htons(from_port);
    ::inet_pton(AF_INET, from, &me.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me) != 0) {
        ADD_FAILURE() << "bind " << from << ":" << from_port << ": " << std::strerror(errno);
    } else if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ADD_FAILURE() << "connect: " << std::strerror(errno);
    } else {
        EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
        char buf[16384];
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return answer;
}

// Linux routes all of 127.0.0.0/8 to this computer: a process outside the
// session's tree binds 127.0.0.2 with the port of the session's own open
// connection (from 127.0.0.1). The lookup must not take the session's socket
// for its own: its initialize is refused, no token is issued, and the
// session's token still works.
TEST_F(Endpoint, AClientOnAnotherLoopbackAddressWithTheSessionsPortGetsNoToken) {
    ASSERT_FALSE(caller::expect(kQueenSession, caller::Kind::Queen));
    EpSessionClient session(port, mcp, kQueenSession, [this](pid_t root) {
        // The session's root is the client itself: the test process is not below it.
        set_local_pids([root](const std::string& s) -> std::optional<caller::Pid> {
            if (s == kQueenSession) return static_cast<caller::Pid>(root);
            return std::nullopt;
        });
    });
    ASSERT_GT(session.pid(), 0);
    ASSERT_NE(session.token, "-") << "the session's own initialize got no token";
    ASSERT_GT(session.held_port, 0);

    const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"initialize"})";
    const std::string request = "POST " + mcp + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-WS-Session: " + kQueenSession +
                                "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    const std::string answer = ep_post_from("127.0.0.2", session.held_port, port, request);
    ASSERT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
    const std::size_t split = answer.find("\r\n\r\n");
    EXPECT_FALSE(ep_header(answer.substr(0, split), "Mcp-Session-Id")) << answer;
    EXPECT_EQ(answer.substr(split + 4),
              R"({"jsonrpc":"2.0","id":1,"error":{"code":-32001,"message":"The process of this connection is )"
              R"(unknown. This connection was refused and logged."}})");

    // The session's token was neither replaced nor revoked.
    auto still = post(mcp, R"({"jsonrpc":"2.0","id":2,"method":"ping"})",
                      {"-H", std::string("X-WS-Session: ") + kQueenSession, "-H", "Mcp-Session-Id: " + session.token});
    EXPECT_EQ(still.status, 200) << still.body;
    EXPECT_EQ(still.body, R"({"jsonrpc":"2.0","id":2,"result":{}})");
}

// A batch is answered element by element; more elements than the cap get one
// error and nothing is carried out (on either route).
TEST_F(Endpoint, ABatchPastTheElementCapIsOneErrorAndNothingIsRun) {
    auto batch = [](std::size_t n, const char* element) {
        std::string out = "[";
        for (std::size_t i = 0; i < n; ++i) {
            if (i) out += ',';
            out += std::string(R"({"jsonrpc":"2.0","id":)") + std::to_string(i) + "," + element + "}";
        }
        return out + "]";
    };
    for (const std::string& route : {agent(), mcp}) {
        SCOPED_TRACE(route);
        auto full = post(route, batch(kBatchMax, R"("method":"ping")"));
        EXPECT_EQ(full.status, 200);
        EXPECT_EQ(nlohmann::json::parse(full.body).size(), kBatchMax);
        auto over = post(route, batch(kBatchMax + 1, R"("method":"tools/call","params":{"name":"cloud_status"})"));
        EXPECT_EQ(over.status, 400) << over.body.substr(0, 200);
        EXPECT_EQ(ep_header(over.head, "Content-Type"), "text/plain; charset=UTF-8");
        EXPECT_EQ(over.body, R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"This batch holds more than )" +
                                 std::to_string(kBatchMax) + R"( messages; send at most )" + std::to_string(kBatchMax) +
                                 R"( in one batch. None of them was carried out."}})");
    }
    // A body that is not JSON is still a parse error, however many elements it seems to hold.
    auto broken = post(agent(), batch(kBatchMax + 1, R"("method":"ping")") + "x");
    EXPECT_EQ(broken.status, 400);
    EXPECT_EQ(nlohmann::json::parse(broken.body)["error"]["code"], -32700);
    EXPECT_EQ(count_of("queen-tool"), 0u);
    EXPECT_EQ(logbook_text().find("cloud_status"), std::string::npos);
}

// tools/list answers every caller with the whole catalogue; a batch of them
// stops once its answers reach the cap: the answers built so far, then one
// error that says how many were not carried out.
TEST_F(Endpoint, ABatchWhoseAnswersReachTheCapStopsThereWithOneError) {
    // A catalogue of about 64 KiB, larger than the app's own.
    Json big = Json::array();
    for (int i = 0; i < 40; ++i)
        big.push_back(Json{{"name", "cloud_tool_" + std::to_string(i)},
                           {"description", std::string(1600, 'd')},
                           {"inputSchema", {{"type", "object"}}}});
    const std::size_t one = rpc_result(Json(1), Json{{"tools", big}}).dump().size();
    use_catalogue(std::move(big));
    ASSERT_GT(one, 60'000u);
    std::string body = "[";
    for (std::size_t i = 0; i < 100; ++i) body += R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":"tools/list"},)";
    body += R"({"jsonrpc":"2.0","id":"last","method":"ping"}])";
    auto r = post(agent(), body);
    ASSERT_EQ(r.status, 200);
    EXPECT_LE(r.body.size(), kBatchAnswerMax + one + 512);
    const auto answers = nlohmann::json::parse(r.body);
    ASSERT_TRUE(answers.is_array());
    const std::size_t listed = (kBatchAnswerMax + one - 1) / one;  // answers until the cap is reached
    ASSERT_EQ(answers.size(), listed + 1);
    for (std::size_t i = 0; i < listed; ++i) EXPECT_EQ(answers[i]["id"], i);
    const auto& last = answers.back();
    EXPECT_EQ(last["id"], nullptr);
    EXPECT_EQ(last["error"]["code"], -32600);
    EXPECT_EQ(last["error"]["message"], "This batch's answers reached " + std::to_string(kBatchAnswerMax >> 20) +
                                            " MiB; its last " + std::to_string(101 - listed) +
                                            " messages were not carried out. Send them again in smaller batches.");
}

}  // namespace
}  // namespace corvex::queen
