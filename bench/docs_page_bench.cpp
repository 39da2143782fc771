// The doc page reader on a generated page of about 32 MiB (5,000 sections
// of ~6 KiB of text, 5,000 page anchors placed by mention), and the
// knowledge export reader on a 64 MiB export (facts behind a warning line).
// Each run reports its time and the peak memory of the process so far; the
// page's target is under one second.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <string>

#include <nlohmann/json.hpp>

#include "base/json_parse.hpp"
#include "docs/page.hpp"
#include "knowledge/project.hpp"

namespace {

double peak_mib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// 5,000 sections; section i mentions the files of anchors i and i+1, and
// every anchor names a path below "src/" and a symbol.
const corvex::Json& big_page() {
    static const corvex::Json page = [] {
        corvex::Json p = {{"id", "big"}, {"title", "Big"}, {"sections", corvex::Json::array()},
                          {"anchors", corvex::Json::array()}, {"notes", corvex::Json::array()}};
        const std::string filler(6500, 'w');
        for (int i = 0; i < 5000; ++i) {
            const std::string n = std::to_string(i);
            const std::string next = std::to_string(i + 1);
            p["sections"].push_back({{"id", "s" + n},
                                     {"heading", "Part " + n},
                                     {"text", filler + " see src/mod" + n + "/file" + n + ".rs and fn_" + next + "_x"}});
            p["anchors"].push_back({{"path", "src/mod" + n + "/file" + n + ".rs"}, {"symbol", "fn_" + n + "_x"}});
            p["notes"].push_back({{"body", "note " + n}, {"covers", {"src/mod" + n + "/file" + n + ".rs"}}});
        }
        return p;
    }();
    return page;
}

void BM_DocPage32MiB(benchmark::State& state) {
    const corvex::Json& raw = big_page();
    const double bytes = static_cast<double>(raw.dump().size());
    std::size_t placed = 0;
    for (auto _ : state) {
        const corvex::Json p = corvex::docs::page(raw);
        placed = 0;
        for (const auto& s : p["sections"]) placed += s["anchors"].size();
        benchmark::DoNotOptimize(placed);
    }
    state.counters["page MiB"] = bytes / (1 << 20);
    state.counters["placed"] = static_cast<double>(placed);
    state.counters["peak MiB"] = peak_mib();
}
BENCHMARK(BM_DocPage32MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_KnowledgeParse64MiB(benchmark::State& state) {
    static const std::string out = [] {
        std::string text = "warning: the index is {old}\n{\"project_root\":\"/p\",\"facts\":[";
        const std::string pad(400, 'v');
        for (int i = 0; text.size() < (std::size_t{64} << 20); ++i) {
            if (i > 0) text += ',';
            text += "{\"value\":\"fact " + std::to_string(i) + " " + pad +
                    "\",\"category\":\"note\",\"changed_at\":\"2026-01-01T00:00:" + std::to_string(i % 60) +
                    "Z\",\"refs\":[\"docs/a.md\"]}";
        }
        text += "]}";
        return text;
    }();
    std::uint64_t total = 0;
    for (auto _ : state) {
        const corvex::Json doc = corvex::knowledge::parse_at(true, out, "", "2026-06-01T00:00:00Z");
        total = doc["total"].get<std::uint64_t>();
        benchmark::DoNotOptimize(total);
    }
    state.counters["export MiB"] = static_cast<double>(out.size()) / (1 << 20);
    state.counters["facts"] = static_cast<double>(total);
    state.counters["peak MiB"] = peak_mib();
}
BENCHMARK(BM_KnowledgeParse64MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
