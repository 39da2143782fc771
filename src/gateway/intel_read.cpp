// What the companion offers for the intel views, and the reading calls of
// its tools. Only the fixed pairs of tool and action are ever sent.
#include "gateway/intel.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <span>
#include <variant>

#include "base/json_parse.hpp"
#include "base/utf8.hpp"
#include "companion/instance.hpp"
#include "companion/instance_channel.hpp"
#include "companion/instance_writes.hpp"
#include "gateway/words.hpp"

namespace corvex::intel {
namespace {

using gateway::is_text;
using gateway::member;
using gateway::text_of;

// `server.tools.names` when it is an array.
const Json* tool_names(const Json& caps) {
    // Each step is guarded because the one before may have found nothing, and `member` is handed a
    // reference that must exist. A null result means the document gives no usable list, which
    // callers keep apart from an empty array.
    const Json* server = member(caps, "server");
    const Json* tools = server ? member(*server, "tools") : nullptr;
    const Json* names = tools ? member(*tools, "names") : nullptr;
    return names && names->is_array() ? names : nullptr;
}

// Which argument of the call names the project folder. With None no argument does, and the folder
// reaches the companion only as the separate folder parameter that `read` hands to `cli_tool` or
// `instance::tool_call`.
enum class FolderKey { None, Path, ProjectRoot };

// One permitted tool. The views and spans own nothing, so they must point at storage that lasts as
// long as the table, as the constants below do. `keys` is a filter: an argument missing from it is
// dropped silently, not refused.
struct ReadRow {
    std::string_view tool;
    std::span<const std::string_view> actions;  // empty: only without a string action
    std::span<const std::string_view> keys;
    FolderKey folder;
};

constexpr std::array<std::string_view, 0> kNoActions{};
constexpr std::array<std::string_view, 1> kComposeKeys = {"task"};
// Where a tool has actions, "action" must also stand in its key list. `read_args` copies only
// listed keys, so without it the checked action would never reach the companion.
constexpr std::array<std::string_view, 2> kSearchActions = {"semantic", "symbol"};
constexpr std::array<std::string_view, 7> kSearchKeys = {"action", "query", "name", "path", "top_k", "max_results", "mode"};
constexpr std::array<std::string_view, 2> kCallgraphActions = {"callers", "callees"};
constexpr std::array<std::string_view, 4> kCallgraphKeys = {"action", "symbol", "file", "depth"};
constexpr std::array<std::string_view, 2> kGraphActions = {"impact", "status"};
constexpr std::array<std::string_view, 3> kGraphKeys = {"action", "path", "depth"};
constexpr std::array<std::string_view, 2> kIndexActions = {"status", "build"};
constexpr std::array<std::string_view, 1> kIndexKeys = {"action"};
constexpr std::array<std::string_view, 2> kKnowledgeActions = {"timeline", "relations"};
constexpr std::array<std::string_view, 4> kKnowledgeKeys = {"action", "category", "key", "query"};
constexpr std::array<std::string_view, 4> kProviderActions = {"list", "status", "configure", "query"};
constexpr std::array<std::string_view, 8> kProviderKeys = {"action", "provider", "resource", "state",
                                                           "query",  "limit",    "mode",     "labels"};

// Keep one row per tool: `read_args` stops at the first row with the tool's name, so a second row
// for it would never be looked at.
constexpr std::array<ReadRow, 7> kRows = {{
    {"ctx_compose", kNoActions, kComposeKeys, FolderKey::Path},
    {"ctx_search", kSearchActions, kSearchKeys, FolderKey::None},
    {"ctx_callgraph", kCallgraphActions, kCallgraphKeys, FolderKey::None},
    {"ctx_graph", kGraphActions, kGraphKeys, FolderKey::ProjectRoot},
    {"ctx_index", kIndexActions, kIndexKeys, FolderKey::ProjectRoot},
    {"ctx_knowledge", kKnowledgeActions, kKnowledgeKeys, FolderKey::None},
    {"ctx_provider", kProviderActions, kProviderKeys, FolderKey::None},
}};

bool listed(std::span<const std::string_view> list, std::string_view item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// A route of `kind`, else the verb on the command line.
bool offered_by(const Json& caps, std::string_view kind, std::string_view group, std::string_view verb) {
    return offers(caps, kind, group, verb);
}

}  // namespace

Json caps_answer(const std::optional<Json>& doc, bool binary_found) {
    // Either sign is enough. With only the executable found, "service" is true and "local_read"
    // false, "tools" is null, knowledge writes are offered through the tool except "relate", and
    // the four policy and provider flags are false, since they need a document.
    const bool service = doc.has_value() || binary_found;
    Json out = Json::object();
    out["service"] = service;
    out["local_read"] = doc.has_value();
    const Json* version = doc ? member(*doc, "version") : nullptr;
    out["version"] = version && version->is_string() ? *version : Json();
    const Json* names = doc ? tool_names(*doc) : nullptr;
    // Null tells the view that the tools are unknown, an empty array that the companion names
    // none. Entries that are not strings are left out.
    if (names) {
        Json tools = Json::array();
        for (const Json& n : *names)
            if (n.is_string()) tools.push_back(n);
        out["tools"] = std::move(tools);
    } else {
        out["tools"] = nullptr;
    }
    out["knowledge"] = service ? write_ways(doc ? &*doc : nullptr) : Json::object();
    out["policies"] = doc && offered_by(*doc, "policies.list", "policy", "list");
    out["policy_layers"] = doc && offered_by(*doc, "policies.layers", "policy", "layers");
    out["providers"] = doc && offered_by(*doc, "providers.list", "provider", "list");
    out["provider_check"] = doc && cli_verb(*doc, "provider", "check");
    return out;
}

Json caps() {
    // The executable is looked for only when there is no channel. False is enough here, since the
    // document alone already makes "service" true.
    if (auto channel = instance::channel_with(instance::Wait::No)) return caps_answer(std::move(channel->caps), false);
    return caps_answer(std::nullopt, instance::binary().has_value());
}

bool tool_listed(const Json* caps, std::string_view tool) {
    const Json* names = caps ? tool_names(*caps) : nullptr;
    // No list means unknown, not absent, so the call is let through and the companion decides. An
    // empty array is a list and turns down every tool.
    if (!names) return true;
    return std::any_of(names->begin(), names->end(), [&](const Json& n) {
        return n.is_string() && n.get_ref<const std::string&>() == tool;
    });
}

Result<Json> read_args(std::string_view tool, const Json& args, const fs::path& folder) {
    static const Json kEmpty = Json::object();
    // Anything but an object reads as no arguments. That still passes for "ctx_compose", which
    // takes no action, and ends in the refusal sentence for the other tools.
    const Json& source = args.is_object() ? args : kEmpty;
    const Json* action_value = member(source, "action");
    const std::string action =
        action_value && action_value->is_string() ? action_value->get<std::string>() : std::string();
    // Kept apart from `action` because an empty string is still a given action: "ctx_compose" with
    // "action": "" is refused, while "action": 5 counts as none and is later dropped by the key
    // filter.
    const bool has_action = action_value && action_value->is_string();

    const ReadRow* row = nullptr;
    for (const ReadRow& r : kRows) {
        if (r.tool != tool) continue;
        if (r.actions.empty() ? !has_action : (has_action && listed(r.actions, action))) row = &r;
        break;
    }
    if (!row) return fail(gateway::echo(tool) + " " + gateway::echo(action) + " is not a reading call.");

    // This reading is allowed in one mode only. The comparison is exact, so a missing mode is
    // refused too. "mode" is among the provider keys, so the value checked here is also the one
    // sent.
    if (tool == "ctx_provider" && action == "query") {
        const Json* mode = member(source, "mode");
        if (!mode || !mode->is_string() || mode->get_ref<const std::string&>() != "snapshot")
            return fail("Provider queries are read as snapshots.");
    }
    if (tool == "ctx_provider" && action == "configure") {
        // A missing or null resource passes, and the copy below drops the null, so the companion
        // then gets no "resource" at all.
        const Json* resource = member(source, "resource");
        const bool ok = !resource || resource->is_null() ||
                        (resource->is_string() && (resource->get_ref<const std::string&>() == "template" ||
                                                   resource->get_ref<const std::string&>() == "paths"));
        if (!ok) return fail("The setup is only shown here.");
    }

    Json out = Json::object();
    // Runs over what was given, not over the row's keys, so an absent key stays absent. Null,
    // arrays and objects are dropped even under a listed key.
    for (const auto& [key, value] : source.items()) {
        if (!listed(row->keys, key)) continue;
        if (value.is_boolean() || value.is_number()) out[key] = value;
        else if (value.is_string()) out[key] = text(value.get_ref<const std::string&>(), 2000);
    }
    // Set after the copy, so the folder comes from the caller's checked path. "path" is no key of
    // the "ctx_compose" row and "project_root" is in no row, so the arguments cannot supply either
    // of them here.
    if (row->folder == FolderKey::Path) out["path"] = folder.string();
    if (row->folder == FolderKey::ProjectRoot) out["project_root"] = folder.string();
    return out;
}

Result<Json> read(const fs::path& folder, std::string_view tool, const Json& args) {
    if (!folder_ok(folder)) return fail("The project folder is missing.");
    auto channel = instance::channel_with(instance::Wait::No);
    // Points into `channel`, which therefore has to live until the last use of `caps` below.
    // Without a channel it stays null, and `via_for` then chooses the command line.
    const Json* caps = channel ? &channel->caps : nullptr;
    if (!tool_listed(caps, tool)) return fail("Corvex on this host does not offer that.");
    // Checked before anything is sent. Success also proves that the table has a row for `tool`, so
    // the search below finds one and its result can be dereferenced.
    TRY(Json call, read_args(tool, args, folder));
    // The name sent is the table's own, never the front end's text.
    const std::string_view name =
        std::find_if(kRows.begin(), kRows.end(), [&](const ReadRow& r) { return r.tool == tool; })->tool;

    std::string answer;
    if (via_for(caps)) {
        TRY(answer, cli_tool(name, call, folder));
    } else {
        instance::ToolAnswer got = instance::tool_call(name, call, folder.string());
        // A refusal is the companion's answer and ends the read. It is not tried again on the
        // command line, and neither is a call that brought no result.
        if (auto* refusal = std::get_if<instance::ToolAnswer::Refusal>(&got.outcome))
            return fail(first_line(refusal->sentence));
        auto* result = std::get_if<instance::ToolAnswer::Result>(&got.outcome);
        if (!result) return fail("Corvex's service did not answer.");
        TRY(answer, result_text(result->value));
    }
    Json out = Json::object();
    out["ok"] = true;
    out["text"] = answer;
    auto parsed = parse_json(utf8::trim(answer));
    // Only an object is handed on as "json". An answer such as "[1, 2]" or plain prose leaves it
    // null, and the view has "text", which is kept untrimmed.
    out["json"] = parsed && parsed->is_object() ? std::move(*parsed) : Json();
    return out;
}

}  // namespace corvex::intel
