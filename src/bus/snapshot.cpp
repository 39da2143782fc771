/*
 * Puts agents and their bus messages into one document, with each agent tied to the terminal
 * session it runs in where one is found. snapshot asks the running service for presence and takes
 * messages from bus_view or the service's list routes; for whichever half is missing it falls back
 * to registry.json through read_registry. Agents are handled first, because that pass fills the
 * map from agent id to session that the message rows then use. A session is found by climbing from
 * the agent's process through its parents until a terminal's process is met.
 */
#include "bus/snapshot.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <string_view>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/json_parse.hpp"
#include "base/state_file.hpp"
#include "base/unique_fd.hpp"
#include "bus/bus.hpp"
#include "bus/json_lookup.hpp"
#include "companion/bus_view.hpp"
#include "companion/data_dir.hpp"
#include "companion/instance_routes.hpp"
#include "platform/procs.hpp"

namespace corvex::bus {
namespace {

namespace fs = std::filesystem;

// Counts the processes looked at, the starting one included. It also ends a walk through parent
// data that forms a loop.
constexpr int kWalk = 16;

// The route's document when the service answered one of `kind`.
std::optional<Json> read_kind(const char* kind, const instance::Params& params) {
    auto reply = instance::read_route_within(kind, std::nullopt, params, instance::kReadLimit).reply();
    if (!reply) return std::nullopt;
    auto doc = std::move(*reply).json();
    if (!doc || !doc->is_object()) return std::nullopt;
    auto k = doc->find("kind");
    // A document of another kind, an error for example, counts as no answer, which lets snapshot
    // go on to its next source.
    if (k == doc->end() || *k != kind) return std::nullopt;
    return doc;
}

// The messages of a list document, last first, moved out of it; none when
// `messages` is not an array.
std::optional<std::vector<Json>> reversed_messages(Json& doc) {
    auto it = doc.find("messages");
    if (it == doc.end() || !it->is_array()) return std::nullopt;
    std::vector<Json> out(std::make_move_iterator(it->rbegin()), std::make_move_iterator(it->rend()));
    return out;
}

std::optional<Pid> pid_of(const Json& entry) {
    const Json* it = member(entry, "pid");
    if (!it) return std::nullopt;
    if (it->is_number_unsigned()) return static_cast<Pid>(it->get<std::uint64_t>());
    // Signed values are taken only from zero up; a negative pid gives none.
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<Pid>(it->get<std::int64_t>());
    return std::nullopt;
}

// The terminal session `pid` runs under: itself or one of its first
// ancestors is a terminal's process.
template <class ParentOf>
std::optional<std::string> walk_to_terminal(Pid pid, const TerminalMap& terminals, ParentOf&& parent_of) {
    Pid current = pid;
    for (int looked = 0; looked < kWalk; ++looked) {
        // With 300 a terminal's process, 500 a child of 400 and 400 a child of 300, the third look
        // finds the session. The process itself is tested before its parent is asked for.
        if (auto t = terminals.find(current); t != terminals.end()) return t->second;
        const std::optional<Pid> p = parent_of(current);
        // Parents 0 and 1 are the top of the process tree, so no terminal can follow, and a
        // process named as its own parent would repeat the same step.
        if (!p || *p < 2 || *p == current) return std::nullopt;
        current = *p;
    }
    return std::nullopt;
}

// Parents read on demand, each process at most once per snapshot. A whole
// process table costs a read of every process on the machine, while the
// presence rows ask only about the few chains of agents no terminal names.
class ParentsOnDemand {
public:
    std::optional<Pid> operator()(Pid pid) {
        // A failed lookup is stored as well, so a process that has gone is not asked about again
        // in the same snapshot.
        auto [at, fresh] = m_known.try_emplace(pid);
        if (fresh) at->second = procs::parent(pid);
        return at->second;
    }

private:
    std::unordered_map<Pid, std::optional<Pid>> m_known;
};

}  // namespace

// Besides the climb, registry_row uses the keys of this map to tell which processes are running.
ParentMap parent_map() {
    ParentMap out;
    for (const auto& p : procs::pairs()) out[p.pid] = p.ppid;
    return out;
}

std::optional<std::string> session_of(Pid pid, const ParentMap& parents, const TerminalMap& terminals) {
    // Without a process table there are no parents to climb, so just the process itself can match
    // a terminal.
    if (parents.empty()) {
        auto t = terminals.find(pid);
        return t == terminals.end() ? std::nullopt : std::optional(t->second);
    }
    return walk_to_terminal(pid, terminals, [&](Pid at) -> std::optional<Pid> {
        auto p = parents.find(at);
        return p == parents.end() ? std::nullopt : std::optional(p->second);
    });
}

Json registry_row(const Json& entry, const ParentMap& parents, const TerminalMap& terminals) {
    Json row = Json::object();
    row.get_ref<Json::object_t&>().reserve(10);  // no regrowth, which copies every member
    const Json id = as_is(entry, "agent_id");
    row["agent_id"] = id.is_string() ? id : Json("");
    for (const char* name : {"role", "status", "status_message", "project_root", "last_active"}) {
        row[name] = as_is(entry, name);
    }
    const Json transport = as_is(entry, "transport");
    row["host"] = as_is(transport, "host");
    // Zero stands for no readable pid, and such a row is never marked alive.
    const Pid pid = pid_of(entry).value_or(0);
    row["pid"] = pid;
    const bool alive = pid != 0 && parents.contains(pid);
    row["alive"] = alive;
    // A session is looked for only while the process runs, so a finished agent has a null session.
    std::optional<std::string> session = alive ? session_of(pid, parents, terminals) : std::nullopt;
    row["session"] = session ? Json(*session) : Json(nullptr);
    return row;
}

std::expected<Json, std::string> read_registry(const fs::path& file) {
    const std::string shown = file.string();
    // Not through a link, never blocking on a pipe, and no more than the
    // limit: the file is another program's and may be anything.
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) return std::unexpected(fmt::format("{}: {}", shown, os_error_text(errno)));
    // The checks are made on the open descriptor, not the path, so they hold for the very file
    // that is read below even if the path is replaced meanwhile.
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(fmt::format("{}: {}", shown, os_error_text(errno)));
    if (!S_ISREG(st.st_mode)) return std::unexpected(fmt::format("{}: not a regular file", shown));
    const auto too_large = [&](std::uint64_t size) {
        return fmt::format("{}: the file holds {} bytes, more than the {} bytes (16 MiB) the app reads", shown, size,
                           kRegistryMax);
    };
    if (static_cast<std::uint64_t>(st.st_size) > kRegistryMax) {
        return std::unexpected(too_large(static_cast<std::uint64_t>(st.st_size)));
    }
    // The file can grow after fstat, so the read has its own limit. When it is passed the real
    // size is unknown, and the message gives the limit plus one.
    auto bytes = state_file::read_all(fd.get(), kRegistryMax);
    if (!bytes && bytes.error() == EFBIG) return std::unexpected(too_large(kRegistryMax + 1));
    if (!bytes) return std::unexpected(fmt::format("{}: {}", shown, os_error_text(bytes.error())));
    auto doc = parse_json(*bytes);
    if (!doc) return std::unexpected("registry.json: " + doc.error().message);
    return std::move(*doc);
}

