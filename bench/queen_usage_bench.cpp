// The Orchestrator's usage figures over a 200 MB transcript: the first read
// (every line parsed) and a read after one more line, which must not depend
// on the transcript's size (target: under 1 ms). Beside them the save of an
// 8 MiB Orchestrator log, since that command runs on the window's thread.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "orchestrator/orchestrator_store.hpp"
#include "orchestrator/queen_usage.hpp"

namespace {

using namespace corvex;
namespace fs = std::filesystem;

// Times usage_for on a generated transcript in two states, with nothing remembered and with one
// line added since the last read, and then times the saving of a log of the greatest size. The two
// usage benchmarks share one file, made on first use, and the scan state kept inside queen_usage,
// so each calls forget_scans to set its starting point. Lines appended by the second benchmark
// stay in the file.
constexpr std::size_t kTranscriptBytes = 200u * 1024 * 1024;

std::string assistant_line(std::size_t n) {
    return Json{{"type", "assistant"},
                {"timestamp", "2026-01-02T10:00:00.000Z"},
                {"message",
                 {{"id", "msg_" + std::to_string(n)},
                  {"content", Json::array({{{"type", "text"}, {"text", "Looking at the failing build now."}}})},
                  {"usage",
                   {{"input_tokens", 12},
                    {"cache_read_input_tokens", 40000},
                    {"cache_creation_input_tokens", 300},
                    {"output_tokens", 250}}}}}}
               .dump() +
           "\n";
}

const fs::path& transcript() {
    // The lambda runs once per process. Its stream is closed when it returns, so the file is
    // complete before a caller has the path, and trunc discards what an earlier run left there.
    static const fs::path path = [] {
        auto p = fs::temp_directory_path() / "corvex-queen-usage.jsonl";
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        const std::string result = Json{{"type", "user"},
                                        {"timestamp", "2026-01-02T10:00:01.000Z"},
                                        {"message",
                                         {{"content", Json::array({{{"type", "tool_result"},
                                                                    {"tool_use_id", "toolu_1"},
                                                                    {"content", std::string(4000, 'r')}}})}}}}
                                       .dump() +
                                   "\n";
        std::size_t written = 0;
        // A pair of lines is about 4,400 bytes, nearly all of it the tool result, so 200 MiB takes
        // around 47,500 pairs.
        for (std::size_t n = 0; written < kTranscriptBytes; ++n) {
            const std::string a = assistant_line(n);
            out << a << result;
            written += a.size() + result.size();
        }
        return p;
    }();
    return path;
}

void BM_UsageFirstRead(benchmark::State& state) {
    const auto& path = transcript();
    for (auto _ : state) {
        // Inside the loop, because otherwise the second pass would find the scan of the first.
        queen_usage::testing::forget_scans();
        benchmark::DoNotOptimize(queen_usage::usage_for(path, "2026-01-02", std::nullopt));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(path)));
}
BENCHMARK(BM_UsageFirstRead)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_UsageAfterOneMoreLine(benchmark::State& state) {
    const auto& path = transcript();
    // One untimed read of the whole file comes first, so that the timed reads start from an
    // existing scan.
    queen_usage::testing::forget_scans();
    (void)queen_usage::usage_for(path, "2026-01-02", std::nullopt);
    // Starts far above the ids in the generated file, which end near 47,500, so an appended
    // message never repeats one of them.
    std::size_t n = 1u << 30;
    for (auto _ : state) {
        state.PauseTiming();
        {
            // The inner block closes the stream, which writes the line out before the timed read
            // looks for it.
            std::ofstream out(path, std::ios::binary | std::ios::app);
            out << assistant_line(n++);
        }
        state.ResumeTiming();
        benchmark::DoNotOptimize(queen_usage::usage_for(path, "2026-01-02", std::nullopt));
    }
}
BENCHMARK(BM_UsageAfterOneMoreLine)->Unit(benchmark::kMicrosecond)->Iterations(200);

void BM_OrchestratorSave8MiB(benchmark::State& state) {
    const auto dir = fs::temp_directory_path() / "corvex-orchestrator-save";
    fs::create_directories(dir);
    std::string doc = R"({"v":1,"events":[],"outbox":[],"receipts":{},"pad":")";
    // The 2 is the closing quote and brace added next. The opening text is 52 bytes, so 52 +
    // (kMaxLogBytes - 54) + 2 gives exactly kMaxLogBytes.
    doc += std::string(orchestrator_store::kMaxLogBytes - doc.size() - 2, 'x');
    doc += "\"}";
    for (auto _ : state) {
        auto saved = orchestrator_store::orchestrator_save(dir / "workspace.json", doc);
        if (!saved) state.SkipWithError(saved.error().message.c_str());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_OrchestratorSave8MiB)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
