/*
 * Turns the companion's audit output into one answer object with an "ok" flag. The registered
 * command calls read, which checks the capabilities, runs the command line and passes the result
 * to of_run. Nothing is thrown away silently: a step that fails ends the path with a failure code.
 */
#include "exchange_audit/exchange_audit.hpp"

#include "command/frame.hpp"
#include "command/registry.hpp"
#include "companion/instance.hpp"
#include "gateway/health.hpp"
#include "gateway/intel.hpp"
#include "gateway/refusal.hpp"

namespace corvex::exchange_audit {

Json failure(std::string_view code) {
    Json out = Json::object();
    out["ok"] = false;
    out["code"] = std::string(code);
    out["error"] = "";
    return out;
}

bool offered(const Json& caps) {
    if (!caps.is_object()) return false;
    // Either the listed kind or the audit verb is enough; a missing or non-array "kinds" falls
    // through to the verb lookup.
    if (auto kinds = caps.find("kinds"); kinds != caps.end() && kinds->is_array()) {
        for (const auto& k : *kinds) {
            if (k.is_string() && k.get_ref<const std::string&>() == kKind) return true;
        }
    }
    return intel::verb_via(caps, "cloud.exchange", "audit").has_value();
}

Json of_run(bool success, const Json& doc) {
    const auto kind = doc.is_object() ? doc.find("kind") : doc.end();
    const bool is_kind = doc.is_object() && kind != doc.end() && kind->is_string();
    // An error document is tested before the exit success, so a failed run that explains itself is
    // answered with its refusal instead of "unreadable".
    if (is_kind && kind->get_ref<const std::string&>() == "error") return refusal::refused(doc, "");
    if (success && is_kind && kind->get_ref<const std::string&>() == kKind) {
        auto entries = doc.find("entries");
        if (entries != doc.end() && entries->is_array()) {
            Json out = Json::object();
            out["ok"] = true;
            auto total = doc.find("total");
            // A missing total becomes null, while missing or non-array entries make the whole
            // answer unreadable.
            out["total"] = total == doc.end() ? Json(nullptr) : *total;
            out["entries"] = *entries;
            return out;
        }
    }
    return failure("unreadable");
}

Json read() {
    auto caps = health::caps();
    if (!caps || !offered(*caps)) return failure("not_offered");
    auto ran = instance::cli_json_within({"cloud", "exchange", "audit", "--json"}, kLimit, kOutputLimit);
    if (!ran) return failure("unavailable");
    return of_run(ran->success, ran->doc);
}

void register_commands(command::Registry& registry) {
    registry.add("exchange_audit", [](command::Call&) -> Result<Json> {
        return command::frame::fallback_value([] { return read(); }, failure("unavailable"));
    });
}

}  // namespace corvex::exchange_audit
