// One checked change of a project or personal rule. The layers are read
// afresh and the change checked in a fixed order before the companion sees
// it; a change the app refuses itself is a refusal document, not an error.
// A post that reached the service without a confirmation is answered as
// unconfirmed and never sent again.
#include "attach/policy_layers.hpp"

#include <nlohmann/json.hpp>

#include <vector>

#include "companion/cloud_run.hpp"
#include "companion/instance_channel.hpp"
#include "companion/instance_writes.hpp"
#include "gateway/intel.hpp"
#include "gateway/words.hpp"

namespace corvex::policy_layers {
namespace {

using gateway::is_text;
using gateway::member;

// Takes one proposed rule from raw JSON to an answer. change() reads the layer document, derives
// the rule's name, id and layer revision, and tests the request against that one document. A test
// ends in a sentence through fail, in a refusal document, or lets the change go on to
// change_apply, which posts it to the service or runs the command line. Refusals and the
// companion's answer leave through the finish lambda, which may add a hint. Later steps lean on
// earlier ones, so their order matters for correctness as well as for which message wins.
constexpr std::size_t kMaxRevision = 128;
constexpr std::size_t kMaxPattern = 512;
constexpr std::size_t kMaxReason = 512;

// A copy of a member, null when missing.
Json change_copy(const Json* value) { return value ? *value : Json(); }

// The pointer refers into the object, so it holds only while that object lives unchanged. Null
// covers both a missing member and one that is not text.
const std::string* change_text(const Json& object, std::string_view key) {
    const Json* v = member(object, key);
    return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

// Compares whole segments, so only one that is exactly ".." is refused: "a/../b" fails at its
// second segment, while "a/..b/c" passes.
bool change_relative(std::string_view pattern) {
    if (pattern.starts_with('/') || pattern.starts_with("./")) return false;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = pattern.find('/', start);
        if (pattern.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start) == "..")
            return false;
        // The last segment has no slash after it and has already been compared here, so "src/.."
        // is refused as well.
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

// The Cloud rule of the document whose "id" is `id`.
const Json* change_cloud_rule(const Json& document, std::string_view id) {
    const Json* cloud = member(document, "cloud");
    const Json* list = cloud ? member(*cloud, "rules") : nullptr;
    if (!list || !list->is_array()) return nullptr;
    for (const Json& rule : *list)
        if (is_text(member(rule, "id"), id)) return &rule;
    return nullptr;
}

// The hint of an answer refused by a Cloud rule of any depth.
void change_hint(Json& answer, const Json& document) {
    const Json* refused = member(answer, "refused");
    const std::string* id = refused ? change_text(*refused, "rule") : nullptr;
    // Answers without a refusal, and refusals that name no rule, such as one for a changed
    // revision, stay as they are.
    if (!id) return;
    const Json* rule = change_cloud_rule(document, *id);
    if (!rule) return;
    const Json* action = member(*rule, "action");
    const std::string* match = change_text(*rule, "match");
    if (!(is_text(action, "exclude") || is_text(action, "never_send")) || !match || cloud_anchor(*match)) return;
    answer["hint"] = "The Cloud rule " + *match +
                     " has no fixed folder, so it can match a file in any folder. While it is in force, no project or "
                     "personal rule may include, pin or mark files outdated; rules that exclude, redact or limit "
                     "still work.";
}

// The companion's "policies.changed" document from a checked document.
Result<Json> change_doc(const intel::DocRead& read) {
    if (auto* doc = std::get_if<Json>(&read.outcome)) return of_kind(*doc, "policies.changed");
    if (auto* failed = std::get_if<intel::DocRead::Failed>(&read.outcome)) return fail(failed->why);
    return fail("Corvex answered something else.");
}

Json change_unconfirmed(std::string_view level, std::string_view op) {
    Json out = Json::object();
    // Null stands for an unknown outcome: the change may or may not have taken effect. A refusal
    // writes false here, so readers must keep the two apart.
    out["applied"] = nullptr;
    out["unconfirmed"] = true;
    out["level"] = level;
    out["op"] = op;
    return out;
}

// Tries the service route first and the command line second. Both end in change_doc, so the caller
// gets a document of the same checked kind whichever way was taken.
Result<Json> change_apply(const std::string& cwd, const std::string& level, const std::string& expected,
                          const std::string& op, const Json& rule) {
    const std::optional<Json> caps = instance::capabilities();
    if (!caps) return fail(std::string(kNotOffered));
    if (intel::has_route(*caps, "policies.changed")) {
        Json body = Json::object();
        body["project_root"] = cwd;
        body["level"] = level;
        body["expected_revision"] = expected;
        body["op"] = op;
        body["rule"] = rule;
        instance::Posted posted = instance::post_with("policies.changed", body, {});
        if (auto* answered = std::get_if<instance::Posted::Answered>(&posted.outcome))
            return change_doc(intel::local_doc(answered->reply.json()));
        // Returning here keeps the change from reaching the command line below, which could apply
        // it a second time. Other outcomes of the post fall through to that branch.
        if (std::holds_alternative<instance::Posted::Unconfirmed>(posted.outcome)) return change_unconfirmed(level, op);
    }
    if (intel::cli_verb(*caps, "policy", "change")) {
        auto ran = instance::run(change_line(cwd, level, expected, op, rule), cwd);
        if (!ran) return fail(ran.error());
        auto doc = intel::json_line(ran->out);
        // Without a JSON line in the output the run counts as failed. The first line of the error
        // output is the reason, or that of the normal output when the error output is blank.
        if (!doc) return fail(intel::first_line(gateway::blank(ran->err) ? ran->out : ran->err));
        return change_doc(intel::local_doc(doc));
    }
    return fail(std::string(kNotOffered));
}

}  // namespace

// Explicit ranges keep the locale out of it and reject bytes outside ASCII. A colon is rejected
// too, so an id built as level, colon, name splits cleanly at its first colon.
bool valid_name(std::string_view name) {
    if (name.empty() || name.size() > 64) return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '.' || c == '-';
        if (!ok) return false;
    }
    return true;
}

Json cloud_origin(const Json& document) {
    const Json* cloud = member(document, "cloud");
    // Missing members become null instead of being left out, so the origin has the same five
    // members even when the document has no "cloud".
    auto field = [&](const char* key) { return cloud ? change_copy(member(*cloud, key)) : Json(); };
    Json out = Json::object();
    const Json* vault = cloud ? member(*cloud, "vault") : nullptr;
    out["level"] = vault && vault->is_string() ? "vault" : "org";
    out["vault"] = field("vault");
    out["version"] = field("version");
    out["key_id"] = field("key_id");
    out["issued_at"] = field("issued_at");
    return out;
}

Json refusal(std::string_view level, std::string_view op, const std::optional<std::string>& rule_id,
             const Json& revision, std::string_view code, std::string_view layer, const Json& rule,
             const Json& origin, std::string_view message, const Json& current_revision) {
    Json refused = Json::object();
    refused["reason"] = code;
    refused["layer"] = layer;
    refused["rule"] = rule;
    refused["origin"] = origin;
    refused["message"] = message;
    // Filled only for a revision mismatch, where the caller needs the new value; the other
    // refusals in change() pass null.
    refused["current_revision"] = current_revision;
    Json out = Json::object();
    out["level"] = level;
    out["op"] = op;
    out["rule_id"] = rule_id ? Json(*rule_id) : Json();
    out["applied"] = false;
    out["revision"] = revision;
    out["evidence"] = nullptr;
    out["checked"] = "app";
    out["refused"] = std::move(refused);
    return out;
}

std::string change_line(std::string_view cwd, std::string_view level, std::string_view expected_revision,
                        std::string_view op, const Json& rule) {
    // By default dump throws on text that is not valid UTF-8. The replace handler puts U+FFFD
    // there instead, so building the line does not fail on such a rule.
    const std::string compact = rule.dump(-1, ' ', false, Json::error_handler_t::replace);
    return "cor-vex policy change --json --project-root " + gateway::sq(cwd) + " --level " + gateway::sq(level) +
           " --expected-revision " + gateway::sq(expected_revision) + " --op " + gateway::sq(op) + " --rule " +
           gateway::sq(compact);
}

Result<Json> change(const std::string& cwd, const std::string& level, const std::string& expected,
                    const std::string& op, const Json& rule) {
    // 1-3: the folder, the revision given, the layers read afresh.
    if (!intel::folder_ok(cwd)) return fail(std::string(kNoFolder));
    if (expected.empty() || expected.size() > kMaxRevision)
        return fail("The layer's revision is missing: read the layers again.");
    // This read supplies the document for all later checks. The caller's own copy of the layers is
    // represented only by the expected revision, compared in step 13.
    intel::DocRead read = intel::project_doc("policies.layers", "policy", "layers", "policy layers", cwd);
    if (std::holds_alternative<intel::DocRead::NotOffered>(read.outcome)) return fail(std::string(kNotOffered));
    if (auto* failed = std::get_if<intel::DocRead::Failed>(&read.outcome))
        return fail("Nothing was changed: Corvex did not list the layers (" + failed->why + ").");
    // std::get throws on any other alternative, so the two outcome checks above must come first.
    // The document is moved out, and from here on "doc" and the rule pointers found in it depend
    // on "checked" staying alive.
    auto checked = of_kind(std::move(std::get<Json>(read.outcome)), "policies.layers");
    if (!checked) return fail("Nothing was changed: Corvex did not list the layers (" + checked.error().message + ").");
    const Json& doc = *checked;

    // 4: the rule's shape.
    if (!rule.is_object()) return fail("The rule is not a rule object.");
    const std::string* id_text = change_text(rule, "id");
    // An id that is missing or not text becomes an empty optional, and the checks on its prefix
    // are then skipped.
    const std::optional<std::string> request_id = id_text ? std::optional<std::string>(*id_text) : std::nullopt;
    const Json request_id_json = request_id ? Json(*request_id) : Json();

    // Wraps the app's refusals and the companion's answer alike, so both can carry the hint. It
    // takes the answer by value because change_hint writes into it.
    auto finish = [&](Json answer) -> Result<Json> {
        change_hint(answer, doc);
        return answer;
    };

    // 5: Cloud rules are never changed here.
    if (level == "cloud" || (request_id && request_id->starts_with("cloud:")) || is_text(member(rule, "layer"), "cloud")) {
        // A request can count as Cloud by its level or layer alone, without an id that is in the
        // list. The origin then comes from the Cloud layer as a whole. This runs before the level
        // check, which would otherwise turn level "cloud" into a plain error.
        const Json* named = request_id ? change_cloud_rule(doc, *request_id) : nullptr;
        Json origin = named ? change_copy(member(*named, "origin")) : cloud_origin(doc);
        return finish(refusal(level, op, request_id, Json(), "policy.cloud_locked", "cloud", request_id_json, origin,
                              "Cloud rules are set in Corvex; no local layer changes them", Json()));
    }
    // 6-8: level, op, name.
    if (level != "project" && level != "personal")
        return fail("The level is project or personal, not " + gateway::echo(level) + ".");
    if (op != "add" && op != "edit" && op != "remove")
        return fail("The change is add, edit or remove, not " + gateway::echo(op) + ".");
    // The name given in the rule wins; the id only fills in when there is none.
    std::string name;
    if (const std::string* n = change_text(rule, "name"); n && !n->empty()) {
        name = *n;
    } else if (request_id && request_id->find(':') != std::string::npos) {
        // Cuts at the first colon: "project:docs" gives "docs".
        name = request_id->substr(request_id->find(':') + 1);
    } else {
        return fail("The rule needs a name.");
    }
    // Later lookups use this built id, not the one in the request, so level "project" and name
    // "docs" look for "project:docs".
    const std::string rule_id = level + ":" + name;
    const Json* target = member(doc, level);
    // Null when the layer or its revision is missing. Step 12 turns that into an error.
    const Json revision = target ? change_copy(member(*target, "revision")) : Json();

    // 9: security defaults stay as they are, at both levels and for every op.
    bool security = request_id && request_id->starts_with("security:");
    // The project layer is searched whatever the level, so a personal rule cannot take the name of
    // a security default either.
    if (const Json* project = member(doc, "project"); !security && project) {
        for (const Json& row : rows(*project)) {
            const Json* origin = member(row, "origin");
            if (is_text(member(row, "name"), name) && origin && is_text(member(*origin, "level"), "security_default")) {
                security = true;
                break;
            }
        }
    }
    // Must stay ahead of step 10, where an id starting with "security:" would be answered as a
    // rule of another layer instead of as locked.
    if (security)
        return finish(refusal(level, op, rule_id, revision, "policy.locked", "project", Json("security:" + name),
                              Json{{"level", "security_default"}}, name + " is a security default: it cannot be changed",
                              Json()));

    // 10: an id of another layer.
    if (request_id && request_id->find(':') != std::string::npos) {
        const std::string part = request_id->substr(0, request_id->find(':'));
        if (part != level)
            return fail("That rule belongs to the " + gateway::echo(part) + " rules, not the " + level +
                        " rules; change it there.");
    }

    // 11: the contents of a new or edited rule.
    std::optional<std::string> pattern;
    // A removal skips these checks and leaves "pattern" empty. A listed rule whose name or match
    // would not pass can therefore still be removed, and step 16 does not apply to it.
    if (op != "remove") {
        const std::string* match = change_text(rule, "match");
        // A missing match becomes an empty string, so the length check below rejects it with the
        // same sentence.
        pattern = match ? *match : std::string();
        if (!valid_name(name)) return fail("A rule name is 1 to 64 characters of A-Z a-z 0-9 _ . -");
        if (pattern->empty() || pattern->size() > kMaxPattern || pattern->find_first_of("\r\n") != std::string::npos)
            return fail("The match is a path pattern of 1 to 512 characters on one line.");
        if (!change_relative(*pattern))
            return fail("The match is relative to the project folder: no leading / or ./ and no .. segment.");
        const std::string* action = change_text(rule, "action");
        if (!action || action->empty()) return fail("The rule needs an action.");
        // The reason is optional: one that is absent or not text passes.
        if (const std::string* reason = change_text(rule, "reason"); reason && reason->size() > kMaxReason)
            return fail("The reason is at most 512 characters.");
    }

    // 12-13: the target layer usable and unchanged since it was read.
    const Json* damaged = target ? member(*target, "damaged") : nullptr;
    // A null revision also covers a missing layer. Past this point "target" is not null, which the
    // loop in step 14 relies on.
    if ((damaged && damaged->is_boolean() && damaged->get<bool>()) || revision.is_null()) {
        const std::string* error = target ? change_text(*target, "error") : nullptr;
        return fail("The " + level + " rules file cannot be used (" + (error ? *error : std::string("it cannot be read")) +
                    "); nothing was changed.");
    }
    // The refusal returns the revision just read, so the caller can tell which state to load
    // before trying again.
    if (!revision.is_string() || revision.get_ref<const std::string&>() != expected)
        return finish(refusal(level, op, rule_id, revision, "policy.revision_changed", level, Json(), Json(),
                              "The rules changed since this list was read; check them and try again.", revision));

    // 14: the rule there or not.
    const Json* existing = nullptr;
    for (const Json& row : rows(*target))
        if (is_text(member(row, "id"), rule_id)) {
            existing = &row;
            break;
        }
    if (op == "add" && existing) return fail("a " + level + " rule named " + gateway::echo(name) + " exists");
    // A new rule needs a free id, while an edit or a removal needs one that is there; "existing"
    // is therefore null exactly when the change is an add.
    if (op != "add" && !existing) return fail("no " + level + " rule named " + gateway::echo(name));

    // 15: frozen Cloud rules hold every change whose patterns they reach.
    if (cloud_frozen(doc)) {
        std::vector<std::string> patterns;
        if (existing)
            if (const std::string* m = change_text(*existing, "match")) patterns.push_back(*m);
        if (pattern) patterns.push_back(*pattern);
        const Json* found = nullptr;
        for (const auto& p : patterns)
            if ((found = cloud_rule_over(doc, p))) break;
        const Json* cloud = member(doc, "cloud");
        const Json* covers = cloud ? member(*cloud, "covers_everything") : nullptr;
        // With "covers_everything" set, the change is held even if no single rule was found; the
        // refusal then names no rule and uses the layer's origin. "cloud" cannot be null inside,
        // since cloud_frozen read its state from there.
        if (found || (covers && covers->is_boolean() && covers->get<bool>())) {
            const std::string message =
                is_text(member(*cloud, "state"), "invalid")
                    ? "The Cloud rules could not be verified and this rule touches what they cover; it can be changed "
                      "once they are verified."
                    : "Cloud cannot be reached and this rule touches what its last rules cover; reconnect to change it.";
            return finish(refusal(level, op, rule_id, revision, "policy.cloud_unreachable", "cloud",
                                  found ? change_copy(member(*found, "id")) : Json(),
                                  found ? change_copy(member(*found, "origin")) : cloud_origin(doc), message, Json()));
        }
    }

    // 16: nothing lets in what a higher layer keeps out.
    if (pattern && (is_text(member(rule, "action"), "include") || is_text(member(rule, "action"), "pin") ||
                    is_text(member(rule, "action"), "mark_outdated"))) {
        if (const Json* over = cloud_rule_over(doc, *pattern)) {
            return finish(refusal(level, op, rule_id, revision, "policy.loosens_higher_layer", "cloud",
                                  change_copy(member(*over, "id")), change_copy(member(*over, "origin")),
                                  *pattern + " would let in files that the Cloud rule for " +
                                      std::string(gateway::text_of(member(*over, "match"))) + " keeps out",
                                  Json()));
        }
        if (level == "personal") {
            // Only personal rules are measured against the project layer; a project rule has just
            // the Cloud layer above it.
            if (const Json* over = project_rule_over(doc, *pattern)) {
                const std::string* rule_name = change_text(*over, "name");
                return finish(refusal(level, op, rule_id, revision, "policy.loosens_higher_layer", "project",
                                      change_copy(member(*over, "id")), change_copy(member(*over, "origin")),
                                      *pattern + " would let in files that the project rule " +
                                          (rule_name ? *rule_name : std::string("rule")) + " (" +
                                          std::string(gateway::text_of(member(*over, "match"))) + ") keeps out",
                                      Json()));
            }
        }
    }

    // 17: the companion applies it.
    TRY(Json answer, change_apply(cwd, level, expected, op, rule));
    // The companion can refuse too, so its answer also goes through finish. An unconfirmed answer
    // has no "refused" member and comes out unchanged.
    return finish(std::move(answer));
}

}  // namespace corvex::policy_layers
