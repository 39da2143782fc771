#include "attach/sweep.hpp"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "agents/blocking.hpp"
#include "app/app_state.hpp"
#include "app/call.hpp"
#include "app/registry.hpp"
#include "base/utf8.hpp"
#include "hooks/settings.hpp"
#include "platform/shellenv.hpp"

namespace corvex::attach {

namespace fs = std::filesystem;

namespace {

bool well_formed_part(std::string_view part) {
    std::string_view rest;
    if (part.starts_with("hybrid-")) rest = part.substr(7);
    else if (part.starts_with("replace-")) rest = part.substr(8);
    else return false;
    return rest.size() == 16 && std::all_of(rest.begin(), rest.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

}  // namespace

void sweep_settings(const fs::path& folder, std::chrono::seconds max_age) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    const auto now = std::chrono::system_clock::now();
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return;
        const fs::path path = it->path();
        const std::string name = utf8::lossy(path.filename().string());
        auto old = [&] {
            struct stat st {};
            if (::lstat(path.c_str(), &st) != 0) return false;
            const auto changed = std::chrono::system_clock::time_point(
                std::chrono::duration_cast<std::chrono::system_clock::duration>(
                    std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
            return changed < now && now - changed > max_age;
        };
        std::error_code ignored;
        if (name.starts_with('.') && name.find("-cv-") != std::string::npos && name.ends_with(".tmp")) {
            if (old()) fs::remove(path, ignored);
            continue;
        }
        if ((name.starts_with("claude-hooks-cv-") || name.starts_with("queen-hooks-cv-")) && name.ends_with(".json")) {
            const std::string_view stem = std::string_view(name).substr(0, name.size() - 5);
            const std::size_t at = stem.rfind("-cv-");
            if (!well_formed_part(stem.substr(at + 4)) || old()) fs::remove(path, ignored);
        }
    }
}

Status write_session_settings(const app::AppState& state) {
    (void)shellenv::login_env();
    if (state.hook_port == 0) return fail("The hook receiver is not listening, so no hook settings were written.");
    TRY_VOID(hooks::write_settings(state.claude_hooks, state.hook_port, state.hook_token, false));
    return hooks::write_settings(state.queen_hooks, state.hook_port, state.hook_token, true);
}

void register_commands(app::Registry& registry) {
    registry.add("refresh_session_settings", [](app::Call& call) -> Result<Json> {
        TRY(auto state, call.state());
        TRY_VOID(write_session_settings(*state));
        return Json(nullptr);
    });
}

}  // namespace corvex::attach
