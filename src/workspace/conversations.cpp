/*
 * Gives an Orchestrator conversation its own copy of the shared MCP config, differing only in the
 * headers of the "cloud" server, and removes such copies again. file_name and session_of are two
 * halves of one naming scheme: the first builds the name that writing and forgetting use, the
 * second lets sweep recognise it in a directory listing. Writing and forgetting also keep the
 * caller registry in step, whereas sweep works on files alone.
 */
#include "workspace/conversations.hpp"

#include <unistd.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "queen_reg/queen_reg.hpp"
#include "agents/session_ids.hpp"
#include "app_state/app_state.hpp"
#include "base/json_parse.hpp"
#include "base/state_file.hpp"
#include "base/utf8.hpp"
#include "callers/registry.hpp"
#include "command/args.hpp"
#include "command/call.hpp"
#include "command/registry.hpp"

namespace corvex::conversations {
namespace fs = std::filesystem;
using agents::valid_session_id;

namespace {

constexpr std::string_view kPrefix = "queen-mcp-";

std::string file_name(std::string_view session) { return std::string(kPrefix) + std::string(session) + ".json"; }

// The session id in a conversation-file name, or "" when the name is not one.
// Besides ".json" and ".json.tmp", the leftovers of an interrupted atomic
// write (".json.tmp-<pid>-<n>") count as the conversation's files too.
std::string session_of(std::string_view name) {
    // A hidden name is accepted too: ".queen-mcp-S.json.tmp-4711-2" loses its dot and prefix, is
    // cut at the first ".json" and leaves "4711-2", whose two parts are digits, so S is answered
    // if it is a valid id. "4711-2-3" fails, because the part after the first dash is "2-3".
    if (name.starts_with(".")) name.remove_prefix(1);
    if (!name.starts_with(kPrefix)) return {};
    name.remove_prefix(kPrefix.size());
    auto cut = name.find(".json");
    if (cut == std::string_view::npos) return {};
    std::string_view id = name.substr(0, cut);
    std::string_view ending = name.substr(cut);
    bool ok = ending == ".json" || ending == ".json.tmp";
    if (!ok && ending.starts_with(".json.tmp-")) {
        std::string_view rest = ending.substr(10);
        auto dash = rest.find('-');
        auto digits = [](std::string_view s) {
            return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
        };
        ok = dash != std::string_view::npos && digits(rest.substr(0, dash)) && digits(rest.substr(dash + 1));
    }
    if (!ok || !agents::valid_session_id(id)) return {};
    return std::string(id);
}

}  // namespace

Result<fs::path> session_mcp_config(const fs::path& shared, std::string_view session) {
    if (!agents::valid_session_id(session)) return fail("invalid session id");
    auto read = state_file::read_bytes(shared);
    if (!read) return fail(read.error());
    // A read can succeed and still hold nothing; that case is reported as a missing file.
    if (!*read) return fail(os_error_text(ENOENT), shared.string());
    TRY(Json doc, parse_json(**read));
    if (!doc.is_object() || !doc.contains("mcpServers") || !doc["mcpServers"].is_object() ||
        !doc["mcpServers"].contains("cloud") || !doc["mcpServers"]["cloud"].is_object()) {
        return fail("the Orchestrator's MCP config has no cloud server");
    }
    // Asked before the write, so a refusal creates no file.
    if (auto refused = caller::expect(session, caller::Kind::Queen)) {
        return fail(*refused);
    }
    // The whole headers object is replaced, so headers the shared file gave "cloud" do not reach
    // the copy. The other servers and settings are carried over.
    Json headers = Json::object();
    headers["X-WS-Session"] = std::string(session);
    doc["mcpServers"]["cloud"]["headers"] = std::move(headers);
    if (!shared.has_parent_path()) return fail("no config dir");
    std::string text;
    // dump throws when a string is not valid UTF-8; here that becomes an ordinary error.
    try {
        text = doc.dump(2);
    } catch (const nlohmann::json::exception& e) {
        return fail(e.what());
    }
    const fs::path target = shared.parent_path() / file_name(session);
    // The copy names the app's MCP route, so it is private like the shared file.
    TRY_VOID(state_file::write_atomic(target, text, {.mode = 0600}));
    return target;
}

void forget_conversation(const fs::path& shared, std::string_view session) {
    // The id becomes part of a path, so it is checked before the unlink. The two calls below run
    // for an invalid id too.
    if (agents::valid_session_id(session) && shared.has_parent_path()) {
        ::unlink((shared.parent_path() / file_name(session)).c_str());
    }
    caller::forget(session);
    queen_reg::ended(std::string(session), std::nullopt);
}

std::uint64_t sweep(const fs::path& shared, const std::vector<std::string>& keep) {
    if (!shared.has_parent_path()) return 0;
    std::error_code ec;
    fs::directory_iterator it(shared.parent_path(), ec);
    if (ec) return 0;
    std::uint64_t removed = 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = utf8::lossy(it->path().filename().native());
        const std::string id = session_of(name);
        // The shared "queen-mcp.json" is skipped here as well: it lacks the dash that ends the
        // prefix.
        if (id.empty()) continue;
        if (std::find(keep.begin(), keep.end(), id) != keep.end()) continue;
        // Unlinks by the raw path, not the lossy name, and counts only removals that succeeded.
        if (::unlink(it->path().c_str()) == 0) ++removed;
    }
    return removed;
}

void register_commands(command::Registry& registry) {
    registry.add("queen_forget_conversation", [](command::Call& call) -> Result<Json> {
        TRY(auto state, call.state());
        TRY(auto a, command::args::QueenForgetConversation::read(call));
        forget_conversation(state->queen_mcp, a.session);
        return Json(nullptr);
    });
    registry.add("queen_sweep_conversation_configs", [](command::Call& call) -> Result<Json> {
        TRY(auto state, call.state());
        TRY(auto a, command::args::QueenSweepConversationConfigs::read(call));
        return Json(sweep(state->queen_mcp, a.keep));
    });
}

}  // namespace corvex::conversations
