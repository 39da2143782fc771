// The logbook read over 1,000,000 events of about 150 bytes in twelve month
// files: no filter, two words, one month, one session. Beside them the floor
// of reading the same files line by line and parsing each line alone. Each
// run reports its peak memory (resident set high-water mark, kB), which must
// follow the limit, not the number of matches; the no-filter read should stay
// within three times the floor.
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/json_parse.hpp"
#include "logbook/logbook.hpp"
#include "logbook/query.hpp"

namespace {

using namespace corvex;
namespace fs = std::filesystem;

constexpr int kEvents = 1'000'000;
constexpr std::int64_t kJan2025 = 1'735'689'600'000;
constexpr std::int64_t kMonthMs = 2'678'400'000;  // 31 days: one event time per month file

const fs::path& folder() {
    static const fs::path path = [] {
        const fs::path dir = fs::temp_directory_path() / "corvex-logbook-bench" / "logbook";
        fs::remove_all(dir);
        fs::create_directories(dir);
        std::vector<std::ofstream> files;
        for (int m = 0; m < 12; ++m) files.emplace_back(dir / (logbook::month_of(kJan2025 + m * kMonthMs) + ".jsonl"));
        for (int i = 0; i < kEvents; ++i) {
            const int m = i * 12 / kEvents;
            const Json e = {{"t", kJan2025 + m * kMonthMs + i % 1'000'000},
                            {"kind", i % 3 == 0 ? "session.start" : "tool.refused"},
                            {"session", "worker-" + std::to_string(i % 97)},
                            {"project", "/home/me/projects/corvex"},
                            {"summary", "Refused a write outside the worktree " + std::to_string(i)}};
            files[static_cast<std::size_t>(m)] << e.dump() << '\n';
        }
        return dir;
    }();
    return path;
}

std::uint64_t folder_bytes() {
    std::uint64_t n = 0;
    for (const auto& e : fs::directory_iterator(folder())) n += e.file_size();
    return n;
}

void report(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * folder_bytes()));
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["peak_kB"] = static_cast<double>(usage.ru_maxrss);
}

void run(benchmark::State& state, const logbook::Filter& filter) {
    (void)folder();
    for (auto _ : state) benchmark::DoNotOptimize(logbook::query(folder(), filter));
    report(state);
}

void BM_ReadAndParseFloor(benchmark::State& state) {
    (void)folder();
    for (auto _ : state) {
        std::size_t parsed = 0;
        for (const auto& month : logbook::months(folder())) {
            std::ifstream in(folder() / (month + ".jsonl"));
            for (std::string line; std::getline(in, line);) parsed += parse_json(line).has_value();
        }
        benchmark::DoNotOptimize(parsed);
    }
    report(state);
}

void BM_QueryNoFilter(benchmark::State& state) { run(state, {}); }
void BM_QueryTwoWords(benchmark::State& state) { run(state, {.query = "WORKTREE refused"}); }
void BM_QueryOneMonth(benchmark::State& state) { run(state, {.since = kJan2025 + 3 * kMonthMs, .until = kJan2025 + 4 * kMonthMs}); }
void BM_QueryOneSession(benchmark::State& state) { run(state, {.session = "worker-42"}); }
void BM_QueryAllMatchesAtTheLargestLimit(benchmark::State& state) { run(state, {.limit = 1000}); }

BENCHMARK(BM_ReadAndParseFloor)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_QueryNoFilter)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_QueryTwoWords)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_QueryOneMonth)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_QueryOneSession)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_QueryAllMatchesAtTheLargestLimit)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
