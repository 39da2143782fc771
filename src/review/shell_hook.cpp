/*
 * Turns the hook events of an agent's shell commands into touched paths of its running turn. A
 * start event snapshots the worktree and stores the tree in the shared shell table under session
 * and tool id; the matching end event takes that entry out, snapshots again and adds the paths
 * that differ to the session's index. A denied event only drops the entry. shell_hook_wanted
 * filters the events, shell_hook finds the host, and shell_tool does the work.
 */
#include "review/shell_hook.hpp"

#include <chrono>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "command/call.hpp"
#include "review/snapshot.hpp"
#include "review/store.hpp"
#include "review/turns.hpp"

namespace corvex::review {
namespace {

constexpr std::uint64_t kHookShellMaxAge = 3'600'000;
constexpr std::uint64_t kHookReuseMs = 1000;
constexpr auto kHookSlowStart = std::chrono::milliseconds(1800);

std::string hook_text(const Json& hook, const char* key) {
    auto it = hook.find(key);
    return it != hook.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Tools behind a server carry prefixes: "mcp__x__ctx_shell" gives "ctx_shell", and a name without
// "__" is returned whole.
std::string_view hook_last_part(std::string_view name) {
    const std::size_t cut = name.rfind("__");
    return cut == std::string_view::npos ? name : name.substr(cut + 2);
}

// Testing may stretch a start to cross the 1.8 s line.
std::function<void()>& hook_start_delay() {
    static std::function<void()> delay;
    return delay;
}

}  // namespace

bool shell_hook_wanted(const Json& hook) {
    if (!hook.is_object()) return false;
    const std::string event = hook_text(hook, "hook_event_name");
    if (event != "PreToolUse" && event != "PostToolUse" && event != "PostToolUseFailure" &&
        event != "PermissionDenied")
        return false;
    // Kept in a named string because the view taken from it on the next line must not outlive it.
    const std::string tool = hook_text(hook, "tool_name");
    const std::string_view last = hook_last_part(tool);
    if (last != "Bash" && last != "shell" && last != "execute" && last != "ctx_shell" && last != "ctx_execute")
        return false;
    return !hook_text(hook, "ws_session").empty() && !hook_text(hook, "cwd").empty();
}

void shell_hook(const command::Host& app, const Json& hook, bool from_host) {
    init(app);
    const std::string name = hook_text(hook, "hook_event_name");
    // Every name other than these two becomes "end", so events must have passed shell_hook_wanted
    // first.
    const std::string event = name == "PreToolUse" ? "start" : name == "PermissionDenied" ? "denied" : "end";
    const std::string id = hook_text(hook, "ws_session");
    // A call without an id uses this fixed key, so that its start and end still meet in the table.
    std::string tool_id = "bash";
    if (auto it = hook.find("tool_use_id"); it != hook.end() && it->is_string()) tool_id = it->get<std::string>();
    if (!safe_id(id)) return;
    auto here = hostfs::At::of(std::nullopt);
    hostfs::At at = *here;
    // Only a start needs the host looked up: an end uses the place stored by its start, and a
    // denial needs just the key.
    if (event == "start") {
        std::optional<std::string> host;
        // A noted host wins over the one in the stored index. With neither, the place stays this
        // computer.
        if (auto noted = noted_host(id)) {
            host = *noted;
        } else if (auto index = load(id); index && !index->root.empty()) {
            host = index->host;
        } else {
            host = std::nullopt;
        }
        if (host) {
            auto place = hostfs::At::of(host);
            if (!place) return;
            at = *place;
        }
        if (at.here() && from_host) return;
    }
    if (auto done = shell_tool(at, id, hook_text(hook, "cwd"), event, tool_id); !done)
        std::fprintf(stderr, "review shell %s: %s\n", event.c_str(), done.error().message.c_str());
}

Status shell_tool(const hostfs::At& at, const std::string& id, const std::string& cwd, std::string_view event,
                  const std::string& tool_id) {
    const auto key = std::make_pair(id, tool_id);
    if (event == "start") {
        const auto top = toplevel(at, cwd);
        if (!top) return {};
        // Measured from before the test delay and the snapshot, so both count towards the slow
        // limit.
        const auto began = std::chrono::steady_clock::now();
        if (auto& delay = hook_start_delay()) delay();
        std::string tree;
        const auto last = recent(at.alias(), *top);
        const std::uint64_t now = now_ms();
        // A snapshot at most a second old is reused: one from 800 ms ago is, one from 1200 ms ago
        // is not. The first test also covers a clock that went back, where the unsigned difference
        // would wrap.
        if (last && (now <= last->at_ms || now - last->at_ms <= kHookReuseMs)) {
            tree = last->tree;
        } else {
            TRY(tree, snapshot(at, *top));
        }
        // The table is held only for this block. busy_with takes it while reject_file holds the
        // store lock, so taking the store lock inside here would reverse the order and could
        // deadlock.
        if (auto table = shells().lock()) {
            const std::uint64_t t = now_ms();
            // Drops entries an hour old or more, whose end never arrived; left in place they would
            // keep the worktree busy.
            std::erase_if(**table, [&](const auto& item) {
                return t >= item.second.started_ms && t - item.second.started_ms >= kHookShellMaxAge;
            });
            (**table)[key] = Shell{place_key(at.alias(), *top), tree, t};
        }
        if (std::chrono::steady_clock::now() - began > kHookSlowStart) {
            std::lock_guard lock(store_lock());
            TRY(Index index, load(id));
            if (same_place(index, at.alias(), *top) && !index.turns.empty() && !index.turns.back().end) {
                index.turns.back().uncertain = true;
                TRY_VOID(save(index));
            }
        }
        return {};
    }
    if (event == "end") {
        std::optional<Shell> shell;
        if (auto table = shells().lock()) {
            auto it = (*table)->find(key);
            if (it != (*table)->end()) {
                shell = std::move(it->second);
                (*table)->erase(it);
            }
        }
        // Without a recorded start there is no tree to compare with, so the event is ignored.
        if (!shell) return {};
        TRY(const hostfs::At place, hostfs::At::of(shell->place.first));
        const fs::path root = shell->place.second;
        // Both git steps run before the store lock is taken, so other users of the store do not
        // wait for them.
        TRY(const std::string tree, snapshot(place, root));
        TRY(auto paths, changed_paths(place, root, shell->tree, tree));
        if (paths.empty()) return {};
        std::lock_guard lock(store_lock());
        TRY(Index index, load(id));
        // The session may have moved to another worktree meanwhile; paths of the old one do not
        // belong in its index.
        if (!same_place(index, place.alias(), root)) return {};
        add_touched(index, std::move(paths));
        return save(index);
    }
    if (event == "denied") {
        // A denied command never ran, so there is nothing to compare.
        if (auto table = shells().lock()) (*table)->erase(key);
    }
    return {};
}

namespace testing {
void set_shell_start_delay(std::function<void()> delay) { hook_start_delay() = std::move(delay); }
}  // namespace testing

}  // namespace corvex::review
