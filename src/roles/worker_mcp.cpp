/*
 * Manages the small MCP configuration files of worker sessions, one per session id in the data
 * folder. worker_mcp_config writes such a file, forget_worker_mcp_config removes one session's
 * files, and the sweeps remove those of sessions no longer wanted. The file name is the only link
 * between a file and its session: file_name builds it and worker_mcp_session reads the id back,
 * also from the names of temporaries. The naming therefore has to change in both places together.
 */
#include "roles/worker_mcp.hpp"

#include <cstdio>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>


#include "base/json.hpp"
#include "base/slot.hpp"
#include "base/state_file.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "agents/neighbours.hpp"
#include "agents/session_ids.hpp"
#include "callers/registry.hpp"
#include "workspace/workspace_file.hpp"

namespace corvex::roles {

namespace {

constexpr std::string_view kPrefix = "worker-mcp-";
constexpr std::string_view kSuffix = ".json";

std::string file_name(std::string_view session) { return std::string(kPrefix) + std::string(session) + ".json"; }

// "<pid>-<n>": the tail of the temporaries that state files are written through.
bool counter_tail(std::string_view tail) {
    // Exactly one dash with digits on both sides: "812-3" passes, while "-3", "812-" and "8-1-2"
    // do not, the last because its second dash is no digit.
    const std::size_t dash = tail.find('-');
    if (dash == std::string_view::npos || dash == 0 || dash + 1 == tail.size()) return false;
    for (std::size_t i = 0; i < tail.size(); ++i) {
        if (i != dash && !text::is_ascii_digit(tail[i])) return false;
    }
    return true;
}

// Records the session under the first lead of its chain.
void record_lead(std::string_view session, std::string_view lead) {
    // A session named as its own lead is not recorded, nor is a pair in which either id is
    // invalid.
    if (lead.empty() || lead == session || !agents::valid_session_id(session) || !agents::valid_session_id(lead)) return;
    caller::record_root(session, lead);
}

}  // namespace

std::optional<std::string> worker_mcp_session(std::string_view name) {
    std::string_view id;
    if (name.starts_with(kPrefix) && name.ends_with(kSuffix)) {
        // The prefix ends in "-" and the suffix begins with ".", so the two cannot overlap in a
        // name and the length cannot go below zero.
        id = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
    } else if (name.starts_with(".") && name.substr(1).starts_with(kPrefix)) {
        std::string_view rest = name.substr(1 + kPrefix.size());
        // 9 is the length of ".json.tmp" and 10 that of ".json.tmp-".
        // ".worker-mcp-s1.json.tmp-812-3" yields "s1", provided that is a valid session id.
        if (rest.ends_with(".json.tmp")) {
            id = rest.substr(0, rest.size() - 9);
        } else if (auto at = rest.rfind(".json.tmp-"); at != std::string_view::npos && counter_tail(rest.substr(at + 10))) {
            id = rest.substr(0, at);
        } else {
            return std::nullopt;
        }
    } else {
        return std::nullopt;
    }
    if (!agents::valid_session_id(id)) return std::nullopt;
    return std::string(id);
}

Result<fs::path> worker_mcp_config(const fs::path& data_dir, std::uint16_t port, std::string_view agent_token,
                                   std::string_view session, std::optional<std::string_view> lead) {
    // The session becomes part of a file name, so its form is checked before any path is built
    // from it.
    if (!agents::valid_session_id(session)) return fail("invalid session id");
    if (port == 0) return fail("The app's receiver is not listening, so a worker has no endpoint to reach.");
    if (auto refused = caller::expect(session, caller::Kind::Worker))
        return fail(*refused);
    if (lead) record_lead(session, *lead);

    // The document has the shape {"mcpServers": {"cloud": {"type", "url", "headers"}}}. The
    // session travels in the header, the port and the token in the URL.
    Json headers = Json::object();
    headers["X-WS-Session"] = std::string(session);
    Json cloud = Json::object();
    cloud["type"] = "http";
    cloud["url"] = "http://127.0.0.1:" + std::to_string(port) + "/agent/" + std::string(agent_token);
    cloud["headers"] = std::move(headers);
    Json servers = Json::object();
    servers["cloud"] = std::move(cloud);
    Json doc = Json::object();
    doc["mcpServers"] = std::move(servers);

    const fs::path file = data_dir / file_name(session);
    TRY_VOID(state_file::write_atomic(file, doc.dump(2, ' ', false, Json::error_handler_t::replace)));
    return file;
}

void forget_worker_mcp_config(const fs::path& data_dir, std::string_view session) {
    if (!agents::valid_session_id(session)) return;
    std::error_code ec;
    // A failure here does not stop the loop below, because opening the directory sets `ec` anew.
    fs::remove(data_dir / file_name(session), ec);
    // The fixed temporary name, and those of interrupted atomic writes.
    for (fs::directory_iterator it(data_dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = utf8::lossy(it->path().filename().string());
        // Temporaries start with a dot, which passes over the finished files of other sessions
        // early.
        if (!name.starts_with('.')) continue;
        if (worker_mcp_session(name) == std::string(session)) {
            std::error_code ignored;
            fs::remove(it->path(), ignored);
        }
    }
}

std::size_t sweep_worker_mcp_configs(const fs::path& folder, const std::function<bool(std::string_view)>& keep,
                                     std::chrono::seconds min_age) {
    std::size_t removed = 0;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return 0;
    // Taken once before the loop, so a file written while the sweep runs carries a later time and
    // is left alone by the test for `changed > now`.
    const auto now = fs::file_time_type::clock::now();
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const fs::path path = it->path();
        auto id = worker_mcp_session(utf8::lossy(path.filename().string()));
        if (!id || keep(*id)) continue;
        std::error_code st_ec;
        // Looks at the entry itself without following a link, so that links and directories
        // bearing a matching name stay.
        auto st = fs::symlink_status(path, st_ec);
        if (st_ec || fs::is_directory(st) || fs::is_symlink(st)) continue;
        auto changed = fs::last_write_time(path, st_ec);
        if (st_ec || changed > now) continue;
        // With a minimum of one hour, a file changed 59 minutes ago stays and one changed exactly
        // 60 minutes ago goes.
        if (now - changed < min_age) continue;
        if (fs::remove(path, st_ec) && !st_ec) ++removed;
    }
    return removed;
}

void sweep_ended_workers(const fs::path& data_dir) {
    auto ids = workspace::workspace_file::recorded_session_ids(data_dir / "workspace.json");
    // Without the recorded ids nothing may be removed: an empty set would make every session look
    // ended.
    if (!ids) return;
    std::set<std::string> kept(ids->begin(), ids->end());
    // The thread is detached and may outlive this call, so it owns copies of the path and the ids.
    // A session started after the ids were read is missing from `kept`; the one-hour minimum age
    // keeps its fresh file.
    std::thread([data_dir, kept = std::move(kept)] {
        const std::size_t removed = sweep_worker_mcp_configs(
            data_dir, [&](std::string_view id) { return kept.contains(std::string(id)); }, std::chrono::hours(1));
        if (removed > 0) std::fprintf(stderr, "removed %zu MCP configs of ended worker sessions\n", removed);
    }).detach();
}

}  // namespace corvex::roles
