// Memory of one JSON-RPC batch through the real hook receiver, in this
// process, with the app's own tool catalogue (about 40 KB per tools/list
// answer): the peak resident size above the idle receiver while a batch is
// answered, and what is still held a second later. Three batches:
//   - 80,000 tools/list messages in a body just under 4 MiB, which the
//     endpoint refuses for its length before building any of it;
//   - 128 tools/list messages (the most a batch may hold), whose answers
//     stop at the answer cap;
//   - 128 tools/list messages padded to a body just under 4 MiB;
//   - the first batch from 8 clients at once.
// The aim: the peak of one batch stays within 64 MiB above idle. What is
// held a second later is mostly the last body read on each connection
// thread's malloc arena: glibc's malloc_trim releases freed chunks of every
// arena but the top of a thread's arena only for the main one, and the
// arena reuses that top for the next body. Not run by CI and not a
// timed test: `build-bench/mcp_batch_bench` prints the figures.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "agents/neighbours.hpp"
#include "app/wiring.hpp"
#include "command/call.hpp"
#include "hooks/http.hpp"
#include "hooks/receiver.hpp"
#include "orchestrator/caller.hpp"
#include "orchestrator/endpoint.hpp"
#include "orchestrator/queen.hpp"
#include "orchestrator_tools/catalogue.hpp"

namespace {

using namespace corvex;
using namespace std::chrono_literals;

constexpr const char* kBatchBenchToken = "0123456789abcdef0123456789abcdef";

class BatchBenchHost : public command::Host {
public:
    void deliver(command::Event, const Json&) override {}
};

struct BatchBenchEndpoint {
    BatchBenchHost host;
    std::uint16_t port = 0;
    BatchBenchEndpoint() {
        const auto dir = std::filesystem::temp_directory_path() / ("corvex-batch-bench-" + std::to_string(::getpid()));
        caller::init(dir / "data", dir / "logbook");
        app::wire();
        port = hooks::start(&host, kBatchBenchToken, app::hook_links(), 0)->port;
    }
};

// Lives for the whole process: the receiver's threads may still touch it at exit.
BatchBenchEndpoint& batch_bench_endpoint() {
    static auto* e = new BatchBenchEndpoint;
    return *e;
}

double status_mib(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string name = std::string(field) + ":";
    while (std::getline(status, line))
        if (line.rfind(name, 0) == 0) return std::stod(line.substr(name.size())) / 1024.0;
    return 0;
}

// Resets the peak resident size, so the next read shows this batch's peak.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// `n` tools/list messages; each padded with a "params" string of `pad` bytes.
std::string batch_of(std::size_t n, std::size_t pad) {
    std::string out = "[";
    const std::string params = pad ? R"(,"params":{"pad":")" + std::string(pad, 'p') + "\"}" : "";
    for (std::size_t i = 0; i < n; ++i) {
        if (i) out += ',';
        out += R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":"tools/list")" + params + "}";
    }
    return out + "]";
}

// The request on the agent route (an external caller: nothing to look up).
std::string request_of(const std::string& body) {
    return "POST /agent/" + std::string(kBatchBenchToken) +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Sends the request on a fresh connection; the whole answer.
std::string post(std::uint16_t port, const std::string& request) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        for (std::size_t sent = 0; sent < request.size();) {
            ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        char buf[65536];
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return answer;
}

// Waits until the endpoint and the receiver hold no request.
void settle() {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while ((queen::in_flight() > 0 || hooks::http::open_connections() > 0) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
}

void BM_McpBatchMemory(benchmark::State& state) {
    auto& e = batch_bench_endpoint();
    const auto n = static_cast<std::size_t>(state.range(0));
    const auto pad = static_cast<std::size_t>(state.range(1));
    const auto clients = static_cast<int>(state.range(2));
    const std::string request = request_of(batch_of(n, pad));
    const std::size_t body = request.size() - request.find("\r\n\r\n") - 4;
    // Warm up: one small batch, so the receiver's threads and arenas exist.
    (void)post(e.port, request_of(batch_of(2, 0)));
    settle();
    double idle = 0, peak = 0, after = 0, millis = 0;
    int status = 0;
    std::size_t answered = 0;
    for (auto _ : state) {
        idle = status_mib("VmRSS");
        reset_peak();
        const auto t0 = std::chrono::steady_clock::now();
        {
            // The clients' copies of the answer are the bench's, not the app's: only
            // one is kept, and it is gone before "held" is read.
            std::vector<std::thread> others;
            for (int c = 1; c < clients; ++c) others.emplace_back([&] { (void)post(e.port, request); });
            const std::string answer = post(e.port, request);
            for (auto& t : others) t.join();
            millis = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
            status = answer.size() > 12 ? std::atoi(answer.c_str() + 9) : 0;
            const std::size_t split = answer.find("\r\n\r\n");
            answered = split == std::string::npos ? 0 : answer.size() - split - 4;
        }
        settle();
        peak = status_mib("VmHWM");
        std::this_thread::sleep_for(1s);
        after = status_mib("VmRSS");
    }
    state.counters["body_MiB"] = static_cast<double>(body) / (1 << 20);
    state.counters["status"] = status;
    state.counters["answer_MiB"] = static_cast<double>(answered) / (1 << 20);
    state.counters["idle_MiB"] = idle;
    state.counters["peak_over_idle_MiB"] = peak - idle;
    state.counters["held_1s_later_MiB"] = after - idle;
    state.counters["ms"] = millis;
    if (clients == 1 && peak - idle > 64) state.SkipWithError("the peak passed 64 MiB above idle");
    state.SetLabel(std::to_string(n) + " tools/list" + (pad ? " padded" : "") +
                   (clients > 1 ? ", " + std::to_string(clients) + " clients at once" : ""));
}
// 80,000 plain messages come to 4.07 MB; 128 padded with 32,600 bytes each to
// 4.18 MB (both under the receiver's 4 MiB). The last row sends the refused
// batch from 8 clients at once (each body is read whole, so no 64 MiB aim).
BENCHMARK(BM_McpBatchMemory)
    ->Args({80'000, 0, 1})
    ->Args({128, 0, 1})
    ->Args({128, 32'600, 1})
    ->Args({80'000, 0, 8})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
