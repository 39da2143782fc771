// Cutting a request's patch into files for the review view: a 64 MiB patch
// of 5,000 files. Two shapes: the files spread evenly (reading stops at the
// 301st header), and the same bytes packed into the first 300 files (every
// line is read and counted, most are past the 3000-line cut). Reports MB/s
// over the whole patch on one core, the peak resident memory of the process
// and the size of what the view would receive, which the caps bound.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <string>

#include "forges/pr_review.hpp"

namespace {

constexpr std::size_t kPatchBytes = std::size_t{64} << 20;
constexpr int kFiles = 5000;

std::string file_patch(int i, std::size_t bytes) {
    const std::string name = "src/module_" + std::to_string(i) + "/file.cpp";
    std::string s = "diff --git a/" + name + " b/" + name + "\nindex 1111111..2222222 100644\n--- a/" + name +
                    "\n+++ b/" + name + "\n@@ -1,40 +1,40 @@\n";
    for (int n = 0; s.size() < bytes; ++n) {
        s += n % 3 == 0 ? '-' : n % 3 == 1 ? '+' : ' ';
        s += "    const auto value_" + std::to_string(n) + " = compute(input, " + std::to_string(n) + ");\n";
    }
    return s;
}

std::string patch(bool packed) {
    std::string out;
    out.reserve(kPatchBytes + (1 << 20));
    const std::size_t big = kPatchBytes / 300;
    for (int i = 0; i < kFiles; ++i) {
        if (packed) out += file_patch(i, i < 300 ? big : 64);
        else out += file_patch(i, kPatchBytes / kFiles);
    }
    return out;
}

long peak_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

void run(benchmark::State& state, bool packed) {
    const std::string text = patch(packed);
    std::size_t kept = 0, files = 0;
    for (auto _ : state) {
        const auto cut = corvex::pr_review::split_patch(text);
        files = cut.size();
        kept = 0;
        for (const auto& f : cut) kept += f.diff.size();
        benchmark::DoNotOptimize(cut.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.counters["patch_MiB"] = static_cast<double>(text.size()) / (1 << 20);
    state.counters["files"] = static_cast<double>(files);
    state.counters["kept_MiB"] = static_cast<double>(kept) / (1 << 20);
    state.counters["peak_MiB"] = static_cast<double>(peak_kib()) / 1024;
}

void SpreadOver5000Files(benchmark::State& state) { run(state, false); }
void PackedIntoThe300First(benchmark::State& state) { run(state, true); }

}  // namespace

BENCHMARK(SpreadOver5000Files)->Unit(benchmark::kMillisecond);
BENCHMARK(PackedIntoThe300First)->Unit(benchmark::kMillisecond);
