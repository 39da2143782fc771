/*
 * Turns JSON objects from the front end into Answer and Facts records. Each read checks that it
 * has an object, looks for repeated keys in the raw text, then copies the known keys with a type
 * check. The first failure ends the read, so a caller gets a complete record or an error.
 */
#include "secret_request/records.hpp"

#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agents/strict_json.hpp"

namespace corvex::secret_request {

namespace {

// The repeated keys of the object as written (top level only).
Status records_no_repeats(const std::string& text) {
    // Without the raw text the check is skipped, because a parsed object has one entry per key and
    // no longer shows a repeat. For {"allow":false,"allow":true} the text is what reveals that two
    // answers were given.
    if (text.empty()) return {};
    agents::RepeatedKeys repeated;
    auto doc = agents::parse_noting_repeats(text, repeated);
    if (!doc) return fail(doc.error());
    if (!repeated.empty()) return fail("a key is given twice");
    return {};
}

// Null is refused like any other wrong type; only a key left out keeps its default.
Status records_text(const Json& v, std::string_view key, std::string& out) {
    if (!v.is_string()) return fail(fmt::format("invalid type for `{}`: expected a string", key));
    out = v.get<std::string>();
    return {};
}

Status records_bool(const Json& v, std::string_view key, bool& out) {
    if (!v.is_boolean()) return fail(fmt::format("invalid type for `{}`: expected a boolean", key));
    out = v.get<bool>();
    return {};
}

}  // namespace

Result<Answer> Answer::read(const Json& object, const std::string& text) {
    if (!object.is_object()) return fail("invalid type: expected an answer object");
    TRY_VOID(records_no_repeats(text));
    // The defaults matter: without an "allow" key the answer stays a denial.
    Answer a;
    for (const auto& [key, value] : object.items()) {
        if (key == "scope") TRY_VOID(records_text(value, key, a.scope));
        else if (key == "source") TRY_VOID(records_text(value, key, a.source));
        else if (key == "reference") TRY_VOID(records_text(value, key, a.reference));
        else if (key == "value") {
            std::string v;
            TRY_VOID(records_text(value, key, v));
            a.value = Secret(std::move(v));
        } else if (key == "allow") TRY_VOID(records_bool(value, key, a.allow));
        else if (key == "replace") TRY_VOID(records_bool(value, key, a.replace));
    }
    return a;
}

// Shows whether a value was given but not the value, and leaves the reference out behind the two
// dots, so the result can go into a log.
std::string Answer::debug() const {
    return fmt::format("Answer {{ allow: {}, scope: \"{}\", source: \"{}\", value: \"{}\", replace: {}, .. }}", allow,
                       scope, source, value.empty() ? "" : "redacted", replace);
}

Result<Facts> Facts::read(const Json& object, const std::string& text) {
    if (!object.is_object()) return fail("invalid type: expected a facts object");
    TRY_VOID(records_no_repeats(text));
    // `trusted` stays false unless the front end sends it, and then request does not use the
    // project's kept sources.
    Facts f;
    for (const auto& [key, value] : object.items()) {
        if (key == "label") TRY_VOID(records_text(value, key, f.label));
        else if (key == "project") TRY_VOID(records_text(value, key, f.project));
        else if (key == "host") TRY_VOID(records_text(value, key, f.host));
        else if (key == "trusted") TRY_VOID(records_bool(value, key, f.trusted));
        else if (key == "gone") {
            if (!value.is_array()) return fail("invalid type for `gone`: expected a sequence");
            for (const auto& e : value) {
                if (!e.is_string()) return fail("invalid type in `gone`: expected a string");
                f.gone.push_back(e.get<std::string>());
            }
        }
    }
    return f;
}

}  // namespace corvex::secret_request
