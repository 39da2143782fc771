// Output throughput of a local terminal: bytes printed by a program in a
// pseudo-terminal until they have been emitted as "pty-output" events, beside
// the same bytes read from a pseudo-terminal and thrown away.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>

#include <nlohmann/json.hpp>

#include "command/call.hpp"
#include "platform/process.hpp"
#include "pty/pty.hpp"
#include "terminals/pty_hooks.hpp"

namespace {

using namespace corvex;

constexpr size_t kBytes = 64 * 1024 * 1024;

const std::filesystem::path& data_file() {
    static const std::filesystem::path path = [] {
        auto p = std::filesystem::temp_directory_path() / "corvex-pty-bench.bin";
        std::string data(kBytes, '\0');
        std::mt19937 rng(3);
        for (auto& c : data) c = static_cast<char>(rng());
        std::ofstream(p, std::ios::binary) << data;
        return p;
    }();
    return path;
}

// Counts what reaches the front end; wakes the benchmark at the exit.
class CountingHost : public command::Host {
public:
    void deliver(command::Event event, const Json& payload) override {
        std::lock_guard lock(m_mutex);
        if (event == "pty-output") m_encoded += payload["data"].get_ref<const std::string&>().size();
        if (event == "pty-exit") {
            m_exited = true;
            m_cv.notify_all();
        }
    }
    size_t wait_exit() {
        std::unique_lock lock(m_mutex);
        m_cv.wait(lock, [&] { return m_exited; });
        return m_encoded;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_exited = false;
    size_t m_encoded = 0;
};

const std::vector<std::string> cat_argv() {
    return {"/bin/sh", "-c", "stty raw -echo; exec cat \"$0\"", data_file().string()};
}

void BM_PtyToEvents(benchmark::State& state) {
    data_file();
    for (auto _ : state) {
        CountingHost host;
        pty::PtyManager mgr{pty::EndHooks{}, terminals::reader_hooks()};  // status reports scanned as in the app
        auto pid = mgr.spawn(&host, "bench", pty::SpawnPlan{.argv = cat_argv()});
        if (!pid) {
            state.SkipWithError(pid.error().message.c_str());
            return;
        }
        size_t encoded = host.wait_exit();
        benchmark::DoNotOptimize(encoded);
        (void)mgr.kill("bench");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}
BENCHMARK(BM_PtyToEvents)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// The floor: the same program and terminal, its output read in 64 KiB reads
// and dropped, with no events.
void BM_PtyToNothing(benchmark::State& state) {
    data_file();
    for (auto _ : state) {
        int m = -1, s = -1;
        if (::openpty(&m, &s, nullptr, nullptr, nullptr) != 0) {
            state.SkipWithError("openpty");
            return;
        }
        UniqueFd master(m), slave(s);
        ::fcntl(master.get(), F_SETFD, FD_CLOEXEC);
        auto argv = cat_argv();
        process::Command cmd(argv[0], {argv.begin() + 1, argv.end()});
        cmd.in = cmd.out = cmd.err = process::Stdio::from_fd(slave.get());
        cmd.group = process::Group::NewSession;
        cmd.controlling_tty = true;
        auto child = process::Child::start(std::move(cmd));
        if (!child) {
            state.SkipWithError("start");
            return;
        }
        slave.reset();
        std::string buf(65536, '\0');
        size_t total = 0;
        for (;;) {
            ssize_t n = ::read(master.get(), buf.data(), buf.size());
            if (n <= 0) break;
            total += static_cast<size_t>(n);
        }
        benchmark::DoNotOptimize(total);
        (void)child->wait();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}
BENCHMARK(BM_PtyToNothing)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace
