#include "session_lifecycle/lifecycle_file.hpp"

#include "base/json_parse.hpp"
#include "base/state_file.hpp"
#include "base/utf8.hpp"

namespace corvex::session_lifecycle {

Result<Json> validate(std::string_view text) {
    if (text.size() > kLifecycleMax) return fail("The session lifecycle file is too large.");
    TRY(Json doc, parse_json(text));
    if (!doc.is_object()) return fail("Unknown session lifecycle version.");
    auto v = doc.find("v");
    if (v == doc.end() || !v->is_number_integer() || v->get<std::int64_t>() != 1)
        return fail("Unknown session lifecycle version.");
    auto done = doc.find("done");
    if (done == doc.end() || !done->is_array()) return fail("The session lifecycle file has no done list.");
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

Loaded lifecycle_load(const std::filesystem::path& folder) {
    const auto path = folder / std::string(kLifecycleName);
    auto moved_aside = [&path]() -> Loaded {
        auto moved = state_file::move_aside(path);
        return Loaded{.json = {}, .damaged = moved ? moved->string() : path.string()};
    };
    auto read = state_file::read_file(path, kLifecycleMax);
    if (!read) {
        // Too large to be a document the front end saved; anything else
        // (a link, a pipe, a read failure) is left where it is.
        if (read.error().why == state_file::Unread::Why::TooLarge) return moved_aside();
        return {};
    }
    if (!*read || (*read)->empty() || !utf8::valid(**read)) return {};
    if (!validate(**read)) return moved_aside();
    return Loaded{.json = std::move(**read), .damaged = std::nullopt};
}

Status lifecycle_save(const std::filesystem::path& folder, std::string_view text) {
    TRY(auto checked, validate(text));
    (void)checked;
    return state_file::write_atomic(folder / std::string(kLifecycleName), text);
}

}  // namespace corvex::session_lifecycle
