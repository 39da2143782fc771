// A worker worktree grant (the worktree script: holder, lock, merge drivers,
// warming) against a plain `git worktree add` on a generated repository of
// 10,000 files; the grant again on a repository whose sibling worktree has a
// 10,000-file node_modules and whose seed folder holds a cargo target, and
// the warming alone. Target: without folders to warm, the grant at most
// about 10% over the plain add; the two in turns show that ratio without the
// drift of a shared machine's load between two rows. Not run by CI.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <vector>

#include <benchmark/benchmark.h>

#include "platform/off_main.hpp"
#include "platform/process.hpp"
#include "rights/holder.hpp"
#include "rights/spelling.hpp"
#include "rights/warming.hpp"
#include "rights/worktrees.hpp"

namespace {

using namespace corvex;
namespace fs = std::filesystem;

void run(const fs::path& cwd, const std::string& line) {
    process::Command c("/bin/bash", {"-c", line});
    c.cwd = cwd;
    auto r = off_main::output_within(std::move(c), std::chrono::minutes(10));
    if (!r || !r->status.success()) std::abort();
}

void files(const fs::path& dir, const std::string& stem, int folders, int per) {
    for (int d = 0; d < folders; ++d) {
        fs::create_directories(dir / ("d" + std::to_string(d)));
        for (int f = 0; f < per; ++f)
            std::ofstream(dir / ("d" + std::to_string(d)) / (stem + std::to_string(f))) << stem << d << " " << f << "\n";
    }
}

fs::path temp_root() {
    std::string tmpl = (fs::temp_directory_path() / "corvex-bench-XXXXXX").string();
    return ::mkdtemp(tmpl.data());
}

// 10,000 tracked files; with `warmable`, a package-lock.json and a Cargo.lock,
// a sibling worktree with a matching 10,000-file node_modules and a seed
// folder with a matching cargo target of 2,000 files.
fs::path repository(bool warmable) {
    const fs::path top = temp_root() / "proj";
    files(top, "file", 100, 100);
    if (warmable) {
        std::ofstream(top / "package-lock.json") << "{\"lockfileVersion\": 3}\n";
        std::ofstream(top / "Cargo.lock") << "# cargo\n";
    }
    // No background repack may start during a timing: every git run in the
    // fixture, the grant's own included, reads gc.auto from the repository.
    run(top, "git init -q -b main && git config gc.auto 0 && git add -A && "
             "git -c user.name=B -c user.email=b@x commit -q -m base");
    if (warmable) {
        run(top, "git worktree add -q -b sibling ../sibling");
        const fs::path nm = top.parent_path() / "sibling" / "node_modules";
        files(nm, "mod", 100, 100);
        std::ofstream(nm / ".package-lock.json") << "{}\n";
        run(top, "touch -d '1 hour ago' ../sibling/package-lock.json");
        const fs::path seed = top.parent_path() / "seed" / "_";
        files(seed / "target" / "debug", "obj", 20, 100);
        run(top, "printf 'lock=%s\\ntoolchain=\\n' \"$(git hash-object Cargo.lock)\" > '" +
                     (seed / "corvex-warm.stamp").string() + "' && git config corvex.warmTarget '" +
                     seed.parent_path().string() + "'");
    }
    return top;
}

// A fixture's whole temporary folder goes with the process.
struct Repository {
    fs::path top;
    ~Repository() {
        std::error_code ec;
        if (!top.empty()) fs::remove_all(top.parent_path(), ec);
    }
};

const fs::path& plain_repo() {
    static const Repository r{repository(false)};
    return r.top;
}
const fs::path& warm_repo() {
    static const Repository r{repository(true)};
    return r.top;
}

void remove_worktree(const fs::path& top, const std::string& branch) {
    run(top, "git worktree remove --force '../proj-wt/" + rights::worktree_slug(branch) + "' && git branch -q -D '" +
                 branch + "'");
}

void BM_PlainWorktreeAdd(benchmark::State& state) {
    const fs::path& top = plain_repo();
    int n = 0;
    for (auto _ : state) {
        const std::string branch = "feat/p" + std::to_string(n++);
        run(top, "git worktree add -q --no-track -b '" + branch + "' '../proj-wt/" + rights::worktree_slug(branch) +
                     "' HEAD");
        state.PauseTiming();
        remove_worktree(top, branch);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_PlainWorktreeAdd)->Unit(benchmark::kMillisecond)->Iterations(20);

void grant(benchmark::State& state, const fs::path& top) {
    int n = 0;
    for (auto _ : state) {
        const std::string branch = "feat/g" + std::to_string(n++);
        auto g = rights::local_worktree(top.string(), branch, rights::Holder::here("abc1", "bench"));
        if (!g || !g->created) std::abort();
        state.PauseTiming();
        remove_worktree(top, branch);
        state.ResumeTiming();
    }
}

void BM_GrantNothingToWarm(benchmark::State& state) { grant(state, plain_repo()); }
BENCHMARK(BM_GrantNothingToWarm)->Unit(benchmark::kMillisecond)->Iterations(20);

// The plain add and the grant in turns (which goes first alternates), each
// timed alone, so that a change of the machine's load between the two rows
// above reaches both: the ratio of their medians, and of their means.
void BM_GrantOverPlainInTurns(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    const fs::path& top = plain_repo();
    std::vector<double> plain, granted;
    int n = 0;
    for (auto _ : state) {
        const std::string pb = "feat/tp" + std::to_string(n), gb = "feat/tg" + std::to_string(n);
        auto add = [&] {
            const auto t = Clock::now();
            run(top, "git worktree add -q --no-track -b '" + pb + "' '../proj-wt/" + rights::worktree_slug(pb) +
                         "' HEAD");
            plain.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
        };
        auto take = [&] {
            const auto t = Clock::now();
            auto g = rights::local_worktree(top.string(), gb, rights::Holder::here("abc1", "bench"));
            if (!g || !g->created) std::abort();
            granted.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
        };
        if (n++ % 2 == 0) {
            add();
            take();
        } else {
            take();
            add();
        }
        remove_worktree(top, pb);
        remove_worktree(top, gb);
        state.SetIterationTime((plain.back() + granted.back()) / 1000.0);
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    };
    auto mean = [](const std::vector<double>& v) { return std::accumulate(v.begin(), v.end(), 0.0) / double(v.size()); };
    state.counters["plain_ms"] = median(plain);
    state.counters["grant_ms"] = median(granted);
    state.counters["ratio"] = median(granted) / median(plain);
    state.counters["ratio_mean"] = mean(granted) / mean(plain);
}
BENCHMARK(BM_GrantOverPlainInTurns)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);

void BM_GrantWithWarming(benchmark::State& state) { grant(state, warm_repo()); }
BENCHMARK(BM_GrantWithWarming)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_WarmingAlone(benchmark::State& state) {
    const fs::path& top = warm_repo();
    int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string branch = "feat/w" + std::to_string(n++);
        const std::string wt = (top.parent_path() / "proj-wt" / rights::worktree_slug(branch)).string();
        run(top, "git worktree add -q --no-track -b '" + branch + "' '" + wt + "' HEAD");
        state.ResumeTiming();
        run(top, std::string(rights::warming_functions()) + "warm " + rights::sh_word(wt) + " >/dev/null");
        state.PauseTiming();
        remove_worktree(top, branch);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_WarmingAlone)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
