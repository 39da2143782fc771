#include "companion/computers.hpp"

#include <cmath>

#include "base/text.hpp"
#include "companion/cloud_doc.hpp"
#include "companion/instance_channel.hpp"
#include "companion/instance_routes.hpp"
#include "companion/instance_writes.hpp"

namespace corvex::computers {

namespace {

constexpr std::string_view kUnreadable = "Corvex answered something the app cannot read.";
constexpr std::string_view kNameRule = "Use 1 to 31 lowercase letters, digits or hyphens, starting with a letter or digit.";

bool id_ok(std::string_view id, std::size_t min, std::size_t max) {
    if (id.size() < min || id.size() > max) return false;
    for (char c : id) {
        if (!text::is_ascii_alnum(c) && c != '-' && c != '_') return false;
    }
    return true;
}

const Json* member(const Json* doc, const char* key) {
    if (!doc || !doc->is_object()) return nullptr;
    auto it = doc->find(key);
    return it == doc->end() ? nullptr : &*it;
}

// A money or hour figure: a finite number that is not negative.
Json amount(const Json* value) {
    if (!value || !value->is_number()) return nullptr;
    double d = value->get<double>();
    if (!std::isfinite(d) || d < 0) return nullptr;
    return d;
}

Json string_or_null(const Json* value) {
    if (value && value->is_string()) return *value;
    return nullptr;
}

Json basis_of(const Json* value) {
    if (value && value->is_string() && (*value == "free" || *value == "billed")) return *value;
    return nullptr;
}

Json unreadable() {
    Json a = Json::object();
    a["ok"] = false;
    a["code"] = "internal";
    a["error"] = kUnreadable;
    a["sent"] = true;
    return a;
}

Json ok_false(std::string_view code) {
    Json a = Json::object();
    a["ok"] = false;
    a["offered"] = true;
    a["code"] = std::string(code);
    return a;
}

}  // namespace

bool listed(const Json& caps, std::string_view kind, std::string_view path, std::string_view method) {
    const Json* routes = member(&caps, "routes");
    if (!routes || !routes->is_array()) return false;
    for (const Json& r : *routes) {
        const Json* k = member(&r, "kind");
        const Json* p = member(&r, "path");
        const Json* m = member(&r, "method");
        if (!k || !p || !m || !k->is_string() || !p->is_string() || !m->is_string()) continue;
        if (*k == kind && *p == path && text::lower_ascii(m->get<std::string>()) == text::lower_ascii(method)) {
            return true;
        }
    }
    return false;
}

Json verbs(const Json& caps) {
    Json v = Json::object();
    v["create"] = listed(caps, kAckKind, kCreatePath, "POST");
    v["start"] = listed(caps, kAckKind, kStartPath, "POST");
    v["stop"] = listed(caps, kAckKind, kStopPath, "POST");
    return v;
}

Json not_offered() {
    Json a = Json::object();
    a["ok"] = true;
    a["offered"] = false;
    a["computers"] = Json::array();
    return a;
}

std::optional<Json> entry(const Json& given) {
    const Json* id = member(&given, "id");
    const Json* name = member(&given, "name");
    const Json* state = member(&given, "state");
    if (!id || !name || !state || !id->is_string() || !name->is_string() || !state->is_string()) return std::nullopt;
    Json e = Json::object();
    e["id"] = *id;
    e["name"] = *name;
    e["state"] = *state;
    if (const Json* role = member(&given, "role"); role && role->is_string()) e["role"] = *role;
    if (const Json* why = member(&given, "stop_reason"); why && why->is_string()) e["stop_reason"] = *why;
    if (const Json* scope = member(&given, "scope"); scope && scope->is_object()) {
        Json s = Json::object();
        s["kind"] = string_or_null(member(scope, "kind"));
        s["team"] = string_or_null(member(scope, "team"));
        e["scope"] = std::move(s);
    }
    if (Json price = amount(member(member(&given, "price"), "usd_per_hour")); !price.is_null()) {
        e["price"] = Json{{"usd_per_hour", std::move(price)}};
    }
    if (const Json* balance = member(&given, "balance"); balance && balance->is_object()) {
        Json b = Json::object();
        b["usd"] = amount(member(balance, "usd"));
        b["state"] = string_or_null(member(balance, "state"));
        b["free_hours_left"] = amount(member(balance, "free_hours_left"));
        b["usd_per_hour"] = amount(member(balance, "usd_per_hour"));
        e["balance"] = std::move(b);
    }
    return e;
}

Json list_answer(std::string_view body, const Json& caps) {
    auto doc = cloud::json_doc(body);
    if (!doc || !cloud::is_local_read(*doc)) {
        Json a = ok_false("internal");
        a["error"] = kUnreadable;
        a["computers"] = Json::array();
        a["verbs"] = verbs(caps);
        return a;
    }
    if (auto refusal = cloud::local_error(*doc)) {
        Json a = ok_false(refusal->code);
        a["error"] = refusal->message;
        a["computers"] = Json::array();
        a["verbs"] = verbs(caps);
        return a;
    }
    const Json* kind = member(&*doc, "kind");
    if (!kind || !kind->is_string() || *kind != kListKind) {
        Json a = not_offered();
        a["verbs"] = verbs(caps);
        return a;
    }
    Json computers = Json::array();
    if (const Json* given = member(&*doc, "computers"); given && given->is_array()) {
        for (const Json& g : *given) {
            if (computers.size() >= kMaxListed) break;
            if (auto e = entry(g)) computers.push_back(std::move(*e));
        }
    }
    const Json* available = member(&*doc, "available");
    Json a = Json::object();
    a["ok"] = true;
    a["offered"] = true;
    a["available"] = available && available->is_boolean() && available->get<bool>();
    a["computers"] = std::move(computers);
    a["verbs"] = verbs(caps);
    return a;
}

Json list() {
    auto channel = instance::channel_with(instance::Wait::No);
    if (!channel) {
        Json a = Json::object();
        a["ok"] = false;
        a["offered"] = false;
        a["code"] = "no_service";
        a["computers"] = Json::array();
        return a;
    }
    if (!listed(channel->caps, kListKind, kListPath, "GET")) return not_offered();
    auto reply = instance::get(kListKind, std::nullopt, {});
    if (!reply) {
        Json a = ok_false("no_answer");
        a["error"] = "Corvex did not answer. Try again in a moment.";
        a["computers"] = Json::array();
        return a;
    }
    return list_answer(reply->body, channel->caps);
}

bool name_ok(std::string_view name) {
    if (name.empty() || name.size() > 31) return false;
    auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || text::is_ascii_digit(c); };
    if (!lower_or_digit(name.front())) return false;
    for (char c : name) {
        if (!lower_or_digit(c) && c != '-') return false;
    }
    return true;
}

