/*
 * Gathers what three settings documents and the MCP server lists already set up, then trims the
 * app's hook groups against it. existing() reads the files and existing_remote() takes documents
 * and texts already in hand; both end in existing_of(), which does no reading. Its own_hooks map
 * is keyed by hook_key(), and uncovered() looks up the same keys, so both sides must take actions
 * from commands through cor_vex_action(). Input that is absent or has the wrong shape counts as
 * nothing set up.
 */
#include "attach/existing.hpp"

#include <nlohmann/json.hpp>

#include "attach/private_file.hpp"
#include "base/json_parse.hpp"
#include "base/state_file.hpp"
#include "base/utf8.hpp"

namespace corvex::attach {

namespace fs = std::filesystem;

namespace {

// Pieces are neither trimmed nor filtered: "Read||Bash" gives "Read", "" and "Bash", and an empty
// text gives one empty piece.
std::vector<std::string> split_bars(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t bar = text.find('|', start);
        out.emplace_back(text.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start));
        if (bar == std::string_view::npos) return out;
        start = bar + 1;
    }
}

// A missing matcher or one that is not a string comes back empty, which matches_all() takes as
// matching everything.
std::string matcher_of(const Json& group) {
    if (!group.is_object()) return {};
    auto m = group.find("matcher");
    return m != group.end() && m->is_string() ? m->get<std::string>() : std::string();
}

// The pointer refers into `doc`, so it must not outlive the document. The value found may have any
// type; callers test it before use.
const Json* at_pointer(const std::optional<Json>& doc, const char* a, const char* b) {
    if (!doc || !doc->is_object()) return nullptr;
    auto x = doc->find(a);
    if (x == doc->end() || !x->is_object()) return nullptr;
    auto y = x->find(b);
    return y == x->end() ? nullptr : &*y;
}

std::optional<Json> read_doc(const fs::path& path) { return read_json(path); }

}  // namespace

std::optional<std::string> cor_vex_action(std::string_view command) {
    // The last " hook " is taken because the program's path may contain one too: "/opt/my hook
    // dir/cor-vex" hook rewrite still splits before the final part and gives "hook rewrite".
    const std::size_t at = command.rfind(" hook ");
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view program = utf8::trim(command.substr(0, at));
    while (!program.empty() && (program.front() == '\'' || program.front() == '"')) program.remove_prefix(1);
    while (!program.empty() && (program.back() == '\'' || program.back() == '"')) program.remove_suffix(1);
    // Both separators are accepted, so a Windows path is recognised on any platform.
    const std::size_t sep = program.find_last_of("/\\");
    const std::string_view last = sep == std::string_view::npos ? program : program.substr(sep + 1);
    if (last != "cor-vex" && last != "cor-vex.exe") return std::nullopt;
    // Skipping one character drops the space but keeps the word "hook". Arguments stay in the
    // action, so "hook govern -q" is a different action from "hook govern".
    return std::string(utf8::trim(command.substr(at + 1)));
}

// The first hook speaks for the whole group here, whereas existing_of() looks at each hook of a
// group.
std::optional<std::string> group_action(const Json& group) {
    if (!group.is_object()) return std::nullopt;
    auto hooks = group.find("hooks");
    if (hooks == group.end() || !hooks->is_array() || hooks->empty()) return std::nullopt;
    const Json& first = (*hooks)[0];
    if (!first.is_object()) return std::nullopt;
    auto cmd = first.find("command");
    if (cmd == first.end() || !cmd->is_string()) return std::nullopt;
    return cor_vex_action(cmd->get_ref<const std::string&>());
}

std::string hook_key(std::string_view event, std::string_view action) {
    return std::string(event) + " " + std::string(action);
}

// The text is compared, not evaluated as a pattern: ".+" is not taken as matching everything.
bool matches_all(std::string_view matcher) {
    const std::string_view t = utf8::trim(matcher);
    return t.empty() || t == "*" || t == ".*";
}

