// The chat view's poll of an unchanged transcript: `transcript` with the
// stamp the view holds, on a generated 50 MiB Claude Code transcript. The
// target is no re-read and no re-parse (checked here: the reader's window
// log stays empty and the answer is {"same": true}) and microseconds per
// call. Floor from the same run: the two metadata reads that tell the file
// is unchanged. Also through the command frame's pool hop.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "command/frame.hpp"
#include "session_data/reader.hpp"
#include "surface/transcripts.hpp"

namespace {

using namespace corvex;
namespace fs = std::filesystem;

constexpr std::uint64_t kBytes = 50u << 20;
const std::string kCwd = "/work/poll";
const std::string kId = "0123abcd";

std::string turn(int n) {
    const std::string ts = "2025-06-01T10:00:00.000Z";
    const std::string id = "toolu_" + std::to_string(n);
    std::string out;
    out += Json{{"type", "user"}, {"uuid", "u" + std::to_string(n)}, {"timestamp", ts},
                {"message", {{"role", "user"}, {"content", "Please make the build pass."}}}}
               .dump() + "\n";
    out += Json{{"type", "assistant"}, {"uuid", "a" + std::to_string(n)}, {"timestamp", ts},
                {"message",
                 {{"model", "claude-x"},
                  {"content", Json::array({{{"type", "text"}, {"text", "Reading the build files."}},
                                           {{"type", "tool_use"}, {"id", id}, {"name", "Bash"},
                                            {"input", {{"command", "make -C build"}}}}})}}}}
               .dump() + "\n";
    const std::string result = n % 4 == 0 ? std::string(100 * 1024, 'r') : std::string("ok\n");
    out += Json{{"type", "user"}, {"uuid", "r" + std::to_string(n)}, {"timestamp", ts},
                {"message", {{"content", Json::array({{{"type", "tool_result"}, {"tool_use_id", id}, {"content", result}}})}}}}
               .dump() + "\n";
    return out;
}

// The transcript under a private configuration folder, and its stamp.
const std::string& stamp() {
    static const std::string s = [] {
        const fs::path config = fs::temp_directory_path() / "corvex-transcript-poll";
        ::setenv("CLAUDE_CONFIG_DIR", config.c_str(), 1);
        const fs::path file = config / "projects" / session_data::slug(kCwd) / (kId + ".jsonl");
        fs::create_directories(file.parent_path());
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        std::uint64_t written = 0;
        for (int n = 0; written < kBytes; ++n) {
            const std::string lines = turn(n);
            out << lines;
            written += lines.size();
        }
        out.close();
        const Json first = surface::transcript_answer(kCwd, kId, std::nullopt, std::nullopt);
        (void)session_data::testing::windows_read();
        return first.at("stamp").get<std::string>();
    }();
    return s;
}

void BM_PollUnchanged(benchmark::State& state) {
    const std::optional<std::string> known = stamp();
    for (auto _ : state) {
        Json answer = surface::transcript_answer(kCwd, kId, std::nullopt, known);
        benchmark::DoNotOptimize(answer);
        if (!answer.is_object() || !answer.contains("same")) state.SkipWithError("the unchanged file was not \"same\"");
    }
    if (!session_data::testing::windows_read().empty()) state.SkipWithError("the unchanged file was read again");
}
BENCHMARK(BM_PollUnchanged)->Unit(benchmark::kMicrosecond);

void BM_PollUnchangedOnTheFrame(benchmark::State& state) {
    const std::optional<std::string> known = stamp();
    for (auto _ : state) {
        Json answer = command::frame::fallback_value(
            [&] { return surface::transcript_answer(kCwd, kId, std::nullopt, known); }, Json());
        benchmark::DoNotOptimize(answer);
    }
    if (!session_data::testing::windows_read().empty()) state.SkipWithError("the unchanged file was read again");
}
BENCHMARK(BM_PollUnchangedOnTheFrame)->Unit(benchmark::kMicrosecond);

// Floor: the path look-up and the metadata that show the file unchanged.
void BM_FloorPathAndStat(benchmark::State& state) {
    (void)stamp();
    for (auto _ : state) {
        auto path = session_data::transcript_path(kCwd, kId);
        std::error_code ec;
        auto size = fs::file_size(*path, ec);
        auto time = fs::last_write_time(*path, ec);
        benchmark::DoNotOptimize(size);
        benchmark::DoNotOptimize(time);
    }
}
BENCHMARK(BM_FloorPathAndStat)->Unit(benchmark::kMicrosecond);

}  // namespace
