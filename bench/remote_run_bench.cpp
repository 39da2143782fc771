// `remote::run` of `true` against a bare `ssh <base options> -T alias -- true`
// on the same host. Target: the runner adds at most one poll (15 ms) to the
// bare client's time. Needs a host: CORVEX_BENCH_HOST names an ssh alias
// that answers without a prompt (its key known, a key that it accepts), for
// example a local sshd like the tests' one. Not run by CI.
#include <cstdlib>
#include <iostream>

#include <benchmark/benchmark.h>

#include "platform/off_main.hpp"
#include "remote/runner.hpp"

namespace {

using namespace corvex;
using namespace std::chrono_literals;

const char* bench_host() {
    const char* h = std::getenv("CORVEX_BENCH_HOST");
    return h && *h ? h : nullptr;
}

void BM_BareSsh(benchmark::State& state) {
    const char* host = bench_host();
    if (!host) return state.SkipWithError("set CORVEX_BENCH_HOST to an ssh alias");
    for (auto _ : state) {
        process::Command c = remote::ssh();
        c.arg("-T").arg(host).arg("--").arg("true");
        auto out = off_main::output_within(std::move(c), 30s);
        if (!out || !out->status.success()) return state.SkipWithError("the bare ssh failed");
    }
}

void BM_RemoteRun(benchmark::State& state) {
    const char* host = bench_host();
    if (!host) return state.SkipWithError("set CORVEX_BENCH_HOST to an ssh alias");
    for (auto _ : state) {
        auto out = remote::run_as(host, {"true"}, "", 30s);
        if (!out || !out->ok) return state.SkipWithError("the run failed");
    }
}

void BM_RemoteRunScript(benchmark::State& state) {
    const char* host = bench_host();
    if (!host) return state.SkipWithError("set CORVEX_BENCH_HOST to an ssh alias");
    for (auto _ : state) {
        auto out = remote::run(host, "true", 30s);
        if (!out || !out->ok) return state.SkipWithError("the run failed");
    }
}

}  // namespace

BENCHMARK(BM_BareSsh)->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_RemoteRun)->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_RemoteRunScript)->Unit(benchmark::kMillisecond)->Iterations(30);
