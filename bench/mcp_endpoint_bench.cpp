// The MCP endpoint through the hook receiver: 32 clients at once posting
// tools/list or ping (requests per second, 99th percentile of the round
// trip), and one tools/call that the front end answers at once, beside the
// connection's peer lookup that every request pays. One keep-nothing
// connection per request, as the clients make them. Not run by CI.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "agents/neighbours.hpp"
#include "app/wiring.hpp"
#include "command/call.hpp"
#include "hooks/receiver.hpp"
#include "orchestrator/caller.hpp"
#include "orchestrator/endpoint.hpp"
#include "orchestrator/queen.hpp"

namespace {

using namespace corvex;

constexpr const char* kMcpBenchToken = "0123456789abcdef0123456789abcdef";

// The front end, answering every tool call as soon as it is asked.
class McpBenchHost : public command::Host {
public:
    void deliver(command::Event event, const Json& payload) override {
        if (event != "queen-tool") return;
        asked.fetch_add(1);
        queen::reply(payload["id"].get<std::uint64_t>(), Json("ok"), std::nullopt);
    }
    std::atomic<long> asked{0};
};

Json mcp_bench_catalogue() {
    Json out = Json::array();
    for (int i = 0; i < 40; ++i)
        out.push_back(Json{{"name", i == 0 ? std::string("cloud_status") : "cloud_tool_" + std::to_string(i)},
                           {"description", "A tool of the catalogue's usual size, described in a sentence or two."},
                           {"inputSchema", {{"type", "object"}, {"properties", Json::object()}}}});
    return out;
}

struct McpBenchEndpoint {
    McpBenchHost host;
    std::uint16_t port = 0;
    McpBenchEndpoint() {
        const auto dir = std::filesystem::temp_directory_path() / ("corvex-mcp-bench-" + std::to_string(::getpid()));
        caller::init(dir / "data", dir / "logbook");
        app::wire();
        hooks::Links links = app::hook_links();
        links.queen_serve = queen::routes({}, mcp_bench_catalogue).queen_serve;
        port = hooks::start(&host, kMcpBenchToken, std::move(links), 0)->port;
    }
};

// Lives for the whole process: the receiver's threads may still touch it at exit.
McpBenchEndpoint& mcp_bench_endpoint() {
    static auto* e = new McpBenchEndpoint;
    return *e;
}

// A request on the agent route. A named session only counts the request as
// that session's (ping and tools/list answer whoever asks); without one the
// caller is an external client, whose tool calls go through.
std::string mcp_bench_request(const std::string& body, const std::string& session = {}) {
    std::string head = "POST /agent/" + std::string(kMcpBenchToken) +
                       " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
    if (!session.empty()) head += "X-WS-Session: " + session + "\r\n";
    return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// One request on a fresh connection; false unless the answer is a 200 holding `expect`.
bool mcp_bench_post(std::uint16_t port, const std::string& request, std::string_view expect) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return ::close(fd), false;
    for (std::size_t sent = 0; sent < request.size();) {
        ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return ::close(fd), false;
        sent += static_cast<std::size_t>(n);
    }
    std::string answer;
    char buf[16384];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return answer.starts_with("HTTP/1.1 200") && answer.find(expect) != std::string::npos;
}

double mcp_bench_p99(std::vector<double>& micros) {
    if (micros.empty()) return 0;
    std::sort(micros.begin(), micros.end());
    return micros[micros.size() * 99 / 100];
}

// 32 clients, each on a session of its own (one session may hold only a
// quarter of the receiver's cap), each posting `kPerClient` requests in turn.
void BM_McpManyClients(benchmark::State& state) {
    constexpr int kClients = 32;
    constexpr int kPerClient = 25;
    auto& e = mcp_bench_endpoint();
    const bool list = state.range(0) == 0;
    const std::string body = list ? R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"
                                  : R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
    const std::string_view expect = list ? R"("name":"cloud_tool_39")" : R"("result":{})";
    std::vector<std::string> requests;
    for (int c = 0; c < kClients; ++c) requests.push_back(mcp_bench_request(body, "bench-" + std::to_string(c)));
    std::vector<double> micros;
    std::mutex micros_lock;
    std::atomic<long> failed{0};
    long done = 0;
    for (auto _ : state) {
        std::vector<std::thread> clients;
        for (int c = 0; c < kClients; ++c)
            clients.emplace_back([&, c] {
                std::vector<double> mine;
                for (int i = 0; i < kPerClient; ++i) {
                    const auto t0 = std::chrono::steady_clock::now();
                    if (!mcp_bench_post(e.port, requests[static_cast<std::size_t>(c)], expect)) failed.fetch_add(1);
                    mine.push_back(
                        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
                }
                std::lock_guard l(micros_lock);
                micros.insert(micros.end(), mine.begin(), mine.end());
            });
        for (auto& t : clients) t.join();
        done += kClients * kPerClient;
    }
    if (failed.load() > 0) state.SkipWithError("a request was not answered 200 with its result");
    state.counters["requests/s"] = benchmark::Counter(static_cast<double>(done), benchmark::Counter::kIsRate);
    state.counters["p99_us"] = mcp_bench_p99(micros);
    state.SetLabel(list ? "tools/list (40 tools)" : "ping");
}
BENCHMARK(BM_McpManyClients)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// One tools/call at a time that the front end answers at once: identification,
// the authorization, the question and its answer.
void BM_McpToolCall(benchmark::State& state) {
    auto& e = mcp_bench_endpoint();
    const std::string request = mcp_bench_request(
        R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"cloud_status","arguments":{}}})");
    std::vector<double> micros;
    const long before = e.host.asked.load();
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        if (!mcp_bench_post(e.port, request, R"("text":"ok")")) state.SkipWithError("the call was not answered");
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    state.counters["calls/s"] =
        benchmark::Counter(static_cast<double>(e.host.asked.load() - before), benchmark::Counter::kIsRate);
    state.counters["p99_us"] = mcp_bench_p99(micros);
}
BENCHMARK(BM_McpToolCall)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The lookup of the process at the other end of a loopback connection, alone,
// with the processes this machine runs now: the part of each request above
// that reads /proc.
void BM_McpPeerLookup(benchmark::State& state) {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener, 1);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    const caller::Ends ports = caller::ends_of(conn);
    for (auto _ : state) {
        auto found = caller::peer(ports, std::nullopt);
        if (!found || *found != static_cast<caller::Pid>(::getpid())) state.SkipWithError("the client was not found");
        benchmark::DoNotOptimize(found);
    }
    ::close(conn);
    ::close(client);
    ::close(listener);
}
BENCHMARK(BM_McpPeerLookup)->Unit(benchmark::kMicrosecond);

}  // namespace
