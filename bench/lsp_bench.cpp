// Language servers: a full-text change of a 1 MiB document sent 200 times
// to a real child (`cat` to /dev/null) through the server record and its
// pipe, beside the same frames written straight to such a pipe (the target:
// within 2x); and the reader taking 10,000 diagnostics messages from a frame
// stream into a counting sink (messages/s, and the peak resident memory).
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json_parse.hpp"
#include "lsp/conn.hpp"
#include "lsp/sync.hpp"
#include "platform/process.hpp"

namespace {

using namespace corvex;

// Built on the first call and shared afterwards, so both sides of the comparison send the same
// bytes. The loop adds whole 31-byte lines until the size reaches 1,048,576: 33,825 lines give
// 1,048,575, one byte short, so one more goes in and the text ends at 1,048,606 bytes.
const std::string& document() {
    static const std::string text = [] {
        std::string t;
        while (t.size() < (1u << 20)) t += "fn line() { let x = \"value\"; }\n";
        return t;
    }();
    return text;
}

// Builds only the "params" part. A content change that has "text" and no "range" replaces the
// whole document in the language server protocol, which is why one entry is enough.
Json change(std::int64_t version) {
    return {{"textDocument", {{"uri", "file:///p/src/main.rs"}, {"version", version}}},
            {"contentChanges", Json::array({{{"text", document()}}})}};
}

process::Child sink_child() {
    // With exec, cat takes the place of the shell, so the process that is waited for is the one
    // reading the pipe.
    process::Command c("/bin/sh", {"-c", "exec cat > /dev/null"});
    c.in = process::Stdio::pipe();
    return *process::Child::start(std::move(c));
}

void BM_ChangeThroughServer(benchmark::State& state) {
    auto srv = std::make_shared<lsp::Srv>(lsp::Key{"", "/p", "rust"}, "/p",
                                          std::make_unique<lsp::LocalPipe>(sink_child()), lsp::Sink{});
    // Kept outside the timing loop so that versions go on rising across iterations; the first
    // message sent carries 2.
    std::int64_t version = 1;
    for (auto _ : state) {
        for (int i = 0; i < 200; ++i) {
            // What `lsp::change` sends for each edit.
            if (!srv->pipe->send(lsp::change_message("file:///p/src/main.rs", ++version, document()))) {
                state.SkipWithError("send");
            }
        }
    }
    srv->pipe->stop();
    // Counts document text only. In JSON each line's two quotes and its newline are escaped, so 31
    // bytes travel as 34; the straight write uses the same figure, which keeps the two rates
    // comparable.
    state.SetBytesProcessed(state.iterations() * 200 * static_cast<std::int64_t>(document().size()));
}
// Wall-clock time, because a writer facing a full pipe sleeps until cat has read, and CPU time
// would leave that wait out.
BENCHMARK(BM_ChangeThroughServer)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SameFramesStraightToAPipe(benchmark::State& state) {
    process::Child child = sink_child();
    const int fd = child.stdin_fd().get();
    Json msg = {{"jsonrpc", "2.0"}, {"method", "textDocument/didChange"}, {"params", change(2)}};
    // Framed once, before timing, so the loop below measures only the writes; every send repeats
    // version 2.
    const std::string frame = lsp::frame(msg.dump());
    for (auto _ : state) {
        for (int i = 0; i < 200; ++i) {
            std::size_t done = 0;
            while (done < frame.size()) {
                // A write may accept only part of the frame, so the next one starts at the first
                // byte not yet taken.
                const ssize_t n = ::write(fd, frame.data() + done, frame.size() - done);
                if (n <= 0) {
                    state.SkipWithError("write");
                    break;
                }
                done += static_cast<std::size_t>(n);
            }
        }
    }
    // Closing our end gives cat its end of file. Waiting first would never return, since cat would
    // still be reading.
    child.stdin_fd().reset();
    (void)child.wait();
    state.SetBytesProcessed(state.iterations() * 200 * static_cast<std::int64_t>(document().size()));
}
BENCHMARK(BM_SameFramesStraightToAPipe)->Unit(benchmark::kMillisecond)->UseRealTime();

// Accepts and drops whatever the server record sends, so the reader measurement needs no child
// process.
class NullPipe : public lsp::Pipe {
public:
    std::expected<void, std::string> send(std::string_view) override { return {}; }
    void stop() override {}
};

void BM_ReaderTakesDiagnostics(benchmark::State& state) {
    std::string stream;
    // The whole stream is prepared before timing. With i % 50 the messages cycle through 50 files,
    // so f0.rs comes at 0, 50, 100 and so on, 200 times in all, with five diagnostics each time.
    for (int i = 0; i < 10000; ++i) {
        Json d = Json::array();
        for (int k = 0; k < 5; ++k) {
            d.push_back({{"range", {{"start", {{"line", k}, {"character", 0}}}, {"end", {{"line", k}, {"character", 4}}}}},
                         {"severity", 1}, {"message", "expected `;`, found `}`"}, {"source", "rustc"}});
        }
        const Json msg = {{"jsonrpc", "2.0"}, {"method", "textDocument/publishDiagnostics"},
                          {"params", {{"uri", "file:///p/src/f" + std::to_string(i % 50) + ".rs"}, {"diagnostics", d}}}};
        stream += lsp::frame(msg.dump());
    }
    // Declared before the server record, whose sink holds a reference to it, so it is destroyed
    // after the record.
    std::atomic<std::int64_t> events{0};
    auto srv = std::make_shared<lsp::Srv>(lsp::Key{"", "/p", "rust"}, "/p", std::make_unique<NullPipe>(),
                                          [&](const std::string&, const Json&) { ++events; });
    for (auto _ : state) {
        std::size_t pos = 0;
        lsp::FrameReader reader([&](char* buf, std::size_t n) -> long {
            // Hands over at most what is left. Once pos reaches the end this returns 0, the usual
            // sign of end of file; each iteration starts again with a new reader and pos at 0.
            const std::size_t take = std::min(n, stream.size() - pos);
            std::memcpy(buf, stream.data() + pos, take);
            pos += take;
            return static_cast<long>(take);
        });
        while (auto body = reader.next()) {
            if (auto m = parse_json(*body)) srv->on_message(*m);
        }
    }
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    // Counted in the sink, so a message that fails to parse or is not passed on lowers the rate.
    // The total covers all iterations and is divided by the elapsed time.
    state.counters["messages/s"] = benchmark::Counter(static_cast<double>(events.load()), benchmark::Counter::kIsRate);
    // Linux gives ru_maxrss in KiB. It is the high mark of the whole process, so the prepared
    // stream and benchmarks run earlier count too.
    state.counters["peak_rss_MiB"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_ReaderTakesDiagnostics)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

namespace {
// The message alone, without the pipe: what building the change costs.
void BM_ChangeMessageOnly(benchmark::State& state) {
    std::int64_t version = 1;
    for (auto _ : state) {
        for (int i = 0; i < 200; ++i) {
            benchmark::DoNotOptimize(corvex::lsp::frame(corvex::lsp::change_message("file:///p/src/main.rs", ++version, document())));
        }
    }
}
BENCHMARK(BM_ChangeMessageOnly)->Unit(benchmark::kMillisecond)->UseRealTime();
}  // namespace
