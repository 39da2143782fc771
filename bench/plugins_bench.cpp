// The MCP page's read and one addition with a large ~/.claude.json (50 MB of
// project records, as long-used installations have) and 600 skills. Peak
// memory: run under /usr/bin/time -v. Not run by CI.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "plugins/changes.hpp"
#include "plugins/servers.hpp"

namespace {

namespace fs = std::filesystem;
using namespace corvex;

// Builds a throwaway home folder and times two plugin calls against it: reading the whole document
// and adding one server. Each benchmark holds its own static World, made on its first call, so the
// set-up stays out of the timed loops. Both Worlds use one folder, since its name varies only with
// the process id, and the later one writes the files afresh.
struct World {
    fs::path root;
    World() {
        root = fs::temp_directory_path() / ("plugins-bench-" + std::to_string(::getpid()));
        fs::create_directories(root / "home" / ".claude" / "skills");
        ::setenv("HOME", (root / "home").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
        std::string doc = "{\"mcpServers\":{\"a\":{\"command\":\"x\"}},\"projects\":{";
        int i = 0;
        // A record is about 930 bytes, so the loop ends after some 53,600 of them.
        while (doc.size() < 50u * 1000 * 1000) {
            if (i) doc += ',';
            doc += "\"/work/p" + std::to_string(i++) + "\":{\"history\":[\"" + std::string(900, 'h') + "\"]}";
        }
        doc += "}}\n";
        std::ofstream(root / "home" / ".claude.json") << doc;
        for (int s = 0; s < 600; ++s) {
            fs::path d = root / "home" / ".claude" / "skills" / ("s" + std::to_string(s));
            fs::create_directories(d);
            std::ofstream(d / "SKILL.md") << "---\nname: s\ndescription: d\n---\nbody\n";
        }
    }
    ~World() { fs::remove_all(root); }
};

void ReadPage(benchmark::State& state) {
    static World world;
    for (auto _ : state) benchmark::DoNotOptimize(plugins::read_doc(plugins::Paths::real(), std::nullopt));
}
BENCHMARK(ReadPage)->Unit(benchmark::kMillisecond);

void AddAndRemoveOne(benchmark::State& state) {
    static World world;
    const Json definition{{"transport", "http"}, {"url", "https://x"}};
    for (auto _ : state) {
        (void)plugins::add(plugins::Paths::real(), std::nullopt, "claude", "user", "bench", definition);
        // Only the add is timed; the next two calls deal with its entry while the clock is
        // stopped. The key's literal is split before bench because b and e are hex digits and
        // would be read as part of the \x1f escape.
        state.PauseTiming();
        (void)plugins::set_enabled(plugins::Paths::real(), std::nullopt, "claude", "user", "bench", false);
        (void)plugins::stash_drop(plugins::Paths::real().state_dir, "claude\x1fuser\x1f\x1f" "bench");
        state.ResumeTiming();
    }
}
BENCHMARK(AddAndRemoveOne)->Unit(benchmark::kMillisecond);

}  // namespace
