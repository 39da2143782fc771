// The host file service's read of a 100 MiB file against the plain copy of
// the same file over the same kind of channel into /dev/null, and one stat
// of 5,000 paths. With CORVEX_BENCH_HOST=<ssh alias> (a loopback sshd as the
// host user) both go over ssh ("ssh alias cat FILE" for the copy); without it
// the host program runs under the local python3 and the copy is "cat FILE"
// through a pipe. Target: the read within 20% of the copy, its body held
// once: "peak_rss_mib" is the process's peak resident size. Not run by CI.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "hostfs/link.hpp"
#include "hostfs/program.hpp"
#include "platform/off_main.hpp"
#include "platform/process.hpp"

namespace {

using namespace corvex;
namespace fs = std::filesystem;

constexpr std::size_t kSize = std::size_t{100} << 20;

std::string bench_host() {
    const char* host = std::getenv("CORVEX_BENCH_HOST");
    return host && *host ? host : "";
}

// The host's HOME: the real one over ssh (files go under ~/src/corvex-bench),
// a temporary folder for the local program.
const fs::path& bench_home() {
    static const fs::path home = [] {
        if (!bench_host().empty()) return fs::path(std::getenv("HOME"));
        std::string tmpl = (fs::temp_directory_path() / "corvex-hostfs-bench-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) std::abort();
        return fs::path(tmpl);
    }();
    return home;
}

const fs::path& bench_folder() {
    static const fs::path folder = [] {
        fs::path f = bench_home() / "src/corvex-bench";
        fs::create_directories(f);
        std::ofstream big(f / "big.bin", std::ios::binary);
        std::string block(1 << 20, 'x');
        for (std::size_t i = 0; i < kSize / block.size(); ++i) big << block;
        for (int i = 0; i < 5000; ++i) std::ofstream(f / ("s" + std::to_string(i)));
        return f;
    }();
    return folder;
}

std::string alias() { return bench_host().empty() ? "bench-local" : bench_host(); }

void setup_link() {
    static const bool done = [] {
        if (bench_host().empty()) {
            hostfs::testing::Hooks hooks;
            hooks.start = [](const std::string&) -> Result<process::Command> {
                process::Command c("python3", {"-I", "-u", "-c", hostfs::loader()});
                c.set_env("HOME", bench_home().string());
                return c;
            };
            hostfs::testing::set_hooks(hooks);
        }
        return true;
    }();
    (void)done;
}

double peak_rss_mib() {
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_ServiceRead100MiB(benchmark::State& state) {
    const fs::path file = bench_folder() / "big.bin";
    setup_link();
    for (auto _ : state) {
        auto got = hostfs::call(alias(), Json{{"op", "read"}, {"path", file.string()}}, {}, false);
        if (!got || got->body.size() != kSize) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(got);
    }
    state.counters["peak_rss_mib"] = peak_rss_mib();
    state.counters["starts"] = hostfs::testing::starts();
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

void BM_PlainCopy100MiB(benchmark::State& state) {
    const fs::path file = bench_folder() / "big.bin";
    for (auto _ : state) {
        process::Command c = bench_host().empty() ? process::Command("cat", {file.string()})
                                                  : process::Command("ssh", {"-T", alias(), "--", "cat " + file.string()});
        c.out = process::Stdio::pipe();
        auto child = process::Child::start(std::move(c));
        if (!child) {
            state.SkipWithError("copy failed");
            break;
        }
        // Read into this process and drop, as the service's reader does.
        std::string buffer(std::size_t{1} << 20, '\0');
        std::size_t total = 0;
        for (;;) {
            const ssize_t n = ::read(child->stdout_fd().get(), buffer.data(), buffer.size());
            if (n <= 0) break;
            total += static_cast<std::size_t>(n);
        }
        if (!child->wait() || total != kSize) state.SkipWithError("copy failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

void BM_Stat5000(benchmark::State& state) {
    Json paths = Json::array();
    for (int i = 0; i < 5000; ++i) paths.push_back((bench_folder() / ("s" + std::to_string(i))).string());
    setup_link();
    for (auto _ : state) {
        auto got = hostfs::call(alias(), Json{{"op", "stat"}, {"paths", paths}}, {}, false);
        if (!got || got->head["items"].size() != 5000) state.SkipWithError("stat failed");
    }
}

BENCHMARK(BM_ServiceRead100MiB)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_PlainCopy100MiB)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_Stat5000)->Unit(benchmark::kMillisecond);

}  // namespace
