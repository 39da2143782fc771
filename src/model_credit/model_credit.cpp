/*
 * Turns one reply of the companion's service into one answer object. `read` asks under a time
 * limit and passes the body to `of_reply`, which sorts it into unreadable, refused, of another
 * kind, or good. The only state is the atomic limit, which tests may change while another thread
 * reads.
 */
#include "model_credit/model_credit.hpp"

#include <atomic>
#include <cstdint>

#include "base/json_parse.hpp"
#include "base/utf8.hpp"
#include "companion/instance_routes.hpp"
#include "gateway/refusal.hpp"

namespace corvex::model_credit {
namespace {

std::atomic<std::int64_t> g_credit_limit_ms{0};  // 0: instance::kReadLimit

std::chrono::milliseconds credit_limit() {
    // Loaded once, so the value tested is also the value used. Zero and negative settings both
    // fall back to the default.
    const auto set = g_credit_limit_ms.load();
    return set > 0 ? std::chrono::milliseconds(set) : instance::kReadLimit;
}

Json credit_unknown(const char* sentence) {
    Json out = Json::object();
    out["ok"] = false;
    out["code"] = "unknown";
    out["error"] = sentence;
    return out;
}

}  // namespace

Json not_offered() {
    Json out = Json::object();
    out["ok"] = false;
    out["code"] = "not_offered";
    out["error"] = "";
    return out;
}

Json of_reply(std::string_view body, bool status_ok) {
    auto doc = parse_json(utf8::trim(body));
    if (!doc || !doc->is_object()) return credit_unknown("Corvex answered without a document.");
    const auto kind = doc->find("kind");
    const bool is_kind = kind != doc->end() && kind->is_string();
    // Comes before the kind check, so an error document keeps its own refusal instead of becoming
    // "something else".
    if ((is_kind && kind->get_ref<const std::string&>() == "error") || !status_ok) return refusal::refused(*doc, "");
    if (!is_kind || kind->get_ref<const std::string&>() != kKind) return credit_unknown("Corvex answered with something else.");
    auto flag = [&](const char* key) {
        auto it = doc->find(key);
        // A missing or non-boolean flag counts as false.
        return it != doc->end() && it->is_boolean() && it->get<bool>();
    };
    auto copy = [&](const char* key) {
        auto it = doc->find(key);
        // A missing field becomes null, so the key is present in each good answer.
        return it == doc->end() ? Json(nullptr) : *it;
    };
    Json out = Json::object();
    out["ok"] = true;
    out["company_billed"] = flag("company_billed");
    out["manage_billing"] = flag("manage_billing");
    out["model_credit"] = copy("model_credit");
    out["credit_topup"] = copy("credit_topup");
    return out;
}

Json read() {
    auto read = instance::read_route_within(kKind, std::nullopt, {}, credit_limit());
    auto reply = std::move(read).reply();
    // No reply at all means the service is not offered, not that it failed.
    if (!reply) return not_offered();
    return of_reply(reply->body, reply->ok);
}

namespace testing {
void set_limit(std::chrono::milliseconds limit) { g_credit_limit_ms = limit.count(); }
}  // namespace testing

}  // namespace corvex::model_credit
