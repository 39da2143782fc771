// The companion's event streams: reading a few MiB of server-sent-event
// blocks (line by line and chunked), and a whole stream of 10,000 tool calls
// over about three seconds, counting how many "tool_calls" reports reach the
// front end and the most within any one second. A small service of the
// benchmark's own serves the stream on a socket in a temporary folder. Not
// run by CI.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "command/call.hpp"
#include "companion/events.hpp"
#include "floors.hpp"

namespace {

using namespace corvex;
namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

constexpr std::size_t kStreamBytes = 4 * 1024 * 1024;

// Agent events of about 200 bytes each, to `kStreamBytes`.
std::string blocks() {
    std::string out;
    for (int i = 0; out.size() < kStreamBytes; ++i) {
        out += fmt::format("event: agent\ndata: {{\"seq\":{},\"session\":\"s-{}\",\"text\":\"{}\"}}\n\n", i, i % 17,
                           std::string(150, 'a' + static_cast<char>(i % 26)));
    }
    return out;
}

std::string chunked(const std::string& body, std::size_t piece) {
    std::string out;
    for (std::size_t at = 0; at < body.size(); at += piece) {
        const std::string_view part = std::string_view(body).substr(at, piece);
        out += fmt::format("{:x}\r\n", part.size());
        out.append(part);
        out += "\r\n";
    }
    return out + "0\r\n\r\n";
}

// Second argument 1: the events are read as a stream reads them, the agent
// events it only hands on written as text; 0: every event's data built.
void BM_ReadEvents(benchmark::State& state) {
    const bool is_chunked = state.range(0) != 0;
    const instance::StreamPlan plan;
    instance::PassedOn passed_on;
    if (state.range(1) != 0) passed_on = [&](std::string_view name) { return instance::passed_on(plan, name); };
    const std::string body = blocks();
    const std::string wire = is_chunked ? chunked(body, 4096) : body;
    std::size_t events = 0;
    for (auto _ : state) {
        // The copy of the stream the canned connection owns is not the reader's work.
        state.PauseTiming();
        auto conn = instance::Conn::over(wire);
        state.ResumeTiming();
        std::atomic<bool> running{true};
        events = 0;
        instance::read_events(conn, is_chunked, running, [&](instance::Event&& ev) {
            ++events;
            benchmark::DoNotOptimize(ev);
        }, passed_on);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * wire.size()));
    state.counters["events"] = static_cast<double>(events);
    state.counters["stream_MiB"] = static_cast<double>(wire.size()) / (1024.0 * 1024.0);
}
BENCHMARK(BM_ReadEvents)->Args({0, 1})->Args({1, 1})->Args({0, 0})->Args({1, 0})->Unit(benchmark::kMillisecond);

// The floor: the same blocks split into lines, each event's data parsed by
// simdjson.
void BM_FloorLineSplitSimdjson(benchmark::State& state) {
    const std::string body = blocks();
    simdjson::dom::parser parser;
    std::size_t events = 0;
    for (auto _ : state) {
        events = 0;
        std::string_view rest = body;
        while (!rest.empty()) {
            const std::size_t nl = rest.find('\n');
            const std::string_view line = rest.substr(0, nl);
            if (line.starts_with("data: ")) {
                simdjson::dom::element doc;
                if (parser.parse(line.data() + 6, line.size() - 6).get(doc) == simdjson::SUCCESS) ++events;
            }
            if (nl == std::string_view::npos) break;
            rest.remove_prefix(nl + 1);
        }
        benchmark::DoNotOptimize(events);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
    state.counters["events"] = static_cast<double>(events);
}
BENCHMARK(BM_FloorLineSplitSimdjson)->Unit(benchmark::kMillisecond);

// Counts the "tool_calls" reports and when each arrived.
class CountingHost : public command::Host {
public:
    void deliver(command::Event event, const Json& payload) override {
        if (event != "corvex-event" || payload.value("type", "") != "tool_calls") return;
        std::lock_guard lock(m_lock);
        m_at.push_back(SteadyClock::now());
        m_calls += payload["data"]["count"].get<std::uint64_t>();
    }
    std::vector<SteadyClock::time_point> at() const {
        std::lock_guard lock(m_lock);
        return m_at;
    }
    std::uint64_t calls() const {
        std::lock_guard lock(m_lock);
        return m_calls;
    }

private:
    mutable std::mutex m_lock;
    std::vector<SteadyClock::time_point> m_at;
    std::uint64_t m_calls = 0;
};

// Serves one event stream: "hello", then 10,000 tool calls in 100 bursts of
// 100 spread over about three seconds, then the end.
class ToolCallService {
public:
    ToolCallService() {
        char tmpl[] = "/tmp/corvex-events-bench-XXXXXX";
        m_dir = ::mkdtemp(tmpl);
        m_listen = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, socket().c_str(), sizeof addr.sun_path - 1);
        (void)::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        (void)::listen(m_listen, 4);
        m_thread = std::thread([this] { serve(); });
    }
    ~ToolCallService() {
        ::shutdown(m_listen, SHUT_RDWR);
        ::close(m_listen);
        m_thread.join();
        std::error_code ignored;
        fs::remove_all(m_dir, ignored);
    }
    fs::path socket() const { return m_dir / "daemon.sock"; }

private:
    static void send_all(int fd, const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
    }

    void serve() {
        int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        std::string request;
        char buf[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) break;
            request.append(buf, static_cast<std::size_t>(n));
        }
        send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\nevent: hello\ndata: {}\n\n");
        std::string burst;
        for (int i = 0; i < 100; ++i) burst += "event: tool_call\ndata: {\"tokens_original\":10,\"tokens_saved\":4}\n\n";
        for (int b = 0; b < 100; ++b) {
            send_all(fd, burst);
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
        ::close(fd);
    }

    fs::path m_dir;
    int m_listen = -1;
    std::thread m_thread;
};

void BM_TenThousandToolCalls(benchmark::State& state) {
    const Json caps = {{"kind", "capabilities"},
                       {"routes", Json::array()},
                       {"events", {{"path", "/v1/local/events"}, {"types", {"tool_call"}}}}};
    std::size_t reports = 0, most_in_a_second = 0;
    std::uint64_t calls = 0;
    for (auto _ : state) {
        ToolCallService service;
        CountingHost host;
        std::atomic<bool> running{true};
        if (!instance::stream(&host, service.socket(), caps, "/bench", false, running, 1)) {
            state.SkipWithError("the stream did not go live");
        }
        const auto at = host.at();
        reports = at.size();
        calls = host.calls();
        most_in_a_second = 0;
        for (std::size_t i = 0; i < at.size(); ++i) {
            const auto in_window = static_cast<std::size_t>(
                std::count_if(at.begin() + static_cast<std::ptrdiff_t>(i), at.end(),
                              [&](auto t) { return t - at[i] < std::chrono::seconds(1); }));
            most_in_a_second = std::max(most_in_a_second, in_window);
        }
    }
    state.counters["tool_calls"] = static_cast<double>(calls);
    state.counters["reports"] = static_cast<double>(reports);
    state.counters["most_reports_in_1s"] = static_cast<double>(most_in_a_second);
}
BENCHMARK(BM_TenThousandToolCalls)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
