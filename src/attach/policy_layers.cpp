// Pattern anchors, the layer document and its marks, the history, and the
// front-end commands of the policy layers.
#include "attach/policy_layers.hpp"

#include <nlohmann/json.hpp>

#include <vector>

#include "command/args.hpp"
#include "command/registry.hpp"
#include "companion/instance_channel.hpp"
#include "gateway/intel.hpp"
#include "gateway/words.hpp"

namespace corvex::policy_layers {
namespace {

using gateway::is_text;
using gateway::member;

// Decides whether two path patterns could touch the same files, and builds the layer answers on
// top of that. A pattern is cut down to an anchor, two anchors are compared as text prefixes, and
// the rule searches return the first restricting rule that cannot be shown to be apart. mark uses
// the same search to flag local rules while the Cloud rules are frozen, and layers applies it to a
// document fetched by policy_read. The registered commands pass their arguments to these functions
// and to change.
bool policy_is_wild(char c) { return c == '*' || c == '?' || c == '[' || c == '{'; }

// Only ASCII letters change, so the bytes of multi-byte UTF-8 characters are compared as they
// stand.
char policy_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// A rule's "match" when it is text.
const std::string* policy_match_of(const Json& rule) {
    const Json* m = member(rule, "match");
    return m && m->is_string() ? &m->get_ref<const std::string&>() : nullptr;
}

bool policy_action_in(const Json& rule, std::initializer_list<std::string_view> actions) {
    const Json* a = member(rule, "action");
    if (!a || !a->is_string()) return false;
    const auto& text = a->get_ref<const std::string&>();
    for (auto want : actions)
        if (text == want) return true;
    return false;
}

// Requiring a text match here lets cloud_rule_over dereference policy_match_of without a test of
// its own.
bool policy_tightening_cloud(const Json& rule) {
    return policy_action_in(rule, {"exclude", "never_send"}) && policy_match_of(rule);
}

// Security defaults are left out first, whatever their action, so project_rule_over does not
// report them. As in the Cloud case, true guarantees that the match is text.
bool policy_tightening_project(const Json& rule) {
    const Json* origin = member(rule, "origin");
    if (origin && is_text(member(*origin, "level"), "security_default")) return false;
    return policy_action_in(rule, {"redact", "max_tokens", "exclude"}) && policy_match_of(rule);
}

// Both anchors known and apart: the rules cannot meet.
bool policy_apart(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    // One unknown anchor is enough to make this false, so doubt counts as a possible meeting and
    // leads to a refusal rather than a pass.
    return a && b && !prefixes_meet(*a, *b);
}

// The layer object a mark reaches: added when missing (with "rules" null),
// none when something else stands there.
Json* policy_layer_entry(Json& document, const char* name) {
    // The index operator inserts a null member when the name is missing, and throws if the
    // document is neither null nor an object; mark checks for an object first.
    Json& layer = document[name];
    if (layer.is_null()) layer = Json::object();
    if (!layer.is_object()) return nullptr;
    if (!layer.contains("rules")) layer["rules"] = nullptr;
    return &layer;
}

// Offered answer of one project document read, its kind checked.
Json policy_read(const std::string& cwd, std::string_view kind, std::string_view verb, std::string_view words) {
    // The missing folder is wrapped as a failed read, so callers get the same answer form as for a
    // failure of the companion.
    if (!intel::folder_ok(cwd)) return intel::offered(intel::DocRead{intel::DocRead::Failed{std::string(kNoFolder)}}, kNotOffered);
    intel::DocRead read = intel::project_doc(kind, "policy", verb, words, cwd);
    if (auto* doc = std::get_if<Json>(&read.outcome)) {
        auto checked = of_kind(std::move(*doc), kind);
        if (checked) read.outcome = std::move(*checked);
        else read.outcome = intel::DocRead::Failed{checked.error().message};
    }
    return intel::offered(read, kNotOffered);
}

}  // namespace

// ---------------------------------------------------------------------------
// Anchors

std::optional<std::string> literal(std::string_view pattern) {
    // The wildcards are ASCII, which never occurs inside a multi-byte UTF-8
    // character, so a byte scan stops on whole characters only.
    std::size_t end = 0;
    while (end < pattern.size() && !policy_is_wild(pattern[end])) ++end;
    // An empty prefix would meet every other one, so it is reported as no anchor instead.
    if (end == 0) return std::nullopt;
    return std::string(pattern.substr(0, end));
}

std::optional<std::string> cloud_anchor(std::string_view pattern) {
    if (pattern.starts_with('!') || pattern.starts_with('/')) return std::nullopt;
    while (pattern.ends_with('/')) pattern.remove_suffix(1);
    // Trailing slashes are gone by now, so "secrets/" has no slash left and no anchor, while
    // "src/keys/" gives "src/keys".
    if (pattern.empty() || pattern.find('/') == std::string_view::npos) return std::nullopt;
    return literal(pattern);
}

std::optional<std::string> anchor(std::string_view pattern) {
    if (pattern == "**/*" || pattern.starts_with("**")) return std::nullopt;
    if (pattern.ends_with("/**")) return literal(pattern.substr(0, pattern.size() - 3));
    if (std::size_t first = pattern.find("**"); first != std::string_view::npos) {
        // Pieces at every "**": exactly two when there is no second one.
        if (pattern.find("**", first + 2) != std::string_view::npos) return std::nullopt;
        return literal(pattern.substr(0, first));
    }
    if (pattern.ends_with('*')) return literal(pattern.substr(0, pattern.size() - 1));
    return std::nullopt;
}

bool prefixes_meet(std::string_view a, std::string_view b) {
    // Compares text, not path segments: "src/" meets "SRC/lib", and "src" also meets "src-old/".
    // The result can report a meeting too many, which errs on the strict side.
    const std::string_view& shorter = a.size() <= b.size() ? a : b;
    const std::string_view& longer = a.size() <= b.size() ? b : a;
    for (std::size_t i = 0; i < shorter.size(); ++i)
        if (policy_lower(shorter[i]) != policy_lower(longer[i])) return false;
    return true;
}

const Json& rows(const Json& layer) {
    // Static, so the reference returned for a layer without rules stays valid after the call.
    static const Json empty = Json::array();
    const Json* r = member(layer, "rules");
    return r && r->is_array() ? *r : empty;
}

const Json* cloud_rule_over(const Json& document, std::string_view pattern) {
    const Json* cloud = member(document, "cloud");
    const Json* list = cloud ? member(*cloud, "rules") : nullptr;
    if (!list || !list->is_array()) return nullptr;
    const auto local = anchor(pattern);
    for (const Json& rule : *list) {
        if (!policy_tightening_cloud(rule)) continue;
        // The two sides use different anchor functions: a Cloud exclude for "src/main.c" has that
        // whole path as its anchor, while the same text as a local pattern has none and so meets
        // any Cloud rule that keeps files out.
        if (!policy_apart(cloud_anchor(*policy_match_of(rule)), local)) return &rule;
    }
    return nullptr;
}

const Json* project_rule_over(const Json& document, std::string_view pattern) {
    const Json* project = member(document, "project");
    if (!project) return nullptr;
    const auto local = anchor(pattern);
    for (const Json& rule : rows(*project)) {
        if (!policy_tightening_project(rule)) continue;
        // Both sides are local patterns here, so both go through anchor. A project exclude for an
        // exact path has no anchor and is returned for any pattern.
        if (!policy_apart(anchor(*policy_match_of(rule)), local)) return &rule;
    }
    return nullptr;
}

bool cloud_frozen(const Json& document) {
    const Json* cloud = member(document, "cloud");
    const Json* state = cloud ? member(*cloud, "state") : nullptr;
    return is_text(state, "invalid") || is_text(state, "offline_last_known");
}

// ---------------------------------------------------------------------------
// Layers

Result<Json> of_kind(Json document, std::string_view kind) {
    if (is_text(member(document, "kind"), kind)) return document;
    return fail(std::string(kWrongKind));
}

void mark(Json& document) {
    if (!document.is_object()) return;
    // The state is read before the marks are added. When it is not frozen, the flags below are all
    // false.
    const bool frozen = cloud_frozen(document);
    const Json* cloud = member(document, "cloud");
    const Json* covers_member = cloud ? member(*cloud, "covers_everything") : nullptr;
    const bool covers = covers_member && covers_member->is_boolean() && covers_member->get<bool>();

    // Flags from the unmarked document, one per rule in list order.
    auto flags_of = [&](const char* level) {
        std::vector<bool> flags;
        const Json* layer = member(document, level);
        if (!layer) return flags;
        for (const Json& rule : rows(*layer)) {
            const std::string* m = policy_match_of(rule);
            // One entry is pushed for each row, even one without a text match, so that positions
            // in the flags line up with positions in the list.
            flags.push_back(frozen && (covers || (m && cloud_rule_over(document, *m))));
        }
        return flags;
    };
    // Both lists are computed before policy_layer_entry runs, as that may insert members into the
    // document being read.
    const std::vector<bool> project_flags = flags_of("project");
    const std::vector<bool> personal_flags = flags_of("personal");

    if (Json* layer = policy_layer_entry(document, "cloud"); layer && (*layer)["rules"].is_array()) {
        for (Json& rule : (*layer)["rules"]) {
            if (!rule.is_object()) continue;
            const std::string* m = policy_match_of(rule);
            rule["any_depth"] = policy_action_in(rule, {"exclude", "never_send"}) && m && !cloud_anchor(*m);
        }
    }
    auto set_waits = [&](const char* level, const std::vector<bool>& flags) {
        Json* layer = policy_layer_entry(document, level);
        if (!layer || !(*layer)["rules"].is_array()) return;
        std::size_t n = 0;
        for (Json& rule : (*layer)["rules"]) {
            const bool flag = n < flags.size() && flags[n];
            // Advances for rows that are not objects as well, to keep step with flags_of.
            ++n;
            if (rule.is_object()) rule["waits_for_cloud"] = flag;
        }
    };
    set_waits("project", project_flags);
    set_waits("personal", personal_flags);
}

Json layers(const std::string& cwd) {
    Json answer = policy_read(cwd, "policies.layers", "layers", "policy layers");
    const Json* available = member(answer, "available");
    // An unavailable answer has no document to mark; indexing "doc" on it would add an empty one.
    if (!available || !available->is_boolean() || !available->get<bool>()) return answer;
    mark(answer["doc"]);
    return answer;
}

Json history(const std::string& cwd) { return policy_read(cwd, "policies.history", "history", "policy history"); }

Json caps_of(const std::optional<Json>& capabilities) {
    Json out = Json::object();
    auto offered = [&](std::string_view kind, std::string_view verb) {
        // Either way of reaching the companion counts as offered. Without capabilities all three
        // values are false.
        return capabilities && (intel::has_route(*capabilities, kind) || intel::cli_verb(*capabilities, "policy", verb));
    };
    out["layers"] = offered("policies.layers", "layers");
    out["change"] = offered("policies.changed", "change");
    out["history"] = offered("policies.history", "history");
    return out;
}

void register_commands(command::Registry& registry) {
    registry.add("policy_layers", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::PolicyLayers::read(call));
        std::optional<Json> capabilities;
        // Without a channel the capabilities stay empty. The answer still gets its "caps" member,
        // also when the layers themselves are unavailable.
        if (auto channel = instance::channel_with(instance::Wait::No)) capabilities = std::move(channel->caps);
        Json answer = layers(a.cwd);
        answer["caps"] = caps_of(capabilities);
        return answer;
    });
    registry.add("policy_history", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::PolicyHistory::read(call));
        return history(a.cwd);
    });
    registry.add("policy_change", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::PolicyChange::read(call));
        // The arguments go on unchecked; change tests them itself, so its order of checks decides
        // which message the front end sees.
        return change(a.cwd, a.level, a.expected_revision, a.op, a.rule);
    });
}

}  // namespace corvex::policy_layers
