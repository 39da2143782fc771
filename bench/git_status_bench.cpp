// The status step of the Source Control overview (git, its output read into
// the answer's text piece by piece as git writes it) against
// the bare git command writing to /dev/null, on a generated repository of
// 10,000 files of which 1,000 are changed; and the whole overview beside it.
// Target: the status step within 5% of the bare command, timed in turns.
// Not run by CI.
// The timed rows run for 3 s of wall time: their own CPU time is a small part.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "base/unique_fd.hpp"
#include "git/overview.hpp"
#include "git/runner.hpp"
#include "git/status.hpp"
#include "platform/off_main.hpp"
#include "platform/process.hpp"

namespace {

using namespace corvex;
namespace fs = std::filesystem;

const std::vector<std::string> kStatusArgs = {"status", "--porcelain=v2", "--branch", "-z", "--untracked-files=all"};

// Voluntary context switches of the ended children so far.
long waits_of_children() {
    rusage use{};
    ::getrusage(RUSAGE_CHILDREN, &use);
    return use.ru_nvcsw;
}

void run(const fs::path& cwd, const std::string& line) {
    process::Command c("/bin/sh", {"-c", line});
    c.cwd = cwd;
    auto r = off_main::output_within(std::move(c), std::chrono::minutes(5));
    if (!r || !r->status.success()) std::abort();
}

// Made once per process: 100 folders of 100 files, committed; then every
// tenth file changed (900 modified, 100 deleted) and nothing staged.
// The fixture's folder goes with the process.
struct Made {
    fs::path dir;
    ~Made() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

const fs::path& repository() {
    static const Made made{[] {
        std::string tmpl = (fs::temp_directory_path() / "corvex-bench-XXXXXX").string();
        fs::path dir = ::mkdtemp(tmpl.data());
        for (int d = 0; d < 100; ++d) {
            fs::create_directories(dir / ("dir" + std::to_string(d)));
            for (int f = 0; f < 100; ++f)
                std::ofstream(dir / ("dir" + std::to_string(d)) / ("file " + std::to_string(f) + ".txt"))
                    << "line " << d << " " << f << "\n";
        }
        // Packed in the foreground: a commit of this size would otherwise start a
        // background repack during the first timings.
        run(dir, "git init -q -b main && git add -A && git -c gc.auto=0 -c user.name=B -c user.email=b@x commit -q -m base "
                 "&& git gc -q");
        for (int d = 0; d < 100; ++d) {
            for (int f = 0; f < 100; f += 10) {
                const fs::path p = dir / ("dir" + std::to_string(d)) / ("file " + std::to_string(f) + ".txt");
                if (f == 90) fs::remove(p);
                else std::ofstream(p, std::ios::app) << "changed\n";
            }
        }
        return dir;
    }()};
    return made.dir;
}

// The same git command, with the environment the step gives it (no optional
// locks among others, so no index.lock is taken), writing to /dev/null.
void BM_RawStatusToDevNull(benchmark::State& state) {
    const auto& top = repository();
    UniqueFd devnull(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    for (auto _ : state) {
        process::Command c = git::git_cmd(top);
        c.args = kStatusArgs;
        c.out = process::Stdio::from_fd(devnull.get());
        auto child = process::Child::start(std::move(c));
        if (!child || !child->wait()) state.SkipWithError("git did not run");
    }
}
BENCHMARK(BM_RawStatusToDevNull)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

void BM_OverviewStatusStep(benchmark::State& state) {
    const auto& top = repository();
    size_t files = 0;
    for (auto _ : state) {
        auto status = git::status_step(top);
        if (!status) {
            state.SkipWithError("git did not run");
            break;
        }
        files = static_cast<size_t>(std::count(status->files.begin(), status->files.end(), '{'));
        benchmark::DoNotOptimize(status->files);
    }
    if (files != 1000) state.SkipWithError("expected 1000 changed files");
}
BENCHMARK(BM_OverviewStatusStep)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

// The bare command and the step in turns (which goes first alternates),
// each timed alone: two rows 3 s apart drift with a shared machine's load
// by more than the 5% between them.
void BM_StepOverRawInTurns(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    const auto& top = repository();
    UniqueFd devnull(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    std::vector<double> raw, step;
    long raw_waits = 0, step_waits = 0;
    int n = 0;
    for (auto _ : state) {
        auto bare = [&] {
            const long before = waits_of_children();
            const auto t = Clock::now();
            process::Command c = git::git_cmd(top);
            c.args = kStatusArgs;
            c.out = process::Stdio::from_fd(devnull.get());
            auto child = process::Child::start(std::move(c));
            if (!child || !child->wait()) state.SkipWithError("git did not run");
            raw.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
            raw_waits += waits_of_children() - before;
        };
        auto ours = [&] {
            const long before = waits_of_children();
            const auto t = Clock::now();
            auto status = git::status_step(top);
            if (!status) state.SkipWithError("git did not run");
            else benchmark::DoNotOptimize(status->files);
            step.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
            step_waits += waits_of_children() - before;
        };
        if (n++ % 2 == 0) {
            bare();
            ours();
        } else {
            ours();
            bare();
        }
        state.SetIterationTime((raw.back() + step.back()) / 1000.0);
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    };
    state.counters["raw_ms"] = median(raw);
    state.counters["step_ms"] = median(step);
    state.counters["ratio"] = median(step) / median(raw);
    // How often git gave up the processor of its own accord (waited), a call:
    // writing into a pipe nobody empties yet is one way to.
    state.counters["raw_git_waits"] = static_cast<double>(raw_waits) / static_cast<double>(raw.size());
    state.counters["step_git_waits"] = static_cast<double>(step_waits) / static_cast<double>(step.size());
}
BENCHMARK(BM_StepOverRawInTurns)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(100);

// The parse and the written answer text of the same output, without git.
void BM_StatusParseAndText(benchmark::State& state) {
    const auto& top = repository();
    auto out = git::git(top, kStatusArgs);
    if (!out) state.SkipWithError("git did not run");
    for (auto _ : state) {
        auto status = git::status_text(*out);
        benchmark::DoNotOptimize(status.files);
    }
}
BENCHMARK(BM_StatusParseAndText)->Unit(benchmark::kMillisecond);

// The parse and the JSON of the same output through built values, without git.
void BM_StatusParseAndJson(benchmark::State& state) {
    const auto& top = repository();
    auto out = git::git(top, kStatusArgs);
    if (!out) state.SkipWithError("git did not run");
    for (auto _ : state) {
        auto status = git::status_entries(*out);
        std::string json = status.files.dump();
        benchmark::DoNotOptimize(json);
    }
}
BENCHMARK(BM_StatusParseAndJson)->Unit(benchmark::kMillisecond);

void BM_WholeOverview(benchmark::State& state) {
    const auto& top = repository();
    for (auto _ : state) {
        std::string json = git::overview_text(top);
        benchmark::DoNotOptimize(json);
    }
}
BENCHMARK(BM_WholeOverview)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

}  // namespace
