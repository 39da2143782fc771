/*
 * Works out the text of an agent's file with one server more or one fewer, and hands that step to
 * `rewrite` as a callback. The functions ending in `_text` take the old text and give back the new
 * one; `insert` and `take_out` choose between the TOML and the JSON form by `place.toml`.
 * `rewrite` may call the callback again with newer text, so each callback works from the text it
 * is given. An error from a callback ends the rewrite before anything is written.
 */
#include "plugins/edits.hpp"

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "plugins/files.hpp"
#include "plugins/toml.hpp"

namespace corvex::plugins {
namespace {

std::string edits_gone(const fs::path& file, std::string_view name) {
    return tilde(file) + " has no server named " + utf8::shortened(name) + " any more.";
}

}  // namespace

Result<std::string> toml_checked(const std::optional<std::string>& old, std::string next) {
    // An old text that already fails the strict check lets any new text pass, so a file with an
    // earlier fault can still be edited. No file counts as empty text.
    if (toml_strict_ok(old.value_or("")) && !toml_strict_ok(next))
        return fail("~/.codex/config.toml would not read as TOML after this change (Codex would refuse the file); it "
                    "was not changed.");
    return next;
}

Result<std::string> insert_json_text(const Loc& place, std::string_view name, const Json& definition,
                                     const std::optional<std::string>& text) {
    TRY(Json doc, parse_json(place.file, text));
    // Missing objects on the way are created, because the first server may go into an empty or
    // absent file. Null means that something on the path is present but not an object.
    Json* servers = map_at(doc, place.keys, true);
    if (!servers) return fail(tilde(place.file) + " is not laid out as expected; it was not changed.");
    if (servers->contains(name))
        return fail(tilde(place.file) + " already has a server named " + std::string(name) + ".");
    (*servers)[std::string(name)] = definition;
    return json_text(doc, text);
}

Result<std::string> insert_toml_text(const fs::path& file, std::string_view name, std::string_view table,
                                     const std::optional<std::string>& text) {
    const std::string old = text.value_or("");
    auto servers = toml_servers(old);
    if (!servers) return fail(std::string(kCodexUnreadable));
    for (const TomlServer& s : *servers) {
        if (s.name == name)
            return fail(tilde(file) + " already has a server named " + std::string(name) + ".");
    }
    // Exactly one blank line ends up before the new table and one line feed after it: "a =
    // 1\n\n\n" with "[t]\n" becomes "a = 1\n\n[t]\n". An empty file gets no leading blank line.
    std::string out = old;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    if (!out.empty()) out += "\n\n";
    std::string_view t = table;
    while (!t.empty() && t.back() == '\n') t.remove_suffix(1);
    out += t;
    out += '\n';
    return toml_checked(text, std::move(out));
}

Result<std::string> take_out_toml_text(const fs::path& file, std::string_view name, const std::optional<std::string>& text) {
    if (!text) return fail(edits_gone(file, name));
    auto servers = toml_servers(*text);
    if (!servers) return fail(std::string(kCodexUnreadable));
    TRY(const TomlServer* server, toml_find(*servers, name));
    const std::vector<std::string_view> lines = toml_lines(*text);
    std::vector<bool> cut(lines.size(), false);
    for (const auto& [first, end] : server->spans) {
        for (std::uint64_t l = first; l < end && l < lines.size(); ++l) cut[l] = true;
        if (first > 0 && first - 1 < lines.size() && text::trim_ascii(lines[first - 1]).empty()) cut[first - 1] = true;
    }
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // Nothing is put between the pieces, so this relies on `toml_lines` leaving each line's
        // ending in place.
        if (!cut[i]) out += lines[i];
    }
    return toml_checked(text, std::move(out));
}

Status insert(const Loc& place, std::string_view name, const Json& definition) {
    if (place.toml) {
        if (!definition.is_string()) return fail("not a Codex server");
        const std::string table = definition.get<std::string>();
        return rewrite(place.file, [&](const std::optional<std::string>& text) {
            return insert_toml_text(place.file, name, table, text);
        });
    }
    return rewrite(place.file, [&](const std::optional<std::string>& text) {
        return insert_json_text(place, name, definition, text);
    });
}

Result<Json> take_out(const Loc& place, std::string_view name) {
    if (place.toml) {
        TRY_VOID(rewrite(place.file, [&](const std::optional<std::string>& text) {
            return take_out_toml_text(place.file, name, text);
        }));
        return Json();
    }
    // Set anew in each round of `rewrite`, so after a retry it holds the definition from the
    // newest text read.
    Json removed;
    TRY_VOID(rewrite(place.file, [&](const std::optional<std::string>& text) -> Result<std::string> {
        if (!text) return fail(edits_gone(place.file, name));
        TRY(Json doc, parse_json(place.file, text));
        Json* servers = map_at(doc, place.keys, false);
        if (!servers || !servers->contains(name)) return fail(edits_gone(place.file, name));
        auto it = servers->find(name);
        // Moved out before the erase, which destroys the element that `it` points to.
        removed = std::move(*it);
        servers->erase(std::string(name));
        return json_text(doc, text);
    }));
    return removed;
}

}  // namespace corvex::plugins
