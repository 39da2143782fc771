// Throughput of a protocol connection's reader: typical "session/update"
// lines read from a pipe, sorted, normalised into session events and handed
// through the application sink (envelope check included) to a counting front
// end; beside the same bytes copied by `cat` to /dev/null. The reader should
// never be what holds an agent back.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "acp/conn.hpp"
#include "acp/app_sink.hpp"
#include "acp/driver.hpp"
#include "command/call.hpp"
#include "floors.hpp"
#include "platform/process.hpp"

namespace {

using namespace corvex;

constexpr std::size_t kBytes = 64u << 20;

Json update_line(const Json& update) {
    return {{"jsonrpc", "2.0"}, {"method", "session/update"}, {"params", {{"sessionId", "s"}, {"update", update}}}};
}

// A mix an agent sends while it works: many small text chunks, tool calls
// with their results, and now and then a plan.
const std::filesystem::path& data_file() {
    static const std::filesystem::path path = [] {
        const std::string chunk =
            update_line({{"sessionUpdate", "agent_message_chunk"},
                         {"content", {{"type", "text"}, {"text", "Looking at the parser, the bug is in the loop. "}}}})
                .dump() +
            "\n";
        const std::string call =
            update_line({{"sessionUpdate", "tool_call"}, {"toolCallId", "call-1"}, {"kind", "read"},
                         {"title", "Read src/main.rs"}, {"rawInput", {{"path", "src/main.rs"}}}})
                .dump() +
            "\n";
        const std::string result =
            update_line({{"sessionUpdate", "tool_call_update"}, {"toolCallId", "call-1"}, {"status", "completed"},
                         {"content", Json::array({{{"type", "content"},
                                                   {"content", {{"type", "text"}, {"text", std::string(4096, 'x')}}}}})}})
                .dump() +
            "\n";
        const std::string plan =
            update_line({{"sessionUpdate", "plan"},
                         {"entries", Json::array({{{"content", "Fix the loop"}, {"status", "in_progress"}},
                                                  {{"content", "Add a test"}, {"status", "pending"}}})}})
                .dump() +
            "\n";
        std::string data;
        data.reserve(kBytes + 8192);
        while (data.size() < kBytes) {
            for (int i = 0; i < 20; ++i) data += chunk;
            data += call;
            data += result;
            data += plan;
        }
        auto p = std::filesystem::temp_directory_path() / "corvex-acp-bench.jsonl";
        std::ofstream(p, std::ios::binary) << data;
        return p;
    }();
    return path;
}

class CountingHost : public command::Host {
public:
    void deliver(command::Event, const Json&) override { events.fetch_add(1, std::memory_order_relaxed); }
    // Like the window, which splices written text into its page record.
    void deliver_written(command::Event, std::string) override { events.fetch_add(1, std::memory_order_relaxed); }
    std::atomic<std::int64_t> events{0};
};

void BM_AcpReader(benchmark::State& state) {
    const auto path = data_file();
    const auto bytes = static_cast<std::int64_t>(std::filesystem::file_size(path));
    CountingHost host;
    for (auto _ : state) {
        // The bytes arrive through a pipe, as an agent writes them.
        process::Command cat("cat", {path.string()});
        cat.out = process::Stdio::pipe();
        auto child = process::Child::start(std::move(cat));
        if (!child) {
            state.SkipWithError("cat did not start");
            return;
        }
        UniqueFd out = std::move(child->stdout_fd());
        auto conn = acp::Conn::create(acp::Conn::Options{.ws_session = "bench", .agent = "bench",
                                                         .sink = acp::app_sink(&host)},
                                      UniqueFd(::open("/dev/null", O_WRONLY | O_CLOEXEC)), std::nullopt);
        acp::read_loop(conn, std::move(out));
        (void)child->wait();
    }
    state.SetBytesProcessed(state.iterations() * bytes);
    state.counters["events/s"] = benchmark::Counter(static_cast<double>(host.events.load()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AcpReader)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CatToDevNull(benchmark::State& state) {
    const auto path = data_file();
    const auto bytes = static_cast<std::int64_t>(std::filesystem::file_size(path));
    for (auto _ : state) {
        process::Command cat("cat", {path.string()});
        auto child = process::Child::start(std::move(cat));  // standard output: /dev/null
        if (!child) {
            state.SkipWithError("cat did not start");
            return;
        }
        (void)child->wait();
    }
    state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_CatToDevNull)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floors the reader is held to: the bytes through a pipe, and parsed
// line by line by simdjson.
void BM_FloorCatThroughPipe(benchmark::State& state) {
    const auto path = data_file();
    const auto bytes = static_cast<std::int64_t>(std::filesystem::file_size(path));
    for (auto _ : state) bench_floor::cat_through_pipe(path);
    state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_FloorCatThroughPipe)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FloorSimdjsonSameBytes(benchmark::State& state) {
    const auto path = data_file();
    const auto bytes = static_cast<std::int64_t>(std::filesystem::file_size(path));
    for (auto _ : state) benchmark::DoNotOptimize(bench_floor::simdjson_lines(bench_floor::slurp(path)));
    state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_FloorSimdjsonSameBytes)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
