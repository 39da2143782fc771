// The transcript reader: a generated 64 MiB Claude Code transcript (the
// person's messages, answers, tool calls, 100 KB and short tool results,
// thinking) read whole through `read_window`, reported in bytes per second
// (target: at least 200 MB/s on one core). A second run reads the chat of a
// 3 GiB transcript (sparse, its real lines at the end) with the first
// window: the cost is that of the window alone, not of the file. Floors
// from the same run: the file read whole, and read and parsed line by line
// by simdjson.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "floors.hpp"
#include "session_data/transcript.hpp"

namespace {

using namespace corvex;
namespace fs = std::filesystem;

// A minimum, not an exact size: the generators below add whole turns until the bytes written reach
// 67,108,864, so a file ends on a complete line and can run past this by part of one turn.
constexpr std::uint64_t kTypicalBytes = 64u << 20;

// As the agent writes them: every line also carries the session's
// bookkeeping, and a result line the tool's own copy of its result.
Json with_bookkeeping(Json line, const std::string* result) {
    line["parentUuid"] = "p-0000-4000-8000-000000000000";
    line["isSidechain"] = false;
    line["userType"] = "external";
    line["cwd"] = "/work/app";
    line["sessionId"] = "3f1c2a9e-0000-4000-8000-000000000000";
    line["version"] = "1.0.0";
    line["gitBranch"] = "main";
    // The result text is stored a second time here, next to the copy inside the message, so a
    // 102,400-byte result makes a line of over 200 KB.
    if (result) line["toolUseResult"] = {{"stdout", *result}, {"stderr", ""}, {"interrupted", false}};
    return line;
}

// Builds one exchange as three JSON lines: the request, the answer with its tool call, and the
// tool's result. The call and its result share `id`, and the turn number keeps the ids distinct
// within a file.
std::string turn_lines(int turn, bool bookkeeping = false) {
    const std::string ts = "2025-06-01T10:00:00.000Z";
    const std::string id = "toolu_" + std::to_string(turn);
    std::string out;
    auto add = [&](Json line, const std::string* result = nullptr) {
        // `dump()` without an indent writes no line breaks and escapes those inside strings, so
        // the result "ok\n" cannot split its record. The added newline is the only record
        // separator.
        out += (bookkeeping ? with_bookkeeping(std::move(line), result) : line).dump() + "\n";
    };
    add(Json{{"type", "user"}, {"uuid", "u" + std::to_string(turn)}, {"timestamp", ts},
                {"message", {{"role", "user"}, {"content", "Please make the build pass and explain what broke."}}}});
    add(Json{{"type", "assistant"}, {"uuid", "a" + std::to_string(turn)}, {"timestamp", ts},
                {"message",
                 {{"model", "claude-x"},
                  {"usage", {{"input_tokens", 12}, {"cache_read_input_tokens", 40000}}},
                  {"stop_reason", "tool_use"},
                  {"content", Json::array({{{"type", "thinking"}, {"thinking", "The linker error points at a missing symbol."}},
                                           {{"type", "text"}, {"text", "Reading the build files to see why it fails."}},
                                           {{"type", "tool_use"}, {"id", id}, {"name", "Bash"},
                                            {"input", {{"command", "make -C build 2>&1 | tail -50"}}}}})}}}});
    // One turn in four is large: turns 0, 4 and 8 carry 102,400 bytes, while 1, 2 and 3 carry
    // three. The large results therefore make up most of the file's bytes.
    const std::string result = turn % 4 == 0 ? std::string(100 * 1024, 'r') : std::string("ok\n");
    add(Json{{"type", "user"}, {"uuid", "r" + std::to_string(turn)}, {"timestamp", ts},
                {"message", {{"content", Json::array({{{"type", "tool_result"}, {"tool_use_id", id}, {"content", result}}})}}}},
        &result);
    return out;
}

// The function-local static writes the file on the first call only; the later benchmarks over the
// same bytes reuse it. The stream is destroyed, and so flushed, before the path reaches a caller,
// which lets callers take the file size at once.
const fs::path& typical_file() {
    static const fs::path path = [] {
        auto p = fs::temp_directory_path() / "corvex-transcript-typical.jsonl";
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        std::uint64_t written = 0;
        for (int turn = 0; written < kTypicalBytes; ++turn) {
            const std::string lines = turn_lines(turn);
            out << lines;
            written += lines.size();
        }
        return p;
    }();
    return path;
}

const fs::path& bookkeeping_file() {
    static const fs::path path = [] {
        auto p = fs::temp_directory_path() / "corvex-transcript-bookkeeping.jsonl";
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        std::uint64_t written = 0;
        // The limit is in bytes, not turns. Since each large result is stored twice, this file
        // reaches it in about half as many turns as the typical one.
        for (int turn = 0; written < kTypicalBytes; ++turn) {
            const std::string lines = turn_lines(turn, true);
            out << lines;
            written += lines.size();
        }
        return p;
    }();
    return path;
}

const fs::path& huge_file() {
    static const fs::path path = [] {
        auto p = fs::temp_directory_path() / "corvex-transcript-huge.jsonl";
        { std::ofstream(p, std::ios::binary | std::ios::trunc); }
        fs::resize_file(p, 3ull << 30);
        // Append mode puts the real lines after the 3 GiB of zero bytes; truncating here would
        // undo the resize.
        std::ofstream out(p, std::ios::binary | std::ios::app);
        // Ends the run of zero bytes, so that the first JSON record starts on a line of its own.
        out << "\n";
        // Turns 1 to 400 include 100 large results, about 10 MB in all, so the last 2 MiB of the
        // file lie wholly within real lines.
        for (int turn = 0; turn < 400; ++turn) out << turn_lines(turn + 1);
        return p;
    }();
    return path;
}

void BM_ReadWholeWindow(benchmark::State& state) {
    // Fetched before the loop, so generating the file is never part of the measured time.
    const auto& path = typical_file();
    const auto size = fs::file_size(path);
    for (auto _ : state) {
        auto t = session_data::read_window(path, "/work/app", "abc", 400, false, 64u << 20);
        benchmark::DoNotOptimize(t);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(size) * state.iterations());
}
BENCHMARK(BM_ReadWholeWindow)->Unit(benchmark::kMillisecond);

// The same turns with the members a reader never shows (about half the bytes).
void BM_ReadWholeWindowWithBookkeeping(benchmark::State& state) {
    const auto& path = bookkeeping_file();
    const auto size = fs::file_size(path);
    for (auto _ : state) {
        auto t = session_data::read_window(path, "/work/app", "abc", 400, false, 64u << 20);
        benchmark::DoNotOptimize(t);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(size) * state.iterations());
}
BENCHMARK(BM_ReadWholeWindowWithBookkeeping)->Unit(benchmark::kMillisecond);

void BM_FloorSimdjsonWithBookkeeping(benchmark::State& state) {
    const auto& path = bookkeeping_file();
    const auto size = fs::file_size(path);
    // The file is read again in each pass, so this floor includes the read as well as the parse,
    // over the same bytes as the benchmark above.
    for (auto _ : state) benchmark::DoNotOptimize(bench_floor::simdjson_lines(bench_floor::slurp(path)));
    state.SetBytesProcessed(static_cast<std::int64_t>(size) * state.iterations());
}
BENCHMARK(BM_FloorSimdjsonWithBookkeeping)->Unit(benchmark::kMillisecond);

void BM_FloorRawRead(benchmark::State& state) {
    const auto& path = typical_file();
    const auto size = fs::file_size(path);
    for (auto _ : state) benchmark::DoNotOptimize(bench_floor::slurp(path));
    state.SetBytesProcessed(static_cast<std::int64_t>(size) * state.iterations());
}
BENCHMARK(BM_FloorRawRead)->Unit(benchmark::kMillisecond);

void BM_FloorSimdjsonSameBytes(benchmark::State& state) {
    const auto& path = typical_file();
    const auto size = fs::file_size(path);
    // Set against the raw read of the same file, the extra time here is what parsing adds.
    for (auto _ : state) benchmark::DoNotOptimize(bench_floor::simdjson_lines(bench_floor::slurp(path)));
    state.SetBytesProcessed(static_cast<std::int64_t>(size) * state.iterations());
}
BENCHMARK(BM_FloorSimdjsonSameBytes)->Unit(benchmark::kMillisecond);

void BM_TailOfA3GiBFile(benchmark::State& state) {
    const auto& path = huge_file();
    for (auto _ : state) {
        auto t = session_data::read_window(path, "/work/app", "abc", 400, false, 2u << 20);
        benchmark::DoNotOptimize(t);
    }
    state.counters["file_GiB"] = static_cast<double>(fs::file_size(path)) / (1ull << 30);
    // Counts the 2 MiB window per pass rather than the file; using the 3 GiB size would inflate
    // the rate about 1,500 times.
    state.SetBytesProcessed(static_cast<std::int64_t>(2u << 20) * state.iterations());
}
BENCHMARK(BM_TailOfA3GiBFile)->Unit(benchmark::kMillisecond);

}  // namespace
