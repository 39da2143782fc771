// The sync tick over one checkout with 30 worktrees, its host holding the 30
// partner worktrees in a fresh report (so no host is asked), against the bare
// scan script the tick runs, started here with bash. Target: the tick at
// most 5% over the script. Not run by CI.
#include <stdlib.h>

#include <filesystem>

#include <benchmark/benchmark.h>

#include "base/text.hpp"
#include "host_moves/host_sync.hpp"
#include "host_moves/remote_move.hpp"
#include "platform/off_main.hpp"
#include "platform/process.hpp"

namespace {

using namespace corvex;
namespace fs = std::filesystem;

// Counts the main checkout too: setup() adds worktrees 1 to 29 beside it, and BM_Tick expects
// exactly 30 mirrors.
constexpr int kWorktrees = 30;

// A failed start, a timeout or a non-zero exit aborts the whole process, so no benchmark runs on a
// half-built fixture.
std::string run(const fs::path& cwd, const std::string& line) {
    process::Command c("/bin/bash", {"-c", line});
    c.cwd = cwd;
    auto r = off_main::output_within(std::move(c), std::chrono::minutes(10));
    if (!r || !r->status.success()) std::abort();
    return text::trimmed_ascii(r->out);
}

// Returned from the lambda in setup() as a temporary, so the static is built in place. A copy
// would have a destructor too, and would delete the folder while it is still in use.
struct Setup {
    fs::path base;  // the fixture's folder, which goes with the process
    fs::path root;
    std::vector<host_sync::Target> targets;
    ~Setup() {
        std::error_code ec;
        if (!base.empty()) fs::remove_all(base, ec);
    }
};

const Setup& setup() {
    static const Setup s = [] {
        std::string tmpl = (fs::temp_directory_path() / "corvex-bench-XXXXXX").string();
        // mkdtemp writes the final name into the buffer it is given, hence a writable string.
        const fs::path base = ::mkdtemp(tmpl.data());
        const fs::path root = base / "app";
        // Gives the clone a real upstream to track. The identity is passed with -c so that the
        // commit does not depend on the user's git configuration.
        run(base, "git init -q --bare -b main origin.git && git clone -q origin.git app 2>/dev/null && cd app && "
                  "echo one > a.txt && git add a.txt && git -c user.name=B -c user.email=b@x commit -qm one && "
                  "git push -q origin main");
        std::string make;
        for (int i = 1; i < kWorktrees; ++i) {
            const std::string b = "feat/w" + std::to_string(i);
            // The fetch makes sure origin/feat/wN exists before --track needs it.
            make += "git push -q origin main:" + b + " && git fetch -q origin && git worktree add -q --track -b " + b +
                    " ../wt" + std::to_string(i) + " origin/" + b + " && ";
        }
        // Each piece ends in "&&", so "true" closes the chain, and one failing step fails it all.
        run(root, make + "true");
        // Every branch was pushed from main, so one commit serves as head and upstream of all 30
        // rows.
        const std::string head = run(root, "git rev-parse HEAD");
        host_sync::HostRep rep;
        for (int i = 0; i < kWorktrees; ++i) {
            host_sync::Row r;
            r.root = "~/src/app";
            r.path = "/home/u/src/wt" + std::to_string(i);
            // Row 0 pairs with main and row 7 with feat/w7, the names given to the local worktrees
            // above.
            r.branch = i == 0 ? "main" : "feat/w" + std::to_string(i);
            r.head = head;
            r.upstream = head;
            r.dirty = false;
            r.busy = false;
            rep.rows.push_back(r);
        }
        rep.fetched_at = host_sync::now() + std::chrono::hours(1);  // fresh for the whole run
        // The key must equal the alias in the target below, under which the tick asks for the
        // report.
        if (auto lock = host_sync::shared().lock()) (*lock)->reports["bench-host"] = rep;
        return Setup{base, root, {{"bench-host", "Bench", root.string(), "~/src/app"}}};
    }();
    return s;
}

void BM_BareScanScript(benchmark::State& state) {
    const auto& s = setup();
    const std::string script = host_sync::scan_script({s.root.string()}, false, true, true);
    for (auto _ : state) {
        auto r = off_main::output_within(process::Command("/bin/bash", {"-c", script}), std::chrono::minutes(5));
        // The scan counts as complete only if its end marker came through.
        if (!r || r->out.find("@@end") == std::string::npos) std::abort();
    }
}
BENCHMARK(BM_BareScanScript)->Unit(benchmark::kMillisecond)->Iterations(8);

void BM_Tick(benchmark::State& state) {
    const auto& s = setup();
    const auto mac = remote_move::mac_runner();
    (void)mac("true", std::nullopt, std::chrono::seconds(30));  // the login environment, read once per process
    for (auto _ : state) {
        // The last two callbacks are stubs, so the work they stand in for is not in the measured
        // time.
        auto t = host_sync::tick_with(
            mac, [&](const std::string& alias) { return std::optional(host_sync::host_report(alias, s.targets)); },
            [](const auto&, const auto&, const auto&) { return false; },
            [](const auto&, const auto&, const auto&) { return host_sync::Rel{}; }, s.targets, false);
        // A tick that skipped worktrees or saw drift would do different work, so its time is not
        // accepted.
        if (!t || t->mirrors.size() != kWorktrees || !t->drift.empty()) std::abort();
    }
}
BENCHMARK(BM_Tick)->Unit(benchmark::kMillisecond)->Iterations(8);

}  // namespace
