// A turn's review on a generated repository of 10,000 files of which 100
// changed: `review::snapshot` of the worktree plus `review::changes` between
// the turn's start and that snapshot, against `git status --porcelain` of the
// same tree. Target: far below a second. Not run by CI.
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <benchmark/benchmark.h>

#include "hostfs/hostfs.hpp"
#include "platform/off_main.hpp"
#include "platform/process.hpp"
#include "review/snapshot.hpp"
#include "review/turns.hpp"

namespace {

using namespace corvex;
namespace fs = std::filesystem;

void run(const fs::path& cwd, const std::string& line) {
    process::Command c("/bin/sh", {"-c", line});
    c.cwd = cwd;
    auto r = off_main::output_within(std::move(c), std::chrono::minutes(5));
    if (!r || !r->status.success()) std::abort();
}

struct Fixture {
    fs::path dir;
    fs::path top;
    std::string start;
    // The 40 MB fixture goes with the process.
    ~Fixture() {
        std::error_code ec;
        if (!dir.empty()) fs::remove_all(dir, ec);
    }
};

// Made once per process: 100 folders of 100 files, committed; the start tree
// taken; then every hundredth file changed (one per folder).
const Fixture& fixture() {
    static const Fixture made = [] {
        std::string tmpl = (fs::temp_directory_path() / "corvex-review-bench-XXXXXX").string();
        const fs::path dir = ::mkdtemp(tmpl.data());
        fs::create_directories(dir / "data");
        review::init_at(dir / "data");
        const fs::path top = dir / "repo";
        for (int d = 0; d < 100; ++d) {
            fs::create_directories(top / ("dir" + std::to_string(d)));
            for (int f = 0; f < 100; ++f)
                std::ofstream(top / ("dir" + std::to_string(d)) / ("file" + std::to_string(f) + ".txt"))
                    << "line " << d << " " << f << "\n";
        }
        // Packed in the foreground: a commit of this size would otherwise start a
        // background repack during the first timings.
        run(top, "git init -q -b main && git add -A && git -c gc.auto=0 -c user.name=B -c user.email=b@x commit -q -m base "
                 "&& git gc -q");
        const auto here = *hostfs::At::of(std::nullopt);
        auto start = review::snapshot(here, top);
        if (!start) std::abort();
        for (int d = 0; d < 100; ++d)
            std::ofstream(top / ("dir" + std::to_string(d)) / "file7.txt", std::ios::app) << "changed\n";
        return Fixture{dir, top, *start};
    }();
    return made;
}

void BM_GitStatusPorcelain(benchmark::State& state) {
    const auto& f = fixture();
    for (auto _ : state) run(f.top, "git status --porcelain >/dev/null");
}
BENCHMARK(BM_GitStatusPorcelain)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

// The route a turn's review takes: the change list read while the tree is written.
void BM_SnapshotAndChanges(benchmark::State& state) {
    const auto& f = fixture();
    const auto here = *hostfs::At::of(std::nullopt);
    std::size_t changed = 0;
    for (auto _ : state) {
        auto now = review::snapshot_changes(here, f.top, f.start, {});
        if (!now || !now->changes) {
            state.SkipWithError("snapshot or changes failed");
            break;
        }
        changed = now->changes->size();
    }
    state.counters["changed"] = static_cast<double>(changed);
}
BENCHMARK(BM_SnapshotAndChanges)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

// The two steps one after the other: the tree, then diff-tree of the two trees.
void BM_SnapshotThenDiffTree(benchmark::State& state) {
    const auto& f = fixture();
    const auto here = *hostfs::At::of(std::nullopt);
    std::size_t changed = 0;
    for (auto _ : state) {
        auto end = review::snapshot(here, f.top);
        if (!end) {
            state.SkipWithError("snapshot failed");
            break;
        }
        auto list = review::changes(here, f.top, f.start, *end, {});
        if (!list) {
            state.SkipWithError("changes failed");
            break;
        }
        changed = list->size();
    }
    state.counters["changed"] = static_cast<double>(changed);
}
BENCHMARK(BM_SnapshotThenDiffTree)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

}  // namespace
