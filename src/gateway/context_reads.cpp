// The documents the companion keeps about a session or a project.
#include "gateway/context.hpp"

#include <nlohmann/json.hpp>

#include "companion/cloud_doc.hpp"
#include "gateway/words.hpp"
#include "platform/platform.hpp"

namespace corvex::context {
namespace {

using gateway::is_text;
using gateway::member;
using gateway::text_of;

constexpr std::string_view kNoSession = "This session has no Corvex session id.";
constexpr std::string_view kNoCheckout = "This task has no checkout on this computer.";
constexpr std::size_t kMaxReceipts = 8;

// A missing or non-boolean value does not count as false, so a receipt is marked broken only when
// the document says so outright.
bool is_false(const Json* v) { return v && v->is_boolean() && !v->get<bool>(); }

// `intact` of `object` inside the document is the boolean false.
bool broken(const Json& doc, const char* object) {
    const Json* o = member(doc, object);
    return o && is_false(member(*o, "intact"));
}

// The folder is given three times: plain in the service query, quoted in the command words, and as
// the place to run. A refused folder answers with a null via, as no way was tried.
Json project_read(const fs::path& folder, std::string_view kind, std::string_view words) {
    if (!folder_ok(folder)) return failed(kNoProject, std::nullopt);
    const std::string root = folder.string();
    return read(kind, {{"project_root", root}}, std::string(words) + " --json --project-root " + gateway::sq(root),
                folder);
}

}  // namespace

// The letters are compared as ASCII ranges, so the result does not depend on the locale. Blanks,
// quotes and slashes are refused.
bool session_ok(std::string_view id) {
    if (id.empty() || id.size() > 128) return false;
    for (char c : id) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '.' || c == ':' || c == '_';
        if (!ok) return false;
    }
    return true;
}

Json session_read(std::string_view id, std::string_view kind, std::string_view words) {
    // Checked before anything is asked, so a malformed id reaches neither the service nor the
    // command line.
    if (!session_ok(id)) return failed(kNoSession, std::nullopt);
    return read(kind, {{"session", std::string(id)}}, std::string(words) + " --json --session " + gateway::sq(id),
                platform::home());
}

Json context(std::string_view id) { return session_read(id, "session.context", "session context"); }
Json cost(std::string_view id) { return session_read(id, "session.cost", "session cost"); }

Json overlays(const fs::path& folder) { return project_read(folder, "overlays.list", "overlays list"); }
Json checkpoints(const fs::path& folder) { return project_read(folder, "checkpoints.list", "checkpoints list"); }

Json task_trace(const fs::path& folder, std::uint64_t number) {
    // Task number 0 is treated like a missing checkout.
    if (number == 0 || !folder_ok(folder)) return failed(kNoCheckout, std::nullopt);
    // Only Neither matters here; even when the service offers the trace, the command line is used.
    if (offered_now("task.trace") == Via::Neither) return unsupported("task.trace");
    // The words go as an argument vector, so nothing needs quoting.
    auto ran = instance::run_argv_env({"task", "trace", std::to_string(number), "--json"}, folder, std::nullopt,
                                   instance::shell_limit(), {});
    if (!ran) return failed_run(ran.error());
    std::optional<Json> doc = cloud::json_doc(ran->out);
    // A document under another contract is dropped, and answer then reports it as if none had
    // come.
    if (doc && !is_text(member(*doc, "contract"), "local-read/1")) doc.reset();
    // The code is picked out before answer runs, because an error answer carries only the message.
    std::optional<std::string> code;
    if (doc && is_text(member(*doc, "kind"), "error")) {
        const Json* error = member(*doc, "error");
        if (const Json* c = error ? member(*error, "code") : nullptr; c && c->is_string()) code = c->get<std::string>();
    }
    Json out = answer(doc, "task.trace", Way::Cli);
    if (code) out["code"] = *code;
    return out;
}

// Gives one of three shapes: the document itself with chain_broken added, or the session id with
// an error, with or without the unsupported flag.
Json receipt_of(std::string_view id, const Json& answer) {
    const Json* state = member(answer, "state");
    const Json* why = member(answer, "why");
    Json out = Json::object();
    if (is_text(state, "unsupported")) {
        out["session_id"] = std::string(id);
        out["error"] = why ? *why : Json();
        out["unsupported"] = true;
        return out;
    }
    if (is_text(state, "ok")) {
        const Json* doc = member(answer, "doc");
        out = doc ? *doc : Json();
        // Worked out before a non-object document is replaced. An intact of false in either ledger
        // or audit is enough; a document with neither object gives false.
        const bool chain_broken = broken(out, "ledger") || broken(out, "audit");
        // A document that is no object cannot carry the flag; the receipt
        // then shows the flag alone.
        if (!out.is_object()) out = Json::object();
        out["chain_broken"] = chain_broken;
        return out;
    }
    out["session_id"] = std::string(id);
    // A missing or non-text reason is replaced, so error is never null in this branch.
    out["error"] = why && why->is_string() ? *why : Json("Corvex gave no answer.");
    return out;
}

Json receipts(const std::vector<std::string>& ids) {
    Json items = Json::array();
    for (const std::string& id : ids) {
        // Counts receipts, not ids: skipped ids use no place, but failed reads do. Ten ids with
        // three malformed give seven items. A repeated id is read again.
        if (items.size() == kMaxReceipts) break;
        if (!session_ok(id)) continue;
        Json answer = session_read(id, "session.value", "session value");
        Json item = Json::object();
        const Json* via = member(answer, "via");
        // An answer without a via still gets the key, as null.
        item["via"] = via ? *via : Json();
        item["receipt"] = receipt_of(id, answer);
        items.push_back(std::move(item));
    }
    return items;
}

}  // namespace corvex::context
