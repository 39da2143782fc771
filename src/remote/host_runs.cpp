#include "remote/host_runs.hpp"

#include <mutex>

#include "base/json_parse.hpp"
#include "base/state_file.hpp"

namespace corvex::remote {
namespace {

constexpr std::string_view kRunsFile = "cloud-host-runs.json";

std::mutex g_runs_mutex;
std::optional<std::map<std::string, HostRun>> g_runs;  // guarded by g_runs_mutex

std::map<std::string, HostRun> runs_read() {
    std::map<std::string, HostRun> out;
    auto path = data_file(kRunsFile);
    if (!path) return out;
    auto bytes = state_file::read_file(*path, state_file::kDefaultMaxBytes);
    if (!bytes) {
        if (bytes.error().why == state_file::Unread::Why::TooLarge) (void)state_file::move_aside(*path);
        return out;
    }
    if (!*bytes) return out;
    auto doc = parse_json(**bytes);
    bool whole = doc && doc->is_object();
    if (whole) {
        for (const auto& [id, v] : doc->items()) {
            auto run = HostRun::from_json(v);
            if (!run) {
                whole = false;
                break;
            }
            if (run->valid()) out.emplace(id, std::move(*run));
        }
    }
    if (!whole) {
        (void)state_file::move_aside(*path);
        out.clear();
    }
    return out;
}

std::map<std::string, HostRun>& runs_locked() {
    if (!g_runs) g_runs = runs_read();
    return *g_runs;
}

}  // namespace

bool pinned(const HostRun& run) { return pin_ok(run.tmux_bin) && pin_ok(run.tmux_sock); }

std::string run_tmux(const HostRun& run) { return pinned(run) ? run.tmux() : "tmux -L cloud"; }

std::optional<HostRun> host_run(std::string_view id) {
    std::lock_guard lock(g_runs_mutex);
    auto& runs = runs_locked();
    auto it = runs.find(std::string(id));
    if (it == runs.end()) return std::nullopt;
    return it->second;
}

void set_run(std::string_view id, HostRun run) {
    std::lock_guard lock(g_runs_mutex);
    auto& runs = runs_locked();
    runs[std::string(id)] = std::move(run);
    save_runs(runs);
}

void forget_run(std::string_view id) {
    std::lock_guard lock(g_runs_mutex);
    auto& runs = runs_locked();
    runs.erase(std::string(id));
    save_runs(runs);
}

void save_runs(const std::map<std::string, HostRun>& runs) {
    auto path = data_file(kRunsFile);
    if (!path) return;
    Json doc = Json::object();
    for (const auto& [id, run] : runs) doc[id] = run.to_json();
    // A failed save leaves the previous file; the map stays as it is.
    (void)state_file::write_atomic(*path, doc.dump(), {.mode = 0600});
}

namespace testing {

void reset_runs() {
    std::lock_guard lock(g_runs_mutex);
    g_runs.reset();
}

}  // namespace testing

}  // namespace corvex::remote
