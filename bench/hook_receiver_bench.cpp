// Hook posts through the receiver, the hook event conversion and the
// emission: one keep-nothing connection per post, as curl makes it, bodies
// from 1 KB to 4 MiB. Reports events per second and the 99th percentile of
// the round trip. Not run by CI.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "command/call.hpp"
#include "hooks/receiver.hpp"

namespace {

using namespace corvex;

class CountingHost : public command::Host {
public:
    void deliver(command::Event, const Json&) override { emitted.fetch_add(1); }
    std::atomic<long> emitted{0};
};

struct Receiver {
    CountingHost host;
    hooks::Started started;
    // Every post counts as its session's own: the benchmark times the
    // conversion and the emission, not the process-table check.
    Receiver() {
        hooks::Links links{.hook_origin = [](const hooks::http::Request&, const std::string&, const Json&) { return true; }};
        started = *hooks::start(&host, std::string(32, 'a'), std::move(links), 0);
    }
};

Receiver& receiver() {
    static auto* r = new Receiver;
    return *r;
}

// One post; false when the answer is not 204.
bool post(std::uint16_t port, const std::string& request) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return ::close(fd), false;
    std::size_t sent = 0;
    while (sent < request.size()) {
        ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return ::close(fd), false;
        sent += static_cast<std::size_t>(n);
    }
    char buf[256];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ::close(fd);
    return n > 12 && std::string(buf, 12) == "HTTP/1.1 204";
}

void BM_HookPost(benchmark::State& state) {
    auto& r = receiver();
    const auto size = static_cast<std::size_t>(state.range(0));
    std::string body = R"({"hook_event_name":"PostToolUse","tool_name":"Bash","tool_response":")";
    body += std::string(size > body.size() + 3 ? size - body.size() - 3 : 0, 'x');
    body += "\"}";
    const std::string request = "POST /hook/" + r.started.hook_token +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-WS-Session: bench\r\nContent-Type: "
                                "application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    std::vector<double> micros;
    const long before = r.host.emitted.load();
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        if (!post(r.started.port, request)) state.SkipWithError("the receiver did not answer 204");
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(micros.begin(), micros.end());
    state.counters["events/s"] =
        benchmark::Counter(static_cast<double>(r.host.emitted.load() - before), benchmark::Counter::kIsRate);
    state.counters["p99_us"] = micros.empty() ? 0 : micros[micros.size() * 99 / 100];
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

BENCHMARK(BM_HookPost)->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20)->Arg(4 << 20)->UseRealTime();

}  // namespace
