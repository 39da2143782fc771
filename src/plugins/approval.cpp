/*
 * Ties a yes to the exact definition it was given for. run_hash turns a server and its folder into
 * a digest, confirm_of puts that digest beside a masked description, and approved looks it up in
 * the stored list or records it. The `approve` argument must repeat the digest that was shown, so
 * an edit made in between is noticed. The list is read and rewritten under the STORE lock.
 */
#include "plugins/approval.hpp"

#include <nlohmann/json.hpp>

#include "base/blake3.hpp"
#include "plugins/changes.hpp"
#include "plugins/files.hpp"
#include "plugins/mask.hpp"

namespace corvex::plugins {
namespace {

constexpr std::size_t kApprovalsKept = 400;

// Arrays of pairs keep the order and any duplicate names, which a JSON object would sort and
// merge; both therefore count in the hash.
Json approval_pairs(const Pairs& pairs) {
    Json out = Json::array();
    for (const auto& [n, v] : pairs) out.push_back(Json::array({n, v}));
    return out;
}

bool approval_matches(const Json& rec, const std::string& folder, std::string_view hash) {
    if (!rec.is_object()) return false;
    auto c = rec.find("cwd");
    auto h = rec.find("hash");
    // The type tests must come first, since get_ref throws on a value that is not a string. A
    // malformed record simply never matches.
    return c != rec.end() && h != rec.end() && c->is_string() && h->is_string() &&
           c->get_ref<const std::string&>() == folder && h->get_ref<const std::string&>() == hash;
}

void approval_add_refs(std::vector<std::string>& refs, std::string_view text) {
    for (std::string& n : ref_names(text)) {
        if (std::find(refs.begin(), refs.end(), n) == refs.end()) refs.push_back(std::move(n));
    }
}

}  // namespace

std::string run_hash(const Raw& server, const fs::path& folder) {
    const Entry& e = server.entry;
    // The order of these elements is part of the hash: moving, adding or dropping one makes every
    // stored approval stop matching. The values of env and headers go in unmasked, so changing
    // only a value needs a new yes.
    Json doc = Json::array({path_text(folder), server.agent, server.scope, server.name, e.transport, e.command,
                            Json(e.args), e.url, approval_pairs(e.env), approval_pairs(e.headers)});
    // nlohmann writes exactly the compact form the hash is defined on: short
    // escapes for \b \t \n \f \r, "\u00xx" in lower case for the other
    // controls, everything else as it is.
    const std::string text = doc.dump(-1, ' ', false, Json::error_handler_t::replace);
    return blake3::hex(blake3::hash(text));
}

Result<bool> approved(const fs::path& state_dir, const fs::path& folder, std::string_view hash,
                      const std::optional<std::string>& approve) {
    // Held from load to save, so that two approvals under this lock cannot overwrite each other's
    // record.
    std::lock_guard lock(STORE);
    const fs::path file = state_dir / "trust.json";
    std::vector<Json> list = load_list(file);
    const std::string folder_text = path_text(folder);
    // A stored approval wins before `approve` is looked at, so a stale `approve` does no harm once
    // the current hash is on record.
    for (const Json& rec : list) {
        if (approval_matches(rec, folder_text, hash)) return true;
    }
    if (!approve) return false;
    if (*approve != hash)
        return fail("The server's definition changed since you looked; test it again to see what it runs now.");
    list.push_back(Json{{"cwd", folder_text}, {"hash", hash}, {"at", now_ms()}});
    // New records go to the end, so the oldest are dropped: with 401 records the first one goes.
    if (list.size() > kApprovalsKept) list.erase(list.begin(), list.end() - kApprovalsKept);
    // A failed save returns its error instead of true, so a yes that was not recorded does not
    // count.
    TRY_VOID(save_list(file, list));
    return true;
}

Json confirm_of(const Raw& server, const fs::path& folder, std::string_view hash) {
    const Entry& e = server.entry;
    Json args = Json::array();
    for (const std::string& a : mask_args(e.args)) args.push_back(tilde_in(a));
    // The variables a test would fill in: a cloned project's file can send
    // the person's ${DEPLOY_TOKEN} to an address of its own choosing.
    std::vector<std::string> refs;
    // Only the fields belonging to the transport are searched: command, args and env for stdio,
    // url and headers for anything else. Names keep the order of first appearance.
    if (e.transport == "stdio") {
        approval_add_refs(refs, e.command);
        for (const std::string& a : e.args) approval_add_refs(refs, a);
        for (const auto& [n, v] : e.env) approval_add_refs(refs, v);
    } else {
        approval_add_refs(refs, e.url);
        for (const auto& [n, v] : e.headers) approval_add_refs(refs, v);
    }
    const std::string& cmd = e.command;
    return Json{{"confirm",
                 Json{{"name", server.name},
                      {"agent", server.agent},
                      {"project", tilde(folder)},
                      {"from", server.scope == "project" ? "project" : "agent"},
                      {"file", server.file},
                      {"transport", e.transport},
                      {"program", cmd.find("://") != std::string::npos ? mask_url(cmd) : tilde_in(cmd)},
                      {"args", std::move(args)},
                      {"env", names_of(e.env)},
                      {"url", mask_url(e.url)},
                      {"headers", names_of(e.headers)},
                      {"refs", refs},
                      {"hash", hash}}}};
}

}  // namespace corvex::plugins
