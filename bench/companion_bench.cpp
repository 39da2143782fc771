// The companion client's costs: taking a cached channel, one read through
// it, and a 64 MiB chunked answer (time and peak memory). A small service of
// the benchmark's own listens on the data folder's socket; its chunks are
// made on the fly, so the peak memory is the client's. Not run by CI.
#include <poll.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "companion/instance_channel.hpp"
#include "companion/instance_http.hpp"
#include "companion/instance_routes.hpp"

namespace {

using namespace corvex;
namespace fs = std::filesystem;

// Must agree with the hexadecimal size 10000 written in the chunk header in serve().
constexpr std::size_t kChunk = 65'536;

// send may take only part of the bytes, so it is repeated from where it stopped. An error ends it
// silently, and MSG_NOSIGNAL keeps a client that has hung up from killing the process with
// SIGPIPE.
void send_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

std::string sized(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// Answers capabilities, a small document and the 64 MiB chunked answer.
class Service {
public:
    // The socket is already listening when the thread starts, so a client may connect as soon as
    // the constructor returns; the backlog holds it until accept.
    Service() {
        char tmpl[] = "/tmp/corvex-bench-XXXXXX";
        m_dir = ::mkdtemp(tmpl);
        ::setenv("COR_VEX_DATA_DIR", m_dir.c_str(), 1);
        const fs::path sock = m_dir / "daemon.sock";
        m_listen = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The address was zeroed and at most size - 1 bytes are copied, so the path stays
        // terminated.
        std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
        (void)::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        (void)::listen(m_listen, 64);
        m_thread = std::thread([this] { serve(); });
    }
    ~Service() {
        ::shutdown(m_listen, SHUT_RDWR);
        ::close(m_listen);
        // The shutdown above wakes a blocked accept4, which then fails and lets serve() return.
        // Without it this join could wait forever.
        m_thread.join();
        std::error_code ignored;
        fs::remove_all(m_dir, ignored);
    }
    fs::path socket() const { return m_dir / "daemon.sock"; }

private:
    // Handles one connection at a time and one request on each, closing it after the answer. An
    // unknown path gets no answer, only the close.
    void serve() {
        for (;;) {
            int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            std::string request;
            char buf[4096];
            // The header may arrive in several reads; the blank line marks its end, and these GET
            // requests have no body to read.
            while (request.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = ::read(fd, buf, sizeof buf);
                if (n <= 0) break;
                request.append(buf, static_cast<std::size_t>(n));
            }
            // The space after the path makes it match in full. The document's test leaves it out,
            // so that a query such as ?limit=3 still matches.
            if (request.starts_with("GET /v1/local/capabilities ")) {
                send_all(fd, sized(R"({"kind":"capabilities","routes":[{"kind":"bench.doc","method":"GET",)"
                                   R"("path":"/v1/local/doc","params":["limit"]}]})"));
            } else if (request.starts_with("GET /v1/local/doc")) {
                send_all(fd, sized(R"({"contract":"local-read/1","kind":"bench.doc","rows":[1,2,3]})"));
            } else if (request.starts_with("GET /v1/local/big ")) {
                send_all(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
                // Hexadecimal 10000 is 65,536, the length of the data that follows. The ";n=v" is
                // a chunk extension, which the client has to leave out of the size and the body.
                const std::string chunk = "10000;n=v\r\n" + std::string(kChunk, 'c') + "\r\n";
                // 64 MiB in pieces of 64 KiB makes 1,024 chunks. The limit must be a multiple of
                // kChunk for the body to come out at exactly kMaxBody, as the benchmark demands.
                for (std::size_t sent = 0; sent < instance::kMaxBody; sent += kChunk) send_all(fd, chunk);
                // The chunk of size zero ends the body.
                send_all(fd, "0\r\n\r\n");
            }
            ::close(fd);
        }
    }

    fs::path m_dir;
    int m_listen = -1;
    std::thread m_thread;
};

// The highest resident size so far, in KiB on Linux; it never goes down.
long peak_rss_kib() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

// The high-water mark before any benchmark ran: the process's own floor.
const long g_start_peak_kib = peak_rss_kib();

void BM_ChannelFromCache(benchmark::State& state) {
    Service service;
    // Each run has a new folder and socket, so a channel left by an earlier run is dropped before
    // a new one is made.
    instance::invalidate();
    if (!instance::channel_with(instance::Wait::Yes)) state.SkipWithError("no channel");
    for (auto _ : state) {
        // The channel was set up with Wait::Yes before the loop, so only taking it again is timed.
        auto channel = instance::channel_with(instance::Wait::No);
        benchmark::DoNotOptimize(channel);
    }
}
BENCHMARK(BM_ChannelFromCache);

void BM_ReadThroughCachedChannel(benchmark::State& state) {
    Service service;
    instance::invalidate();
    if (!instance::channel_with(instance::Wait::Yes)) state.SkipWithError("no channel");
    for (auto _ : state) {
        // The service closes after every answer, so each read includes a new connection.
        auto reply = instance::get("bench.doc", std::nullopt, {{"limit", "3"}});
        if (!reply) state.SkipWithError("no reply");
        benchmark::DoNotOptimize(reply);
    }
}
BENCHMARK(BM_ReadThroughCachedChannel)->UseRealTime();

void BM_Chunked64MiB(benchmark::State& state) {
    Service service;
    for (auto _ : state) {
        // Goes straight to the socket with a fixed path, without a channel or the capabilities
        // list.
        auto answer = instance::http_with(service.socket(), "GET", "/v1/local/big", std::nullopt,
                                          std::chrono::milliseconds(25'000));
        if (!answer || answer->body.size() != instance::kMaxBody) state.SkipWithError("the body did not arrive whole");
        benchmark::DoNotOptimize(answer);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(instance::kMaxBody));
    state.counters["peak_rss_MiB"] = static_cast<double>(peak_rss_kib()) / 1024.0;
    // The peak counter includes memory from earlier benchmarks. Subtracting the mark taken at
    // program start leaves the growth since then.
    state.counters["peak_over_start_MiB"] = static_cast<double>(peak_rss_kib() - g_start_peak_kib) / 1024.0;
}
BENCHMARK(BM_Chunked64MiB)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
