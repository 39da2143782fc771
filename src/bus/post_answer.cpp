/*
 * Reduces a companion document to a small answer with a fixed set of keys, so callers can test
 * "ok" and then read the rest without type checks. A missing document, a refusal and an unexpected
 * kind each return early with ok false and a string "error".
 */
#include "bus/post_answer.hpp"

#include <nlohmann/json.hpp>

#include "companion/cloud_doc.hpp"

namespace corvex::bus {

Json post_answer(const std::optional<Json>& document) {
    Json out = Json::object();
    if (!document) {
        out["ok"] = false;
        out["error"] = "Corvex gave no answer.";
        return out;
    }
    const Json& doc = *document;
    if (auto refusal = cloud::local_error(doc)) {
        out["ok"] = false;
        out["code"] = refusal->code;
        out["error"] = refusal->message;
        return out;
    }
    // The refusal test comes first, so a refusal needs no "kind". A kind that is not a string
    // compares unequal and is turned down.
    const auto kind = doc.is_object() ? doc.find("kind") : doc.end();
    if (!doc.is_object() || kind == doc.end() || !(*kind == "agent.post" || *kind == "bus.post")) {
        out["ok"] = false;
        out["error"] = "Corvex gave no bus.post answer.";
        return out;
    }
    Json ids = Json::array();
    if (auto it = doc.find("ids"); it != doc.end() && it->is_array()) {
        for (const auto& id : *it)
            if (id.is_string()) ids.push_back(id);
    }
    // Stays null when the state is absent or not one of the three known words; add_note in
    // posts.cpp relies on that null.
    Json cloud = nullptr;
    if (auto it = doc.find("cloud"); it != doc.end() && it->is_object()) {
        auto state = it->find("state");
        if (state != it->end() && (*state == "queued" || *state == "local_only" || *state == "withheld")) {
            auto reason = it->find("reason");
            cloud = Json::object();
            cloud["state"] = *state;
            cloud["reason"] = (reason != it->end() && reason->is_string()) ? *reason : Json(nullptr);
        }
    }
    auto sender = doc.find("sender");
    out["ok"] = true;
    out["ids"] = std::move(ids);
    out["cloud"] = std::move(cloud);
    out["sender"] = sender != doc.end() ? *sender : Json(nullptr);
    return out;
}

}  // namespace corvex::bus
