// Places on a host: re-reading 1,000 unchanged 64 KiB files against their
// first read, and the folder listing of a folder of 5,000 subfolders. The
// host program runs under the local python3 (its HOME a temporary folder),
// so every request crosses the real protocol. Targets: a re-read moves no
// content ("moved_bytes" 0: every answer is the cached buffer) and costs one
// round trip per file; a listing costs three requests whatever the count.
// Not run by CI.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "hostfs/hostfs.hpp"
#include "hostfs/link.hpp"
#include "hostfs/list_dir.hpp"
#include "hostfs/program.hpp"

namespace {

using namespace corvex;
namespace fs = std::filesystem;

constexpr int kFiles = 1000;
// Serves as both the size of each file and the read limit, so the reads sit exactly at the limit.
constexpr std::size_t kFileSize = std::size_t{64} << 10;
constexpr int kFolders = 5000;

// Builds the tree and installs the start hook once. Each benchmark calls this first, because the
// hook has to be in place before the host is asked for anything.
const fs::path& places_home() {
    static const fs::path home = [] {
        std::string tmpl = (fs::temp_directory_path() / "corvex-places-bench-XXXXXX").string();
        // mkdtemp writes the chosen name over the X characters in the string itself, so the path
        // is taken from it only afterwards.
        if (!::mkdtemp(tmpl.data())) std::abort();
        const fs::path h(tmpl);
        fs::create_directories(h / "src/files");
        const std::string block(kFileSize, 'x');
        for (int i = 0; i < kFiles; ++i) std::ofstream(h / "src/files" / ("f" + std::to_string(i))) << block;
        for (int i = 0; i < kFolders; ++i) fs::create_directories(h / "src/many" / ("d" + std::to_string(i)));
        hostfs::testing::Hooks hooks;
        // Ignores the host name and starts a local python3 instead. The folder is captured by
        // value, since the hook is used long after this initializer has returned.
        hooks.start = [h](const std::string&) -> Result<process::Command> {
            // -I keeps the user's Python environment variables and site folder out, and -u leaves
            // the output unbuffered so an answer is not held back in the child.
            process::Command c("python3", {"-I", "-u", "-c", hostfs::loader()});
            // Makes "~" in the requested paths stand for the temporary tree.
            c.set_env("HOME", h.string());
            return c;
        };
        hostfs::testing::set_hooks(hooks);
        return h;
    }();
    return home;
}

const hostfs::At& places_host() {
    static const hostfs::At at = *hostfs::At::of(std::string("bench-places"));
    return at;
}

// Returns the shared buffers themselves, so that two passes can be compared by address. After a
// failed read the list is shorter than kFiles.
std::vector<std::shared_ptr<const std::string>> read_all_files(benchmark::State& state) {
    std::vector<std::shared_ptr<const std::string>> got;
    got.reserve(kFiles);
    for (int i = 0; i < kFiles; ++i) {
        auto bytes = places_host().read("~/src/files/f" + std::to_string(i), kFileSize);
        if (!bytes || bytes->too_large()) {
            state.SkipWithError("read failed");
            return got;
        }
        got.push_back(bytes->content);
    }
    return got;
}

void BM_FirstRead1000x64KiB(benchmark::State& state) {
    places_home();
    for (auto _ : state) {
        state.PauseTiming();
        // Every iteration has to be a first read, so the state left by the previous one is
        // dropped, with the clock stopped.
        hostfs::testing::reset_places();
        state.ResumeTiming();
        auto got = read_all_files(state);
        benchmark::DoNotOptimize(got);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kFiles * static_cast<std::int64_t>(kFileSize));
}

void BM_ReRead1000x64KiBUnchanged(benchmark::State& state) {
    places_home();
    hostfs::testing::reset_places();
    // Held for the whole run: while these buffers live, their addresses cannot be reused, so an
    // equal pointer below does mean the same buffer.
    const auto first = read_all_files(state);
    std::uint64_t moved = 0;
    for (auto _ : state) {
        auto again = read_all_files(state);
        // Bounded by both lists because either may have been cut short. Each buffer that is not
        // the original adds its size: three fresh ones would make 196,608 bytes.
        for (std::size_t i = 0; i < again.size() && i < first.size(); ++i)
            if (again[i].get() != first[i].get()) moved += again[i]->size();
        benchmark::DoNotOptimize(again);
    }
    state.counters["moved_bytes"] = static_cast<double>(moved);
    // A rate turned upside down, measured time over files read: 10 passes over 1,000 files in 2 s
    // give 0.0002 s, or 200 microseconds a file.
    state.counters["per_file_us"] = benchmark::Counter(static_cast<double>(kFiles) * static_cast<double>(state.iterations()),
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_ListDir5000Subfolders(benchmark::State& state) {
    places_home();
    for (auto _ : state) {
        auto listed = hostfs::list_dir(places_host(), "~/src/many");
        // A good listing holds exactly 500 entries under "dirs", a tenth of what is on disk; any
        // other count, even all 5,000, is reported as a failure.
        if (!listed || (*listed)["dirs"].size() != 500) state.SkipWithError("list failed");
        benchmark::DoNotOptimize(listed);
    }
}

BENCHMARK(BM_FirstRead1000x64KiB)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_ReRead1000x64KiBUnchanged)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_ListDir5000Subfolders)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace
