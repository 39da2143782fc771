// A terminal attached to a host session against a plain `ssh -tt host cat`:
// the echo of one key and the throughput of 4 MiB through `cat`, both in
// the app's pseudo-terminal; and a plain-shell host start timed by phase
// (shared connection, pre-check, upload, tmux start, first output). Needs a
// host: CORVEX_BENCH_HOST names an ssh alias that answers without a prompt
// and has ~/src. Not run by CI.
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <mutex>

#include <benchmark/benchmark.h>

#include "command/call.hpp"
#include "hooks/hooks.hpp"
#include "pty/pty.hpp"
#include "remote/host_sessions.hpp"
#include "remote/master.hpp"
#include "remote/precheck.hpp"
#include "remote/runner.hpp"
#include "session_start/remote_settings.hpp"
#include "terminals/pty_hooks.hpp"

namespace {

using namespace corvex;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// An empty variable counts as unset; the benchmarks skip themselves on null.
const char* bench_host() {
    const char* h = std::getenv("CORVEX_BENCH_HOST");
    return h && *h ? h : nullptr;
}

// Counts the output bytes of one terminal and wakes whoever waits for them.
class CountingHost : public command::Host {
public:
    void deliver(command::Event, const Json&) override {}
    void emit_output(const std::string&, std::string_view bytes, std::shared_ptr<void>) override {
        std::lock_guard lock(m);
        seen += bytes.size();
        last.append(bytes);
        // Keeps just the newest 4096 bytes, so megabytes of output do not pile up: 4000 held plus
        // 200 new makes 4200, and the oldest 104 go. Text to wait for must fit in this window.
        if (last.size() > 4096) last.erase(0, last.size() - 4096);
        cv.notify_all();
    }
    // Searches the joined tail, so text split over two deliveries is found, as is text that
    // arrived before the call. Returns false once the limit passes.
    bool wait_for_text(std::string_view text, std::chrono::milliseconds limit) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, limit, [&] { return last.find(text) != std::string::npos; });
    }
    // Counts from the last reset(), not from the time of the call.
    bool wait_bytes(std::size_t n, std::chrono::milliseconds limit) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, limit, [&] { return seen >= n; });
    }
    // Call it before writing the input whose output is to be counted, or early answers are lost
    // from the count.
    void reset() {
        std::lock_guard lock(m);
        seen = 0;
        last.clear();
    }

private:
    std::mutex m;
    std::condition_variable cv;
    std::size_t seen = 0;
    std::string last;
};

// The attach command of a host session running `cat`, started once.
std::vector<std::string> attached_cat(const std::string& host) {
    static std::vector<std::string> argv;
    // Only a successful start is remembered; after a failure argv is still empty and the next call
    // tries again. Once it is filled, the host argument no longer matters.
    if (!argv.empty()) return argv;
    auto found = remote::setup(host, "~/src", false, false);
    if (!found) return {};
    (void)remote::upload(host, found->home, "bench-1", {{"tmux.conf", std::string(session_start::host_tmux_conf())}});
    // With the terminal's own echo off, input comes back from cat alone. Otherwise the echo would
    // answer before cat does and the bytes would be counted twice.
    auto run = remote::start_run(host, found->home, "bench-1", found->cwd, {}, "stty -echo; cat", 120, 40);
    if (!run) return {};
    argv = remote::attach_argv(host, found->home, "bench-1", *run, false, 40);
    return argv;
}

// Everything after "--" is the remote command. It needs the terminal that -tt forces, because stty
// fails without one.
std::vector<std::string> plain_ssh_cat(const std::string& host) {
    std::vector<std::string> argv{remote::ssh_path()};
    for (const auto& a : remote::base_args()) argv.push_back(a);
    argv.insert(argv.end(), {"-tt", host, "--", "stty -echo; cat"});
    return argv;
}

// Times one short line from write to its return through cat. An empty argv is how attached_cat
// reports a failed start.
void run_echo(benchmark::State& state, const std::vector<std::string>& argv) {
    if (argv.empty()) return state.SkipWithError("the host session could not be started");
    // Declared before the manager, which is handed a pointer to it, so it is destroyed after the
    // manager.
    CountingHost sink;
    pty::PtyManager terminals{pty::EndHooks{}, corvex::terminals::reader_hooks()};  // the readers as in the app
    if (!terminals.spawn(&sink, "b", pty::SpawnPlan{.argv = argv, .cols = 120, .rows = 40}))
        return state.SkipWithError("the terminal did not start");
    (void)terminals.write("b", "ready\r");
    // Waiting for a first answer keeps connecting and starting the remote command out of the timed
    // loop.
    if (!sink.wait_for_text("ready", 20s)) return state.SkipWithError("no answer");
    int i = 0;
    for (auto _ : state) {
        // Each key is new (k0, k1, k2) because the sink still holds the earlier ones, and a
        // repeated key would match old output at once.
        const std::string key = "k" + std::to_string(i++) + "\r";
        (void)terminals.write("b", key);
        // The search leaves out the trailing carriage return, since a terminal may change the line
        // ending on the way back.
        if (!sink.wait_for_text(key.substr(0, key.size() - 1), 10s)) return state.SkipWithError("no echo");
    }
    (void)terminals.kill("b");
}

// Times a round trip of 4 MiB: all lines are written first, then the output is awaited while the
// sink counts it.
void run_throughput(benchmark::State& state, const std::vector<std::string>& argv) {
    if (argv.empty()) return state.SkipWithError("the host session could not be started");
    CountingHost sink;
    pty::PtyManager terminals{pty::EndHooks{}, corvex::terminals::reader_hooks()};  // the readers as in the app
    if (!terminals.spawn(&sink, "b", pty::SpawnPlan{.argv = argv, .cols = 120, .rows = 40}))
        return state.SkipWithError("the terminal did not start");
    // 1023 characters and a carriage return make 1024 bytes, and 4096 such lines are 4 MiB. The
    // line breaks matter because a terminal in line mode hands input to cat one line at a time and
    // limits a line's length.
    std::string line(1023, 'x');
    line += '\r';
    for (auto _ : state) {
        sink.reset();
        for (int k = 0; k < 4096; ++k) (void)terminals.write("b", line);
        if (!sink.wait_bytes(std::size_t{4} << 20, 120s)) return state.SkipWithError("the output stopped");
    }
    // Counts the 4 MiB in one direction, not both input and output.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (std::int64_t{4} << 20));
    (void)terminals.kill("b");
}

// Shares one host session with BM_CatAttached through the argv that attached_cat keeps.
void BM_EchoAttached(benchmark::State& state) {
    const char* host = bench_host();
    if (!host) return state.SkipWithError("set CORVEX_BENCH_HOST to an ssh alias");
    run_echo(state, attached_cat(host));
}
// The baseline for BM_EchoAttached: the same loop and terminal, with only the command differing.
void BM_EchoPlainSsh(benchmark::State& state) {
    const char* host = bench_host();
    if (!host) return state.SkipWithError("set CORVEX_BENCH_HOST to an ssh alias");
    run_echo(state, plain_ssh_cat(host));
}
void BM_CatAttached(benchmark::State& state) {
    const char* host = bench_host();
    if (!host) return state.SkipWithError("set CORVEX_BENCH_HOST to an ssh alias");
    run_throughput(state, attached_cat(host));
}
void BM_CatPlainSsh(benchmark::State& state) {
    const char* host = bench_host();
    if (!host) return state.SkipWithError("set CORVEX_BENCH_HOST to an ssh alias");
    run_throughput(state, plain_ssh_cat(host));
}

// One plain-shell start, each phase reported as a counter (milliseconds).
void BM_PlainShellStart(benchmark::State& state) {
    const char* host = bench_host();
    if (!host) return state.SkipWithError("set CORVEX_BENCH_HOST to an ssh alias");
    auto ms = [](Clock::time_point a, Clock::time_point b) {
        return std::chrono::duration<double, std::milli>(b - a).count();
    };
    // Sums over all iterations, turned into means after the loop.
    double master = 0, check = 0, upload = 0, start = 0, first = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        // The phases build on each other: setup gives the home folder that upload and start_run
        // need, and the run it starts is what gets attached.
        if (auto err = remote::ensure_master(host, 9, remote::Creds{hooks::remote_token(), "h", "a"}))
            return state.SkipWithError(err->c_str());
        const auto t1 = Clock::now();
        auto found = remote::setup(host, "~/src", false, false);
        if (!found) return state.SkipWithError(found.error().c_str());
        const auto t2 = Clock::now();
        (void)remote::upload(host, found->home, "bench-2", {{"tmux.conf", std::string(session_start::host_tmux_conf())}});
        const auto t3 = Clock::now();
        auto run = remote::start_run(host, found->home, "bench-2", found->cwd, {}, "exec bash -l", 120, 40);
        if (!run) return state.SkipWithError(run.error().c_str());
        const auto t4 = Clock::now();
        // A fresh sink in each iteration starts at zero bytes, so waiting for one byte finds this
        // start's first output.
        CountingHost sink;
        pty::PtyManager terminals{pty::EndHooks{}, corvex::terminals::reader_hooks()};  // the readers as in the app
        (void)terminals.spawn(&sink, "b",
                              pty::SpawnPlan{.argv = remote::attach_argv(host, found->home, "bench-2", *run, false, 40),
                                             .cols = 120, .rows = 40});
        (void)sink.wait_bytes(1, 20s);
        // The last phase covers building the attach command, spawning the terminal and waiting for
        // its first byte.
        const auto t5 = Clock::now();
        master += ms(t0, t1);
        check += ms(t1, t2);
        upload += ms(t2, t3);
        start += ms(t3, t4);
        first += ms(t4, t5);
        (void)terminals.kill("b");
        // Frees the name "bench-2" for the next iteration. It comes after the last time stamp, so
        // no counter includes it, but the benchmark's own total time does.
        remote::end_session(host, "bench-2");
    }
    // Read after the loop, when the count is final; five iterations give the mean of five starts.
    const double n = static_cast<double>(state.iterations());
    state.counters["master_ms"] = master / n;
    state.counters["precheck_ms"] = check / n;
    state.counters["upload_ms"] = upload / n;
    state.counters["tmux_ms"] = start / n;
    state.counters["first_output_ms"] = first / n;
}

}  // namespace

BENCHMARK(BM_EchoAttached)->Unit(benchmark::kMillisecond)->Iterations(100);
BENCHMARK(BM_EchoPlainSsh)->Unit(benchmark::kMillisecond)->Iterations(100);
// Few iterations suffice, as each one already moves 4 MiB.
BENCHMARK(BM_CatAttached)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CatPlainSsh)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PlainShellStart)->Unit(benchmark::kMillisecond)->Iterations(5);
