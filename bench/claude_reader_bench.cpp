// The headless Claude reader: typical stream-json lines (text, tool starts,
// 100 KB tool results, turn ends) read from a child's output through
// `read_loop` into a counting sink, beside the same bytes read from a pipe
// and thrown away. A second run reads one line of exactly 64 MiB and one a
// byte longer and reports the peak memory of the process. The same bytes
// parsed line by line by simdjson are a second floor.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "claude/lines.hpp"
#include "claude/stream.hpp"
#include "floors.hpp"
#include "platform/process.hpp"

namespace {

using namespace corvex;
namespace fs = std::filesystem;

// The least size of the typical file. It is checked only between turns, so the file ends with a
// whole turn and runs over by less than one.
constexpr std::size_t kTypicalBytes = 64 * 1024 * 1024;

// Replaces any file of that name. The stream is closed when the function returns, so all bytes are
// written before a caller opens the path.
fs::path write_file(const char* name, const std::function<void(std::ofstream&)>& fill) {
    auto path = fs::temp_directory_path() / name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    fill(out);
    return path;
}

// Built on the first call and then shared by the benchmarks that use it. They call it before their
// loops, so writing the file is not timed.
const fs::path& typical_file() {
    static const fs::path path = write_file("corvex-claude-typical.jsonl", [](std::ofstream& out) {
        const std::string result_text(100 * 1024, 'r');
        std::size_t written = 0;
        // One turn is 20 tool calls with their results and a closing result line. Five of the
        // results (i = 0, 4, 8, 12, 16) hold 100 KiB, so a turn is a little over 500 KiB and the
        // file takes roughly 130 turns.
        for (int turn = 0; written < kTypicalBytes; ++turn) {
            std::string lines;
            for (int i = 0; i < 20; ++i) {
                // The id is unique in the file, for example toolu_3_7, and joins the tool_use line
                // to the tool_result line that follows it.
                const std::string id = "toolu_" + std::to_string(turn) + "_" + std::to_string(i);
                lines += Json{{"type", "assistant"},
                              {"session_id", "3f1c2a9e-0000-4000-8000-000000000000"},
                              {"message",
                               {{"content",
                                 Json::array({{{"type", "text"}, {"text", "Reading the build files to see why it fails."}},
                                              {{"type", "tool_use"},
                                               {"id", id},
                                               {"name", "Read"},
                                               {"input", {{"file_path", "/work/app/src/main.cpp"}}}}})}}}}
                             .dump() +
                         "\n";
                lines += Json{{"type", "user"},
                              {"message",
                               {{"content", Json::array({{{"type", "tool_result"}, {"tool_use_id", id},
                                                          {"content", i % 4 == 0 ? result_text : std::string("ok")}}})}}}}
                             .dump() +
                         "\n";
            }
            lines += R"({"type":"result","subtype":"success","is_error":false,"result":"done"})" "\n";
            out << lines;
            written += lines.size();
        }
    });
    return path;
}

// Three lines: one at the reader's limit, one a byte over it, and a short one that shows whether
// reading goes on correctly after the long line. The first and last name different modes, plan and
// auto, so each is a change of mode.
const fs::path& huge_file() {
    static const fs::path path = write_file("corvex-claude-huge.jsonl", [](std::ofstream& out) {
        const std::string head = R"({"type":"system","subtype":"init","permissionMode":"plan","pad":")";
        // The 2 stands for the closing quote and brace. With them the line is exactly `size`
        // bytes, and the newline is not counted.
        for (std::size_t size : {claude_stream::kMaxLine, claude_stream::kMaxLine + 1}) {
            out << head << std::string(size - head.size() - 2, 'a') << "\"}\n";
        }
        out << R"({"type":"system","subtype":"init","permissionMode":"auto"})" "\n";
    });
    return path;
}

// Starts `cat` with its output on a pipe. The caller owns the child and must read the pipe to its
// end, as `cat` blocks once the pipe is full.
process::Child cat(const fs::path& file) {
    process::Command c("cat", {file.string()});
    c.out = process::Stdio::pipe();
    auto child = process::Child::start(std::move(c));
    if (!child) std::abort();
    return std::move(*child);
}

// Reads the file through a connection's reader; answers the events counted.
std::size_t through_reader(const fs::path& file) {
    process::Child child = cat(file);
    // The descriptor has to be taken out here, before the child itself is moved into the
    // connection below.
    UniqueFd out = std::move(child.stdout_fd());
    // Shared with the sink, which keeps its own reference, so the counter stays valid for as long
    // as the connection holds the sink.
    auto counted = std::make_shared<std::atomic<std::size_t>>(0);
    auto conn = claude_stream::Conn::make(claude_stream::Conn::Parts{
        .session = "bench",
        .agent = "claude",
        .sink = [counted](const agents::AgentEnvelope&) { counted->fetch_add(1, std::memory_order_relaxed); },
        .stdin_pipe = UniqueFd(),
        .child = std::move(child),
        .claude_session = std::nullopt,
        .mode = "",
        .timing = {}});
    // Runs on the calling thread, so the benchmark's time covers the whole read and the count is
    // taken after it returns.
    claude_stream::Conn::read_loop(conn, std::move(out));
    return counted->load();
}

void BM_ReaderTypicalLines(benchmark::State& state) {
    const auto& file = typical_file();
    const auto bytes = fs::file_size(file);
    std::size_t events = 0;
    for (auto _ : state) events += through_reader(file);
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
    // `events` adds up over all iterations, and kIsRate divides the total by the elapsed time.
    state.counters["events/s"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReaderTypicalLines)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: the same bytes from `cat` through a pipe, read in the same
// 8 KiB pieces and dropped.
void BM_CatThroughPipe(benchmark::State& state) {
    const auto& file = typical_file();
    const auto bytes = fs::file_size(file);
    for (auto _ : state) {
        process::Child child = cat(file);
        char buf[8192];
        // Ends on 0, when `cat` has closed its end, and also on a read error.
        while (::read(child.stdout_fd().get(), buf, sizeof buf) > 0) {
        }
        (void)child.wait();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
}
BENCHMARK(BM_CatThroughPipe)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FloorSimdjsonSameBytes(benchmark::State& state) {
    const auto& file = typical_file();
    const auto bytes = fs::file_size(file);
    // Loading the file is inside the timed loop, so this floor includes it as well as the parsing.
    for (auto _ : state) benchmark::DoNotOptimize(bench_floor::simdjson_lines(bench_floor::slurp(file)));
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
}
BENCHMARK(BM_FloorSimdjsonSameBytes)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReaderLongestLines(benchmark::State& state) {
    const auto& file = huge_file();
    // ru_maxrss is a high-water mark that never falls. This reading comes after huge_file(), so it
    // already covers the memory used to build the long lines and whatever earlier benchmarks
    // needed; only a rise above it can be put down to the reader.
    struct rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    std::size_t events = 0;
    for (auto _ : state) events += through_reader(file);
    struct rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    state.SetBytesProcessed(static_cast<std::int64_t>(fs::file_size(file) * state.iterations()));
    // Two mode events and the exit per run: the longer line is skipped.
    state.counters["events/run"] = static_cast<double>(events) / static_cast<double>(state.iterations());
    // Linux gives ru_maxrss in KiB, hence the division by 1024.
    state.counters["peak MiB"] = static_cast<double>(after.ru_maxrss) / 1024.0;
    state.counters["peak MiB before"] = static_cast<double>(before.ru_maxrss) / 1024.0;
}
// The count is fixed at three, since each run passes more than 128 MiB through the pipe.
BENCHMARK(BM_ReaderLongestLines)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
