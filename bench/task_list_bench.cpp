// Shared task lists: a 1,000-task "local-read/1" document read by
// `cloud::parse_local_tasks` (bytes per second), and a cached hit of that
// list through `cloud::tasks_at`, which must run nothing and hand out the
// kept document itself. The companion is a small script first on PATH that
// prints the document and counts its runs. Not run by CI.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "cloud/task_lists.hpp"
#include "cloud/task_reads.hpp"

namespace {

using namespace corvex;
namespace fs = std::filesystem;

// Times the parsing of a generated list of 1,000 tasks, and a repeated request for the same list
// once it has been read. The second benchmark works in a temporary home whose companion script
// prints the document and logs each run. It makes one untimed request, then checks that later ones
// return the same object and that the log has not grown. Home, search path and data folders are
// set for the whole process when bench_home is first called.
std::string thousand_tasks() {
    Json tasks = Json::array();
    for (int i = 1; i <= 1000; ++i) {
        tasks.push_back(Json{{"number", i},
                             {"state", i % 3 ? "open" : "claimed"},
                             {"lifecycle", "running"},
                             {"origin", {{"kind", "person"}, {"name", "Ada"}}},
                             {"title", "Task number " + std::to_string(i) + " with a title of ordinary length"},
                             {"goal", std::string(200, 'g')},
                             {"acceptance", std::string(120, 'a')},
                             {"priority", "normal"},
                             {"labels", {"backend", "auth"}},
                             {"claimed_by", {{"agent", "claude"}, {"mine", false}}},
                             {"updated", "2026-12-01T10:00:00Z"},
                             {"updates", {{{"at", "2026-12-01T10:00:00Z"}, {"by", "claude"}, {"summary", "started"}}}}});
    }
    return Json{{"contract", "local-read/1"}, {"kind", "tasks.list"}, {"vault", "team/app"}, {"tasks", tasks}}.dump();
}

const fs::path& bench_home() {
    static const fs::path home = [] {
        std::string tmpl = (fs::temp_directory_path() / "corvex-task-bench-XXXXXX").string();
        // mkdtemp replaces the X's in the string itself, so the path is built from it only
        // afterwards.
        if (!::mkdtemp(tmpl.data())) std::abort();
        const fs::path h(tmpl);
        fs::create_directories(h / "bin");
        fs::create_directories(h / "project");
        std::ofstream(h / "tasks.json") << thousand_tasks() << "\n";
        // Each start appends one line to the runs file before the script turns into cat, so the
        // line count is the number of runs.
        std::ofstream(h / "bin/cor-vex") << "#!/bin/sh\necho run >> '" << (h / "runs").string() << "'\n"
                                         << "exec cat '" << (h / "tasks.json").string() << "'\n";
        // A file made by ofstream has no execute permission, and without it the script could not
        // be started by name.
        fs::permissions(h / "bin/cor-vex", fs::perms::owner_all);
        ::setenv("HOME", h.c_str(), 1);
        // The bin folder goes in front so that this script is found before an installed one; the
        // old entries stay because the script needs cat.
        const std::string path = (h / "bin").string() + ":" + (::getenv("PATH") ? ::getenv("PATH") : "");
        ::setenv("PATH", path.c_str(), 1);
        ::setenv("XDG_DATA_HOME", (h / "data").c_str(), 1);
        ::setenv("COR_VEX_DATA_DIR", (h / "cor-vex-data").c_str(), 1);
        return h;
    }();
    return home;
}

std::size_t bench_runs() {
    // Before the first run there is no such file; the open fails, getline reads nothing and the
    // count is 0.
    std::ifstream in(bench_home() / "runs");
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
}

void BM_ParseThousandTasks(benchmark::State& state) {
    const std::string doc = thousand_tasks();
    for (auto _ : state) {
        auto answer = cloud::parse_local_tasks(doc);
        // Checking the count as well as the result stops a shortened list from passing as a fast
        // parse.
        if (!answer || (*answer)["tasks"].size() != 1000) {
            state.SkipWithError("the document was not read whole");
            return;
        }
        benchmark::DoNotOptimize(answer);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_ParseThousandTasks)->Unit(benchmark::kMillisecond);

void BM_CachedListHit(benchmark::State& state) {
    const auto here = *hostfs::At::of(std::nullopt);
    // This call prepares the environment and must come before the first tasks_at, which has to
    // find the script on PATH.
    const std::string folder = (bench_home() / "project").string();
    const cloud::Answer first = cloud::tasks_at(here, folder, false);
    if ((*first)["ok"] != true || (*first)["tasks"].size() != 1000) {
        state.SkipWithError("the first read gave no list of 1,000 tasks");
        return;
    }
    // Counted after the first request, so the run that filled the list is already included and
    // only later runs make a difference.
    const std::size_t runs = bench_runs();
    for (auto _ : state) {
        cloud::Answer hit = cloud::tasks_at(here, folder, false);
        // Compares addresses, not contents: an equal copy would also fail here.
        if (hit.get() != first.get()) {
            state.SkipWithError("a hit handed out another document");
            return;
        }
        benchmark::DoNotOptimize(hit);
    }
    // The log is read after the loop to keep file access out of the timing.
    if (bench_runs() != runs) state.SkipWithError("a hit ran the companion");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CachedListHit)->Unit(benchmark::kMicrosecond);

}  // namespace
