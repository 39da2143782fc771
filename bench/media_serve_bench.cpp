// The "cloudmedia" handler on a 40 MiB image beside a plain read of the same
// file: target within 2x, with the body held once (peak resident size is
// reported beside the file's size). And 100 thumbnail requests of one file
// version, which should cost one companion call together (the verdicts are
// kept 30 s). The shared fake companion answers on the command line. Not run
// by CI.
#include <stdlib.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "companion/instance_channel.hpp"
#include "floors.hpp"
#include "media/cloudmedia.hpp"
#include "media/files.hpp"
#include "media/serve.hpp"
#include "media/tokens.hpp"

namespace {

using namespace corvex;
namespace fs = std::filesystem;

// A throwaway home folder with the fake companion, a project and one image. The environment is set
// before media::init and the token request, so both run with the temporary paths in place.
struct World {
    fs::path dir;
    fs::path image;
    std::string token;
    World() {
        char tmpl[] = "/tmp/corvex-media-bench-XXXXXX";
        dir = ::mkdtemp(tmpl);
        const fs::path bin = dir / "home/.local/bin";
        fs::create_directories(bin);
        fs::create_symlink(fs::path(CORVEX_SOURCE_DIR) / "tests/fakes/cor-vex", bin / "cor-vex");
        ::setenv("HOME", (dir / "home").c_str(), 1);
        ::setenv("PATH", (bin.string() + ":" + ::getenv("PATH")).c_str(), 1);
        ::setenv("COR_VEX_DATA_DIR", (dir / "cv").c_str(), 1);
        ::setenv("COR_VEX_FAKE_LOG", (dir / "cv.log").c_str(), 1);
        // A login shell that reads this profile puts the fake's folder first again, even if system
        // startup files have set PATH anew. The temporary stream closes at the end of the
        // statement, so the file is complete at once.
        std::ofstream(dir / "home/.profile") << "PATH='" << bin.string() << "':\"$PATH\"; export PATH\n";
        fs::create_directories(dir / "cv");
        fs::create_directories(dir / "proj");
        instance::set_held(true);
        media::init(dir / "data");
        image = dir / "proj" / "big.png";
        // Only the eight signature bytes are real PNG; the rest is filler up to exactly kImageMax,
        // so the file is as large as that limit and not a byte over.
        std::string bytes = "\x89PNG\r\n\x1a\n";
        bytes.resize(media::kImageMax, '\x01');
        std::ofstream(image, std::ios::binary) << bytes;
        auto info = media::info_at(*hostfs::At::of(std::nullopt), (dir / "proj").string(), "", "big.png");
        // On failure the token stays empty, which the serving benchmark checks before it starts.
        if (info) token = info->token;
    }
    ~World() {
        std::error_code ignored;
        // The error code form does not throw on a failed removal, which matters inside a
        // destructor.
        fs::remove_all(dir, ignored);
    }
    int companion_calls() const {
        std::ifstream in(dir / "cv.log");
        int n = 0;
        // Adds one for each log line that mentions ctx_read, so other companion commands are left
        // out. A log that does not exist yet counts as 0.
        for (std::string line; std::getline(in, line);) n += line.find("ctx_read") != std::string::npos;
        return n;
    }
};

// Made by whichever benchmark runs first and removed at process exit; they all share its image and
// token.
World& world() {
    static World w;
    return w;
}

// In KiB on Linux, and a mark that never falls: it includes the setup above, which held the whole
// image in memory once while writing it.
long peak_kib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

void BM_Serve40MiB(benchmark::State& state) {
    World& w = world();
    if (w.token.empty()) {
        state.SkipWithError("no token was issued");
        return;
    }
    const media::Request request{.method = "GET", .uri = "cloudmedia://localhost/" + w.token, .headers = {}, .body = {}};
    for (auto _ : state) {
        media::Response r = media::serve(request);
        benchmark::DoNotOptimize(r.body.data());
        if (r.status != 200) state.SkipWithError("not served");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(media::kImageMax));
    state.counters["peak_MiB"] = static_cast<double>(peak_kib()) / 1024.0;
}
// Registered before the plain read, so in the default order that read's buffer cannot raise the
// peak reported here.
BENCHMARK(BM_Serve40MiB)->Unit(benchmark::kMillisecond);

void BM_PlainRead40MiB(benchmark::State& state) {
    World& w = world();
    for (auto _ : state) {
        std::string bytes = bench_floor::slurp(w.image);
        benchmark::DoNotOptimize(bytes.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(media::kImageMax));
}
BENCHMARK(BM_PlainRead40MiB)->Unit(benchmark::kMillisecond);

void BM_HundredThumbnails(benchmark::State& state) {
    World& w = world();
    // A new version of the file: its verdict is not kept yet.
    fs::last_write_time(w.image, fs::last_write_time(w.image) + std::chrono::seconds(1));
    // Taken after the timestamp change and before the loop, so calls made during setup or by
    // earlier benchmarks are subtracted at the end.
    const int before = w.companion_calls();
    for (auto _ : state) {
        for (int i = 0; i < 100; ++i) {
            const media::Request request{.method = "GET",
                                         .uri = "cloudmedia://localhost/" + w.token + "?thumb=" + std::to_string(64 + i),
                                         .headers = {},
                                         .body = {}};
            benchmark::DoNotOptimize(media::serve(request).status);
        }
    }
    state.counters["companion_calls"] = w.companion_calls() - before;
}
// One iteration, because the timestamp moves once per run: a second pass would find the verdict
// already kept and pull the average time down.
BENCHMARK(BM_HundredThumbnails)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
