// The cloud status: `cloud_status`'s work (`cloud::status_at` here) answered
// from a fresh cache entry, and `cloud::parse_status` of a 64 KiB answer
// (JSON status, marker, text form). The companion is a small script first on
// PATH that prints one status. Not run by CI.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <benchmark/benchmark.h>

#include "cloud/cloud.hpp"

namespace {

using namespace corvex;
namespace fs = std::filesystem;

// Makes the temporary home once and points HOME, PATH and XDG_DATA_HOME into it. A benchmark must
// call this before it reads a status, or the script would not be the companion that is found.
const fs::path& bench_home() {
    static const fs::path home = [] {
        std::string tmpl = (fs::temp_directory_path() / "corvex-cloud-bench-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) std::abort();
        const fs::path h(tmpl);
        fs::create_directories(h / "bin");
        // The script answers JSON when its third argument is --json and the text form otherwise.
        // The temporary stream closes at the end of the statement; Linux refuses to execute a file
        // still open for writing.
        std::ofstream(h / "bin/cor-vex")
            << "#!/bin/sh\n"
               "if [ \"$3\" = --json ]; then echo '{\"connected\":true,\"available\":true,\"user\":{\"id\":\"u\"}}';\n"
               "else echo 'Workspace: Bench'; fi\n";
        // A newly created file has no execute permission, so it is added here.
        fs::permissions(h / "bin/cor-vex", fs::perms::owner_all);
        ::setenv("HOME", h.c_str(), 1);
        // The script's folder goes in front, so it wins over an installed companion, while the
        // other programs on PATH can still be found.
        const std::string path = (h / "bin").string() + ":" + (::getenv("PATH") ? ::getenv("PATH") : "");
        ::setenv("PATH", path.c_str(), 1);
        ::setenv("XDG_DATA_HOME", (h / "data").c_str(), 1);
        return h;
    }();
    return home;
}

void BM_StatusFromAFreshCacheEntry(benchmark::State& state) {
    const auto here = *hostfs::At::of(std::nullopt);
    const std::string folder = bench_home().string();
    // This first read, with `true`, supplies the entry that the timed calls, with `false`, are
    // answered from. Without a good card the loop would be timing something else.
    if (cloud::status_at(here, folder, true)["ok"] != true) {
        state.SkipWithError("the first read gave no good card");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(cloud::status_at(here, folder, false));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StatusFromAFreshCacheEntry);

void BM_ParseStatus64KiB(benchmark::State& state) {
    (void)bench_home();
    Json doc = Json{{"connected", true}, {"available", true}, {"user", {{"id", "u"}}}, {"url", "https://c.example"}};
    // The list grows until the JSON alone reaches 48 KiB. The rest, about 16 KiB, is text: 72-byte
    // note lines are added until the answer has 64 KiB, so it runs over by at most 71 bytes.
    Json rights = Json::array();
    std::string answer;
    while (doc.dump().size() < 48 * 1024) rights.push_back("right-" + std::to_string(rights.size())), doc["rights"] = rights;
    answer = doc.dump() + "\n@@CORVEX-CLOUD-HUMAN@@\nWorkspace: Bench\nProject: app → vault (shared)\n";
    while (answer.size() < 64 * 1024) answer += "Note line: " + std::string(60, 'n') + "\n";
    for (auto _ : state) benchmark::DoNotOptimize(cloud::parse_status(answer));
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(answer.size()));
}
BENCHMARK(BM_ParseStatus64KiB);

// A text form of 100,000 distinct labelled lines (about 1.3 MB).
void BM_ParseStatusManyLabels(benchmark::State& state) {
    (void)bench_home();
    std::string answer = "{\"connected\":true}\n@@CORVEX-CLOUD-HUMAN@@\n";
    // Every label differs, from "Label 0" to "Label 99999", unlike the 64 KiB answer, whose note
    // lines repeat one label.
    for (int i = 0; i < 100'000; ++i) answer += "Label " + std::to_string(i) + ": value\n";
    for (auto _ : state) benchmark::DoNotOptimize(cloud::parse_status(answer));
    // Counts labels and not calls, so the rate reads as labelled lines per second.
    state.SetItemsProcessed(state.iterations() * 100'000);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(answer.size()));
}
BENCHMARK(BM_ParseStatusManyLabels)->Unit(benchmark::kMillisecond);

}  // namespace
