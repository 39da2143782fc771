// The editor's project-wide reads on a generated git tree of 100,000 files:
// `search_run`'s text mode through the shared fake companion's service and
// its command line, beside ripgrep and `git grep` alone; `code::tree` beside
// raw `git ls-files`, and the folder walk beside `find`. Targets: search in
// the same order of magnitude as the tools alone (through the service within
// 10x), the tree within 2x of `git ls-files`. Not run by CI. Wall time:
// most of the work is in the child processes.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "code/tree.hpp"
#include "hostfs/hostfs.hpp"
#include "platform/off_main.hpp"
#include "platform/process.hpp"
#include "search/search.hpp"

namespace {

using namespace corvex;
namespace fs = std::filesystem;

constexpr int kFiles = 100'000;

// The tree, the fake companion on PATH and its data folder; made once.
struct World {
    fs::path dir;
    fs::path proj;
    World() {
        char tmpl[] = "/tmp/corvex-editor-bench-XXXXXX";
        dir = ::mkdtemp(tmpl);
        proj = dir / "proj";
        const fs::path bin = dir / "home/.local/bin";
        fs::create_directories(bin);
        fs::create_symlink(fs::path(CORVEX_SOURCE_DIR) / "tests/fakes/cor-vex", bin / "cor-vex");
        ::setenv("HOME", (dir / "home").c_str(), 1);
        ::setenv("PATH", (bin.string() + ":" + ::getenv("PATH")).c_str(), 1);
        ::setenv("COR_VEX_DATA_DIR", (dir / "cv").c_str(), 1);
        // The command line runs in a login shell, whose system profile sets
        // PATH afresh: the person's profile puts the fake first again.
        std::ofstream(dir / "home/.profile") << "PATH='" << bin.string() << "':\"$PATH\"; export PATH\n";
        fs::create_directories(dir / "cv");
        for (int i = 0; i < kFiles; ++i) {
            const fs::path file = proj / ("d" + std::to_string(i / 1000)) / ("f" + std::to_string(i) + ".rs");
            if (i % 1000 == 0) fs::create_directories(file.parent_path());
            std::ofstream(file) << "fn item_" << i << "() {}\n" << (i % 5000 == 0 ? "// needle here\n" : "\n");
        }
        run({"git", "init", "-q"});
        run({"git", "add", "-A"});
        run({"git", "-c", "user.email=b@e", "-c", "user.name=b", "commit", "-qm", "tree"});
    }
    ~World() {
        stop_service();
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
    std::string run(std::vector<std::string> argv) const {
        process::Command c(argv.front(), std::vector<std::string>(argv.begin() + 1, argv.end()));
        c.cwd = proj;
        auto got = off_main::output_within(std::move(c), std::chrono::minutes(5));
        return got ? got->out : std::string();
    }
    void start_service() const { (void)run({"cor-vex", "daemon", "start"}); }
    void stop_service() const { (void)run({"cor-vex", "daemon", "stop"}); }
};

World& world() {
    static World w;
    return w;
}

void search_through(benchmark::State& state, bool service) {
    World& w = world();
    if (service) w.start_service();
    else w.stop_service();
    for (auto _ : state) {
        auto got = search::run(w.proj.string(), "text", "needle", Json(nullptr), 0);
        if (!got || (*got)["via"] != (service ? "service" : "cli") || (*got)["total"] != kFiles / 5000) {
            state.SkipWithError(got ? got->dump().c_str() : got.error().message.c_str());
            break;
        }
    }
    w.stop_service();
}

void BM_SearchService(benchmark::State& state) { search_through(state, true); }
void BM_SearchCli(benchmark::State& state) { search_through(state, false); }

// Each benchmark makes the tree before its timed loop, so that whichever
// runs first (or alone, by a filter) does not time the making.
void BM_Ripgrep(benchmark::State& state) {
    const World& w = world();
    for (auto _ : state) benchmark::DoNotOptimize(w.run({"rg", "-n", "--no-heading", "(?i)needle"}));
}
void BM_GitGrep(benchmark::State& state) {
    const World& w = world();
    for (auto _ : state) benchmark::DoNotOptimize(w.run({"git", "grep", "-n", "-i", "needle"}));
}

void BM_Tree(benchmark::State& state) {
    const World& w = world();
    const auto here = *hostfs::At::of(std::nullopt);
    for (auto _ : state) {
        auto got = code::tree(here, w.proj.string());
        if (!got || (*got)["files"].size() != 50'000u) {
            state.SkipWithError("tree");
            break;
        }
    }
}
void BM_GitLsFiles(benchmark::State& state) {
    const World& w = world();
    for (auto _ : state)
        benchmark::DoNotOptimize(w.run({"git", "ls-files", "-z", "--cached", "--others", "--exclude-standard"}));
}
// The two listings the tree asks git for, one after the other.
void BM_GitLsFilesAndDeleted(benchmark::State& state) {
    const World& w = world();
    for (auto _ : state) {
        benchmark::DoNotOptimize(w.run({"git", "ls-files", "-z", "--cached", "--others", "--exclude-standard"}));
        benchmark::DoNotOptimize(w.run({"git", "ls-files", "-z", "--deleted"}));
    }
}
void BM_Walk(benchmark::State& state) {
    const World& w = world();
    const auto here = *hostfs::At::of(std::nullopt);
    for (auto _ : state) {
        std::vector<std::string> files;
        benchmark::DoNotOptimize(code::walk(here, w.proj, w.proj, files, 0));
    }
}
void BM_Find(benchmark::State& state) {
    const World& w = world();
    for (auto _ : state) benchmark::DoNotOptimize(w.run({"find", ".", "-type", "f"}));
}

BENCHMARK(BM_SearchService)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SearchCli)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Ripgrep)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GitGrep)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Tree)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GitLsFiles)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GitLsFilesAndDeleted)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Walk)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Find)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
