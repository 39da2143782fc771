/*
 * Takes a task the person typed through prepare, check, sign and post. `propose` runs
 * `propose_once`, which cleans the texts and asks the companion to prepare the proposal. It then
 * either posts the same request unsigned, or checks the prepared input with `asked_for`, signs it
 * and posts the signed form. `proposed` and `refused` turn the service's answers into one outcome
 * object, whose `reason` and `code` decide at the end whether the key is marked unbound. Posting,
 * the clock and the key come in through `Link` and `Keys`, which `Local` and `ThisComputer`
 * implement.
 */
#include "team_sign/task_propose_signer.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "base/json_parse.hpp"
#include "base/utf8.hpp"
#include "chat_key/binding.hpp"
#include "chat_key/checks.hpp"
#include "chat_key/sign.hpp"
#include "cloud/cloud.hpp"
#include "companion/bus_view.hpp"
#include "decisions/person_post.hpp"
#include "team_chat/document.hpp"
#include "team_sign/refusal.hpp"
#include "team_sign/members.hpp"

namespace corvex::task_propose_signer {
namespace {

using optin_signer::refusal;

constexpr std::string_view kInvalid = "A task needs a title (5 characters or more) and what counts as done.";
constexpr std::string_view kNoAnswer = "Corvex did not answer, so the task was not proposed. Propose it again.";
constexpr std::string_view kNotConnected =
    "This computer isn't connected to your team, so the task was not proposed. Connect it, then propose the task "
    "again.";
constexpr std::string_view kOtherKey =
    "Your team knows another task proposal key for this computer, so the task was not proposed. Connect this "
    "computer again, then propose the task.";
constexpr std::string_view kAppOnly =
    "Corvex did not recognise this app, so the task was not proposed. Quit and reopen Corvex Code, then propose it "
    "again.";
constexpr std::string_view kCannotTake =
    "This version of Corvex can't take a task signed by you, so the task was not proposed. Update Corvex, then "
    "propose it again.";
constexpr std::string_view kNotConfirmed =
    "Corvex did not confirm the task. It may have been proposed; look at the task list before you propose it again.";
constexpr std::string_view kKeyUnknown =
    "Your team does not know this computer's task proposal key yet, so the task was not proposed. Connect this "
    "computer again, then propose the task.";
constexpr std::string_view kNoLongerHeld =
    "Corvex no longer holds this task, so it was not proposed. Propose it again.";

struct Row {
    std::string_view word;
    std::string_view sentence;
};
// The order matters: `refused` takes the first row whose word occurs anywhere in the answer. An
// answer naming both "task_key_missing" and "proposal_sent" gets the "proposal_sent" sentence, and
// that word becomes its `reason`.
constexpr Row kWords[] = {
    {"ids_unexpected", "This computer's connection is from an older version; connect it again before proposing a task."},
    {"app_key_not_announced",
     "This version of Corvex is too old to tell your team this computer's keys, so the task was not proposed. Update "
     "Corvex, then connect again."},
    {"proposal_sent", "This task was just proposed. Look at the task list before you propose it again."},
    {"proposal_unknown", kNoLongerHeld},
    {"proposal_expired", kNoLongerHeld},
    {"proposal_other_project",
     "Corvex set this task up for another folder, so it was not proposed. Propose it again."},
    {"task_key_missing", kKeyUnknown},
    {"signature_invalid", kKeyUnknown},
};

using team_sign::member;
using team_sign::text_member;

// "no_task_key" has no row in `kWords`, so it is seen here only when an outcome carries it as its
// own `reason` or `code`. A missing member (null) is no key word.
bool key_word(const std::string* word) {
    return word && (*word == "signature_invalid" || *word == "task_key_missing" || *word == "no_task_key");
}

Json propose_once(Link& link, Keys& keys, const std::string& project_root, std::string_view title_in,
                  const std::optional<std::string>& goal_in, std::string_view acceptance_in) {
    const std::string title = cleaned(title_in, 180);
    const std::string acceptance = cleaned(acceptance_in, 2000);
    const std::string goal = cleaned(goal_in.value_or(""), 2000);
    // Checked on the cleaned texts, so a title of spaces and control characters does not pass, and
    // nothing is posted for a refused one. An empty goal is allowed and is left out of the
    // request.
    if (utf8::count(title) < 5 || acceptance.empty()) return refusal("invalid_argument", kInvalid);

    Json request = Json::object();
    request["project_root"] = project_root;
    request["title"] = title;
    request["acceptance"] = acceptance;
    if (!goal.empty()) request["goal"] = goal;
    const instance::Posted prepared = link.post("tasks.propose.prepare", request);
    if (std::holds_alternative<instance::Posted::NotOffered>(prepared.outcome)) return refusal("not_offered", "");
    // Only the preparation went unanswered here, so the sentence can ask for another try. After
    // the final post, `proposed` has to say that the task may exist already.
    if (std::holds_alternative<instance::Posted::Unconfirmed>(prepared.outcome)) return refusal("unknown", kNoAnswer);
    const auto& reply = std::get<instance::Posted::Answered>(prepared.outcome).reply;
    Json read = team_chat::document(reply);
    if (read["ok"] != true) return refused(reply);
    const Json doc = read["doc"];

    // Only the JSON boolean true leads to signing. Any other value posts the request already
    // built, and the companion's reason goes into the outcome, where `propose` still reads it: an
    // unsigned proposal that succeeds with reason "no_task_key" marks the key unbound too.
    const Json* is_signed = member(doc, "signed");
    if (!is_signed || *is_signed != true) {
        const std::string* reason = text_member(doc, "reason");
        return proposed(link.post("tasks.propose", request), false, reason ? *reason : std::string("not_offered"));
    }
    const std::string* input = text_member(doc, "signing_input_b64");
    const std::string* body = text_member(doc, "body_b64");
    if (!input || !body) return refusal("unknown", kNoAnswer);
    auto instance = link.instance();
    auto ours = instance ? chat_key::canonical_instance(*instance) : std::nullopt;
    if (!ours) return refusal("not_connected", kNotConnected);
    // The instance is compared in canonical form. An answer that names none passes, since `ours`
    // is what the signature is made for either way.
    if (const std::string* named = text_member(doc, "instance_id")) {
        auto theirs = chat_key::canonical_instance(*named);
        if (!theirs || *theirs != *ours) return refusal("signing_refused", kMismatch);
    }
    // Runs before the key is fetched, so a mismatched or badly timed proposal never reaches
    // `keys.key()`.
    if (auto sentence = asked_for(doc, *input, project_root, link.now_secs()))
        return refusal("signing_refused", *sentence);
    auto key = keys.key();
    if (!key) return refusal("no_key", key.error().message);
    const std::string key_id = key->key_id();
    // An absent or empty expected id skips the comparison. A different one ends with the code
    // "signature_invalid", a key word, so `propose` marks the key unbound as the sentence's advice
    // to connect again needs.
    if (const std::string* expected = text_member(doc, "key_id_expected"); expected && !expected->empty()) {
        if (*expected != key_id) return refusal("signature_invalid", kOtherKey);
    }
    // The person's own cleaned texts, not the companion's copy of them, go to `sign_proposal`
    // beside the prepared input and body.
    const chat_key::TypedProposal asked{
        .title = title,
        .acceptance = acceptance,
        .goal = goal.empty() ? std::nullopt : std::optional<std::string>(goal),
        .role = std::nullopt,
    };
    auto signature = key->sign_proposal(*input, *body, asked, *ours);
    if (!signature) return refusal("signing_refused", signature.error().message);
    // Recorded once the signature exists and before the post, so a post that is never confirmed
    // still leaves its record.
    keys.signed_proposal(key_id);

    // Carries the prepared body unchanged and no title, acceptance or goal: the signature was made
    // over that body, and a text rebuilt here could differ from it.
    Json signed_request = Json::object();
    signed_request["project_root"] = project_root;
    signed_request["body_b64"] = *body;
    signed_request["task_signature"] = *signature;
    signed_request["key_id"] = key_id;
    return proposed(link.post("tasks.propose", signed_request), true, std::nullopt);
}

}  // namespace

std::string cleaned(std::string_view text, std::size_t limit) {
    std::string kept;
    kept.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t from = pos;
        auto c = utf8::next(text, pos);
        // A malformed sequence becomes U+FFFD. When `next` did not move, one byte is skipped by
        // hand, as the loop would otherwise never end.
        if (!c) {
            utf8::append(kept, U'\uFFFD');
            if (pos == from) ++pos;
            continue;
        }
        // Nothing takes the place of a dropped character, so the texts on both sides of it join.
        if (utf8::is_control(*c)) continue;
        kept.append(text.substr(from, pos - from));
    }
    return utf8::first_chars(utf8::trim(kept), limit);
}