std::optional<std::set<std::string>> server_names_of(std::string_view text) {
    // The project file has the shape of one project entry of the state file.
    std::string wrapped = "{\"projects\":{\"p\":";
    wrapped += text;
    wrapped += "}}";
    // The text must be a document by itself, since wrapping can make broken text valid: {},"q":{}
    // would simply become two projects. The byte order mark is refused whatever parse_json makes
    // of it.
    if (text.starts_with("\xEF\xBB\xBF") || !parse_json(text)) return std::nullopt;
    auto names = names_of(wrapped);
    if (!names) return std::nullopt;
    // operator[] gives an empty set when no names were recorded under "p", so a readable file
    // without servers differs from an unreadable one.
    return names->local_names["p"];
}

Existing existing_of(const std::optional<Json>& user, const std::optional<Json>& project,
                     const std::optional<Json>& local, const McpNames& state,
                     const std::optional<std::set<std::string>>& project_names, std::string_view folder_key) {
    Existing out;
    // The order matters for the address: a later document replaces an earlier one's value, so
    // local wins over project and project over user. A blank value replaces nothing.
    const std::optional<Json>* docs[] = {&user, &project, &local};
    for (const auto* doc : docs) {
        if (const Json* v = at_pointer(*doc, "env", "ANTHROPIC_BASE_URL"); v && v->is_string()) {
            const std::string_view t = utf8::trim(v->get_ref<const std::string&>());
            if (!t.empty()) out.own_base_url = std::string(t);
        }
        // One document with a header value that is not blank is enough; a later document cannot
        // clear the flag.
        if (const Json* v = at_pointer(*doc, "env", "ANTHROPIC_CUSTOM_HEADERS"); v && v->is_string()) {
            if (!utf8::trim(v->get_ref<const std::string&>()).empty()) out.custom_headers = true;
        }
    }
    struct Noted {
        std::string event, action, matcher;
    };
    std::vector<Noted> noted;
    for (const auto* doc : docs) {
        if (!*doc || !(*doc)->is_object()) continue;
        auto hooks = (*doc)->find("hooks");
        if (hooks == (*doc)->end() || !hooks->is_object()) continue;
        for (const auto& [event, groups] : hooks->items()) {
            if (!groups.is_array()) continue;
            for (const auto& group : groups) {
                if (!group.is_object()) continue;
                // The matcher belongs to the group, so every companion hook inside it is noted
                // with the same one.
                const std::string matcher = matcher_of(group);
                auto hs = group.find("hooks");
                if (hs == group.end() || !hs->is_array()) continue;
                for (const auto& hook : *hs) {
                    if (!hook.is_object()) continue;
                    auto cmd = hook.find("command");
                    if (cmd == hook.end() || !cmd->is_string()) continue;
                    if (auto action = cor_vex_action(cmd->get_ref<const std::string&>()))
                        noted.push_back({event, *action, matcher});
                }
            }
        }
    }
    // Hooks with the same event and action add up across documents: "Read" in one and "Bash |
    // Edit" in another give the pieces "Bash", "Edit" and "Read".
    for (const auto& n : noted) {
        auto& set = out.own_hooks[hook_key(n.event, n.action)];
        if (matches_all(n.matcher)) {
            set.insert(".*");
        } else {
            for (const auto& piece : split_bars(n.matcher)) {
                const std::string_view t = utf8::trim(piece);
                // Blank pieces must be left out, because uncovered() would read an empty piece as
                // covering everything.
                if (!t.empty()) set.insert(std::string(t));
            }
        }
        out.own_actions.insert(n.action);
    }
    // One scope is reported, the first that matches: a server declared for both user and project
    // gives "user". The folder key is looked up as an exact string.
    if (state.user_names.contains("cor-vex")) {
        out.mcp_scope = "user";
    } else if (auto it = state.local_names.find(std::string(folder_key));
               it != state.local_names.end() && it->second.contains("cor-vex")) {
        out.mcp_scope = "local";
    } else if (project_names && project_names->contains("cor-vex")) {
        out.mcp_scope = "project";
    }
    return out;
}

Existing existing(const fs::path& claude_dir, const fs::path& state_file, const fs::path& folder) {
    auto user = read_doc(claude_dir / "settings.json");
    auto names = mcp_names(state_file);
    std::optional<std::set<std::string>> project_names;
    auto mcp = state_file::read_bytes(folder / ".mcp.json", 64ull << 20, state_file::Links::Follow);
    // A failed read and a file without contents both leave project_names unset, so no project
    // scope is found.
    if (mcp && *mcp) project_names = server_names_of(**mcp);
    auto project = read_doc(folder / ".claude" / "settings.json");
    auto local = read_doc(folder / ".claude" / "settings.local.json");
    return existing_of(user, project, local, *names, project_names, folder.string());
}

