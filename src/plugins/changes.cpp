/*
 * Adds servers to agents' configuration files and turns them on or off. Switching takes one of
 * three routes: an "enabled" line in a TOML file, a list of disabled names in Claude's own JSON
 * file, or moving the entry between the agent's file and the stash, `disabled.json`. A stashed
 * entry is matched by its key, and add consults the same stash to prevent name clashes. Both
 * public operations take the STORE lock before touching the stash or a configuration file, and the
 * stash helpers rely on that because they do not lock.
 */
#include "plugins/changes.hpp"

#include <chrono>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "plugins/edits.hpp"
#include "plugins/entry.hpp"
#include "plugins/files.hpp"
#include "plugins/toml.hpp"

namespace corvex::plugins {
namespace {

// The explicit length 3 keeps the NUL in the search set; without it the view would end before that
// character.
bool changes_line_break(std::string_view v) { return v.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos; }

bool changes_control(std::string_view s) {
    std::size_t pos = 0;
    while (auto c = utf8::next(s, pos)) {
        if (utf8::is_control(*c)) return true;
    }
    return false;
}

// A missing key and a value of the wrong type both read as empty, so the caller's own checks
// produce the message.
std::string changes_str(const Json& definition, const char* key) {
    auto it = definition.find(key);
    if (it == definition.end() || !it->is_string()) return {};
    return std::string(text::trim_ascii(it->get_ref<const std::string&>()));
}

// Elements that are not a pair of strings are skipped without an error. Names are trimmed but
// values are kept exactly: [" A ", "x "] becomes "A" with "x ".
Pairs changes_pairs(const Json& definition, const char* key) {
    Pairs out;
    auto it = definition.find(key);
    if (it == definition.end() || !it->is_array()) return out;
    for (const Json& el : *it) {
        if (!el.is_array() || el.size() < 2 || !el[0].is_string() || !el[1].is_string()) continue;
        out.emplace_back(std::string(text::trim_ascii(el[0].get_ref<const std::string&>())), el[1].get<std::string>());
    }
    return out;
}

// "_KEY1" passes and "1KEY" fails, because the first character may not be a digit.
bool changes_env_name(std::string_view n) {
    if (n.empty() || n.size() > 128 || !(text::is_ascii_alpha(n.front()) || n.front() == '_')) return false;
    return std::all_of(n.begin(), n.end(), [](char c) { return text::is_ascii_alnum(c) || c == '_'; });
}

bool changes_header_name(std::string_view n) {
    if (n.empty() || n.size() > 128) return false;
    return std::all_of(n.begin(), n.end(), [](char c) { return text::is_ascii_alnum(c) || c == '-' || c == '_'; });
}

std::string changes_gone(const fs::path& file, std::string_view name) {
    return tilde(file) + " has no server named " + utf8::shortened(name) + " any more.";
}

// set_enabled reads back only `key` and `entry` from this record.
Json changes_stash_record(std::string_view key, const Loc& place, const std::string& cwd_text, std::string_view name,
                          const Json& entry) {
    return Json{{"key", key},     {"agent", place.agent}, {"scope", place.scope}, {"cwd", cwd_text},
                {"name", name},   {"entry", entry},       {"at", now_ms()}};
}

bool changes_matches(const Json& rec, std::string_view key) {
    if (!rec.is_object()) return false;
    auto it = rec.find("key");
    return it != rec.end() && it->is_string() && it->get_ref<const std::string&>() == key;
}

// The Codex switch: "enabled = false" after the header, or the line gone.
Result<std::string> changes_codex_switch(const fs::path& file, std::string_view name, bool on,
                                         const std::optional<std::string>& text) {
    if (!text) return fail(changes_gone(file, name));
    auto servers = toml_servers(*text);
    if (!servers) return fail(std::string(kCodexUnreadable));
    TRY(const TomlServer* server, toml_find(*servers, name));
    const std::uint64_t header = *server->table;
    const TPair* found = nullptr;
    for (const TPair& p : server->entries) {
        // Only a plain `enabled` key below the header is this switch; a longer path such as
        // env.enabled is a different setting.
        if (p.path.size() == 1 && p.path[0] == "enabled" && p.first > header) {
            found = &p;
            break;
        }
    }
    std::vector<std::string> lines;
    for (std::string_view l : toml_lines(*text)) lines.emplace_back(l);
    if (found) {
        // The value may span several lines, so the whole range from first to last is replaced or
        // erased. The clamp keeps the erase inside the vector.
        const std::uint64_t last = std::min<std::uint64_t>(found->last, lines.size() - 1);
        auto first = lines.begin() + static_cast<std::ptrdiff_t>(found->first);
        if (on) {
            lines.erase(first, lines.begin() + static_cast<std::ptrdiff_t>(last) + 1);
        } else {
            *first = "enabled = false\n";
            lines.erase(first + 1, lines.begin() + static_cast<std::ptrdiff_t>(last) + 1);
        }
    } else if (!on) {
        // A header on the last line may lack its newline, and the new line would then be glued to
        // it. Inserting right after the header keeps the key in this table and out of any table
        // that follows.
        std::string& h = lines[header];
        if (h.empty() || h.back() != '\n') h += '\n';
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(header) + 1, "enabled = false\n");
    }
    std::string out;
    for (const std::string& l : lines) out += l;
    return toml_checked(text, std::move(out));
}

Status changes_claude_project(const Paths& paths, const fs::path& cwd, std::string_view name, bool on) {
    return rewrite(paths.claude_json, [&](const std::optional<std::string>& text) -> Result<std::string> {
        TRY(Json doc, parse_json(paths.claude_json, text));
        // The record must already exist under a key that Claude Code wrote; none is made up here.
        auto key = claude_project_key(doc, cwd);
        if (!key)
            return fail("Claude Code has not opened this project yet. Open it in Claude Code once; then this switch "
                        "turns the server off for you only.");
        const std::string layout = tilde(paths.claude_json) + " is not laid out as expected; it was not changed.";
        Json& rec = doc["projects"][*key];
        if (!rec.is_object()) return fail(layout);
        if (!rec.contains("disabledMcpjsonServers")) rec["disabledMcpjsonServers"] = Json::array();
        Json& list = rec["disabledMcpjsonServers"];
        if (!list.is_array()) return fail(layout);
        // Every occurrence of the name is removed before it is added back once, so repeating a
        // switch is harmless. With ["a","b","a"], turning "a" off gives ["b","a"] and turning it
        // on gives ["b"].
        Json kept = Json::array();
        for (Json& n : list) {
            if (!(n.is_string() && n.get_ref<const std::string&>() == name)) kept.push_back(std::move(n));
        }
        if (!on) kept.push_back(std::string(name));
        list = std::move(kept);
        return json_text(doc, text);
    });
}

}  // namespace