// Compares the companion's claims in `prepared` with the statement inside the signing input, as
// only the latter gets signed. Title, acceptance and goal are not compared here; `propose_once`
// hands them to `sign_proposal`.
std::optional<std::string> asked_for(const Json& prepared, std::string_view signing_input_b64,
                                     std::string_view project_root, std::int64_t now) {
    const std::string mismatch(kMismatch);
    const std::string* root = text_member(prepared, "project_root");
    if (!root || *root != project_root) return mismatch;
    auto input = base64::decode_url(signing_input_b64);
    if (!input) return mismatch;
    const std::string_view prefix = chat_key::TASK_PROPOSE_KIND.sign_prefix;
    // The prefix must be present before `substr` cuts it off; what follows has to parse as JSON.
    if (input->size() <= 36 || !std::string_view(*input).starts_with(prefix)) return mismatch;
    auto statement = parse_json(std::string_view(*input).substr(prefix.size()));
    if (!statement) return mismatch;
    // An empty vault id is refused even when both sides agree on it.
    const std::string* vault = text_member(prepared, "vault_id");
    const std::string* stated_vault = text_member(*statement, "vault_id");
    if (!vault || vault->empty() || !stated_vault || *stated_vault != *vault) return mismatch;
    const std::string* session_ref = text_member(*statement, "session_ref");
    if (!session_ref || *session_ref != "corvex-code") return mismatch;
    const std::string* signed_at = text_member(*statement, "signed_at");
    auto us = signed_at ? bus_view::rfc3339_us(*signed_at) : std::nullopt;
    if (!us) return mismatch;
    // Rounded toward minus infinity, so 60.9 s ahead counts as 60 s.
    std::int64_t t = *us / 1'000'000;
    // Integer division cuts toward zero: -1,500,000 µs gives -1, and this step makes it -2.
    if (*us % 1'000'000 < 0) --t;
    // Both ends are allowed. With `now` at 1000, times from 820 to 1060 pass, while 819 and 1061
    // get the clock sentence.
    if (t < now - 180 || t > now + 60) return std::string(kClock);
    return std::nullopt;
}

