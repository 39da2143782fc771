// Making a failed job's log tail from its whole trace: a 64 MiB trace of
// progress lines rewritten with carriage returns, coloured lines with
// escape sequences, and now and then an error line. Reports MB/s over the
// trace on one core (the target is at least 100 MB/s) and the peak
// resident memory of the process, which holds the trace and its decoded copy.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <string>

#include "forges/failed_jobs.hpp"

namespace {

constexpr std::size_t kTraceBytes = std::size_t{64} << 20;

std::string trace() {
    std::string out;
    out.reserve(kTraceBytes + 4096);
    for (int n = 0; out.size() < kTraceBytes; ++n) {
        switch (n % 4) {
            case 0:
                for (int p = 0; p <= 100; p += 10) out += "\rDownloading layer " + std::to_string(n) + ": " + std::to_string(p) + "%";
                out += '\n';
                break;
            case 1:
                out += "\x1b[32;1m  Compiling\x1b[0m crate_" + std::to_string(n) + " v1.0.0 (/builds/app/crate)\n";
                break;
            case 2: out += "\x1b]0;step " + std::to_string(n) + "\a\tRunning test case " + std::to_string(n) + " ... ok\n"; break;
            default:
                out += n % 400 == 3 ? "\x1b[31merror[E0308]\x1b[0m: mismatched types in case " + std::to_string(n) + "\n"
                                    : "    at module::function (src/file_" + std::to_string(n) + ".rs:12:5)\n";
        }
    }
    return out;
}

long peak_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

void BM_JobLog(benchmark::State& state) {
    const std::string text = trace();
    std::size_t kept = 0;
    for (auto _ : state) {
        const std::string log = corvex::pipeline_jobs::log_of(text);
        kept = log.size();
        benchmark::DoNotOptimize(log.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.counters["trace_MiB"] = static_cast<double>(text.size()) / (1 << 20);
    state.counters["log_bytes"] = static_cast<double>(kept);
    state.counters["peak_MiB"] = static_cast<double>(peak_kib()) / 1024;
}
BENCHMARK(BM_JobLog)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
