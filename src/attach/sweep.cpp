#include "attach/sweep.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "agents/blocking.hpp"
#include "app_state/app_state.hpp"
#include "attach/settings.hpp"
#include "base/utf8.hpp"
#include "command/call.hpp"
#include "command/registry.hpp"
#include "platform/shellenv.hpp"

namespace corvex::attach {

namespace fs = std::filesystem;

namespace {

// The part between the last "-cv-" and the final ".json" of a per-session
// settings name: "hybrid-" or "replace-" and 16 hexadecimal digits.
bool sweep_well_formed(std::string_view name) {
    const std::size_t end = name.size() - 5;
    const std::size_t cv = name.rfind("-cv-");
    if (cv == std::string_view::npos || cv + 4 > end) return false;
    std::string_view part = name.substr(cv + 4, end - (cv + 4));
    if (part.starts_with("hybrid-")) part.remove_prefix(7);
    else if (part.starts_with("replace-")) part.remove_prefix(8);
    else return false;
    return part.size() == 16 && std::all_of(part.begin(), part.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

// Older than `max_age` by the entry's own modification time (a link's, not
// its target's); a time in the future or unreadable metadata is not old.
bool sweep_old(int dir, const char* name, std::chrono::seconds max_age) {
    struct stat st {};
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    const auto modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    const auto now = std::chrono::system_clock::now();
    return modified < now && now - modified > max_age;
}

}  // namespace

void sweep_settings(const fs::path& folder, std::chrono::seconds max_age) {
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return;
    DIR* listing = ::fdopendir(dir);
    if (!listing) {
        ::close(dir);
        return;
    }
    while (const dirent* entry = ::readdir(listing)) {
        // Matched on the name as text; removed by the name's own bytes, in
        // this folder only: a link goes as a link, a folder stays.
        const std::string name = utf8::lossy(entry->d_name);
        bool remove = false;
        if (name.starts_with('.') && name.find("-cv-") != std::string::npos && name.ends_with(".tmp")) {
            remove = sweep_old(dir, entry->d_name, max_age);
        } else if ((name.starts_with("claude-hooks-cv-") || name.starts_with("queen-hooks-cv-")) &&
                   name.ends_with(".json")) {
            remove = !sweep_well_formed(name) || sweep_old(dir, entry->d_name, max_age);
        }
        if (remove) (void)::unlinkat(dir, entry->d_name, 0);
    }
    ::closedir(listing);
}

Status write_session_settings(const app::AppState& state) {
    (void)shellenv::login_env();
    if (state.hook_port == 0) return fail("The hook receiver is not listening, so no hook settings were written.");
    TRY_VOID(hooks::write_settings(state.claude_hooks, state.hook_port, state.hook_token, false));
    return hooks::write_settings(state.queen_hooks, state.hook_port, state.hook_token, true);
}

}  // namespace corvex::attach
