// The overlap note for a work-starting Orchestrator call, which runs before
// every such call: `landing_overlap::for_tool` reading and parsing a status
// of about 1 MiB (32 projects, 200 claims of 64 units each) and matching a
// 20 KB call text against it. Target: at most 100 ms on CI. Also the hotspot
// hints for 200 work items on the same view. Not run by CI.
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "landing/hotspots.hpp"
#include "landing/notes.hpp"
#include "landing/poller.hpp"
#include "landing/view.hpp"

namespace {

using namespace corvex;
namespace fs = std::filesystem;

std::string status_text() {
    Json projects = Json::array();
    for (int p = 0; p < 32; ++p) projects.push_back({{"name", "project-" + std::to_string(p)}, {"forge", "github"}});
    Json queue = Json::array(), claims = Json::array(), hotspots = Json::array();
    for (int i = 0; i < 300; ++i)
        queue.push_back({{"number", i + 1}, {"state", "waiting"}, {"title", "Change " + std::to_string(i)}, {"position", i}});
    for (int c = 0; c < 200; ++c) {
        Json units = Json::array();
        for (int u = 0; u < 64; ++u)
            units.push_back("src/area" + std::to_string(c % 20) + "/m" + std::to_string(u) + ".ts#fn:f" + std::to_string(c));
        claims.push_back({{"kind", "conflict"}, {"a", c + 1}, {"b", c + 2}, {"units", units}});
    }
    for (int h = 0; h < 64; ++h) hotspots.push_back({{"path", "src/area1/m" + std::to_string(h) + ".ts"}, {"writes", h}});
    projects[0]["queue"] = queue;
    projects[0]["claims"] = claims;
    projects[0]["hotspots"] = hotspots;
    Json doc = {{"v", 1}, {"projects", projects}};
    std::string out = doc.dump();
    if (out.size() < landing::kStatusMaxBytes - 64) {
        doc["pad"] = std::string(landing::kStatusMaxBytes - 64 - out.size(), 'p');
        out = doc.dump();
    }
    return out;
}

// A data folder of its own with the Landing host's configuration and status.
struct Setup {
    fs::path root;
    Setup() {
        char tmpl[] = "/tmp/corvex-bench-landing-XXXXXX";
        root = ::mkdtemp(tmpl);
        ::setenv("HOME", root.c_str(), 1);
        ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
        const fs::path etc = root / "data/com.corvex.workspace/queue/etc";
        fs::create_directories(etc);
        fs::create_directories(root / "state");
        std::ofstream(etc / "corvex-host.toml") << "state_dir = \"" << (root / "state").string() << "\"\n";
        std::ofstream(root / "state/status.json", std::ios::binary) << status_text();
    }
    ~Setup() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

std::string call_text() {
    std::string text;
    for (int i = 0; text.size() < 20000; ++i)
        text += "Please look at src/area" + std::to_string(i % 40) + "/m" + std::to_string(i % 70) + ".ts and f" +
                std::to_string(i % 300) + "(x), then update docs/page" + std::to_string(i) + ".md. ";
    return text;
}

void BM_ForToolOnAFullStatus(benchmark::State& state) {
    Setup setup;
    const Json args = {{"name", "w"}, {"cwd", "/tmp"}, {"prompt", call_text()}};
    for (auto _ : state) {
        auto note = landing_overlap::for_tool("cloud_start_session", args);
        if (!note) state.SkipWithError("no note");
        benchmark::DoNotOptimize(note);
    }
}
BENCHMARK(BM_ForToolOnAFullStatus)->Unit(benchmark::kMillisecond);

void BM_HotspotsForTwoHundredWorks(benchmark::State& state) {
    Setup setup;
    // The command works on the poller's view: one poll of this computer's status.
    if (landing::poll_once().outcome == landing::Outcome::Failed) state.SkipWithError("no view");
    std::vector<hotspot_hints::Work> works(200);
    for (std::size_t i = 0; i < works.size(); ++i) {
        works[i].project = "project-0";
        works[i].number = i + 1;
        for (int f = 0; f < 400; ++f) works[i].files.push_back("src/area" + std::to_string(f % 20) + "/m" + std::to_string(f % 64) + ".ts");
        works[i].text = call_text();
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(hotspot_hints::landing_hotspots(works));
    }
}
BENCHMARK(BM_HotspotsForTwoHundredWorks)->Unit(benchmark::kMillisecond);

}  // namespace