std::variant<Write, std::string> write_of(const WriteFields& f) {
    if (!id_ok(f.request_id, 8, 64)) return std::string("The request id is not valid.");
    Write w;
    w.body = Json::object();
    w.body["request_id"] = f.request_id;
    if (f.action == "stop" || f.action == "start") {
        if (!f.id || !id_ok(*f.id, 1, 64)) return std::string("The computer's id is not valid.");
        w.id = f.id;
        w.path = std::string(f.action == "stop" ? kStopPath : kStartPath);
        if (f.action == "start" && f.yes) w.body["yes"] = true;
        return w;
    }
    if (f.action == "create") {
        std::string role;
        std::optional<std::string> name = f.name;
        if (!f.role || *f.role == "general") {
            role = "general";
        } else if (*f.role == "weave_host") {
            role = "weave_host";
            if (!name) name = "weave-host";
        } else {
            return std::string("Unknown role.");
        }
        if (!name || !name_ok(*name)) return std::string(kNameRule);
        w.body["name"] = *name;
        w.body["role"] = role;
        if (f.yes) w.body["yes"] = true;
        w.path = std::string(kCreatePath);
        return w;
    }
    return std::string("Unknown action.");
}

Json terms(const Json* source) {
    Json t = Json::object();
    Json basis = basis_of(member(source, "basis"));
    if (basis.is_null()) basis = basis_of(member(source, "billing"));
    t["basis"] = basis;
    t["usd_per_hour"] = amount(member(source, "usd_per_hour"));
    t["free_hours_left"] = amount(member(source, "free_hours_left"));
    const Json* topup = member(source, "topup_usd");
    t["topup_usd"] = topup ? amount(topup) : amount(member(source, "balance_usd"));
    t["topup_state"] = string_or_null(member(source, "topup_state"));
    return t;
}

Json parse_ack(std::string_view body) {
    auto doc = cloud::json_doc(body);
    if (!doc || !cloud::is_local_read(*doc)) return unreadable();
    if (auto refusal = cloud::local_error(*doc)) {
        const Json* details = member(member(&*doc, "error"), "details");
        if (details && !details->is_object()) details = nullptr;
        std::string code = refusal->code;
        if (code == "confirmation_required" && !details) code = "needs_person";
        Json a = Json::object();
        a["ok"] = false;
        a["code"] = code;
        a["error"] = refusal->message;
        if (details) a["terms"] = terms(details);
        return a;
    }
    const Json* kind = member(&*doc, "kind");
    if (!kind || !kind->is_string() || *kind != kAckKind) return unreadable();
    Json a = Json::object();
    a["ok"] = true;
    a["action"] = string_or_null(member(&*doc, "action"));
    a["id"] = string_or_null(member(&*doc, "id"));
    a["name"] = string_or_null(member(&*doc, "name"));
    a["state"] = string_or_null(member(&*doc, "state"));
    const Json* billing = member(&*doc, "billing");
    a["billing"] = billing && billing->is_object() ? terms(billing) : Json(nullptr);
    return a;
}

Json write(const WriteFields& fields) {
    auto checked = write_of(fields);
    if (auto* refusal = std::get_if<std::string>(&checked)) {
        Json a = Json::object();
        a["ok"] = false;
        a["code"] = "invalid_argument";
        a["error"] = *refusal;
        a["sent"] = false;
        return a;
    }
    const Write& w = std::get<Write>(checked);
    auto posted = instance::post_at(kAckKind, w.path, w.id, w.body);
    if (std::holds_alternative<instance::Posted::NotOffered>(posted.outcome)) {
        Json a = Json::object();
        a["ok"] = false;
        a["code"] = "not_offered";
        a["sent"] = false;
        a["error"] = "This Corvex cannot do this yet. It comes with a Corvex update.";
        return a;
    }
    if (const auto* unconfirmed = std::get_if<instance::Posted::Unconfirmed>(&posted.outcome)) {
        Json a = Json::object();
        a["ok"] = false;
        a["code"] = "unknown";
        a["sent"] = true;
        a["error"] = "Corvex did not answer (" + unconfirmed->sentence +
                     "). It may have been done: check the list before you start it again.";
        return a;
    }
    return parse_ack(std::get<instance::Posted::Answered>(posted.outcome).reply.body);
}

}  // namespace corvex::computers
