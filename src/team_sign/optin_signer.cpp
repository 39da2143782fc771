/*
 * Turns on task pickup with a statement signed by this computer's task pickup key. turn_on checks
 * the vaults and budget, builds the statement, asks the link whether the command line supports the
 * action, signs, and runs the turn-on command with the signature added. The command's output is
 * then searched for a JSON document, which together with the exit result decides between success
 * and a refusal. Local runs the commands in its folder, and ThisComputer supplies the key and the
 * log entry.
 */
#include "team_sign/optin_signer.hpp"

#include <nlohmann/json.hpp>

#include "app_state/app_key.hpp"
#include "base/json_parse.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "chat_key/checks.hpp"
#include "chat_key/sign.hpp"
#include "cloud/cloud.hpp"
#include "companion/cloud_doc.hpp"
#include "team_sign/members.hpp"

namespace corvex::optin_signer {
namespace {

constexpr std::string_view kNoVaults = "Choose at least one vault for task pickup. Task pickup was not turned on.";
constexpr std::string_view kBadBudget =
    "The daily budget must be whole numbers no larger than 9007199254740991. Task pickup was not turned on.";
constexpr std::string_view kNotBuilt =
    "Corvex Code was asked to sign a turn-on of task pickup it did not build, so nothing was signed and task pickup "
    "was not turned on.";
constexpr std::string_view kNotOffered =
    "This version of Corvex cannot turn on task pickup from here yet, so nothing was changed. Update Corvex, then "
    "turn it on again.";
constexpr std::string_view kNotConnected =
    "This computer is not connected to a team, so task pickup was not turned on. Connect it first.";
constexpr std::string_view kAppOnly =
    "Task pickup can only be turned on from Corvex Code itself. Nothing was changed.";
constexpr std::string_view kNoOptinKey =
    "Your team does not know this computer's task pickup key yet, so task pickup was not turned on. Connect this "
    "computer to your team again, then turn task pickup on.";
constexpr std::string_view kNotTurnedOn =
    "Your team did not turn on task pickup for this computer. Nothing was changed.";
constexpr std::string_view kChanged =
    "Task pickup was changed somewhere else while you were deciding, so nothing was changed here. Check the vaults "
    "again, then turn it on again.";
constexpr std::string_view kSilent = "Corvex did not answer. Task pickup was not turned on.";
constexpr std::uint64_t kMaxBudget = 9007199254740991ULL;

using team_sign::member;
using team_sign::text_member;

// A non-negative integer as written (no fraction, no exponent) up to 2^53 - 1.
bool budget_number(const Json& v) {
    // The unsigned test must come first, because is_number_integer is also true for unsigned
    // values. 5 passes; 5.0 is a float and -1 is negative, so both fail.
    if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= kMaxBudget;
    if (v.is_number_integer()) return v.get<std::int64_t>() >= 0;
    return false;
}

// The lines of `text`, each without its line feed and a carriage return
// before it.
std::vector<std::string_view> split_lines(std::string_view text) {
    // The views point into text, so text must outlive the result. "a\r\n\nb\n" gives "a", "" and
    // "b": empty lines are kept, but a final line feed adds none.
    std::vector<std::string_view> out;
    std::size_t from = 0;
    while (from < text.size()) {
        std::size_t end = text.find('\n', from);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(from, end - from);
        if (line.ends_with('\r')) line.remove_suffix(1);
        out.push_back(line);
        from = end + 1;
    }
    return out;
}

}  // namespace

// Takes the whole text if it is one object, which covers a document spread over several lines.
// Otherwise the last line that is an object wins, so a log line before or after it does no harm.
std::optional<Json> answer_doc(std::string_view text) {
    if (auto whole = parse_json(utf8::trim(text)); whole && whole->is_object()) return std::move(*whole);
    const auto lines = split_lines(text);
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        auto line = parse_json(utf8::trim(*it));
        if (line && line->is_object()) return std::move(*line);
    }
    return std::nullopt;
}

// The error output is searched before the normal output, and lines of nothing but space are
// skipped. With no text in either, the sentence says that Corvex did not answer.
std::string first_line(std::string_view out, std::string_view err) {
    for (std::string_view text : {err, out}) {
        for (std::string_view line : split_lines(text)) {
            const std::string_view trimmed = utf8::trim(line);
            if (!trimmed.empty()) return utf8::first_chars(trimmed, 300);
        }
    }
    return std::string(kSilent);
}

std::optional<std::string> engine_code(const Json& doc) {
    const std::string* candidate = text_member(doc, "code");
    // The code inside error is read only when there is no text code at the top. An unlisted
    // top-level code therefore gives none, even if error holds a listed one.
    if (!candidate) {
        if (const Json* error = member(doc, "error")) candidate = text_member(*error, "code");
    }
    if (!candidate) return std::nullopt;
    // Codes outside this list are not passed on; turn_on then reports "failed".
    static constexpr std::string_view kKnown[] = {"app_only",        "team_stopped",    "not_connected",
                                                  "optin_changed",   "person_unproven", "optin_key_bound",
                                                  "vault_not_in_org", "token_enrollment", "optin_key_cleared"};
    for (auto known : kKnown)
        if (*candidate == known) return *candidate;
    return std::nullopt;
}

// The code may stand in several places, and error may be plain text or an object. text_member
// gives null for the wrong shape, so each place can be tried without a check of its own.
bool says_no_optin_key(const Json& doc) {
    auto is = [](const std::string* v) { return v && *v == "no_optin_key"; };
    if (is(text_member(doc, "code")) || is(text_member(doc, "reason")) || is(text_member(doc, "error"))) return true;
    const Json* error = member(doc, "error");
    return error && is(text_member(*error, "code"));
}