Existing existing_remote(const std::optional<Json>& user, const std::optional<Json>& project,
                         const std::optional<Json>& local, const std::optional<std::string>& state_text,
                         const std::optional<std::string>& mcp_text, std::string_view folder_key) {
    McpNames names;
    // A state text that does not parse leaves the names empty; the project's own list can still
    // supply a scope.
    if (state_text) {
        if (auto parsed = names_of(*state_text)) names = std::move(*parsed);
    }
    std::optional<std::set<std::string>> project_names;
    if (mcp_text) project_names = server_names_of(*mcp_text);
    return existing_of(user, project, local, names, project_names, folder_key);
}

// Returns each group unchanged, with a shorter matcher, or not at all. Groups without a companion
// action pass through untouched.
HookGroups uncovered(const HookGroups& groups, const Existing& existing) {
    HookGroups out;
    for (const auto& [event, group] : groups) {
        auto action = group_action(group);
        if (!action) {
            out.emplace_back(event, group);
            continue;
        }
        std::vector<std::string> covering{*action};
        // Some actions are also covered by related ones: a person's "hook rewrite" or "hook
        // redirect" covers the app's "hook rewrite-enforce". This does not work in reverse.
        if (*action == "hook rewrite-enforce") covering = {*action, "hook rewrite-enforce", "hook rewrite", "hook redirect"};
        else if (*action == "hook govern") covering = {*action, "hook govern", "hook read-dedup"};
        else if (*action == "hook observe") covering = {*action, "hook observe"};
        std::set<std::string> covered;
        bool dropped = false;
        for (const auto& c : covering) {
            // The event is part of the key, so a hook on another event covers nothing here.
            auto it = existing.own_hooks.find(hook_key(event, c));
            if (it == existing.own_hooks.end()) continue;
            for (const auto& piece : it->second) {
                // One piece that matches everything covers the group completely, whatever its own
                // matcher is.
                if (matches_all(piece)) {
                    dropped = true;
                    break;
                }
                covered.insert(piece);
            }
            if (dropped) break;
        }
        if (dropped) continue;
        const std::string matcher = matcher_of(group);
        // Single pieces cannot be taken out of a matcher for everything, so the group stays whole
        // even if "Read" is covered.
        if (matches_all(matcher)) {
            out.emplace_back(event, group);
            continue;
        }
        std::string kept;
        // With "Bash" covered, "Read|Bash|Edit" becomes "Read|Edit". Pieces are compared exactly.
        for (const auto& piece : split_bars(matcher)) {
            if (covered.contains(piece)) continue;
            if (!kept.empty()) kept += '|';
            kept += piece;
        }
        // The group must go when nothing is left, because an empty matcher would match every tool.
        if (kept.empty()) continue;
        Json changed = group;
        changed["matcher"] = kept;
        out.emplace_back(event, std::move(changed));
    }
    return out;
}

// Actions are compared whole, and a group without a companion action is left out.
HookGroups enforcing_groups(const HookGroups& groups) {
    HookGroups out;
    for (const auto& [event, group] : groups) {
        auto action = group_action(group);
        if (action && (*action == "hook observe" || *action == "hook rewrite-enforce")) out.emplace_back(event, group);
    }
    return out;
}

// A group without a companion action still gets a label, with empty brackets: "SessionStart ()".
std::string group_label(std::string_view event, const Json& group) {
    std::string name = group_action(group).value_or("");
    while (name.starts_with("hook ")) name.erase(0, 5);
    const std::string matcher = matcher_of(group);
    if (matches_all(matcher)) return std::string(event) + " (" + name + ")";
    return std::string(event) + " " + matcher + " (" + name + ")";
}

std::string describe(const HookGroups& groups) {
    std::string out;
    for (const auto& [event, group] : groups) {
        if (!out.empty()) out += ", ";
        out += group_label(event, group);
    }
    return out;
}

}  // namespace corvex::attach
