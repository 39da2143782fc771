// Moving uncommitted work to a host: `remote_move::move_work` carrying a new
// 256 MiB binary file (staged) and 20,000 small untracked files, against the
// same two diffs piped by hand through ssh into `git apply` on the host.
// Target: the move within 25% of the hand-made pipe, with the diffs streamed
// and never held in this process (the "peak_rss_mib" counter beside the
// diffs' size in "diffs_mib").
//
// Needs a loopback host that shares this computer's files and user:
// CORVEX_BENCH_HOST names an ssh alias that answers without a prompt (a
// local sshd like the tests' one), and its home folder must be writable:
// the host's checkout is made in ~/src/corvex-bench-move. Not run by CI.
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "host_moves/remote_move.hpp"
#include "platform/off_main.hpp"
#include "remote/remote.hpp"
#include "remote/runner.hpp"

namespace {

using namespace corvex;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const char* bench_host() {
    const char* h = std::getenv("CORVEX_BENCH_HOST");
    return h && *h ? h : nullptr;
}

bool sh(const std::string& script) {
    process::Command c("/bin/bash", {"-c", "set -e\n" + script});
    auto out = off_main::output_within(std::move(c), 600s);
    if (!out || !out->status.success()) {
        fmt::print(stderr, "bench setup failed: {}\n{}\n", script, out ? out->err : out.error().message);
        return false;
    }
    return true;
}

struct Setup {
    fs::path root, here, host;
    std::string home;
    std::uint64_t diffs = 0;
};

// One origin, this computer's checkout with the work, the host's clean one.
const Setup* setup() {
    static const Setup* made = []() -> const Setup* {
        const char* alias = bench_host();
        if (!alias) return nullptr;
        auto home = remote_move::host_home(alias);
        if (!home) return nullptr;
        auto* s = new Setup;
        s->home = *home;
        s->root = fs::temp_directory_path() / fmt::format("corvex-move-bench-{}", ::getpid());
        s->here = s->root / "here";
        s->host = fs::path(*home) / "src" / "corvex-bench-move";
        // The fixture (a 256 MiB file among 20,000 others, here and in the
        // loopback host's checkout, which shares these files) goes with the process.
        static fs::path made_root, made_host;
        made_root = s->root;
        made_host = s->host;
        std::atexit([] {
            std::error_code ignored;
            fs::remove_all(made_root, ignored);
            fs::remove_all(made_host, ignored);
        });
        const std::string origin = (s->root / "origin.git").string();
        const std::string id = "git config user.name b && git config user.email b@example.com";
        bool ok = sh(fmt::format("rm -rf '{2}' && mkdir -p '{0}' && git init -q --bare -b main '{1}' && git clone -q "
                                 "'{1}' '{3}' && cd '{3}' && {4} && echo base > base.txt && git add -A && git commit -qm "
                                 "base && git push -q origin main && git clone -q '{1}' '{2}'",
                                 s->root.string(), origin, s->host.string(), s->here.string(), id));
        // The work: a new 256 MiB binary file, staged, and 20,000 small untracked files.
        ok = ok && sh(fmt::format("cd '{}' && head -c 268435456 /dev/urandom > big.bin && git add big.bin && mkdir -p "
                                  "many && for d in $(seq 0 99); do mkdir many/$d; for f in $(seq 0 199); do echo "
                                  "\"$d $f\" > many/$d/$f.txt; done; done",
                                  s->here.string()));
        if (!ok) return nullptr;
        auto diff_size = [&](const char* range) -> std::uint64_t {
            process::Command c("/bin/bash",
                               {"-c", fmt::format("cd '{}' && git add -N many >/dev/null && git diff --binary --full-index "
                                                  "{} | wc -c; git reset -q many",
                                                  s->here.string(), range)});
            auto out = off_main::output_within(std::move(c), 600s);
            return out ? std::strtoull(out->out.c_str(), nullptr, 10) : 0;
        };
        s->diffs = diff_size("--cached") + diff_size("");
        return s;
    }();
    return made;
}

void reset_host(const Setup& s) { sh(fmt::format("cd '{}' && git reset -q --hard && git clean -qfdx", s.host.string())); }

double peak_rss_mib() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

void BM_MoveWork(benchmark::State& state) {
    const Setup* s = setup();
    if (!s) return state.SkipWithError("set CORVEX_BENCH_HOST to a loopback ssh alias (see the file's head)");
    const std::string alias = bench_host();
    for (auto _ : state) {
        state.PauseTiming();
        reset_host(*s);
        state.ResumeTiming();
        remote_move::Moved moved;
        // As the app moves: every host step over one shared connection.
        const remote_move::HostLink link(alias);
        auto done = remote_move::move_work(remote_move::mac_runners(), link.runners(), s->here.string(),
                                           "~/src/corvex-bench-move", "the host's checkout",
                                           remote_move::Names{"this computer", "the host"}, moved);
        if (!done || !moved.applied) return state.SkipWithError(done ? "nothing was applied" : done.error().c_str());
    }
    state.counters["diffs_mib"] = static_cast<double>(s->diffs) / (1 << 20);
    state.counters["peak_rss_mib"] = peak_rss_mib();
}

void BM_DiffsPipedByHand(benchmark::State& state) {
    const Setup* s = setup();
    if (!s) return state.SkipWithError("set CORVEX_BENCH_HOST to a loopback ssh alias (see the file's head)");
    std::string ssh = remote::sq(remote::ssh_path());
    for (const auto& a : remote::base_args()) ssh += " " + remote::sq(a);
    const std::string alias = bench_host();
    const std::string diff = "git -c core.quotepath=off diff --binary --full-index --no-renames";
    for (auto _ : state) {
        state.PauseTiming();
        reset_host(*s);
        state.ResumeTiming();
        // The same two diffs: staged (HEAD to the index) and the rest
        // (the index to the worktree, untracked files included).
        const bool ok = sh(fmt::format(
            "cd '{0}'\n{1} --cached | {2} -T {3} -- \"cd ~/src/corvex-bench-move && git apply --index\"\n"
            "git add -N many && {1} | {2} -T {3} -- \"cd ~/src/corvex-bench-move && git apply\"; r=$?; git reset -q "
            "many; exit $r",
            s->here.string(), diff, ssh, alias));
        if (!ok) return state.SkipWithError("the piped apply failed");
    }
}

}  // namespace

BENCHMARK(BM_DiffsPipedByHand)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_MoveWork)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();
