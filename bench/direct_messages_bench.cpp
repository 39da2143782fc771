// The direct-message list over 300 recent transcripts, 50 of them 8 MiB:
// the first call (every transcript changed since the last) against
// `tail -c 6291456 | grep -c cross-session-message` over the same files,
// then a call over unchanged files, which must read no transcript
// ("reads" counter 0). Target: the first call within twice the grep. Not
// run by CI.
#include <sys/time.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bus/directs.hpp"

namespace {

using namespace corvex;
namespace fs = std::filesystem;

struct Transcripts {
    Transcripts() {
        char tmpl[] = "/tmp/corvex-dm-bench-XXXXXX";
        dir = ::mkdtemp(tmpl);
        const std::string filler =
            Json{{"type", "assistant"}, {"message", {{"content", std::string(900, 'a')}}}}.dump() + "\n";
        for (int i = 0; i < 300; ++i) {
            const fs::path file = dir / "projects" / fmt::format("p{}", i % 20) / fmt::format("s{:04}.jsonl", i);
            fs::create_directories(file.parent_path());
            std::ofstream out(file, std::ios::binary);
            const std::size_t target = i < 50 ? (std::size_t{8} << 20) : (std::size_t{64} << 10);
            std::size_t written = 0;
            int n = 0;
            while (written < target) {
                std::string line = filler;
                if (++n % 500 == 0)
                    line = Json{{"type", "user"},
                                {"timestamp", fmt::format("2026-01-01T00:{:02}:00Z", n % 60)},
                                {"message",
                                 {{"content", "<cross-session-message from=\"peer\">hello " + std::to_string(n) +
                                                  "</cross-session-message>"}}}}
                               .dump() +
                           "\n";
                out << line;
                written += line.size();
            }
            files.push_back(file);
        }
        ::setenv("CLAUDE_CONFIG_DIR", dir.c_str(), 1);
    }
    ~Transcripts() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    // Marks every transcript changed, so the next call reads them all.
    void touch() {
        ++stamp;
        for (const auto& f : files) {
            const struct timeval times[2] = {{static_cast<time_t>(::time(nullptr) - 100 + stamp % 50), 0},
                                             {static_cast<time_t>(::time(nullptr) - 100 + stamp % 50), 0}};
            ::utimes(f.c_str(), times);
        }
    }
    fs::path dir;
    std::vector<fs::path> files;
    int stamp = 0;
};

Transcripts& transcripts() {
    static Transcripts t;
    return t;
}

constexpr std::chrono::seconds kWindow{129'600};

void BM_DirectMessagesFirstCall(benchmark::State& state) {
    auto& t = transcripts();
    std::size_t found = 0;
    for (auto _ : state) {
        state.PauseTiming();
        t.touch();
        state.ResumeTiming();
        found = directs::list(kWindow, 400).size();
    }
    state.counters["messages"] = static_cast<double>(found);
}
BENCHMARK(BM_DirectMessagesFirstCall)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DirectMessagesUnchanged(benchmark::State& state) {
    auto& t = transcripts();
    t.touch();
    directs::list(kWindow, 400);
    const auto before = directs::reads();
    for (auto _ : state) benchmark::DoNotOptimize(directs::list(kWindow, 400));
    state.counters["reads"] = static_cast<double>(directs::reads() - before);
}
BENCHMARK(BM_DirectMessagesUnchanged)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: the same bytes through tail and grep, one pair per transcript.
void BM_TailGrepFloor(benchmark::State& state) {
    auto& t = transcripts();
    const std::string script = "for f in " + (t.dir / "projects").string() +
                               "/*/*.jsonl; do tail -c 6291456 \"$f\" | grep -c cross-session-message; done "
                               ">/dev/null; true";  // grep answers 1 for a file without a message
    for (auto _ : state) {
        if (std::system(script.c_str()) != 0) state.SkipWithError("tail | grep failed");
    }
}
BENCHMARK(BM_TailGrepFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

