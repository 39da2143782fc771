/*
 * Turns a request to sign into a signature only after its content has been checked. Messages and
 * proposals arrive as Base64 of the exact bytes to sign; these are decoded, checked against what
 * the person typed and this computer's instance id, then signed unchanged. The turn-on of task
 * pickup arrives as JSON instead, and its signed bytes are built here. Signing writes no logbook
 * entry; the two log functions at the end are separate calls for the caller.
 */
#include "chat_key/sign.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "base/json_parse.hpp"
#include "base/utf8.hpp"
#include "chat_key/canonical.hpp"
#include "chat_key/keys.hpp"

namespace corvex::chat_key {
namespace {

// Null when the member is absent or `object` is no JSON object. The pointer leads into `object`,
// so it must not outlive it or a change to it.
const Json* stmt_member(const Json& object, std::string_view name) {
    auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

// A required text member equal to what the person typed, trimmed.
bool typed_text(const Json& statement, std::string_view name, std::string_view typed) {
    // This check must come first: the next line throws if the member is missing or not text. Only
    // the typed side is trimmed, so a typed " Fix login " matches "Fix login" in the statement,
    // while a padded statement is refused.
    if (!task_proposal_checked(statement, name)) return false;
    return statement.at(std::string(name)).get_ref<const std::string&>() == utf8::trim(typed);
}

bool proposal_holds(const Json& s, const TypedProposal& asked, std::string_view instance_id) {
    static constexpr std::string_view kMembers[] = {"schema",      "title",     "acceptance", "goal",
                                                    "role",        "origin",    "session_ref", "signed_at",
                                                    "instance_id", "vault_id"};
    // An unknown member refuses the whole statement, so nothing the checks below do not cover gets
    // signed.
    for (auto it = s.begin(); it != s.end(); ++it) {
        bool known = false;
        for (auto m : kMembers) known = known || it.key() == m;
        if (!known) return false;
    }
    const Json* schema = stmt_member(s, "schema");
    if (!schema || *schema != "corvex.cloud.task-propose/v1") return false;
    if (!typed_text(s, "title", asked.title) || !typed_text(s, "acceptance", asked.acceptance)) return false;
    if (!same_optional(stmt_member(s, "goal"), asked.goal) || !same_optional(stmt_member(s, "role"), asked.role)) return false;
    const Json* origin = stmt_member(s, "origin");
    // With exactly one member allowed, {"kind":"person"} is the only origin that passes.
    if (!origin || !origin->is_object() || origin->size() != 1 || !origin->contains("kind") ||
        origin->at("kind") != "person")
        return false;
    if (!task_proposal_checked(s, "session_ref") || !task_proposal_checked(s, "signed_at")) return false;
    const Json* instance = stmt_member(s, "instance_id");
    if (!is_uuid(instance_id) || !instance || !instance->is_string() ||
        instance->get_ref<const std::string&>() != instance_id)
        return false;
    const Json* vault = stmt_member(s, "vault_id");
    return vault && vault->is_string() && is_hex32(vault->get_ref<const std::string&>());
}

void log_signed(const KindFacts& facts, std::string_view key_id, std::string_view state, std::optional<std::int64_t> count) {
    Json e = Json::object();
    e["kind"] = std::string(facts.kind) + ".signed";
    e["key"] = std::string(key_id);
    e["state"] = std::string(state);
    // A turn-on entry carries `count`; a proposal entry leaves the member out.
    if (count) e["count"] = *count;
    e["summary"] = fmt::format("{} was signed with this computer's {}.", facts.signed_what, facts.label);
    logbook(e);
}

}  // namespace

Result<std::string> ChatKey::sign_person_publish(std::string_view signing_input_b64, const PersonPublish& message,
                                                 std::string_view instance_id) const {
    auto input = base64::decode_url(signing_input_b64);
    if (!input) return fail(std::string(kUnreadableToSign));
    // Checks the decoded bytes, the same ones signed below, and passes its own error on to the
    // caller.
    TRY_VOID(check_publish(*input, message, instance_id));
    return signature_text(m_key, *input);
}

Result<std::string> TaskProposeKey::sign_proposal(std::string_view signing_input_b64, std::string_view body_b64,
                                                  const TypedProposal& asked, std::string_view instance_id) const {
    const auto refuse = [] { return fail(std::string(kNotYourProposal)); };
    auto input = base64::decode_url(signing_input_b64);
    const std::string_view prefix = TASK_PROPOSE_KIND.sign_prefix;
    if (!input || input->size() < prefix.size() || !std::string_view(*input).starts_with(prefix)) return refuse();
    const std::string_view rest = std::string_view(*input).substr(prefix.size());
    auto statement = parse_json(rest);
    // The text must equal the canonical form of what was parsed, byte for byte, so the values
    // checked below are exactly what the signed bytes say.
    if (!statement || !statement->is_object() || canonical(*statement) != rest) return refuse();
    if (!proposal_holds(*statement, asked, instance_id)) return refuse();
    auto body = base64::decode_url(body_b64);
    if (!body) return refuse();
    // The body must be the statement less these two members: a statement with all ten known
    // members needs a body with the other eight, in canonical form.
    Json without = *statement;
    without.erase("instance_id");
    without.erase("vault_id");
    if (canonical(without) != *body) return refuse();
    return signature_text(m_key, *input);
}

Result<std::string> OptinKey::sign_turn_on(const Json& statement, std::string_view instance_id) const {
    // The statement is checked as built here, without the instance id that
    // this computer adds itself.
    Json copy = statement;
    if (copy.is_object()) copy.erase("instance_id");
    if (!is_turn_on(copy) || !is_uuid(instance_id)) return fail(std::string(kNotOurTurnOn));
    copy = statement;
    // Replaces any instance id the caller's statement already had, so the signed one is always the
    // argument checked above.
    copy["instance_id"] = std::string(instance_id);
    return signature_text(m_key, std::string(OPTIN_KIND.sign_prefix) + canonical(copy));
}

void log_task_propose_signed(std::string_view key_id) { log_signed(TASK_PROPOSE_KIND, key_id, "propose", std::nullopt); }

void log_optin_signed(std::string_view key_id, std::int64_t count) {
    log_signed(OPTIN_KIND, key_id, "turn_on", count);
}

}  // namespace corvex::chat_key
