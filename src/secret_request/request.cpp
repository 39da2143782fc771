/*
 * Handles an agent's request for a secret from the tool call to the delivered file. The request is
 * validated and checked with the app, then served from a session grant or a trusted project's kept
 * source if there is one. Otherwise a card is shown and the calling thread waits on a slot in the
 * pending table until give_answer, on another thread, fills it or the time limit passes. An answer
 * goes to decide, which proves the source, stores what the chosen scope calls for and serves the
 * value.
 */
#include "secret_request/request.hpp"

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/poison_lock.hpp"
#include "base/utf8.hpp"
#include "remote/remote.hpp"
#include "secret_request/grants.hpp"

namespace corvex::secret_request {

namespace {

// One card's answer slot.
struct AnswerSlot {
    // Guards `answer`. give_answer takes this mutex while holding the table's lock, so code that
    // holds this mutex must not lock the table, or the two threads could deadlock.
    std::mutex mutex;
    std::condition_variable arrived;
    // Empty means no answer yet. A denial is an Answer that is present with `allow` false.
    std::optional<Answer> answer;
};

// An entry exists only while its card can still be answered; whoever removes it settles the card.
// The slot is shared because the waiting request and give_answer each need it after the entry is
// gone.
Poisonable<std::map<std::uint64_t, std::shared_ptr<AnswerSlot>>>& pending_table() {
    static auto* const table = new Poisonable<std::map<std::uint64_t, std::shared_ptr<AnswerSlot>>>();
    return *table;
}

std::atomic<std::uint64_t>& next_id() {
    // fetch_add returns the old number, so the first card gets 1 and the next 2. Ids are unique
    // only within this process.
    static std::atomic<std::uint64_t> counter{1};
    return counter;
}

constexpr std::string_view kDescription =
    "Ask the person for a secret (an API token, a password) by its environment variable name. The app shows them a "
    "card with your purpose; they pick the source (1Password, the Keychain, or a value pasted once) and Allow or "
    "Deny. You never see the value: on Allow the answer is the path of a one-read file that holds it, valid for 5 "
    "minutes and emptied by its first read. One reader only: read it once, inside the command that needs it, e.g. "
    "NAME=\"$(cat '<path>')\" your-command. Never print, echo, log or save the value, and never put it into a "
    "message. scope asks for once (default), session (later requests in this session are served without asking) or "
    "project (always for this project); the person decides. Ask again by the same name for the next read.";

// Trims the purpose and folds each run of whitespace into one space, so "  read   the repo "
// becomes "read the repo". Anything but a string gives an empty result, which request refuses.
std::string request_purpose(const Json& v) {
    if (!v.is_string()) return {};
    const std::string& text = v.get_ref<const std::string&>();
    std::string out;
    bool gap = false;
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t at = pos;
        auto c = utf8::next(text, pos);
        if (c && utf8::is_space(*c)) {
            // A gap is only noted here and written before the next visible character. Leading
            // whitespace finds `out` empty and trailing whitespace has no character after it, so
            // neither is written.
            gap = !out.empty();
            continue;
        }
        if (gap) out += ' ';
        gap = false;
        out.append(text, at, pos - at);
    }
    return out;
}

std::optional<Answer> request_take_or_close(std::uint64_t id, const std::shared_ptr<AnswerSlot>& slot) {
    // Under the table's lock: either the entry is still there (no answer came,
    // it is removed now), or the answer command took it and already put its
    // answer into the slot.
    if (auto table = pending_table().lock()) (*table)->erase(id);
    std::lock_guard lock(slot->mutex);
    return std::move(slot->answer);
}

}  // namespace

// The schema only informs the agent. request checks each argument again, so a change to the names,
// the scope words or the required keys has to be made in both places.
Json tool() {
    Json name = Json::object();
    name["type"] = "string";
    name["description"] = "The environment variable name, e.g. GITHUB_TOKEN (A-Z, 0-9, _; starts with a letter or _)";
    Json purpose = Json::object();
    purpose["type"] = "string";
    purpose["description"] = "What you need it for, in one sentence the person reads on the card";
    Json scope = Json::object();
    scope["type"] = "string";
    scope["enum"] = Json::array({"once", "session", "project"});
    scope["description"] = "How long you ask to use it (default once)";
    Json props = Json::object();
    props["name"] = std::move(name);
    props["purpose"] = std::move(purpose);
    props["scope"] = std::move(scope);
    Json schema = Json::object();
    schema["type"] = "object";
    schema["properties"] = std::move(props);
    schema["required"] = Json::array({"name", "purpose"});
    Json out = Json::object();
    out["name"] = "cloud_request_secret";
    out["description"] = kDescription;
    out["inputSchema"] = std::move(schema);
    return out;
}

