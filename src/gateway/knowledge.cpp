// Knowledge writes: remember, edit, relate and remove one entry of a
// project's knowledge, each checked before it is sent and proven from the
// companion's answer.
#include "gateway/intel.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <variant>

#include "base/json_parse.hpp"
#include "base/utf8.hpp"
#include "companion/cloud_doc.hpp"
#include "companion/instance_channel.hpp"
#include "companion/instance_writes.hpp"
#include "gateway/words.hpp"

namespace corvex::intel {
namespace {

using gateway::is_text;
using gateway::member;
using gateway::text_of;

constexpr std::string_view kNotOffered = "Corvex on this host does not offer that yet.";
constexpr std::string_view kUnconfirmed = "Corvex did not confirm it; the list shows whether it was saved.";
// `write_ways` makes one entry per name here, and `knowledge_write` looks its action up with `at`,
// which throws on a missing key. A new action must therefore be added here as well as in
// `entry_of` and `confirming_kind`.
constexpr std::array<std::string_view, 4> kActions = {"remember", "edit", "relate", "remove"};
// Compared exactly and sent as written. `written` turns the underscores into blanks for the
// message.
constexpr std::array<std::string_view, 5> kRelations = {"supports", "contradicts", "depends_on", "related_to",
                                                        "supersedes"};

// Two missing members are not equal. The proofs rely on this: an answer that lacks a field must
// not pass for one that confirms it.
bool equal(const Json* a, const Json* b) { return a && b && *a == *b; }

// A missing or non-boolean member is neither true nor false, so asking for both values tells three
// cases apart, as the "remove" proof does.
bool is_bool(const Json* v, bool value) { return v && v->is_boolean() && v->get<bool>() == value; }

// Created unless the flag says false.
Proof created_or_changed(const Json* created) { return is_bool(created, false) ? Proof::Changed : Proof::Created; }

Result<std::string> category_of(const Json& args) {
    auto category = part(text_of(member(args, "category")), 80);
    if (!category) return fail("Give a category (one line, at most 80 characters).");
    return *category;
}

Result<std::string> key_of(const Json& args) {
    auto key = part(text_of(member(args, "key")), 120);
    if (!key) return fail("Give a key (one line, at most 120 characters).");
    return *key;
}

// The first non-blank line of a tool's text, trimmed.
std::string_view first_text_line(std::string_view text) {
    // Each pass drops one line, so the loop ends at the latest with the text after the last line
    // break, which may be blank. For "\n Removed [infra] db" the first pass sees an empty line and
    // the second returns "Removed [infra] db".
    while (true) {
        const std::size_t nl = text.find('\n');
        std::string_view line = utf8::trim(gateway::line_one(text));
        if (!line.empty() || nl == std::string_view::npos) return line;
        text.remove_prefix(nl + 1);
    }
}

// True when `rest` names the entry "[category] key", alone or followed by
// ":" or a blank.
bool names(std::string_view rest, const Json& entry) {
    const std::string name =
        "[" + std::string(text_of(member(entry, "category"))) + "] " + std::string(text_of(member(entry, "key")));
    if (!rest.starts_with(name)) return false;
    if (rest.size() == name.size()) return true;
    // The character after the name decides, so that a longer key is not taken for this one: for
    // category "infra" and key "db", "[infra] db: x" matches and "[infra] db2" does not.
    const char next = rest[name.size()];
    return next == ':' || next == ' ' || next == '\t';
}

// Has no success path. It returns `Result<Json>` so that `knowledge_write` can hand the failure
// straight on.
Result<Json> refusal_of(const cloud::Refusal& refusal) {
    if (refusal.code == "withheld" || refusal.code == "forbidden")
        return fail("Corvex's policy did not allow it: " + refusal.message);
    if (refusal.code == "not_found") return fail("That entry is not there any more.");
    return fail(refusal.message);
}

// An "edit" goes out as "remember", which is why `tool_proof` reads both by the same words.
// "relate" must not come here: its entry has no category or key, and `at` would throw.
// `knowledge_write` turns it away first.
Json tool_arguments(std::string_view action, const Json& entry) {
    Json args = Json::object();
    args["action"] = action == "remove" ? "remove" : "remember";
    args["category"] = entry.at("category");
    args["key"] = entry.at("key");
    if (action != "remove") {
        const Json* value = member(entry, "value");
        args["value"] = value ? *value : Json();
        if (const Json* confidence = member(entry, "confidence")) args["confidence"] = *confidence;
    }
    return args;
}

}  // namespace

// The same text serves twice, as the route kind looked up in the capabilities and as the kind
// posted to. Callers dereference the result unchecked, so every name in `kActions` needs a line
// here.
std::optional<std::string_view> confirming_kind(std::string_view action) {
    if (action == "remember") return "knowledge.remembered";
    if (action == "edit") return "knowledge.edited";
    if (action == "relate") return "knowledge.related";
    if (action == "remove") return "knowledge.removed";
    return std::nullopt;
}

Json write_ways(const Json* caps) {
    // The tool is assumed to exist until a list of names proves otherwise, the same reading of a
    // missing list as in `tool_listed`.
    bool tool = true;
    if (caps) {
        const Json* server = member(*caps, "server");
        const Json* tools = server ? member(*server, "tools") : nullptr;
        const Json* names = tools ? member(*tools, "names") : nullptr;
        if (names && names->is_array())
            tool = std::any_of(names->begin(), names->end(), [](const Json& n) {
                return n.is_string() && n.get_ref<const std::string&>() == "ctx_knowledge";
            });
    }
    Json out = Json::object();
    for (std::string_view action : kActions) {
        Json way;
        bool socket = false;
        // The route must be there, and the verb's listing may still veto it. A verb that is not
        // listed leaves the route in charge, while one listed only with "cli" rules the socket
        // out, and the action falls to the tool.
        if (caps && has_route(*caps, *confirming_kind(action))) {
            auto ways = verb_via(*caps, "knowledge", action);
            socket = !ways || std::find(ways->begin(), ways->end(), "socket") != ways->end();
        }
        if (socket) way = "socket";
        else if (tool && action != "relate") way = "tool";
        out[std::string(action)] = std::move(way);
    }
    return out;
}

Result<std::string> checked(const Json& value) {
    const std::string_view given = text_of(&value);
    // The first slash splits, so a key may hold slashes but a category may not: "infra/db/main" is
    // category "infra" and key "db/main". "/db" and "infra/" are refused because `part` takes no
    // empty text.
    const std::size_t slash = given.find('/');
    if (slash == std::string_view::npos || !part(given.substr(0, slash), 80) || !part(given.substr(slash + 1), 120))
        return fail("Not an entry: " + gateway::echo(given));
    return std::string(utf8::trim(given));
}

Result<Json> entry_of(std::string_view action, const Json& args_in) {
    static const Json kEmpty = Json::object();
    // Arguments that are no object count as empty, so the writer gets the sentence for the first
    // missing field.
    const Json& args = args_in.is_object() ? args_in : kEmpty;
    Json entry = Json::object();
    if (action == "remove") {
        TRY(entry["category"], category_of(args));
        TRY(entry["key"], key_of(args));
        return entry;
    }
    if (action == "relate") {
        const std::string_view relation = text_of(member(args, "relation"));
        if (std::find(kRelations.begin(), kRelations.end(), relation) == kRelations.end())
            return fail("Unknown relation: " + gateway::echo(relation));
        // `contains` comes first because `at` throws on a missing key. A missing end is passed on
        // as null for `checked` to judge.
        TRY(std::string from, checked(args.contains("from") ? args.at("from") : Json()));
        TRY(std::string to, checked(args.contains("to") ? args.at("to") : Json()));
        // Compared after `checked` has trimmed both, so " infra/db" and "infra/db" count as the
        // same entry.
        if (from == to) return fail("An entry cannot relate to itself.");
        entry["from"] = from;
        entry["to"] = to;
        entry["relation"] = std::string(relation);
        return entry;
    }
    if (action == "remember" || action == "edit") {
        // A long value is cut to 4000 characters, whereas a category or key over its limit is
        // refused. Cutting those would name a different entry.
        std::string value = text(text_of(member(args, "value")), 4000);
        if (value.empty()) return fail("Write what Corvex should know.");
        TRY(std::string category, category_of(args));
        TRY(std::string key, key_of(args));
        entry["category"] = std::move(category);
        entry["key"] = std::move(key);
        entry["value"] = std::move(value);
        if (const Json* c = member(args, "confidence"); c && c->is_number()) {
            const double confidence = c->get<double>();
            // Both ends count as valid. A confidence outside the range, such as 1.5, or one that
            // is no number is left out and the write goes on without it.
            if (confidence >= 0.0 && confidence <= 1.0) entry["confidence"] = confidence;
        }
        return entry;
    }
    // This refusal keeps unknown actions from the lookup in `knowledge_write`, where `at` would
    // throw.
    return fail("Unknown knowledge action: " + gateway::echo(action));
}

std::string entry_id(const Json& entry) {
    return std::string(text_of(member(entry, "category"))) + "/" + std::string(text_of(member(entry, "key")));
}

Json route_body(std::string_view action, const Json& entry, const fs::path& folder) {
    // A missing member becomes an explicit null in the body. Confidence is not copied this way, so
    // that its key is absent when none was given.
    const auto copy = [&](const char* key) {
        const Json* v = member(entry, key);
        return v ? *v : Json();
    };
    Json body = Json::object();
    if (action == "remember") {
        body["category"] = copy("category");
        body["key"] = copy("key");
        body["value"] = copy("value");
        if (const Json* confidence = member(entry, "confidence")) body["confidence"] = *confidence;
    } else if (action == "edit") {
        // An existing entry is addressed by its joined id, for "edit" here and for "remove" below,
        // while "remember" names category and key separately.
        body["id"] = entry_id(entry);
        body["value"] = copy("value");
    } else if (action == "relate") {
        body["from"] = copy("from");
        body["to"] = copy("to");
        body["relation"] = copy("relation");
    } else {
        body["id"] = entry_id(entry);
    }
    body["project_root"] = folder.string();
    return body;
}

Proof route_proof(std::string_view action, const Json& entry, const Json& answer) {
    // Held as `Json` so that `equal` can compare it with the answer's members. It has no use for
    // "relate", whose entry names two ends instead.
    const Json id = entry_id(entry);
    const auto fact_matches = [&] {
        const Json* fact = member(answer, "fact");
        if (!fact || !fact->is_object()) return false;
        // Either the joined id or both separate fields identify the fact, so an answer carrying
        // just one of the two forms is enough. A fact about another entry proves nothing.
        if (equal(member(*fact, "id"), &id)) return true;
        return equal(member(*fact, "category"), member(entry, "category")) &&
               equal(member(*fact, "key"), member(entry, "key"));
    };
    if (action == "remember")
        return fact_matches() ? created_or_changed(member(answer, "created")) : Proof::Unconfirmed;
    if (action == "edit") return fact_matches() ? Proof::Changed : Proof::Unconfirmed;
    if (action == "relate") {
        const Json* edge = member(answer, "edge");
        // Both ends must match in their own direction: an edge from b to a does not confirm one
        // from a to b.
        if (!edge || !edge->is_object() || !equal(member(*edge, "from"), member(entry, "from")) ||
            !equal(member(*edge, "to"), member(entry, "to")))
            return Proof::Unconfirmed;
        // With "created": false the edge existed before. That becomes `Changed`, which `written`
        // words as "already".
        return created_or_changed(member(*edge, "created"));
    }
    // The id alone is not enough, because "removed" tells an entry taken away from one that was
    // not there. When it is missing or no boolean, the write stays unconfirmed.
    if (action == "remove" && equal(member(answer, "id"), &id)) {
        const Json* removed = member(answer, "removed");
        if (is_bool(removed, true)) return Proof::Changed;
        if (is_bool(removed, false)) return Proof::NotThere;
    }
    return Proof::Unconfirmed;
}

Proof tool_proof(std::string_view action, const Json& entry, std::string_view text) {
    const std::string_view line = first_text_line(text);
    // The line must open with the word and go straight on to this entry. For "infra" and "db",
    // "Updated [infra] db: v2" gives `Changed`, while "Updated [infra] db2" or any other wording
    // gives `Unconfirmed`. The blank ending each word is needed, since `names` expects "[" first.
    const auto says = [&](std::string_view word) {
        return line.starts_with(word) && names(line.substr(word.size()), entry);
    };
    if (action == "remember" || action == "edit") {
        // Both words count for both actions, because the tool is told "remember" either way. An
        // edited entry that had vanished meanwhile therefore comes back as `Created`.
        if (says("Remembered ")) return Proof::Created;
        if (says("Updated ")) return Proof::Changed;
    } else if (action == "remove") {
        if (says("Removed ")) return Proof::Changed;
        if (says("No fact found: ")) return Proof::NotThere;
    }
    return Proof::Unconfirmed;
}

Json written(std::string_view way, std::string_view action, const Json& entry, Proof proof, const Json& route_answer) {
    std::string message;
    const std::string id = entry_id(entry);
    // The proof is tested before the action, so that no sentence below claims a success the answer
    // did not show.
    if (proof == Proof::Unconfirmed) {
        message = kUnconfirmed;
    } else if (proof == Proof::NotThere) {
        message = id + " was not there.";
    } else if (action == "remember") {
        message = (proof == Proof::Created ? "Remembered " : "Updated ") + id + ".";
    } else if (action == "edit") {
        message = "Saved " + id + ".";
    } else if (action == "relate") {
        std::string relation(text_of(member(entry, "relation")));
        std::replace(relation.begin(), relation.end(), '_', ' ');
        // With "depends_on" this reads "infra/db now depends on infra/host." for a new edge, and
        // "already" in place of "now" for one that existed.
        message = std::string(text_of(member(entry, "from"))) + (proof == Proof::Created ? " now " : " already ") +
                  relation + " " + std::string(text_of(member(entry, "to"))) + ".";
    } else {
        message = "Removed " + id + ".";
    }
    // `NotThere` counts as confirmed: the companion did answer, and the entry is gone either way.
    const bool confirmed = proof != Proof::Unconfirmed;
    const auto proven = [&](const char* key) {
        // An answer that did not prove the write may speak of another entry, so its fact and edge
        // are withheld and both come out null.
        const Json* v = confirmed ? member(route_answer, key) : nullptr;
        return v ? *v : Json();
    };
    Json out = Json::object();
    // True even when unconfirmed. It says that the write was sent and not refused; "confirmed"
    // tells whether it is known to have taken effect.
    out["ok"] = true;
    out["confirmed"] = confirmed;
    out["via"] = std::string(way);
    out["message"] = std::move(message);
    out["fact"] = proven("fact");
    out["edge"] = proven("edge");
    return out;
}

Result<std::optional<std::string>> tool_change(bool cli, const Json& arguments, const fs::path& folder) {
    if (!cli) {
        instance::Posted posted = instance::tool_write("ctx_knowledge", arguments, folder.string());
        // Must return here and not fall through to the command line: the service may have carried
        // out the write, and sending it again could do it twice. The empty optional tells the
        // caller that there is no text to prove anything from.
        if (std::holds_alternative<instance::Posted::Unconfirmed>(posted.outcome)) return std::optional<std::string>{};
        if (auto* answered = std::get_if<instance::Posted::Answered>(&posted.outcome)) {
            auto parsed = parse_json(utf8::trim(answered->reply.body));
            // A body that is no JSON becomes null. On a good reply that ends in the missing-result
            // error from `result_text`; on a failed one there is no error text to pick out.
            const Json body = parsed ? std::move(*parsed) : Json();
            if (answered->reply.ok) {
                const Json* result = member(body, "result");
                TRY(std::string text, result_text(result ? *result : Json()));
                return std::optional<std::string>(std::move(text));
            }
            const Json* error = member(body, "error");
            // Without a string under "error" the whole body is dumped and shortened to a sentence
            // by `first_line`.
            return fail(first_line(error && error->is_string() ? error->get<std::string>() : body.dump()));
        }
    }
    // Reached when the command line was asked for, or when the post was neither answered nor left
    // unconfirmed, so the service did not take the write.
    TRY(std::string text, cli_tool("ctx_knowledge", arguments, folder));
    return std::optional<std::string>(std::move(text));
}

Result<Json> knowledge_write(const fs::path& folder, std::string_view action, const Json& args) {
    if (!folder_ok(folder)) return fail("The project folder is missing.");
    // The entry is checked before the companion is approached, so a faulty one never leaves the
    // app. This also limits `action` to the four names that the lookups below rely on.
    TRY(Json entry, entry_of(action, args));

    auto channel = instance::channel_with(instance::Wait::No);
    const Json* caps = channel ? &channel->caps : nullptr;
    const Json ways = write_ways(caps);
    // A reference into `ways`, so that object has to stay alive as long as `way` is read.
    const Json& way = ways.at(std::string(action));

    if (way == "socket") {
        instance::Posted posted = instance::post_with(*confirming_kind(action), route_body(action, entry, folder), {});
        // Ends here for the same reason as in `tool_change`: trying the tool next could repeat a
        // write that has already happened.
        if (std::holds_alternative<instance::Posted::Unconfirmed>(posted.outcome))
            return written("socket", action, entry, Proof::Unconfirmed, Json());
        if (auto* answered = std::get_if<instance::Posted::Answered>(&posted.outcome)) {
            const Json answer = answered->reply.json().value_or(Json());
            // Looked for before the proof, because a refusal would otherwise show up as a merely
            // unconfirmed write and its reason would be lost.
            if (auto refusal = cloud::local_error(answer)) return refusal_of(*refusal);
            return written("socket", action, entry, route_proof(action, entry, answer), answer);
        }
        // Not offered after all: the knowledge tool takes the write.
    } else if (way.is_null()) {
        return fail(std::string(kNotOffered));
    }

    // "relate" gets this far only when the socket was offered but did not take the post. The tool
    // has no such action, and `tool_arguments` would throw on its entry.
    if (action == "relate") return fail(std::string(kNotOffered));
    const bool cli = via_for(caps);
    auto changed = tool_change(cli, tool_arguments(action, entry), folder);
    if (!changed) return fail("Nothing was changed: " + changed.error().message);
    // The first `*` opens the result, whose optional is then tested; `**` reaches the text itself.
    // No text means that the call was sent without an answer, so there is nothing to read a proof
    // from.
    const Proof proof = *changed ? tool_proof(action, entry, **changed) : Proof::Unconfirmed;
    // "via" follows the way chosen above. The route answer is null, because the tool gives text
    // and no fact or edge.
    return written(cli ? "cli" : "service", action, entry, proof, Json());
}

}  // namespace corvex::intel
