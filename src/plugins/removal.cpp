/*
 * Keeps the staged removals as records in `pending.json` and carries them out later. Staging
 * appends a record with a due time, undoing erases it, and settling splits the list by that time,
 * edits the files for the due part and writes the rest back. Records are found by the key
 * rec_key() builds from agent, scope, folder and name, so an undo must pass the values the staging
 * had. STORE is held from loading the list to saving it, so one call cannot overwrite another's
 * change.
 */
#include "plugins/removal.hpp"

#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "plugins/changes.hpp"
#include "plugins/edits.hpp"
#include "plugins/entry.hpp"
#include "plugins/files.hpp"
#include "plugins/servers.hpp"

namespace corvex::plugins {
namespace {

constexpr std::uint64_t kRemovalDelayMs = 5000;

// Guards the clock below, which a test may replace while the detached settling thread reads it.
std::mutex g_removal_clock_mutex;
std::function<std::uint64_t()> g_removal_clock;

// The clock runs under the lock, so a replacement must not call set_clock() itself: the mutex is
// not recursive.
std::uint64_t removal_now() {
    std::lock_guard lock(g_removal_clock_mutex);
    return g_removal_clock ? g_removal_clock() : now_ms();
}

// A damaged record matches no key and so stays in the list instead of making get_ref throw.
bool removal_key_is(const Json& rec, std::string_view key) {
    if (!rec.is_object()) return false;
    auto it = rec.find("key");
    return it != rec.end() && it->is_string() && it->get_ref<const std::string&>() == key;
}

}  // namespace

Result<Json> stage_remove(const Paths& paths, const std::optional<fs::path>& cwd, std::string_view agent,
                          std::string_view scope, std::string_view name) {
    // Only the failure counts here: an agent and scope without a place are refused before anything
    // is written.
    TRY(Loc place, loc(paths, agent, scope, cwd));
    (void)place;
    TRY_VOID(check_place(paths.workspace, scope, cwd));
    Listing listing = raw_list(paths, cwd, false);
    bool found = false;
    for (const Raw& r : listing.servers) {
        // Plugin servers and inline TOML ones are listed with `editable` false, so no removal can
        // be staged for them.
        if (r.agent == agent && r.scope == scope && r.name == name && r.editable) {
            found = true;
            break;
        }
    }
    if (!found) return fail(utf8::shortened(name) + " is not configured any more.");
    const std::string key = rec_key(agent, scope, cwd, name);
    // The user place belongs to no project; its empty folder is read back as none in settle().
    const std::string cwd_text = (scope == "user" || !cwd) ? std::string() : path_text(*cwd);
    // In milliseconds: staged at 1000000, the removal is due at 1005000.
    const std::uint64_t due = removal_now() + kRemovalDelayMs;
    std::lock_guard lock(STORE);
    const fs::path file = paths.state_dir / "pending.json";
    std::vector<Json> list = load_list(file);
    // Staging the same server again replaces its record, which starts the delay anew.
    std::erase_if(list, [&](const Json& r) { return removal_key_is(r, key); });
    list.push_back(Json{{"key", key}, {"agent", agent}, {"scope", scope}, {"cwd", cwd_text}, {"name", name}, {"due", due}});
    TRY_VOID(save_list(file, list));
    return Json{{"due", due}};
}

Result<bool> undo_remove(const Paths& paths, const std::optional<fs::path>& cwd, std::string_view agent,
                         std::string_view scope, std::string_view name) {
    const std::string key = rec_key(agent, scope, cwd, name);
    std::lock_guard lock(STORE);
    const fs::path file = paths.state_dir / "pending.json";
    std::vector<Json> list = load_list(file);
    const std::size_t before = list.size();
    std::erase_if(list, [&](const Json& r) { return removal_key_is(r, key); });
    // Settled already or never staged: the file is left unwritten.
    if (list.size() == before) return false;
    TRY_VOID(save_list(file, list));
    return true;
}

std::vector<std::string> settle(const Paths& paths, bool force) {
    std::vector<std::string> messages;
    std::lock_guard lock(STORE);
    const fs::path file = paths.state_dir / "pending.json";
    std::vector<Json> list = load_list(file);
    if (list.empty()) return messages;
    const std::uint64_t now = removal_now();
    std::vector<Json> due;
    std::vector<Json> kept;
    for (Json& rec : list) {
        bool later = false;
        // A record whose `due` is missing or of another type counts as due. With 1005000 stored,
        // it waits at 1004999 and is taken at 1005000.
        if (!force && rec.is_object()) {
            auto d = rec.find("due");
            // The reader gives every non-negative whole number as unsigned.
            later = d != rec.end() && d->is_number_unsigned() && d->get<std::uint64_t>() > now;
        }
        (later ? kept : due).push_back(std::move(rec));
    }
    for (const Json& rec : due) {
        if (!rec.is_object()) continue;
        auto str = [&](const char* k) -> std::optional<std::string> {
            auto it = rec.find(k);
            if (it == rec.end() || !it->is_string()) return std::nullopt;
            return it->get<std::string>();
        };
        auto agent = str("agent");
        auto scope = str("scope");
        auto name = str("name");
        if (!agent || !scope || !name) continue;
        std::optional<fs::path> cwd;
        if (auto c = str("cwd"); c && !c->empty()) cwd = fs::path(*c);
        auto place = loc(paths, *agent, *scope, cwd);
        if (!place) {
            messages.push_back(place.error().message);
            continue;
        }
        const std::string key = rec_key(*agent, *scope, cwd, *name);
        // The stash is tried first; the agent's own file is edited only when the stash has nothing
        // under this key.
        if (stash_take(paths.state_dir, key)) {
            if (auto dropped = stash_drop(paths.state_dir, key); !dropped) {
                messages.push_back(dropped.error().message);
                continue;
            }
        } else if (auto removed = take_out(*place, *name); !removed) {
            messages.push_back(removed.error().message);
            continue;
        }
        // Forgotten so that a server added later under the same key does not show the old result.
        const fs::path tests = paths.state_dir / "tests.json";
        std::vector<Json> results = load_list(tests);
        const std::size_t before = results.size();
        std::erase_if(results, [&](const Json& r) { return removal_key_is(r, key); });
        if (results.size() != before) {
            if (auto saved = save_list(tests, results); !saved) messages.push_back(saved.error().message);
        }
    }
    // Saved after the edits: if the process ends in between, the records are still there for the
    // next start.
    if (!due.empty()) {
        if (auto saved = save_list(file, kept); !saved) messages.push_back(saved.error().message);
    }
    return messages;
}

// Detached, so starting up does not wait for the file edits. Forced, so a removal whose delay was
// cut short by the last exit is carried out too.
void settle_at_start() {
    std::thread([] {
        // The messages name files and servers, never a definition.
        for (const std::string& m : settle(Paths::real(), true))
            fmt::print(stderr, "MCP-server removal at start: {}\n", m);
    }).detach();
}

namespace testing {
void set_clock(std::function<std::uint64_t()> clock) {
    std::lock_guard lock(g_removal_clock_mutex);
    g_removal_clock = std::move(clock);
}
}  // namespace testing

}  // namespace corvex::plugins