Json snapshot(const TerminalPairs& terminals) {
    TerminalMap terminal_map;
    // If a pid is listed twice, the later pair wins.
    for (const auto& [pid, session] : terminals) terminal_map[pid] = session;

    // None means the service gave no presence document and the registry is needed; an empty array
    // means it answered, so no fallback is made.
    std::optional<Json> presence;  // the agents array, or an empty one
    if (auto doc = read_kind("presence.list", {{"all", "true"}, {"all_projects", "true"}})) {
        auto it = doc->find("agents");
        presence = it != doc->end() && it->is_array() ? std::move(*it) : Json::array();
    }

    std::optional<std::vector<Json>> routed = bus_view::rows();
    if (!routed) {
        const instance::Params params{{"all", "true"}, {"limit", std::to_string(kSnapshotMessages)}};
        std::optional<Json> list = read_kind("bus.list", params);
        // The second route is tried only when the first gave no document of its kind. Either list
        // is turned round, and the fetched rows are handed to bus_view.
        if (!list) list = read_kind("agent.messages", params);
        if (list) {
            routed = reversed_messages(*list);
            if (routed) bus_view::refreshed(*routed);
        }
    }

    Json registry;
    // One missing half is enough to need the file. If it cannot be read the whole snapshot is
    // refused, even when the other half arrived.
    if (!presence || !routed) {
        auto read = read_registry(instance::data_dir() / "agents/registry.json");
        if (!read) {
            Json refused = Json::object();
            refused["ok"] = false;
            refused["error"] = read.error();
            return refused;
        }
        registry = std::move(*read);
    }

    SessionMap sessions;
    std::optional<ParentMap> parents;  // made once, when first needed
    const auto parents_now = [&]() -> const ParentMap& {
        if (!parents) parents = parent_map();
        return *parents;
    };
    Json agents = Json::array();
    if (presence) {
        // The views point into the strings of terminal_map, which must not change while this set
        // is in use.
        std::unordered_set<std::string_view> terminal_sessions;
        for (const auto& [pid, s] : terminal_map) terminal_sessions.insert(s);
        // One object serves the whole loop and is passed by reference, so agents that share
        // ancestors also share the lookups.
        ParentsOnDemand parent_of;
        agents.get_ref<Json::array_t&>().reserve(presence->size());
        for (auto& entry : *presence) {
            std::optional<std::string> session;
            const Json* app = member(entry, "app_session_id");
            // The session an entry names counts only if a given terminal has it. Otherwise a live
            // entry is placed by climbing from its pid.
            if (app && app->is_string() && terminal_sessions.contains(app->get_ref<const std::string&>()))
                session = app->get_ref<const std::string&>();
            const Json* alive = member(entry, "alive");
            if (!session && alive && *alive == true) {
                if (Pid pid = pid_of(entry).value_or(0); pid != 0)
                    session = walk_to_terminal(pid, terminal_map, parent_of);
            }
            // The row's id is the entry's own, read before the row takes it.
            if (const Json* id = member(entry, "agent_id"); session && id && id->is_string())
                sessions[id->get_ref<const std::string&>()] = *session;
            agents.push_back(agent_row(std::move(entry), session));
        }
    } else if (auto list = registry.is_object() ? registry.find("agents") : registry.end();
               registry.is_object() && list != registry.end() && list->is_array()) {
        const ParentMap& p = parents_now();
        for (const auto& entry : *list) {
            Json row = registry_row(entry, p, terminal_map);
            if (row["alive"] == true && row["session"].is_string()) {
                sessions[row["agent_id"].get<std::string>()] = row["session"].get<std::string>();
            }
            agents.push_back(std::move(row));
        }
    }

    Json messages = Json::array();
    if (routed) {
        messages.get_ref<Json::array_t&>().reserve(routed->size());
        // The session map must be complete by this point, since a message may concern an agent
        // anywhere in the list.
        for (auto& m : *routed) messages.push_back(routed_message(std::move(m), sessions));
    } else if (auto pad = registry.is_object() ? registry.find("scratchpad") : registry.end();
               registry.is_object() && pad != registry.end() && pad->is_array()) {
        // Pointers are sorted instead of entries, so no JSON is copied or moved; registry must
        // stay unchanged until the rows are made.
        std::vector<const Json*> order;
        for (const auto& e : *pad) order.push_back(&e);
        const auto stamp = [](const Json* e) -> const std::string* {
            if (!e->is_object()) return nullptr;
            auto it = e->find("timestamp");
            return it != e->end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
        };
        std::stable_sort(order.begin(), order.end(), [&](const Json* a, const Json* b) {
            const std::string* ta = stamp(a);
            const std::string* tb = stamp(b);
            // Entries without a text timestamp go last. The others are compared as plain strings,
            // greatest first, and equal ones keep their order in the file.
            if (!ta || !tb) return ta && !tb;
            return *ta > *tb;
        });
        // The cut comes after the sort, so the entries with the greatest timestamps are the ones
        // that stay.
        if (order.size() > kSnapshotMessages) order.resize(kSnapshotMessages);
        for (const Json* e : order) messages.push_back(registry_message(*e, sessions));
    }

    // Room for the three members first: a growing object copies the members
    // it holds (their names are const), and here that would be every row.
    Json out = Json::object();
    auto& members = out.get_ref<Json::object_t&>();
    members.reserve(3);
    members.emplace_back("ok", true);
    members.emplace_back("agents", std::move(agents));
    members.emplace_back("messages", std::move(messages));
    return out;
}

}  // namespace corvex::bus
