/*
 * Turns attach reports into JSON and back. Report::to_json writes its lines through Part::to_json,
 * and Report::from_json reads them with small lookups, where the first failure ends the read, so
 * no half-filled report comes out. The mode travels as a word, and an absent optional line is
 * written as null.
 */
#include "attach/report.hpp"
#include "base/utf8.hpp"

#include <nlohmann/json.hpp>

namespace corvex::attach {

Result<Json> mode_json(Mode mode) {
    // With no default label, a compiler can warn when a new mode is left out here.
    switch (mode) {
    case Mode::Hybrid: return Json("hybrid");
    case Mode::Replace: return Json("replace");
    case Mode::Unset: break;
    }
    return fail("the enum variant Mode::Unset cannot be serialized");
}

Json Part::to_json() const {
    Json out = Json::object();
    out["on"] = on;
    out["value"] = value;
    out["why"] = why;
    out["retry"] = retry;
    return out;
}

Result<Part> Part::from_json(const Json& v) {
    if (!v.is_object()) return fail("invalid type: expected struct Part");
    Part part;
    // Gives a pointer into v, not a copy. The three lookups run before the type checks, so {"on":
    // 1} fails for the missing "value", not for the type of "on".
    auto need = [&](const char* key) -> Result<const Json*> {
        auto it = v.find(key);
        if (it == v.end()) return fail(std::string("missing field `") + key + "`");
        return &*it;
    };
    TRY(const Json* on_v, need("on"));
    TRY(const Json* value_v, need("value"));
    TRY(const Json* why_v, need("why"));
    if (!on_v->is_boolean()) return fail("invalid type for `on`: expected a boolean");
    if (!value_v->is_string()) return fail("invalid type for `value`: expected a string");
    if (!why_v->is_string()) return fail("invalid type for `why`: expected a string");
    part.on = on_v->get<bool>();
    part.value = value_v->get<std::string>();
    part.why = why_v->get<std::string>();
    // An absent key leaves false, but a null is an error, as null is not a boolean.
    if (auto it = v.find("retry"); it != v.end()) {
        if (!it->is_boolean()) return fail("invalid type for `retry`: expected a boolean");
        part.retry = it->get<bool>();
    }
    return part;
}

Part on(std::string value, std::string why) {
    return Part{.value = std::move(value), .why = std::move(why), .on = true, .retry = false};
}

Part off(std::string value, std::string why) {
    return Part{.value = std::move(value), .why = std::move(why), .on = false, .retry = false};
}

Result<Json> Report::to_json() const {
    Json out = Json::object();
    out["agent"] = agent;
    // An Unset mode ends the whole conversion here with an error.
    TRY(out["mode"], mode_json(mode));
    out["mode_why"] = mode_why;
    out["session_id"] = session_id;
    out["mcp"] = mcp.to_json();
    out["hooks"] = hooks.to_json();
    out["governor"] = governor.to_json();
    out["proxy"] = proxy.to_json();
    out["calls"] = calls ? calls->to_json() : Json(nullptr);
    out["drift"] = drift ? Json(*drift) : Json(nullptr);
    return out;
}

Result<Report> Report::from_json(const Json& v) {
    if (!v.is_object()) return fail("invalid type: expected struct Report");
    Report r;
    // A value of the wrong type gets the same error as an absent key: {"agent": 5} reports "agent"
    // as missing.
    auto text = [&](const char* key) -> Result<std::string> {
        auto it = v.find(key);
        if (it == v.end() || !it->is_string()) return fail(std::string("missing field `") + key + "`");
        return it->get<std::string>();
    };
    auto part = [&](const char* key) -> Result<Part> {
        auto it = v.find(key);
        if (it == v.end()) return fail(std::string("missing field `") + key + "`");
        return Part::from_json(*it);
    };
    TRY(r.agent, text("agent"));
    TRY(auto mode, text("mode"));
    if (mode == "hybrid") r.mode = Mode::Hybrid;
    else if (mode == "replace") r.mode = Mode::Replace;
    else return fail("unknown variant `" + utf8::shortened(mode) + "`, expected `hybrid` or `replace`");
    TRY(r.mode_why, text("mode_why"));
    TRY(r.session_id, text("session_id"));
    TRY(r.mcp, part("mcp"));
    TRY(r.hooks, part("hooks"));
    TRY(r.governor, part("governor"));
    TRY(r.proxy, part("proxy"));
    // Absent and null both mean no calls line; anything else must be a complete Part or the read
    // fails.
    if (auto it = v.find("calls"); it != v.end() && !it->is_null()) {
        TRY(auto calls, Part::from_json(*it));
        r.calls = std::move(calls);
    }
    // Unlike calls, a drift that is not a string is taken as absent.
    if (auto it = v.find("drift"); it != v.end() && it->is_string()) r.drift = it->get<std::string>();
    return r;
}

}  // namespace corvex::attach