Json refused(const instance::Reply& reply) {
    const Json d = team_chat::document(reply);
    const std::string* code_text = text_member(d, "code");
    const std::string code = code_text ? *code_text : std::string("refused");
    // Gathered from the raw body, since the word that explains a refusal may sit at the top level
    // or inside `error`, under several names.
    std::vector<std::string> words;
    if (auto body = parse_json(utf8::trim(reply.body))) {
        if (const std::string* w = text_member(*body, "code")) words.push_back(*w);
        if (const Json* error = member(*body, "error")) {
            for (const char* name : {"code", "reason", "state"})
                if (const std::string* w = text_member(*error, name)) words.push_back(*w);
        }
        if (const std::string* w = text_member(*body, "reason")) words.push_back(*w);
    }
    if (code == "app_only") return refusal("app_only", kAppOnly);
    for (const auto& row : kWords) {
        if (std::find(words.begin(), words.end(), row.word) == words.end()) continue;
        // The document's code stays as it is and the matched word goes into `reason`, where
        // `propose` looks for key words. Without a match the document is returned unchanged.
        Json out = refusal(code, row.sentence);
        out["reason"] = std::string(row.word);
        return out;
    }
    return d;
}

Json proposed(const instance::Posted& result, bool is_signed, const std::optional<std::string>& reason) {
    if (std::holds_alternative<instance::Posted::NotOffered>(result.outcome)) return refusal("not_offered", kCannotTake);
    if (std::holds_alternative<instance::Posted::Unconfirmed>(result.outcome))
        return refusal("unknown", kNotConfirmed);
    const auto& reply = std::get<instance::Posted::Answered>(result.outcome).reply;
    Json d = team_chat::document(reply);
    // A missing `ok` reads as null here and so counts as a refusal.
    if (d["ok"] != true) return refused(reply);
    Json out = Json::object();
    out["ok"] = true;
    out["doc"] = d["doc"];
    out["signed"] = is_signed;
    if (reason) out["reason"] = *reason;
    return out;
}

Json propose(Link& link, Keys& keys, const std::string& project_root, std::string_view title,
             const std::optional<std::string>& goal, std::string_view acceptance) {
    Json out = propose_once(link, keys, project_root, title, goal, acceptance);
    if (key_word(text_member(out, "reason")) || key_word(text_member(out, "code"))) keys.unbound();
    return out;
}

instance::Posted Local::post(std::string_view kind, const Json& body) { return decisions::person_post(kind, body); }

// None when the status has no text id; a proposal to be signed then ends as "not_connected".
std::optional<std::string> Local::instance() {
    const Json status = cloud::status(std::nullopt, false);
    const std::string* id = text_member(status, "instance_id");
    return id ? std::optional<std::string>(*id) : std::nullopt;
}

std::int64_t Local::now_secs() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

Result<chat_key::TaskProposeKey> ThisComputer::key() { return chat_key::task_propose_this_computer(); }

void ThisComputer::signed_proposal(std::string_view key_id) { chat_key::log_task_propose_signed(key_id); }

void ThisComputer::unbound() { chat_key::unbind_here(chat_key::Bindable::TaskPropose); }

}  // namespace corvex::task_propose_signer
