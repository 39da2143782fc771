// The bus snapshot of this computer: `bus::snapshot` with a full live cache
// (300 rows), 500 presence agents and 50 terminals, against the fake
// companion service's round trip alone (one presence read). The target is
// the app's own work below that round trip. Not run by CI.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bus/snapshot.hpp"
#include "companion/bus_view.hpp"
#include "companion/instance_channel.hpp"
#include "companion/instance_routes.hpp"

namespace {

using namespace corvex;
namespace fs = std::filesystem;

// The shared fake's service, started once with 500 agents; ended at exit.
struct FakeService {
    // The scenario file and both environment variables must be in place before the service is
    // started, because the child takes its environment from this process at that moment.
    FakeService() {
        char tmpl[] = "/tmp/corvex-bus-bench-XXXXXX";
        // mkdtemp writes the chosen name over the X's, so the template has to be a writable array.
        dir = ::mkdtemp(tmpl);
        Json agents = Json::array();
        for (int i = 0; i < 500; ++i) {
            // Sessions repeat every 70 agents: agent-0 and agent-70 both carry ws-0. The
            // benchmark's terminals use ws-0 to ws-49, so agents with i % 70 below 50 share a
            // session with a terminal and the others do not.
            agents.push_back({{"agent_id", fmt::format("agent-{}", i)}, {"app_session_id", fmt::format("ws-{}", i % 70)},
                              {"alive", true}, {"pid", 100000 + i}, {"display_name", "Agent"}, {"status", "active"}});
        }
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before the service can read it.
        std::ofstream(dir / "scenario.json") << Json{{"bus", {{"agents", agents}}}}.dump();
        ::setenv("COR_VEX_FAKE_SCENARIO", (dir / "scenario.json").c_str(), 1);
        ::setenv("COR_VEX_DATA_DIR", dir.c_str(), 1);
        const std::string fake = CORVEX_SOURCE_DIR "/tests/fakes/cor-vex";
        if (std::system((fake + " serve --daemon >/dev/null 2>&1").c_str()) != 0) std::abort();
        // Waits for the socket to appear, for at most 500 steps of 10 ms, about 5 s.
        for (int i = 0; i < 500 && !fs::exists(dir / "daemon.sock"); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~FakeService() {
        std::ifstream pid_file(dir / "daemon.pid");
        pid_t pid = 0;
        // A missing or unreadable pid file fails the extraction, and the test for a positive
        // number matters because kill with 0 or a negative pid signals whole process groups.
        if (pid_file >> pid && pid > 0) ::kill(pid, SIGKILL);
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    fs::path dir;
};

FakeService& service() {
    static FakeService s;
    return s;
}

// Holds the cache's lock from the first row to the last field. Every call writes the same ids, m0
// to m299, and the benchmark expects exactly 300 messages after each refill. Row 299 gets the time
// 00:04:59.
void fill_cache() {
    auto held = bus_view::CACHE().lock();
    if (!held) std::abort();
    for (int i = 0; i < 300; ++i) {
        (*held)->merge({{"id", fmt::format("m{}", i)}, {"from", fmt::format("agent-{}", i % 500)}, {"to", "agent-1"},
                        {"timestamp", fmt::format("2024-01-01T00:{:02}:{:02}Z", i / 60, i % 60)},
                        {"message", std::string(200, 'x')}},
                       0);
    }
    (*held)->live = true;
    (*held)->refreshed_at = bus_view::now_us();
}

void BM_BusSnapshotFullCache(benchmark::State& state) {
    (void)service();
    bus::TerminalPairs terminals;
    for (int i = 0; i < 50; ++i) terminals.emplace_back(200000 + i, fmt::format("ws-{}", i));
    for (auto _ : state) {
        // The refill stays outside the measured time, and each snapshot starts from a cache
        // stamped as refreshed just now.
        state.PauseTiming();
        fill_cache();
        state.ResumeTiming();
        const Json doc = bus::snapshot(terminals);
        // Both counts are checked so that a snapshot lacking the service's agents or the cached
        // rows is reported as an error and not as a fast result.
        if (doc["agents"].size() != 500 || doc["messages"].size() != 300) state.SkipWithError("incomplete snapshot");
        benchmark::DoNotOptimize(doc);
    }
}
BENCHMARK(BM_BusSnapshotFullCache)->Unit(benchmark::kMillisecond);

void BM_PresenceRoundTripAlone(benchmark::State& state) {
    (void)service();
    for (auto _ : state) {
        auto read = instance::read_route_within("presence.list", std::nullopt, {{"all", "true"}, {"all_projects", "true"}},
                                                instance::kReadLimit);
        if (!read.reply()) state.SkipWithError("no answer");
        benchmark::DoNotOptimize(read);
    }
}
BENCHMARK(BM_PresenceRoundTripAlone)->Unit(benchmark::kMillisecond);

}  // namespace
