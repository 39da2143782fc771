/*
 * Reads the team plan updates of a project through the companion, keeps each answer for a limited
 * time, and releases an offered plan text to an agent. state() serves the cached answer or loads a
 * new one, which parse() checks and strips of release ids before it is kept. Releasing does not
 * use that cache: release_checked() runs the companion again, picks the one matching offer,
 * compares its text with what the person confirmed and only then sends the release.
 * release_args_ok() checks the form of the arguments for that step. The cache and the two test
 * hooks are the shared state, and the hooks have their own mutex.
 */
#include "team_sign/plan_updates.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "companion/cloud_run.hpp"
#include "companion/cloud_doc.hpp"
#include "gateway/intel.hpp"
#include "platform/platform.hpp"

namespace corvex::plan_updates {

// Holds one answer per project root, refusals included, with the time, account epoch and failure
// count that state() needs to judge its age.
account_scope::Cache<Json> CACHE({account_scope::Slot::PlanUpdates, &plan_updates::forget}, account_scope::kPlanRoots);

namespace {

// Given to each of the two runs in release_checked separately, so one release can take about twice
// this long.
constexpr auto kLimit = std::chrono::seconds(25);

std::mutex g_hooks_mutex;
std::function<void()> g_after_load;
std::function<void()> g_before_keep;

// The hook is copied under the lock and called after it is let go, so a hook may itself call the
// setters below; with the lock held that would deadlock. The reference must name one of the two
// globals, since this mutex guards only those.
void run_hook(const std::function<void()>& hook) {
    std::function<void()> copy;
    {
        std::lock_guard lock(g_hooks_mutex);
        copy = hook;
    }
    if (copy) copy();
}

// The pointer leads into `object`, so it must not outlive it or be used after that object is moved
// or rebuilt. Null stands both for a missing member and for a value that is not an object, which
// lets callers chain lookups without checking types first.
const Json* member(const Json& object, std::string_view name) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

const std::string* text_member(const Json& object, std::string_view name) {
    const Json* v = member(object, name);
    return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool lower_hex64(std::string_view s) {
    return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// Not blank; within the byte limit; tab and line feed the only control
// characters.
bool body_text_ok(std::string_view text, std::size_t max_bytes) {
    if (text.size() > max_bytes || utf8::trim(text).empty()) return false;
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto c = utf8::next(text, pos);
        if (!c) return false;
        if (utf8::is_control(*c) && *c != U'\t' && *c != U'\n') return false;
    }
    return true;
}

// Drops `name` from an object the way the companion's own map does: the
// last member moves into the place of the removed one.
void swap_remove(Json& object, std::string_view name) {
    if (!object.is_object()) return;
    std::size_t index = 0;
    bool found = false;
    for (auto it = object.begin(); it != object.end(); ++it, ++index) {
        if (it.key() == name) {
            found = true;
            break;
        }
    }
    if (!found) return;
    // With members a, b, c, d and b to drop, the loop below inserts a, then d in b's place, then
    // c, and stops before the old d. When the last member is the one to drop, it stops before
    // reaching it and the others keep their places.
    Json rebuilt = Json::object();
    const std::size_t last = object.size() - 1;
    std::size_t i = 0;
    std::string last_key;
    Json last_value;
    for (auto it = object.begin(); it != object.end(); ++it, ++i) {
        if (i == last) {
            last_key = it.key();
            last_value = it.value();
        }
    }
    i = 0;
    for (auto it = object.begin(); it != object.end(); ++it, ++i) {
        if (i == last) break;
        if (i == index) {
            rebuilt[last_key] = last_value;
        } else {
            rebuilt[it.key()] = it.value();
        }
    }
    object = std::move(rebuilt);
}

Json load(const std::string& root) {
    auto answer = account_scope::plan_updates_answer(root);
    // A read without text brings its own failure answer, which is passed on unparsed. That is the
    // path on which `ok` may not be true and ttl_for counts failures.
    Json out = answer.text ? parse(*answer.text) : answer.failure;
    run_hook(g_after_load);
    return out;
}

// Negative numbers, fractions and numbers written as text give nothing, so a caller cannot mistake
// them for a version.
std::optional<std::uint64_t> unsigned_member(const Json& object, std::string_view name) {
    const Json* v = member(object, name);
    if (!v || !v->is_number_unsigned()) return std::nullopt;
    return v->get<std::uint64_t>();
}

}  // namespace

// The bounds include the five characters of the prefix, so 8 to 40 letters or digits follow it. No
// colon can occur, which keeps directives such as plan_abcd1234:3:api easy to split.
bool plan_id_ok(std::string_view id) {
    if (id.size() < 13 || id.size() > 45 || !id.starts_with("plan_")) return false;
    return std::all_of(id.begin() + 5, id.end(), is_alnum);
}

// "all" passes this test, so a caller for which that word is special must check it separately, as
// body_ok does.
bool slot_ok(std::string_view slot) {
    if (slot.empty() || slot.size() > 32) return false;
    return std::all_of(slot.begin(), slot.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// The limit is in bytes, not characters. Any whitespace refuses the reference, also in the middle.
bool ref_ok(std::string_view ref) {
    if (ref.empty() || ref.size() > 128) return false;
    std::size_t pos = 0;
    while (pos < ref.size()) {
        auto c = utf8::next(ref, pos);
        if (!c || utf8::is_control(*c) || utf8::is_space(*c)) return false;
    }
    return true;
}

// `ok` stays true: the read worked but there are no updates to show. ttl_for therefore keeps this
// answer for 600 seconds and does not count it as a failure.
Json unavailable(const std::optional<std::string>& code) {
    Json out = Json::object();
    out["ok"] = true;
    out["available"] = false;
    out["code"] = code ? Json(*code) : Json(nullptr);
    return out;
}

// Removes the ids from the two places handled here, the offers and the agents of each plan, so the
// answer from state() does not carry them. offer_of needs the ids and must be given the
// companion's raw output. Entries of an unexpected type are left as they are.
void strip_release_ids(Json& document) {
    if (!document.is_object()) return;
    if (auto offers = document.find("offers"); offers != document.end() && offers->is_array()) {
        for (auto& offer : *offers) swap_remove(offer, "release_id");
    }
    if (auto plans = document.find("plans"); plans != document.end() && plans->is_array()) {
        for (auto& plan : *plans) {
            if (!plan.is_object()) continue;
            auto agents = plan.find("agents");
            if (agents == plan.end() || !agents->is_array()) continue;
            for (auto& agent : *agents) swap_remove(agent, "release_id");
        }
    }
}

Json parse(std::string_view text) {
    auto doc = cloud::json_doc(text);
    if (!doc) return unavailable(std::nullopt);
    if (!cloud::is_local_read(*doc)) return unavailable(std::nullopt);
    // Tested before the members below, because a refusal lacks them and its code would otherwise
    // be lost.
    if (auto refusal = cloud::local_error(*doc)) return unavailable(refusal->code);
    const std::string* kind = text_member(*doc, "kind");
    const Json* available = member(*doc, "available");
    const Json* plans = member(*doc, "plans");
    const std::string* root = text_member(*doc, "project_root");
    // A missing `available` is accepted; only an explicit false counts against the document.
    if (!kind || *kind != "cloud.plan.updates" || (available && *available == false) || !plans || !plans->is_array() ||
        !root || root->empty())
        return unavailable(std::nullopt);
    strip_release_ids(*doc);
    Json out = Json::object();
    out["ok"] = true;
    out["available"] = true;
    // The pointers taken above lead into this document, so none of them may be used after the
    // move.
    out["doc"] = std::move(*doc);
    return out;
}

// Gives the seconds an answer may be reused. Working updates last 10 and an unavailable answer
// 600. Failures wait 60, 120, 240 and 480 seconds for the first to the fourth in a row, then 600.
std::int64_t ttl_for(const Json& answer, std::uint32_t failures) {
    const Json* ok = member(answer, "ok");
    if (ok && *ok == true) {
        const Json* available = member(answer, "available");
        return available && *available == true ? 10 : 600;
    }
    if (failures <= 1) return 60;
    // Capping the count at 8 keeps the shift at 7 or less, so a long run of failures cannot
    // overflow it. The fifth failure gives 60 << 4 = 960, which the next line cuts to 600.
    const std::uint32_t power = std::min<std::uint32_t>(failures, 8) - 1;
    return std::min<std::int64_t>(std::int64_t{60} << power, 600);
}

Json state(const std::string& project_root) {
    std::uint32_t earlier = 0;
    // An entry from another account epoch is neither served nor used for its failure count, so a
    // change of account starts again from zero.
    if (auto entry = CACHE.entry(project_root); entry && account_scope::current(entry->epoch)) {
        const auto age =
            std::chrono::duration_cast<std::chrono::seconds>(account_scope::Cache<Json>::now() - entry->at).count();
        // The age is cut to whole seconds, so an answer with a limit of 10 is still served at 9.9
        // seconds and read again at 10.
        if (age < ttl_for(entry->value, entry->failures)) return entry->value;
        earlier = entry->failures;
    }
    const auto read = account_scope::read<Json>([&] { return load(project_root); },
                                                account_scope::changed(Json::object()));
    // An answer that is not fresh is returned to this caller but not kept, so the next call reads
    // again.
    if (read.fresh) {
        run_hook(g_before_keep);
        const Json* ok = member(read.value, "ok");
        // One success sets the count back to 0. At its maximum the count stays put, as wrapping to
        // 0 would shorten the wait after many failures.
        const std::uint32_t failures =
            ok && *ok == true ? 0 : (earlier == std::numeric_limits<std::uint32_t>::max() ? earlier : earlier + 1);
        // The epoch passed is the one the read reported, not the one at this moment, because the
        // account can change between the two.
        CACHE.keep(read.epoch, project_root, read.value, failures);
    }
    return read.value;
}

void forget(std::uint64_t epoch) { CACHE.forget(epoch); }

void clear() { CACHE.clear(); }

// Without known capabilities the answer is no. The verb must list "cli" among its ways; being
// offered some other way is not enough.
bool cli_verb(const std::optional<Json>& capabilities, std::string_view verb) {
    if (!capabilities) return false;
    auto ways = intel::verb_via(*capabilities, "cloud.plan", verb);
    return ways && std::find(ways->begin(), ways->end(), "cli") != ways->end();
}

// Looks in three places, the most specific first: the code inside `error`, then `error` as plain
// text, then a top-level `code`. An `error` object without a text code still falls through to the
// last one.
std::optional<std::string> error_code(const Json& document) {
    if (const Json* error = member(document, "error")) {
        if (const std::string* code = text_member(*error, "code")) return *code;
        if (error->is_string()) return error->get<std::string>();
    }
    if (const std::string* code = text_member(document, "code")) return *code;
    return std::nullopt;
}

// Finds the single offer that fits the plan, version, slot and agent, and returns nothing on any
// doubt. An offer without a slot counts as "all".
std::optional<Offer> offer_of(std::string_view output, std::string_view plan_id, std::uint64_t version,
                              std::string_view slot, std::string_view agent_id) {
    auto doc = cloud::json_doc(output);
    if (!doc) return std::nullopt;
    const std::string* kind = text_member(*doc, "kind");
    const Json* offers = member(*doc, "offers");
    if (!kind || *kind != "cloud.plan.updates" || !offers || !offers->is_array()) return std::nullopt;
    const Json* found = nullptr;
    for (const auto& offer : *offers) {
        const std::string* id = text_member(offer, "plan_id");
        const auto v = unsigned_member(offer, "version");
        const std::string* agent = text_member(offer, "agent_id");
        const std::string* offer_slot = text_member(offer, "slot");
        const std::string_view their_slot = offer_slot ? std::string_view(*offer_slot) : std::string_view("all");
        if (!id || *id != plan_id || !v || *v != version || !agent || *agent != agent_id || their_slot != slot)
            continue;
        if (found) return std::nullopt;  // two offers for one directive: neither is trusted
        found = &offer;
    }
    if (!found) return std::nullopt;
    const std::string* release_id = text_member(*found, "release_id");
    const std::string* goal = text_member(*found, "goal");
    if (!release_id || !lower_hex64(*release_id) || !goal) return std::nullopt;
    const Json* brief = member(*found, "brief");
    Offer out{.release_id = *release_id, .goal = *goal, .brief = std::nullopt};
    // An offer for "all" carries the goal alone, so a brief there refuses it, while an offer for
    // one slot must have a brief as text.
    if (slot == "all") {
        if (brief && !brief->is_null()) return std::nullopt;
    } else {
        if (!brief || !brief->is_string()) return std::nullopt;
        out.brief = brief->get<std::string>();
    }
    return out;
}

std::optional<std::string> release_body(std::string_view release_id, std::uint64_t version, std::string_view goal,
                                        const std::optional<std::string>& brief) {
    if (!lower_hex64(release_id) || version == 0) return std::nullopt;
    if (!body_text_ok(goal, 16000)) return std::nullopt;
    if (brief && !body_text_ok(*brief, 32000)) return std::nullopt;
    Json body = Json::object();
    body["release_id"] = std::string(release_id);
    body["version"] = version;
    body["goal"] = std::string(goal);
    // The brief is written as null when there is none, so the request has the same four members
    // either way.
    body["brief"] = brief ? Json(*brief) : Json(nullptr);
    std::string text = body.dump();
    // Measured after dump() because escaping lengthens the text. A goal and a brief at their
    // limits are 48000 bytes, but each line feed becomes two characters, so a text made mostly of
    // line breaks can pass 65536.
    if (text.size() > 65536) return std::nullopt;
    return text;
}

// A code without its own sentence, such as "failed", keeps its code and gets the general sentence
// set first.
Json release_refused(std::string_view code) {
    std::string_view sentence = "Corvex did not release it";
    if (code == "not_found") sentence = "Corvex no longer holds this version for it";
    else if (code == "forbidden") sentence = "Corvex does not let the app release it";
    else if (code == "superseded") sentence = "a newer version of the plan is out; load it";
    else if (code == "not_offered") sentence = "Corvex offered no release for it";
    else if (code == "unsupported") sentence = "Corvex on this computer does not release plans";
    else if (code == "agent_refused")
        sentence = "Corvex takes this only from a person, and it took the app for an agent session";
    else if (code == "not_installed") sentence = "cor-vex was not found on this computer";
    else if (code == "digest_mismatch") sentence = "the text Corvex holds is not the one you confirmed, so nothing was sent";
    else if (code == "invalid_argument") sentence = "Corvex did not take the release (an error in the app)";
    Json out = Json::object();
    out["ok"] = false;
    out["code"] = std::string(code);
    out["error"] = std::string(sentence);
    return out;
}

Json parse_release(bool success, std::string_view output) {
    auto doc = cloud::json_doc(output);
    if (!doc) return release_refused("failed");
    const Json* ok = member(*doc, "ok");
    if (success && ok && *ok == true) {
        const Json* released = member(*doc, "released");
        Json out = Json::object();
        out["ok"] = true;
        // Since the run succeeded with `ok` true, a missing or non-boolean `released` counts as
        // true; only an explicit false is reported as false.
        out["released"] = released && released->is_boolean() ? released->get<bool>() : true;
        return out;
    }
    auto code = error_code(*doc);
    // Only codes the companion itself may give are kept here. "not_offered" and "digest_mismatch"
    // come from release_checked, so in the companion's output they become "failed".
    static constexpr std::string_view kKept[] = {"not_found", "forbidden", "superseded", "agent_refused",
                                                 "invalid_argument"};
    if (code && std::find(std::begin(kKept), std::end(kKept), *code) != std::end(kKept)) return release_refused(*code);
    return release_refused("failed");
}

// Expects arguments that release_args_ok accepted, as it does not call that itself. Blocks for up
// to two runs of the companion.
Json release_checked(std::string_view directive, std::uint64_t version, std::string_view agent_id,
                     std::string_view plan_id, std::string_view goal, const std::optional<std::string>& brief,
                     const std::string& project_root) {
    // The last colon starts the slot: plan_abcd1234:3:api gives "api". Slots cannot contain a
    // colon, so this agrees with the prefix test in release_args_ok.
    const std::size_t colon = directive.rfind(':');
    const std::string_view slot = colon == std::string_view::npos ? std::string_view() : directive.substr(colon + 1);
    auto read = instance::run_argv_env({"cloud", "plan", "updates", "--json", "--project-root", project_root},
                                    platform::home(), std::nullopt, kLimit, {});
    if (!read || !read->success) return release_refused("not_offered");
    auto offer = offer_of(read->out, plan_id, version, slot, agent_id);
    if (!offer) return release_refused("not_offered");
    // The offer was read just now, so a text changed since the person confirmed it stops here,
    // before the release run. A missing brief and an empty one differ, so for "all" the caller
    // must pass no brief.
    if (offer->goal != goal || offer->brief != brief) return release_refused("digest_mismatch");
    auto body = release_body(offer->release_id, version, offer->goal, offer->brief);
    if (!body) return release_refused("invalid_argument");
    auto ran = instance::run_argv_env({"cloud", "plan", "release", "--json"}, platform::home(), *body, kLimit, {});
    if (!ran) return release_refused(instance::is_not_installed(ran.error()) ? "not_installed" : "failed");
    return parse_release(ran->success, ran->out);
}

bool release_args_ok(std::string_view project_root, std::string_view plan_id, std::uint64_t version,
                     std::string_view directive, std::string_view agent_id) {
    // The directive must repeat the plan id and version exactly: plan_abcd1234:3:api fits version
    // 3, while a version written 03 does not.
    const std::string prefix = fmt::format("{}:{}:", plan_id, version);
    if (!directive.starts_with(prefix)) return false;
    const std::string_view slot = directive.substr(prefix.size());
    const std::string_view root = utf8::trim(project_root);
    // The root becomes a command-line argument in release_checked, where one starting with two
    // dashes could be read as an option.
    if (root.empty() || root.starts_with("--")) return false;
    if (!plan_id_ok(plan_id) || version == 0) return false;
    if (slot != "all" && !slot_ok(slot)) return false;
    return ref_ok(agent_id);
}

namespace testing {
// The hook runs inside the account-scoped read, right after the answer is loaded, and stays set
// until replaced; an empty function turns it off.
void set_after_load(std::function<void()> hook) {
    std::lock_guard lock(g_hooks_mutex);
    g_after_load = std::move(hook);
}
// This one runs between a fresh read and its storing in the cache, the gap in which the account
// epoch may move on.
void set_before_keep(std::function<void()> hook) {
    std::lock_guard lock(g_hooks_mutex);
    g_before_keep = std::move(hook);
}
}  // namespace testing

}  // namespace corvex::plan_updates
