// Finding the process at the other end of a loopback connection while the
// user runs many processes: 500 and 2,000 idle children besides the client
// (target: under 5 ms at 500).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "orchestrator/caller.hpp"

namespace {

using namespace corvex;

void BM_CallerPeer(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    // The pipe keeps the children idle: nothing is ever written to it, so each blocks in read
    // until the last write end is closed.
    int gate[2];
    if (::pipe(gate) != 0) return state.SkipWithError("pipe");
    std::vector<pid_t> children;
    for (int i = 0; i < n; ++i) {
        pid_t pid = ::fork();
        // Each child drops its inherited write end. If one kept it, closing the parent's end would
        // not give end of file and the final waitpid calls would hang.
        if (pid == 0) {
            ::close(gate[1]);
            char c;
            (void)::read(gate[0], &c, 1);  // idle until the benchmark ends
            ::_exit(0);
        }
        if (pid > 0) children.push_back(pid);
    }
    ::close(gate[0]);

    // The sockets are made after the forks, so no child inherits a copy and this process alone
    // holds the client's end.
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port 0 lets the kernel pick a free port, which getsockname then writes back into this
    // address for connect.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener, 1);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // One thread can play both sides, since connect completes through the listen backlog before
    // accept is called.
    int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    const caller::Ends ports = caller::ends_of(conn);

    for (auto _ : state) {
        auto found = caller::peer(ports, std::nullopt);
        if (!found || *found != static_cast<caller::Pid>(::getpid())) state.SkipWithError("the client was not found");
        benchmark::DoNotOptimize(found);
    }
    state.counters["processes"] = static_cast<double>(n);

    ::close(conn);
    ::close(client);
    ::close(listener);
    ::close(gate[1]);
    // The closed gate has released the children; reaping them keeps zombies out of the next run's
    // process count.
    for (pid_t pid : children) ::waitpid(pid, nullptr, 0);
}
BENCHMARK(BM_CallerPeer)->Arg(500)->Arg(2000)->Unit(benchmark::kMillisecond);

}  // namespace
