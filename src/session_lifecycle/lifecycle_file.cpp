/*
 * Checks, loads and saves one JSON text in a folder. The load and the save hand the store the same
 * options, so the size limit and shape check that judge a stored file are the ones a new text must
 * pass. Parsing serves the check alone: callers receive and store the raw text.
 */
#include "session_lifecycle/lifecycle_file.hpp"

#include "base/json_parse.hpp"
#include "base/state_file.hpp"

namespace corvex::session_lifecycle {

Result<Json> validate(std::string_view text) {
    if (text.size() > kLifecycleMax) return fail("The session lifecycle file is too large.");
    TRY(Json doc, parse_json(text));
    if (!doc.is_object()) return fail("Unknown session lifecycle version.");
    auto v = doc.find("v");
    // The number must be an integer in the JSON itself: 1.0 and "1" are refused like a missing
    // "v".
    if (v == doc.end() || !v->is_number_integer() || v->get<std::int64_t>() != 1)
        return fail("Unknown session lifecycle version.");
    auto done = doc.find("done");
    if (done == doc.end() || !done->is_array()) return fail("The session lifecycle file has no done list.");
    // The first absent member in this order is the one named, and what the objects hold is not
    // looked at.
    for (const char* member : {"snoozed", "back", "rules", "active"}) {
        auto it = doc.find(member);
        if (it == doc.end() || !it->is_object())
            return fail(std::string("The session lifecycle file has no ") + member + ".");
    }
    return doc;
}

Json Loaded::to_json() const {
    Json j = Json::object();
    j["json"] = json;
    j["damaged"] = damaged ? Json(*damaged) : Json(nullptr);
    return j;
}

namespace {

state_file::StoreOptions store_options() {
    return {.max_bytes = kLifecycleMax, .check = [](std::string_view text) -> Status {
                TRY_VOID(validate(text));
                return {};
            },
            .reader = state_file::Reader::Page,
            .name = {}};
}

}  // namespace

Result<Loaded> lifecycle_load(const std::filesystem::path& folder) {
    auto stored = state_file::load_store(folder / std::string(kLifecycleName), store_options());
    switch (stored.found) {
        case state_file::Found::Missing: return Loaded{};
        case state_file::Found::Good: return Loaded{.json = std::move(stored.text), .damaged = std::nullopt};
        // The text is empty here as for a missing file; just `damaged` tells the two apart.
        case state_file::Found::SetAside: return Loaded{.json = {}, .damaged = stored.moved_to.string()};
        case state_file::Found::Unread: break;
    }
    return fail(std::move(stored.note), (folder / std::string(kLifecycleName)).string());
}

Status lifecycle_save(const std::filesystem::path& folder, std::string_view text) {
    // A bad text returns here, before the store is called at all.
    TRY_VOID(validate(text));
    return state_file::save_store(folder / std::string(kLifecycleName), text, store_options());
}

}  // namespace corvex::session_lifecycle
