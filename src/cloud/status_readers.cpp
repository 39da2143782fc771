/*
 * Reads the `team_stop` block of a status document and answers whether a stop stands, is lifted or
 * cannot be known. Missing members and wrong types become null, none or false. An inactive block
 * is believed only while its cache is marked fresh and its age is at most 900, whereas age never
 * hides a standing stop. The functions keep no state and build on the small member readers at the
 * top.
 */
#include "cloud/status_readers.hpp"

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"

namespace corvex::cloud {
namespace {

constexpr std::uint64_t kFreshAge = 900;

const Json* status_member(const Json& doc, std::string_view key) {
    if (!doc.is_object()) return nullptr;
    auto it = doc.find(key);
    return it == doc.end() ? nullptr : &*it;
}

const Json* block(const Json& status) { return status_member(status, "team_stop"); }

bool cache_is(const Json& status, std::string_view mark) {
    const Json* b = block(status);
    const Json* cache = b ? status_member(*b, "cache") : nullptr;
    return cache && cache->is_string() && cache->get_ref<const std::string&>() == mark;
}

// The unsigned test comes first because a value above the signed 64-bit range could turn negative
// in the signed read; 5.0 is a float and fails both.
bool non_negative(const Json* v) { return v && (v->is_number_unsigned() || (v->is_number_integer() && v->get<std::int64_t>() >= 0)); }

// `age_s` is a non-negative integer above 900.
bool too_old(const Json& b) {
    const Json* age = status_member(b, "age_s");
    return non_negative(age) && age->get<std::uint64_t>() > kFreshAge;
}

// Needs an explicit false: a block without a boolean `active` counts as a standing stop.
bool inactive(const Json& b) {
    const Json* active = status_member(b, "active");
    return active && active->is_boolean() && !active->get<bool>();
}

Json generation(const Json& b) {
    const Json* g = status_member(b, "generation");
    return non_negative(g) ? Json(g->get<std::uint64_t>()) : Json(nullptr);
}

std::optional<std::string> text(const Json& b, std::string_view key, std::size_t limit) {
    const Json* v = status_member(b, key);
    if (!v || !v->is_string()) return std::nullopt;
    std::string cleaned = team_stop::bounded(v->get_ref<const std::string&>(), limit);
    if (cleaned.empty()) return std::nullopt;
    return cleaned;
}

Json text_or_null(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

// A `team_stop` that is present but null counts; an absent one does not.
bool nothing_kept(const Json& status) {
    const Json* b = block(status);
    return (b && b->is_null()) || cache_is(status, "missing");
}

bool cloud_stop_unknown(const Json& status) {
    if (nothing_kept(status)) return true;
    const Json* b = block(status);
    if (!b || !b->is_object() || !inactive(*b)) return false;
    // With `active` false and `cache` fresh, an `age_s` of 900 gives false and 901 gives true; no
    // age also gives false.
    return !cache_is(status, "fresh") || too_old(*b);
}

std::optional<Json> cloud_stop_of(const Json& status) {
    const Json* b = block(status);
    if (!b || !b->is_object() || inactive(*b) || cloud_stop_unknown(status)) return std::nullopt;
    Json card = Json::object();
    card["since"] = text_or_null(text(*b, "since", 200));
    // A string `by` that comes out empty is no object either, so it ends as null.
    if (auto by = text(*b, "by", 200)) {
        card["by"] = *by;
    } else if (const Json* by_obj = status_member(*b, "by"); by_obj && by_obj->is_object()) {
        const Json* name = status_member(*by_obj, "display_name");
        card["by"] =
            name && name->is_string() ? Json(team_stop::bounded(name->get_ref<const std::string&>(), 200)) : Json(nullptr);
    } else {
        card["by"] = nullptr;
    }
    card["reason"] = text_or_null(text(*b, "reason", 500));
    card["generation"] = generation(*b);
    return card;
}

// Null stands both for no believable release and for a release without a valid `generation`.
Json cloud_release_of(const Json& status) {
    const Json* b = block(status);
    if (!b || !b->is_object() || !inactive(*b) || !cache_is(status, "fresh") || too_old(*b)) return nullptr;
    return generation(*b);
}

Json cloud_may(const Json& status, std::string_view key) {
    const Json* b = block(status);
    if (!b || nothing_kept(status)) return nullptr;
    const Json* v = status_member(*b, key);
    return v && v->is_boolean() ? *v : Json(nullptr);
}

}  // namespace corvex::cloud