// Fails with the same message for an id that is unknown, already answered, timed out or dropped.
// Since the entry is removed here, a second answer to the same card is refused.
Status give_answer(std::uint64_t id, Answer answer) {
    auto table = pending_table().lock();
    if (!table) return fail(std::string(kAnswerTooLate));
    auto it = (*table)->find(id);
    if (it == (*table)->end()) return fail(std::string(kAnswerTooLate));
    std::shared_ptr<AnswerSlot> slot = std::move(it->second);
    (*table)->erase(it);
    {
        // The table's lock is still held here and must be. A request that has just timed out waits
        // for that lock in request_take_or_close, so it finds the slot filled instead of losing an
        // answer that was accepted.
        std::lock_guard lock(slot->mutex);
        slot->answer = std::move(answer);
    }
    slot->arrived.notify_all();
    return {};
}

// Does not wake a request waiting on the slot; that one would still run to its time limit.
void drop_pending(std::uint64_t id) {
    if (auto table = pending_table().lock()) (*table)->erase(id);
}

// Blocks the calling thread while it waits for the app's check and for the person.
Result<std::string> request(const Flow& flow, const Json& arguments, const Caller& caller) {
    const Json empty = Json::object();
    const Json& args = arguments.is_object() ? arguments : empty;
    auto member = [&](const char* key) -> const Json& {
        // Static, so the reference returned for a missing key stays valid. A missing key then
        // behaves like null and fails the string tests below.
        static const Json none;
        auto it = args.find(key);
        return it == args.end() ? none : *it;
    };
    Need need;
    need.name = member("name").is_string() ? std::string(utf8::trim(member("name").get_ref<const std::string&>())) : "";
    if (!valid_name(need.name))
        return fail("name must be an environment variable name: letters, digits and _, starting with a letter or _, "
                    "at most 64.");
    need.purpose = request_purpose(member("purpose"));
    if (need.purpose.empty()) return fail("purpose is required: one sentence the person reads before they decide.");
    // Counts characters, not bytes, after the whitespace was folded: 300 pass and 301 are refused.
    if (utf8::count(need.purpose) > 300) return fail("purpose is longer than 300 characters; say it in one sentence.");
    // A scope that is missing, empty or not a string leaves the default Once. Only an unknown word
    // is an error.
    if (const Json& s = member("scope"); s.is_string() && !s.get_ref<const std::string&>().empty()) {
        auto scope = scope_of(s.get_ref<const std::string&>());
        if (!scope) return fail("scope is once, session or project.");
        need.scope = *scope;
    }
    if (caller.session.empty()) return fail("Only a session this app started can ask for a secret.");

    Json check = Json::object();
    check["session"] = caller.session;
    check["kind"] = caller.kind;
    // Sends every session that holds a grant, so the app can name in `gone` those whose grants
    // should be dropped.
    check["held"] = held();
    // Each way this check can fail also drops the caller's session grants, so a session that could
    // not be confirmed has to be allowed again on a card.
    if (!flow.asker) {
        forget_session(caller.session);
        return fail("The app could not check this call.");
    }
    auto asked = flow.asker->ask("secret-check", check, flow.check_limit);
    if (!asked) {
        forget_session(caller.session);
        return fail(asked.error());
    }
    auto facts = Facts::read(asked->first, asked->second);
    if (!facts) {
        forget_session(caller.session);
        return fail("The app could not check this call.");
    }
    // Must come before the grant lookup below: if the calling session itself is listed, its grant
    // is gone and cannot be served.
    for (const auto& gone : facts->gone) forget_session(gone);

    const Env& env = flow.env;
    const Who who{caller.session, facts->label, caller.kind, facts->project};
    const std::string host(utf8::trim(facts->host));
    if (!host.empty() && !remote::alias_ok(host)) return fail("The session's host is not a valid host name.");

    // A session grant comes before the project's kept source and does not depend on `trusted`. If
    // serving fails, the error is returned and no card is shown; the same holds for the kept
    // source.
    if (auto granted = session_grant(caller.session, need.name))
        return serve(env, who, host, need, *granted, Scope::Session, "served from this session's grant");
    if (facts->trusted) {
        if (auto kept = project_grant(env.data, facts->project, need.name)) {
            auto served = serve(env, who, host, need, *kept, Scope::Project, "served from the project's kept source");
            // The app is told only about a successful delivery, and a failed notice does not undo
            // it.
            if (served && flow.emit) {
                Json payload = Json::object();
                payload["name"] = need.name;
                payload["label"] = facts->label;
                payload["project"] = facts->project;
                (void)flow.emit("secret-served", payload);
            }
            return served;
        }
    }

    audit(env.logbook, "secret.requested", who,
          need.name + " \u00b7 " + std::string(card_text(need.scope)) + " \u00b7 " + need.purpose);
    const std::uint64_t id = next_id().fetch_add(1);
    auto slot = std::make_shared<AnswerSlot>();
    {
        // The slot has to be in the table before the card is shown. Otherwise a quick answer would
        // find no entry and be refused as too late.
        auto table = pending_table().lock();
        if (!table) return fail("busy");
        (**table)[id] = slot;
    }
    Json card = Json::object();
    card["id"] = id;
    card["session"] = caller.session;
    card["kind"] = caller.kind;
    card["name"] = need.name;
    card["purpose"] = need.purpose;
    card["scope"] = wire_word(need.scope);
    card["label"] = facts->label;
    card["project"] = facts->project;
    card["host"] = host;
    if (auto shown = flow.emit ? flow.emit("secret-request", card) : fail("The card could not be shown."); !shown) {
        drop_pending(id);
        return fail(shown.error());
    }
    {
        std::unique_lock lock(slot->mutex);
        // The predicate is tested before the first wait, so an answer that came early is not
        // missed, and a spurious wakeup goes back to waiting. The result is ignored because
        // request_take_or_close settles whether an answer arrived.
        slot->arrived.wait_for(lock, flow.card_limit, [&] { return slot->answer.has_value(); });
    }
    std::optional<Answer> answer = request_take_or_close(id, slot);
    if (!answer) {
        if (flow.emit) {
            // Tells the front end that this card can no longer be answered.
            Json closed = Json::object();
            closed["id"] = id;
            closed["name"] = need.name;
            (void)flow.emit("secret-request-closed", closed);
        }
        audit(env.logbook, "secret.denied", who, need.name + " \u00b7 no answer within 10 minutes");
        return fail("No one answered the request for " + need.name + " in 10 minutes.");
    }
    return decide(env, who, host, need, *answer);
}

