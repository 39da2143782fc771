#include "app/ws_info.hpp"

#include <future>

#include <nlohmann/json.hpp>

#include "bus/bus.hpp"
#include "app/app_state.hpp"
#include "app/call.hpp"
#include "terminals/launch.hpp"
#include "app/registry.hpp"
#include "app/task_pool.hpp"
#include "platform/platform.hpp"
#include "base/utf8.hpp"

namespace corvex::app::ws_info {
namespace {

// Paths as the platform displays them: bytes that are not UTF-8 replaced.
std::string shown(const std::filesystem::path& p) { return utf8::lossy(p.native()); }

// The lookup runs on a worker of the pool, as slow lookups do; a worker that
// cannot be had counts as a failed lookup.
std::optional<person::Person> lookup_on_pool() {
    auto done = std::make_shared<std::promise<person::Person>>();
    auto answer = done->get_future();
    auto started = TaskPool::shared().spawn([done] {
        try {
            done->set_value(person::lookup());
        } catch (...) {
            done->set_exception(std::current_exception());
        }
    });
    if (!started) return std::nullopt;
    try {
        return answer.get();
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace

Json info(const AppState& state, const std::optional<person::Person>& who) {
    Json out = Json::object();
    out["hook_port"] = state.hook_port;
    out["settings_path"] = shown(state.claude_hooks);
    out["home"] = shown(platform::home());
    out["data_dir"] = shown(bus::data_dir());
    out["queen_dir"] = shown(state.queen_dir);
    out["shell_dir"] = shown(terminals::launch::shell_dir());
    out["login"] = who ? who->login : std::string();
    out["full_name"] = who && who->full_name ? Json(*who->full_name) : Json(nullptr);
    return out;
}

void register_commands(Registry& registry) {
    registry.add("ws_info", [](Call& call) -> Result<Json> {
        TRY(auto state, call.state());
        return info(*state, lookup_on_pool());
    });
}

}  // namespace corvex::app::ws_info
