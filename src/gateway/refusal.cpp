/*
 * Rebuilds a companion error document as the front end's refusal object, copying only chosen
 * members. Lookups go through `member`, which answers null for whatever is absent, so a malformed
 * document falls through to the defaults. The two checks then decide which optional members are
 * copied.
 */
#include "gateway/refusal.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <string>
#include <utility>

namespace corvex::refusal {
namespace {

// The size is tested in bytes, and digits and capitals fail: "api_url" passes, "url2" does not.
bool field_ok(const Json& v) {
    if (!v.is_string()) return false;
    const auto& s = v.get_ref<const std::string&>();
    if (s.empty() || s.size() > 64) return false;
    for (char c : s)
        if (!((c >= 'a' && c <= 'z') || c == '_')) return false;
    return true;
}

bool detail_ok(const Json& v, std::size_t limit) {
    if (!v.is_string()) return false;
    const auto& s = v.get_ref<const std::string&>();
    if (s.empty() || s.size() > limit) return false;
    for (char c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_')) return false;
    return true;
}

// Returns a reference to one static null for a non-object or an absent key, so lookups can be
// chained without checks between them. Otherwise the reference points into `object`, which must
// outlive it.
const Json& member(const Json& object, const char* key) {
    static const Json null;
    if (!object.is_object()) return null;
    auto it = object.find(key);
    return it == object.end() ? null : *it;
}

}  // namespace

Json refused(const Json& document, std::string_view fallback) {
    const Json& error = member(document, "error");
    const Json& code = member(error, "code");
    const Json& message = member(error, "message");

    Json out = Json::object();
    out["ok"] = false;
    out["code"] = code.is_string() ? code : Json("refused");
    out["error"] = message.is_string() ? message : Json(std::string(fallback));
    if (const Json& field = member(error, "field"); field_ok(field)) out["field"] = field;
    if (code.is_string() && code.get_ref<const std::string&>() == "policy_denied") {
        static constexpr std::array<std::pair<const char*, std::size_t>, 4> kDetails = {
            {{"cloud_code", 64}, {"member", 80}, {"level", 16}, {"action", 64}}};
        Json policy = Json::object();
        // A detail that fails its check is left out without affecting the others, so `policy` can
        // be an empty object.
        for (const auto& [name, limit] : kDetails)
            if (const Json& v = member(error, name); detail_ok(v, limit)) policy[name] = v;
        out["policy"] = std::move(policy);
    }
    return out;
}

}  // namespace corvex::refusal
