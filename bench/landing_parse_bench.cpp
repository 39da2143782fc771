// The Landing status: `landing::parse` with the view's JSON and the hints of
// a status of about 1 MiB (32 projects, 500 queue entries, 200 claims of 64
// units each) against a plain parse of the same bytes through the JSON entry
// point. Target: within 3 times the plain parse. Reports peak memory. Not
// run by CI.
#include <sys/resource.h>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "base/json_parse.hpp"
#include "landing/poller.hpp"
#include "landing/view.hpp"

namespace {

using namespace corvex;

const std::string& status_text() {
    static const std::string text = [] {
        Json projects = Json::array();
        for (int p = 0; p < 32; ++p) projects.push_back({{"name", "project-" + std::to_string(p)}, {"forge", "github"}});
        Json queue = Json::array();
        for (int i = 0; i < 500; ++i)
            queue.push_back({{"number", i + 1}, {"state", "waiting"}, {"title", "Change " + std::to_string(i)},
                             {"position", 500 - i}, {"branch", "topic-" + std::to_string(i)},
                             {"head_sha", "0123456789abcdef0123456789abcdef01234567"}});
        Json claims = Json::array();
        for (int c = 0; c < 200; ++c) {
            Json units = Json::array();
            for (int u = 0; u < 64; ++u) units.push_back("src/m" + std::to_string(u) + ".ts#fn" + std::to_string(c));
            claims.push_back({{"kind", "conflict"}, {"a", c + 1}, {"b", c + 2}, {"units", units}});
        }
        projects[0]["queue"] = queue;
        projects[0]["claims"] = claims;
        Json doc = {{"v", 1}, {"mode", "queue"}, {"generated_at", "2026-12-17T10:00:00Z"}, {"projects", projects}};
        std::string out = doc.dump();
        // Pad to just under 1 MiB with an ignored key.
        if (out.size() < landing::kStatusMaxBytes - 64) {
            doc["pad"] = std::string(landing::kStatusMaxBytes - 64 - out.size(), 'p');
            out = doc.dump();
        }
        return out;
    }();
    return text;
}

void BM_LandingParseViewAndHints(benchmark::State& state) {
    const auto& text = status_text();
    for (auto _ : state) {
        auto parsed = landing::parse(text);
        const auto& snap = std::get<landing::Snapshot>(parsed);
        benchmark::DoNotOptimize(landing::to_json(snap).dump());
        benchmark::DoNotOptimize(landing::hints(snap));
    }
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    state.SetBytesProcessed(static_cast<std::int64_t>(text.size() * state.iterations()));
    state.counters["peak MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_LandingParseViewAndHints)->Unit(benchmark::kMillisecond);

void BM_PlainParseSameBytes(benchmark::State& state) {
    const auto& text = status_text();
    for (auto _ : state) benchmark::DoNotOptimize(parse_json(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(text.size() * state.iterations()));
}
BENCHMARK(BM_PlainParseSameBytes)->Unit(benchmark::kMillisecond);

}  // namespace
