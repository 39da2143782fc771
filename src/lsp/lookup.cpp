/*
 * Turns a cursor position into one request to a language server and boils the JSON reply down to a
 * small value for the caller. `hover` and `definition` take the same path: `find` gives the server
 * and the document's URI, `request` waits with a limit of 15 seconds, and a parser that does no
 * I/O (`hover_of` or `pick_location`) reads the result. A null result means there was no server or
 * nothing usable in the reply, while an error text comes only from a failed request. Replies are
 * outside input, so the parsers check a field's type before reading it.
 */
#include "lsp/lookup.hpp"

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "lsp/conn.hpp"
#include "lsp/registry.hpp"

namespace corvex::lsp {

namespace {

std::optional<std::int64_t> start_value(const Json& range, const char* name) {
    if (!range.is_object()) return std::nullopt;
    auto s = range.find("start");
    if (s == range.end() || !s->is_object()) return std::nullopt;
    auto v = s->find(name);
    if (v == s->end()) return std::nullopt;
    // Unsigned is tested first because the library's is_number_integer is also true for unsigned
    // values, and reading 2^63 as int64 would turn it negative. Negative numbers and floats such
    // as 3.0 give none.
    if (v->is_number_unsigned()) {
        const auto u = v->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return v->get<std::int64_t>();
    return std::nullopt;
}

Json request_params(const std::string& uri, std::uint32_t line, std::uint32_t character) {
    Json p = Json::object();
    p["textDocument"] = {{"uri", uri}};
    p["position"] = position(line, character);
    return p;
}

}  // namespace

Json position(std::uint32_t line, std::uint32_t character) {
    Json p = Json::object();
    p["line"] = line;
    p["character"] = character;
    return p;
}

std::optional<std::string> hover_text_one(const Json& item) {
    if (item.is_string()) return item.get<std::string>();
    if (!item.is_object()) return std::nullopt;
    auto v = item.find("value");
    if (v == item.end() || !v->is_string()) return std::nullopt;
    // With a language the value becomes a fenced code block: language "cpp" and value "int x" give
    // an opening fence tagged cpp, the line int x and a closing fence. Without one the value is
    // returned unchanged.
    if (auto l = item.find("language"); l != item.end() && l->is_string()) {
        return "```" + l->get<std::string>() + "\n" + v->get<std::string>() + "\n```";
    }
    return v->get<std::string>();
}

Json hover_of(const Json& result) {
    if (!result.is_object()) return nullptr;
    auto c = result.find("contents");
    if (c == result.end() || c->is_null()) return nullptr;
    std::string text;
    if (c->is_array()) {
        bool first = true;
        for (const Json& item : *c) {
            auto one = hover_text_one(item);
            // Unusable items are skipped and `first` is cleared only after a usable one, so [5,
            // "a", "b"] yields a, a blank line, then b, with no leading separator.
            if (!one) continue;
            if (!first) text += "\n\n";
            text += *one;
            first = false;
        }
    } else {
        auto one = hover_text_one(*c);
        if (!one) return nullptr;
        text = std::move(*one);
    }
    // `trimmed` is a view into `text`, which must stay alive and unchanged until the return.
    // Trimming comes before the cut, so leading blanks don't use up the character limit.
    const std::string_view trimmed = utf8::trim(text);
    if (trimmed.empty()) return nullptr;
    return utf8::first_chars(trimmed, kHoverChars);
}

std::optional<Target> pick_location(const Json& result) {
    const Json* loc = nullptr;
    if (result.is_object()) {
        loc = &result;
    } else if (result.is_array() && !result.empty()) {
        // Only the first location counts; if it is malformed, later ones are not tried.
        loc = &result[0];
    }
    if (!loc || !loc->is_object()) return std::nullopt;
    auto u = loc->find("uri");
    if (u == loc->end()) u = loc->find("targetUri");
    if (u == loc->end() || !u->is_string()) return std::nullopt;
    auto r = loc->find("range");
    // The selection range is preferred because it marks the symbol's name, while targetRange spans
    // the whole declaration. The fallback covers a missing key only: a present but malformed range
    // gives none.
    if (r == loc->end()) r = loc->find("targetSelectionRange");
    if (r == loc->end()) r = loc->find("targetRange");
    if (r == loc->end()) return std::nullopt;
    auto line = start_value(*r, "line");
    auto character = start_value(*r, "character");
    if (!line || !character) return std::nullopt;
    return Target{u->get<std::string>(), *line, *character};
}

std::expected<Json, std::string> hover(const hostfs::At& place, const std::string& cwd, const std::string& path,
                                       std::uint32_t line, std::uint32_t character) {
    auto found = find(place, cwd, path);
    if (!found) return Json(nullptr);
    auto result = found->srv->request("textDocument/hover", request_params(found->uri, line, character), 15);
    if (!result) return std::unexpected(result.error());
    return hover_of(*result);
}

// A success has three shapes: null, an object holding only "outside", or path, line and character,
// so callers must tell them apart before reading "path".
std::expected<Json, std::string> definition(const hostfs::At& place, const std::string& cwd, const std::string& path,
                                            std::uint32_t line, std::uint32_t character) {
    auto found = find(place, cwd, path);
    if (!found) return Json(nullptr);
    auto result = found->srv->request("textDocument/definition", request_params(found->uri, line, character), 15);
    if (!result) return std::unexpected(result.error());
    auto target = pick_location(*result);
    if (!target) return Json(nullptr);
    const Json outside = {{"outside", true}};
    auto target_path = path_of(target->uri);
    if (!target_path) return outside;
    // Judged by its real path: a link inside the project that leads out of
    // it is outside.
    const hostfs::Meta meta = place.stat(*target_path);
    if (!meta.exists || meta.real.empty()) return outside;
    // With root /w/app, a real path of /w/app/src/a.cpp gives src/a.cpp; /w/lib/b.h, or the root
    // itself, counts as outside.
    auto rel = inside(found->srv->root, meta.real);
    if (!rel) return outside;
    Json out = Json::object();
    out["path"] = std::move(*rel);
    out["line"] = target->line;
    out["character"] = target->character;
    return out;
}

}  // namespace corvex::lsp
