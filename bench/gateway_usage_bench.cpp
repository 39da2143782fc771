// The transcript scan for gateway use: a whole generated transcript (500 MB
// by default, CORVEX_BENCH_TRANSCRIPT_MB to change it) scanned from its
// start, then 1 MB appended and scanned again; MB/s and the peak resident
// memory of each scan (bounded by the read window and the line limit, not
// by the file). And the scan of another session's small transcript while
// the big one is being scanned: it waits for no other path.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "attach/gateway_usage.hpp"

namespace {

using namespace corvex;
namespace fs = std::filesystem;

std::size_t transcript_mb() {
    const char* set = std::getenv("CORVEX_BENCH_TRANSCRIPT_MB");
    return set && std::atoi(set) > 0 ? static_cast<std::size_t>(std::atoi(set)) : 500;
}

// One turn of a working session: a gateway read and its result, a shell
// command failing, plain assistant text.
std::string turn(std::size_t n) {
    const std::string id = "toolu_" + std::to_string(n);
    std::string out;
    out += Json{{"type", "assistant"}, {"timestamp", "2026-01-01T00:00:00Z"},
                {"message", {{"content", {{{"type", "tool_use"}, {"id", id}, {"name", "mcp__cor-vex__ctx_read"},
                                           {"input", {{"path", "src/file" + std::to_string(n % 50) + ".rs"}}}}}}}}}
               .dump() + "\n";
    out += Json{{"type", "user"}, {"timestamp", "2026-01-01T00:00:01Z"},
                {"message", {{"content", {{{"type", "tool_result"}, {"tool_use_id", id},
                                           {"content", std::string(2048, 'r') + " [Firewalled 2 files]"}}}}}}}
               .dump() + "\n";
    out += Json{{"type", "assistant"}, {"message", {{"content", {{{"type", "text"}, {"text", std::string(1024, 't')}}}}}}}
               .dump() + "\n";
    return out;
}

struct Files {
    fs::path dir;
    fs::path big;
    fs::path small;
    Files() {
        dir = fs::temp_directory_path() / ("corvex-usage-bench-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        big = dir / "big.jsonl";
        small = dir / "small.jsonl";
        std::ofstream out(big, std::ios::binary);
        const std::size_t want = transcript_mb() << 20;
        std::size_t written = 0;
        for (std::size_t n = 0; written < want; ++n) {
            const std::string t = turn(n);
            out << t;
            written += t.size();
        }
        std::ofstream(small, std::ios::binary) << turn(1) << turn(2);
    }
    ~Files() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

Files& files() {
    static Files f;
    return f;
}

// Resets the peak resident size, so the next read shows one scan's peak.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

double peak_mib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

void BM_ScanWhole(benchmark::State& state) {
    const auto size = fs::file_size(files().big);
    double peak = 0;
    for (auto _ : state) {
        gateway_usage::testing::reset_scans();
        reset_peak();
        auto s = gateway_usage::scan(files().big, "/p");
        benchmark::DoNotOptimize(s);
        peak = peak_mib();
        if (!s || s->offset != size) state.SkipWithError("the scan did not read the whole file");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
    state.counters["peak_MiB"] = peak;
}
BENCHMARK(BM_ScanWhole)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_ScanAppendedMegabyte(benchmark::State& state) {
    gateway_usage::testing::reset_scans();
    (void)gateway_usage::scan(files().big, "/p");
    std::string megabyte;
    for (std::size_t n = 0; megabyte.size() < (1u << 20); ++n) megabyte += turn(n);
    double peak = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::ofstream(files().big, std::ios::app | std::ios::binary) << megabyte;
        reset_peak();
        state.ResumeTiming();
        auto s = gateway_usage::scan(files().big, "/p");
        benchmark::DoNotOptimize(s);
        peak = peak_mib();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * megabyte.size()));
    state.counters["peak_MiB"] = peak;
}
BENCHMARK(BM_ScanAppendedMegabyte)->Unit(benchmark::kMillisecond)->Iterations(20);

// Another session's usage during a long first scan.
void BM_OtherSessionDuringAScan(benchmark::State& state) {
    for (auto _ : state) {
        gateway_usage::testing::reset_scans();
        std::atomic<bool> done{false};
        std::thread first([&] {
            (void)gateway_usage::scan(files().big, "/p");
            done = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const auto started = std::chrono::steady_clock::now();
        auto other = gateway_usage::usage_mirror(files().small, "/q");
        const double waited = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
        state.counters["other_ms"] = waited;
        state.counters["first_scan_still_running"] = done ? 0 : 1;
        benchmark::DoNotOptimize(other);
        first.join();
    }
}
BENCHMARK(BM_OtherSessionDuringAScan)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
