/*
 * Checks a folder path, posts the unlink to the companion and reduces what comes back to one small
 * JSON document. The registered command hands its folder to stop(), which refuses a bad path
 * before any post, then sorts the outcome into not offered, unconfirmed or answered. Only an
 * answered post reaches of_answer, which copies known members across one by one, so nothing
 * unexpected in the body is passed on. No state is kept between calls.
 */
#include "cloud/stop_sharing.hpp"

#include <cmath>
#include <variant>

#include "app_state/app_key.hpp"
#include "base/utf8.hpp"
#include "command/args.hpp"
#include "command/frame.hpp"
#include "command/registry.hpp"
#include "companion/cloud_doc.hpp"
#include "companion/instance_writes.hpp"

namespace corvex::stop_sharing {
namespace {

constexpr std::size_t kRootMax = 4096;

// Gives null for a document that is no object or lacks the key. A member that holds JSON null
// still gives a pointer, so callers test the type as well. The pointer is into `doc` and must not
// outlive it.
const Json* member(const Json& doc, const char* key) {
    if (!doc.is_object()) return nullptr;
    auto it = doc.find(key);
    return it == doc.end() ? nullptr : &*it;
}

Json failed(std::string_view code) {
    Json o = Json::object();
    o["ok"] = false;
    o["code"] = std::string(code);
    return o;
}

Json unknown_with(std::string reason) {
    Json o = Json::object();
    o["ok"] = false;
    o["unknown"] = true;
    o["reason"] = std::move(reason);
    return o;
}

// For a reply that came but cannot be read as a refusal or a success. The unlink may have been
// done, hence `unknown` beside the code.
Json not_understood() {
    Json o = failed("internal");
    o["unknown"] = true;
    return o;
}

// A string member cleaned to `limit`, else null.
Json cleaned_or_null(const Json& doc, const char* key, std::size_t limit) {
    const Json* v = member(doc, key);
    if (!v || !v->is_string()) return nullptr;
    return cloud::clean(v->get_ref<const std::string&>(), limit);
}

// A string member that is exactly one of `allowed`, else null: an unknown
// value is never passed on.
Json one_of(const Json& doc, const char* key, std::initializer_list<std::string_view> allowed) {
    const Json* v = member(doc, key);
    if (!v || !v->is_string()) return nullptr;
    for (auto a : allowed)
        if (v->get_ref<const std::string&>() == a) return *v;
    return nullptr;
}

// A whole number of at least 0 (3.0 counts as 3), else null.
Json whole_count(const Json& doc, const char* key) {
    const Json* v = member(doc, key);
    if (!v) return nullptr;
    if (v->is_number_unsigned()) return *v;
    // Reached for signed storage only, since unsigned numbers have already returned; a negative
    // count becomes null.
    if (v->is_number_integer()) return v->get<std::int64_t>() >= 0 ? *v : Json(nullptr);
    if (v->is_number_float()) {
        const double d = v->get<double>();
        // The bound is 2^64: a double at or above it does not fit std::uint64_t, and the cast
        // would be undefined. 3.0 passes and gives 3, while 3.5 fails the floor test.
        if (std::isfinite(d) && d >= 0 && std::floor(d) == d && d < 18446744073709551616.0)
            return static_cast<std::uint64_t>(d);
    }
    return nullptr;
}

// Tries a refusal with a code first, then a refusal in the form local_error knows, then success.
// The order matters because a body with `ok` false must never reach the success branch, and what
// fits none of them ends as not understood.
Json of_answer(const instance::Reply& reply) {
    auto parsed = reply.json();
    if (!parsed || !parsed->is_object()) return not_understood();
    const Json& body = *parsed;
    const Json* ok = member(body, "ok");
    const Json* code = member(body, "code");

    // An empty code does not count as a refusal here, as it would tell the front end nothing; such
    // a body goes on to the next test.
    if (ok && ok->is_boolean() && !ok->get<bool>() && code && code->is_string() &&
        !code->get_ref<const std::string&>().empty()) {
        Json o = failed(code->get<std::string>());
        o["error"] = cleaned_or_null(body, "error", 240);
        o["main_root"] = cleaned_or_null(body, "main_root", 1024);
        return o;
    }
    if (auto refusal = cloud::local_error(body)) {
        Json o = failed(refusal->code);
        o["error"] = refusal->message;
        return o;
    }
    const Json removed = one_of(body, "removed", {"link", "none"});
    // Success needs the body's `ok`, the reply's own `ok` and a known `removed` together. A body
    // of {"ok": true} alone is therefore not understood, and not reported as an unlink.
    if (ok && ok->is_boolean() && ok->get<bool>() && reply.ok && !removed.is_null()) {
        Json o = Json::object();
        o["ok"] = true;
        o["removed"] = removed;
        o["vault"] = nullptr;
        if (const Json* vault = member(body, "vault"); vault && vault->is_object())
            o["vault"] = cleaned_or_null(*vault, "name", 200);
        // These details are optional: a missing or odd one becomes null and the answer stays a
        // success.
        o["drafts_dropped"] = whole_count(body, "drafts_dropped");
        o["link_file"] = one_of(body, "link_file", {"kept", "absent", "removed"});
        o["link_file_reason"] = one_of(body, "link_file_reason", {"symlink", "unreadable", "other_vault"});
        return o;
    }
    return not_understood();
}

}  // namespace

bool valid_root(std::string_view cwd) {
    // The empty test comes first because front() on an empty view is undefined.
    if (cwd.empty() || cwd.size() > kRootMax || cwd.front() != '/') return false;
    // The loop below takes an empty result as the end of the text, so validity is settled before
    // it. "/a\nb" then fails at U+000A, and "/" alone passes.
    if (!utf8::valid(cwd)) return false;
    std::size_t pos = 0;
    while (auto c = utf8::next(cwd, pos)) {
        if (utf8::is_control(*c)) return false;
    }
    return true;
}

Json stop(const std::string& cwd) {
    if (!valid_root(cwd)) return failed("invalid_root");
    Json body = Json::object();
    body["project_root"] = cwd;
    // The person's own post: the launch's app key rides along, as with every
    // post the person makes (decisions::person_post, which sits above the cloud).
    instance::Headers headers;
    if (auto header = app_key::header()) headers.emplace_back(header->first, header->second);
    const instance::Posted posted = instance::post_with("cloud.unlink", body, headers);
    if (std::holds_alternative<instance::Posted::NotOffered>(posted.outcome)) return failed("not_offered");
    if (const auto* u = std::get_if<instance::Posted::Unconfirmed>(&posted.outcome))
        return unknown_with(cloud::clean(u->sentence, 240));
    // With the two other outcomes handled above, the answer is what is left; std::get would throw
    // on a further alternative, so a new one needs its own branch before this line.
    return of_answer(std::get<instance::Posted::Answered>(posted.outcome).reply);
}

void register_commands(command::Registry& registry) {
    registry.add("cloud_unlink", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::CloudUnlink::read(call));
        // A lost task leaves the unlink as unknown as a lost answer does.
        return command::frame::failure_document([cwd = a.cwd] { return stop(cwd); },
                                                [](const std::string& text) { return unknown_with(text); });
    });
}

}  // namespace corvex::stop_sharing
