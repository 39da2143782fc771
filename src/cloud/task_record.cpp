/*
 * Builds the fixed-shape task record used by the list and the single view from one task object of
 * a document. `local_task` insists only on the number; every other field is read on its own, so a
 * missing or mistyped one becomes null or a default and does not spoil the rest. The lookups give
 * null pointers for absent members and the readers accept them, which lets calls nest without
 * checks. `clean` bounds free text, while `label` reduces a string or object to one name.
 */
#include "cloud/task_record.hpp"

#include <cstdint>
#include <initializer_list>

#include <nlohmann/json.hpp>

#include "companion/cloud_doc.hpp"

namespace corvex::cloud {
namespace {

// The result points into `doc` and is valid only while that lives unchanged. Array elements may be
// of any type, so the object test lets callers pass them straight in.
const Json* rec_member(const Json& doc, const char* key) {
    if (!doc.is_object()) return nullptr;
    auto it = doc.find(key);
    return it == doc.end() ? nullptr : &*it;
}

// The value at a two-step path inside `doc` ("/a/b"), when every step exists.
const Json* rec_member2(const Json* doc, const char* a, const char* b) {
    if (!doc) return nullptr;
    const Json* first = rec_member(*doc, a);
    return first ? rec_member(*first, b) : nullptr;
}

Json rec_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// A string rec_member cleaned to `limit`; null when not a string or empty after cleaning.
Json rec_cleaned(const Json* value, std::size_t limit) {
    if (!value || !value->is_string()) return nullptr;
    std::string c = clean(value->get_ref<const std::string&>(), limit);
    // Null in place of an empty string lets callers fall back, as `state` does to "unknown" and
    // `updated` to `updated_at`.
    if (c.empty()) return nullptr;
    return c;
}

// A string rec_member cleaned to `limit`, kept even when empty; null when not a string.
Json rec_cleaned_any(const Json* value, std::size_t limit) {
    if (!value || !value->is_string()) return nullptr;
    return clean(value->get_ref<const std::string&>(), limit);
}

std::optional<std::string> rec_first_string(const Json& object, std::initializer_list<const char*> keys,
                                           std::size_t limit) {
    for (const char* key : keys) {
        const Json* v = rec_member(object, key);
        if (v && v->is_string()) {
            std::string c = clean(v->get_ref<const std::string&>(), limit);
            // The first key holding a string decides: if `label` cleans to nothing, `name` is not
            // tried. A key with another type is passed over.
            if (c.empty()) return std::nullopt;
            return c;
        }
    }
    return std::nullopt;
}

std::optional<std::uint64_t> rec_number(const Json* value) {
    if (!value) return std::nullopt;
    // Unsigned comes first because the signed read below could not hold the largest values. 12
    // gives 12; -1, 12.5 and "12" give none, and without a number there is no record.
    if (value->is_number_unsigned()) return value->get<std::uint64_t>();
    if (value->is_number_integer()) {
        const auto v = value->get<std::int64_t>();
        if (v < 0) return std::nullopt;
        return static_cast<std::uint64_t>(v);
    }
    return std::nullopt;
}

Json rec_claim(const Json& claim) {
    Json e = Json::object();
    e["agent"] = rec_text(ident(rec_member(claim, "agent")));
    e["instance"] = rec_text(ident(rec_member(claim, "instance")));
    e["session"] = rec_text(ident(rec_member(claim, "session")));
    // The times and the reason stay as empty strings when they clean to nothing; null here means
    // absent or not a string.
    e["at"] = rec_cleaned_any(rec_member(claim, "at"), 40);
    e["released_at"] = rec_cleaned_any(rec_member(claim, "released_at"), 40);
    e["released_reason"] = rec_cleaned_any(rec_member(claim, "released_reason"), 80);
    return e;
}

Json rec_update(const Json& update) {
    Json e = Json::object();
    // An update that is no object still gives an entry of nulls, so entries keep their number and
    // order. Claims differ: there such elements are dropped.
    if (!update.is_object()) {
        e["at"] = nullptr;
        e["by"] = nullptr;
        e["summary"] = nullptr;
        return e;
    }
    e["at"] = rec_cleaned_any(rec_member(update, "at"), 40);
    e["by"] = rec_text(label(rec_member(update, "by")));
    e["summary"] = rec_cleaned_any(rec_member(update, "summary"), 500);
    return e;
}

Json rec_result(const Json& result) {
    Json r = Json::object();
    r["summary"] = rec_cleaned_any(rec_member(result, "summary"), 500);
    r["outcome"] = rec_cleaned_any(rec_member(result, "outcome"), 24);
    r["at"] = rec_cleaned_any(rec_member(result, "at"), 40);
    const Json* evidence = rec_member(result, "evidence");
    const bool listed = evidence && evidence->is_array();
    // This counts the whole list, while `refs` below comes from its first 20 items: 30 items give
    // evidence 30 and at most 20 refs.
    r["evidence"] = listed ? evidence->size() : std::size_t{0};
    Json refs = Json::array();
    if (listed) {
        std::size_t looked = 0;
        for (const Json& item : *evidence) {
            // The count includes items that are skipped below, so the limit bounds the items
            // looked at, not the refs kept.
            if (looked++ == 20) break;
            const Json* kind = rec_member(item, "kind");
            const Json* ref = rec_member(item, "ref");
            // `reference` stands in only for an absent `ref`; a `ref` of the wrong type makes the
            // item be skipped.
            if (!ref) ref = rec_member(item, "reference");
            if (!kind || !kind->is_string() || !ref || !ref->is_string()) continue;
            Json one = Json::object();
            one["kind"] = clean(kind->get_ref<const std::string&>(), 24);
            one["ref"] = clean(ref->get_ref<const std::string&>(), 200);
            refs.push_back(std::move(one));
        }
    }
    r["refs"] = std::move(refs);
    r["agent"] = rec_cleaned(rec_member(result, "agent"), 120);
    r["instance"] = rec_cleaned(rec_member(result, "instance"), 120);
    r["session"] = rec_cleaned(rec_member(result, "session"), 120);
    return r;
}

Json rec_verification(const Json& task) {
    // The task's own member decides whenever it exists, even as null; the updates are searched
    // only without it.
    const Json* source = rec_member(task, "verification");
    if (!source) {
        const Json* updates = rec_member(task, "updates");
        if (updates && updates->is_array()) {
            // From the back, so the last verification in the list wins. The whole list is
            // searched, not just the 20 updates the record keeps.
            for (auto it = updates->rbegin(); it != updates->rend(); ++it) {
                const Json* kind = rec_member(*it, "kind");
                if (kind && kind->is_string() && kind->get_ref<const std::string&>() == "verification") {
                    source = &*it;
                    break;
                }
            }
        }
    }
    if (!source) return nullptr;
    const Json* verdict = rec_member(*source, "verdict");
    if (!verdict || !verdict->is_string()) return nullptr;
    const auto& word = verdict->get_ref<const std::string&>();
    // Another verdict gives null for the whole field, and no earlier update is tried in its place.
    if (word != "accept" && word != "reject") return nullptr;
    Json v = Json::object();
    v["verdict"] = word;
    v["by"] = rec_text(label(rec_member(*source, "by")));
    v["at"] = rec_cleaned_any(rec_member(*source, "at"), 40);
    const Json* reason = rec_member(*source, "reason");
    // `summary` is read only when `reason` is absent, which suits an update used as the source.
    if (!reason) reason = rec_member(*source, "summary");
    v["reason"] = rec_cleaned(reason, 500);
    return v;
}

}  // namespace

std::optional<std::string> label(const Json* value) {
    if (!value) return std::nullopt;
    if (value->is_string()) {
        std::string c = clean(value->get_ref<const std::string&>(), 120);
        if (c.empty()) return std::nullopt;
        return c;
    }
    // For an object the keys are tried in this order. Numbers, arrays and booleans give none.
    if (value->is_object()) return rec_first_string(*value, {"label", "name", "kind", "agent"}, 120);
    return std::nullopt;
}

std::optional<Json> local_task(const Json& task) {
    const auto number = rec_number(rec_member(task, "number"));
    if (!number) return std::nullopt;
    // May be null. `rec_member2` accepts that, but `rec_member` takes a reference, so direct uses
    // of `claim` need a check first.
    const Json* claim = rec_member(task, "claim");

    Json r = Json::object();
    r["number"] = *number;

    Json state = rec_cleaned(rec_member(task, "state"), 24);
    r["state"] = state.is_null() ? Json("unknown") : std::move(state);

    const Json* running = rec_member(task, "running");
    // A boolean `running` decides even when false; `lifecycle` is asked only when there is none.
    if (running && running->is_boolean()) {
        r["running"] = running->get<bool>();
    } else {
        const Json* lifecycle = rec_member(task, "lifecycle");
        r["running"] = lifecycle && lifecycle->is_string() &&
                       clean(lifecycle->get_ref<const std::string&>(), 24) == "running";
    }

    r["origin"] = label(rec_member(task, "origin")).value_or("unknown");
    r["role"] = rec_cleaned(rec_member(task, "role"), 48);

    bool mine = false;
    // The first boolean wins, not the first true: a task with mine false stays false even if its
    // claim's holder says true. Values of other types are passed over.
    for (const Json* v : {rec_member(task, "mine"), rec_member2(&task, "claimed_by", "mine"), rec_member2(claim, "holder", "mine")}) {
        if (v && v->is_boolean()) {
            mine = v->get<bool>();
            break;
        }
    }
    r["mine"] = mine;

    const Json* title = rec_member(task, "title");
    r["title"] = title && title->is_string() ? clean(title->get_ref<const std::string&>(), 240) : std::string();
    r["goal"] = rec_cleaned(rec_member(task, "goal"), 2000);
    r["acceptance"] = rec_cleaned(rec_member(task, "acceptance"), 2000);

    const Json* priority = rec_member(task, "priority");
    // Copied with its own type and without cleaning, so readers must expect a string or a number.
    r["priority"] = priority && (priority->is_string() || priority->is_number()) ? *priority : Json(nullptr);

    const Json* labels = rec_member(task, "labels");
    if (labels && labels->is_array()) {
        Json kept = Json::array();
        for (const Json& l : *labels) {
            // The limit counts labels kept, so non-strings and empty ones do not use it up.
            if (kept.size() == 16) break;
            if (!l.is_string()) continue;
            std::string c = clean(l.get_ref<const std::string&>(), 32);
            if (!c.empty()) kept.push_back(std::move(c));
        }
        r["labels"] = std::move(kept);
    } else {
        r["labels"] = nullptr;
    }

    auto claimed_by = label(rec_member(task, "claimed_by"));
    // The holder is asked when `claimed_by` is absent and also when it yields no usable name.
    if (!claimed_by && claim) claimed_by = label(rec_member(*claim, "holder"));
    r["claimed_by"] = rec_text(claimed_by);

    const Json* claims = rec_member(task, "claims");
    if (claims && claims->is_array()) {
        Json entries = Json::array();
        std::size_t looked = 0;
        for (const Json& c : *claims) {
            // Unlike the labels, this counts every element looked at, so a non-object uses up one
            // of the 50. The first 50 are taken, not the last.
            if (looked++ == 50) break;
            if (c.is_object()) entries.push_back(rec_claim(c));
        }
        r["claims"] = std::move(entries);
    } else {
        r["claims"] = nullptr;
    }

    // The task's own pointer decides when it exists, whatever its type.
    const Json* holder_agent = rec_member2(&task, "claimed_by", "agent");
    if (!holder_agent) holder_agent = rec_member2(claim, "holder", "agent");
    r["holder_agent"] = rec_cleaned(holder_agent, 120);

    const Json* created_by = rec_member(task, "created_by");
    if (created_by && created_by->is_object()) {
        // Objects do not go through `label` here because it also accepts `kind`: a creator with
        // only a `kind` gives null.
        r["created_by"] = rec_text(rec_first_string(*created_by, {"label", "name", "agent"}, 120));
    } else {
        r["created_by"] = rec_text(label(created_by));
    }
    const Json* own = rec_member2(&task, "created_by", "own");
    // Null keeps "not stated" apart from false, where `mine` simply defaults to false.
    r["created_by_own"] = own && own->is_boolean() ? *own : Json(nullptr);

    Json updated = rec_cleaned(rec_member(task, "updated"), 40);
    r["updated"] = updated.is_null() ? rec_cleaned(rec_member(task, "updated_at"), 40) : std::move(updated);
    r["created"] = rec_cleaned(rec_member(task, "created"), 40);
    r["claim_until"] = rec_cleaned(rec_member(task, "claim_until"), 40);

    const Json* updates = rec_member(task, "updates");
    if (updates && updates->is_array()) {
        Json entries = Json::array();
        // The last 20 are kept in their order: 25 updates start at index 5. The size test keeps
        // the unsigned subtraction from wrapping on shorter lists.
        const std::size_t from = updates->size() > 20 ? updates->size() - 20 : 0;
        for (std::size_t i = from; i < updates->size(); ++i) entries.push_back(rec_update((*updates)[i]));
        r["updates"] = std::move(entries);
    } else {
        r["updates"] = nullptr;
    }

    const Json* result = rec_member(task, "result");
    r["result"] = result && result->is_object() ? rec_result(*result) : Json(nullptr);
    const Json* process = rec_member(task, "process");
    // Only whether a process object exists is recorded; its contents are not copied.
    r["process"] = process && process->is_object();
    r["verification"] = rec_verification(task);
    return r;
}

}  // namespace corvex::cloud