std::uint64_t now_ms() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 gives 0; the cast to unsigned would otherwise turn a negative time
    // into a huge one.
    if (since.count() <= 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// Despite its name this leaves the file as it is and returns the first match. The record goes away
// only through stash_drop, so the entry is not lost if the step in between fails.
std::optional<Json> stash_take(const fs::path& state_dir, std::string_view key) {
    for (Json& rec : load_list(state_dir / "disabled.json")) {
        if (changes_matches(rec, key)) return std::move(rec);
    }
    return std::nullopt;
}

Status stash_drop(const fs::path& state_dir, std::string_view key) {
    std::vector<Json> list = load_list(state_dir / "disabled.json");
    std::erase_if(list, [&](const Json& r) { return changes_matches(r, key); });
    return save_list(state_dir / "disabled.json", list);
}

// The whole definition is checked before the lock is taken and anything is written. Messages begin
// with the name of the field at fault.
Status add(const Paths& paths, const std::optional<fs::path>& cwd, std::string_view agent, std::string_view scope,
           std::string_view name, const Json& definition_in) {
    const bool name_ok = !name.empty() && name.size() <= 64 &&
                         std::all_of(name.begin(), name.end(), [](char c) {
                             return text::is_ascii_alnum(c) || c == '_' || c == '-' || c == '.';
                         });
    if (!name_ok) return fail("name: Letters, digits, _ - and . only, up to 64.");
    TRY(Loc place, loc(paths, agent, scope, cwd));
    TRY_VOID(check_place(paths.workspace, scope, cwd));
    // Anything but an object becomes an empty one and so ends in the "transport" message below.
    const Json definition = definition_in.is_object() ? definition_in : Json::object();
    Entry entry;
    entry.transport = changes_str(definition, "transport");
    if (entry.transport == "http" || entry.transport == "sse") {
        entry.url = changes_str(definition, "url");
        if (!url_ok(entry.url)) return fail("url: An address that starts with https:// or http://.");
    } else if (entry.transport == "stdio") {
        entry.command = changes_str(definition, "command");
        if (entry.command.empty()) return fail("command: Say which program starts the server.");
        if (entry.command.size() > 1024 || changes_control(entry.command))
            return fail("command: The program is not a path or a name.");
        // Arguments are not trimmed, since spaces in them can matter, and elements that are not
        // strings are dropped. The limits are 64 arguments of at most 4096 bytes each.
        if (auto it = definition.find("args"); it != definition.end() && it->is_array()) {
            for (const Json& a : *it) {
                if (a.is_string()) entry.args.push_back(a.get<std::string>());
            }
        }
        bool args_ok = entry.args.size() <= 64 && std::none_of(entry.args.begin(), entry.args.end(), [](const std::string& a) {
                           return a.size() > 4096 || changes_line_break(a);
                       });
        if (!args_ok) return fail("args: One argument per line, each on its own line.");
    } else {
        return fail("transport: Pick how the agent talks to the server.");
    }
    entry.env = changes_pairs(definition, "env");
    // These checks run for every transport. The messages give the variable's name but never its
    // value, which may be a secret.
    for (const auto& [n, v] : entry.env) {
        if (!changes_env_name(n)) return fail("env: " + utf8::shortened(n) + " is not a variable name (letters, digits and _).");
        if (changes_line_break(v)) return fail("env: The value of " + n + " has a line break.");
    }
    entry.headers = changes_pairs(definition, "headers");
    for (const auto& [n, v] : entry.headers) {
        if (!changes_header_name(n)) return fail("headers: " + utf8::shortened(n) + " is not a header name.");
        if (changes_line_break(v)) return fail("headers: The value of " + n + " has a line break.");
    }
    if (place.toml && entry.transport == "sse") return fail("transport: Codex talks to stdio and HTTP servers only.");

    std::lock_guard lock(STORE);
    const std::string key = rec_key(agent, scope, cwd, name);
    // A turned-off server is absent from the agent's file, so insert could not see the clash;
    // turning the old one back on would then collide with the new one.
    if (stash_take(paths.state_dir, key))
        return fail("name: A turned-off server is named " + utf8::shortened(name) + ". Turn it on or remove it first.");
    const Json value = place.toml ? Json(toml_of(name, entry)) : json_of(agent, entry);
    auto done = insert(place, name, value);
    // This depends on the wording of insert's error: if "already has" changes there, the "name: "
    // prefix is silently lost here.
    if (!done && done.error().message.find("already has") != std::string::npos)
        return fail("name: " + done.error().message);
    return done;
}

// The order of the routes matters: TOML files and Claude's project scope are handled first and
// never reach the stash below.
Status set_enabled(const Paths& paths, const std::optional<fs::path>& cwd, std::string_view agent,
                   std::string_view scope, std::string_view name, bool on) {
    TRY(Loc place, loc(paths, agent, scope, cwd));
    TRY_VOID(check_place(paths.workspace, scope, cwd));
    if (auto reason = lock_reason(agent, scope)) return fail(*reason);
    std::lock_guard lock(STORE);
    if (place.toml) {
        return rewrite(place.file, [&](const std::optional<std::string>& text) {
            return changes_codex_switch(place.file, name, on, text);
        });
    }
    if (agent == "claude" && scope == "project" && cwd) return changes_claude_project(paths, *cwd, name, on);

    const std::string key = rec_key(agent, scope, cwd, name);
    if (on) {
        auto rec = stash_take(paths.state_dir, key);
        if (!rec) return fail(utf8::shortened(name) + " is not turned off.");
        const Json entry = rec->contains("entry") ? (*rec)["entry"] : Json();
        // The entry goes into the agent's file before its record is dropped. If the insert fails,
        // the record is still there for another try; if the drop fails, the entry exists twice but
        // is not lost.
        TRY_VOID(insert(place, name, entry));
        return stash_drop(paths.state_dir, key);
    }
    // Turning off a server that is already off succeeds without a write, so no second record
    // appears.
    if (stash_take(paths.state_dir, key)) return {};
    const fs::path stash = paths.state_dir / "disabled.json";
    std::vector<Json> list = load_list(stash);
    // User scope applies to no particular folder, so its record holds an empty cwd.
    const std::string cwd_text = (scope == "user" || !cwd) ? std::string() : path_text(*cwd);
    TRY(std::optional<std::string> text, read_opt(place.file));
    if (!text) return fail(changes_gone(place.file, name));
    TRY(Json doc, parse_json(place.file, text));
    const Json* servers = map_at(doc, place.keys);
    if (!servers || !servers->contains(name)) return fail(changes_gone(place.file, name));
    list.push_back(changes_stash_record(key, place, cwd_text, name, (*servers)[std::string(name)]));
    // The copy is saved before the entry leaves the agent's file. Stopping between the two steps
    // leaves it in both places, whereas the reverse order could lose it.
    TRY_VOID(save_list(stash, list));
    auto removed = take_out(place, name);
    if (!removed) {
        (void)stash_drop(paths.state_dir, key);
        return std::unexpected(std::move(removed).error());
    }
    // The file may have changed between the read above and the removal. The early copy is
    // therefore replaced by the entry that take_out really removed, and that is what turning the
    // server on restores.
    std::erase_if(list, [&](const Json& r) { return changes_matches(r, key); });
    list.push_back(changes_stash_record(key, place, cwd_text, name, *removed));
    return save_list(stash, list);
}

}  // namespace corvex::plugins