// Checks run before anything is stored, so a refused answer leaves no grant behind. A denial
// returns before the scope and source are looked at.
Result<std::string> decide(const Env& env, const Who& who, const std::string& host, const Need& need,
                           const Answer& answer) {
    if (!answer.allow) {
        audit(env.logbook, "secret.denied", who, need.name + " \u00b7 denied");
        return fail("The person denied " + need.name + ". Do not ask for it again in this task unless they say so.");
    }
    // The person's choice wins over the agent's: asked for once and answered "session" gives
    // Session. An empty scope on the answer accepts what was asked.
    Scope scope = need.scope;
    if (!answer.scope.empty()) {
        auto s = scope_of(answer.scope);
        if (!s) return fail("Pick how long the agent may use it.");
        scope = *s;
    }
    if (scope == Scope::Project && who.project.empty())
        return fail("This session has no project to keep it for; pick Once or This session.");
    Source source;
    if (answer.source == "keychain") {
        const std::string item(utf8::trim(answer.reference));
        const auto items = list_items(env.data, who.project);
        // Being a valid name is not enough; the item must be on this project's own list. Without a
        // project that list is empty, so the choice is refused.
        if (!valid_name(item) || std::find(items.begin(), items.end(), item) == items.end())
            return fail("Pick an item this project keeps in the " + std::string(kVaultName) + ".");
        source = Source::vault(item_key(who.project, item));
    } else if (answer.source == "paste") {
        TRY_VOID(check_value(answer.value.reveal()));
        source = Source::pasted(answer.value);
    } else if (answer.source == "op") {
        TRY(std::string ref, clean_op_ref(answer.reference));
        source = Source::op(std::move(ref));
    } else {
        return fail("Pick where the value comes from.");
    }
    // Reads the source once before anything is saved, so one that cannot be read is not kept as a
    // grant. The value is dropped here because serve takes the source, not the value.
    TRY(Secret proven, resolve(env, source));
    (void)proven;
    switch (scope) {
    case Scope::Project: {
        // A pasted value cannot be kept in the grants file, since grant_entry refuses it. It goes
        // into the vault under the requested name, and the source becomes that vault key.
        if (source.kind == Source::Kind::Pasted) {
            const std::string key = item_key(who.project, need.name);
            // An existing value is overwritten only when the answer says `replace`.
            if (env.vault->get(key) && !answer.replace)
                return fail("This project already keeps a value for " + need.name + " in the " +
                            std::string(kVaultName) + "; the card did not say to replace it.");
            // Value first, then the item list, then the grant: each step returns on failure, so a
            // grant is not saved for a value the vault did not take.
            TRY_VOID(env.vault->set(key, source.value.reveal()));
            TRY_VOID(add_item(env.data, who.project, need.name));
            source = Source::vault(key);
        }
        TRY_VOID(save_project_grant(env.data, who.project, need.name, source));
        return serve(env, who, host, need, source, Scope::Project, "allowed on the card");
    }
    case Scope::Session:
        // Stored before delivery, so the grant remains even if serve fails. A pasted value then
        // stays in memory with the grant until the session is forgotten.
        put_session_grant(who.session, need.name, source);
        return serve(env, who, host, need, source, Scope::Session, "allowed on the card");
    // Stores nothing, so the next request for this name needs a new card unless a grant already
    // covers it.
    case Scope::Once: return serve(env, who, host, need, source, Scope::Once, "allowed on the card");
    }
    return fail("Pick how long the agent may use it.");
}

}  // namespace corvex::secret_request