Json turn_on(Link& link, Keys& keys, const std::vector<std::string>& vaults, const std::optional<Json>& daily_budget,
             const std::optional<std::string>& prev_optin_id) {
    if (vaults.empty()) return refusal("no_vaults", kNoVaults);
    // No budget, null and an empty object mean the same, and the statement then has no
    // daily_budget member at all.
    const bool has_budget = daily_budget && !daily_budget->is_null() &&
                            !(daily_budget->is_object() && daily_budget->empty());
    if (has_budget) {
        if (!daily_budget->is_object()) return refusal("bad_budget", kBadBudget);
        for (const auto& v : *daily_budget)
            if (!budget_number(v)) return refusal("bad_budget", kBadBudget);
    }
    Json statement = Json::object();
    statement["schema"] = "corvex.cloud.instance-optin-on/v1";
    statement["active"] = true;
    statement["vaults"] = vaults;
    if (has_budget) statement["daily_budget"] = *daily_budget;
    // The member is always present. An empty id is written as null, the same as no id.
    statement["prev_optin_id"] =
        prev_optin_id && !prev_optin_id->empty() ? Json(*prev_optin_id) : Json(nullptr);
    // The statement is tested by the same rules as any turn-on before the service is asked or the
    // key is loaded.
    if (!chat_key::is_turn_on(statement)) return refusal("refused", kNotBuilt);
    // Comes after the local checks because it runs a command that can take up to 25 seconds.
    if (!link.offered()) return refusal("not_offered", kNotOffered);
    auto instance = link.instance();
    auto ours = instance ? chat_key::canonical_instance(*instance) : std::nullopt;
    if (!ours) return refusal("not_connected", kNotConnected);
    auto key = keys.key();
    if (!key) return refusal("no_key", key.error().message);
    auto signature = key->sign_turn_on(statement, *ours);
    if (!signature) return refusal("refused", signature.error().message);
    // The signature covers the statement without this member, so it is added to a copy after
    // signing.
    Json sent = statement;
    sent["presence_signature"] = *signature;
    // dump without an indent writes no line breaks, so the statement goes out as one line, ended
    // by the line feed.
    auto ran = link.turn_on(sent.dump() + "\n");
    // An error here means there is no output to read. The text "app_only" is the marker
    // Local::turn_on sets when it has no launch key; other errors are shown as sentences.
    if (!ran) {
        if (ran.error() == "app_only") return refusal("app_only", kAppOnly);
        return refusal("failed", ran.error());
    }
    // Logged as soon as the command has run, before its answer is judged, because the signature
    // has left this function by then.
    keys.signed_turn_on(key->key_id(), static_cast<std::int64_t>(vaults.size()));
    const auto doc = answer_doc(ran->out);
    // Tested before the general codes, since this case needs its own advice and engine_code does
    // not list it.
    if (doc && says_no_optin_key(*doc)) return refusal("no_optin_key", kNoOptinKey);
    if (doc) {
        const Json* on = member(*doc, "worker_on");
        // An explicit false for worker_on outweighs a successful exit.
        if (on && *on == false) return refusal("not_turned_on", kNotTurnedOn);
        const Json* ok = member(*doc, "ok");
        // Success needs a good exit and a document whose ok is not false; a missing ok is
        // accepted. A good exit with output that holds no document falls through to the refusal
        // below.
        if (ran->success && !(ok && *ok == false)) {
            Json out = Json::object();
            out["ok"] = true;
            out["doc"] = *doc;
            return out;
        }
    }
    std::string code = "failed";
    if (doc) {
        if (auto known = engine_code(*doc)) code = *known;
    }
    // This code gets a fixed sentence. The others show the first line the command printed.
    if (code == "optin_changed") return refusal("optin_changed", kChanged);
    return refusal(code, first_line(ran->out, ran->err));
}

std::optional<std::string> Local::instance() {
    const Json status = cloud::status(std::nullopt, false);
    const std::string* id = text_member(status, "instance_id");
    return id ? std::optional<std::string>(*id) : std::nullopt;
}

bool Local::offered() {
    // Asks with the status command and changes nothing. A failed run, output without a document,
    // or a missing worker_on capability all count as not offered.
    auto ran = instance::run_argv_env({"cloud", "worker", "status", "--json"}, m_folder, std::nullopt,
                                   std::chrono::seconds(25), {});
    if (!ran) return false;
    auto doc = answer_doc(ran->out);
    if (!doc) return false;
    const Json* caps = member(*doc, "capabilities");
    const Json* on = caps ? member(*caps, "worker_on") : nullptr;
    return on && *on == true;
}

instance::Outcome Local::turn_on(const std::string& text) {
    // Without a launch key the command is not started at all.
    auto env = app_key::launch_env();
    if (!env) return std::unexpected(std::string("app_only"));
    // The signed text is handed over apart from the argument list, and the launch key is set for
    // this run alone; the status run above gets no extra environment.
    return instance::run_argv_env({"cloud", "worker", "on", "--json"}, m_folder, text, std::chrono::seconds(25),
                               {{env->first, env->second}});
}

Result<chat_key::OptinKey> ThisComputer::key() { return chat_key::optin_this_computer(); }

// Logs the key id and the number of vaults, not their names.
void ThisComputer::signed_turn_on(std::string_view key_id, std::int64_t vaults) {
    chat_key::log_optin_signed(key_id, vaults);
}

}  // namespace corvex::optin_signer
