// The crash-report scrubber on one long line: both passes must stay linear,
// since an exception message can be megabytes. Sizes double so that the
// times show the growth; 1 MiB of quotes and brackets is the case to watch.
#include <benchmark/benchmark.h>

#include <string>

#include "gateway/scrub.hpp"

namespace {

std::string line_of(std::string_view unit, std::size_t bytes) {
    std::string s;
    s.reserve(bytes + unit.size());
    while (s.size() < bytes) s += unit;
    return s;
}

void run(benchmark::State& state, std::string_view unit) {
    const std::string text = line_of(unit, static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(corvex::support::scrub(text, 300));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void QuotesAndBrackets(benchmark::State& state) { run(state, "\"(/a '[x] `("); }
void PathsWithOpenBrackets(benchmark::State& state) { run(state, "/a(b "); }
void KeyWordsAndSchemes(benchmark::State& state) { run(state, "token: Bearer "); }
void Prose(benchmark::State& state) { run(state, "the build failed at src/a.rs:3:4 see https://h.io/x "); }

}  // namespace

BENCHMARK(QuotesAndBrackets)->RangeMultiplier(4)->Range(64 << 10, 1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(PathsWithOpenBrackets)->RangeMultiplier(4)->Range(64 << 10, 1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(KeyWordsAndSchemes)->RangeMultiplier(4)->Range(64 << 10, 1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(Prose)->RangeMultiplier(4)->Range(64 << 10, 1 << 20)->Unit(benchmark::kMillisecond);
