/*
 * Reads the model catalogue from the companion, condenses it into a state and answers questions
 * about it. `state` serves the cached slot or reads anew, and stores a result only if the account
 * epoch held still throughout. `lists` applies the strict rules for a usable model, with
 * `closed_model` sorting out the closed families. `gateway_decision` joins the state with the
 * session's facts and leaves the final choice to the link's callback. The cache and the test hooks
 * each have their own lock, and where both are held the cache lock is taken first.
 */
#include "agents/models_catalog.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>

#include <nlohmann/json.hpp>

#include "agents/neighbours.hpp"
#include "base/poison_lock.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "companion/cloud_doc.hpp"
#include "cloud/account_scope.hpp"
#include "companion/instance_routes.hpp"
#include "gateway/context.hpp"

namespace corvex::models_catalog {

namespace {

using Clock = testing::Clock;

struct Slot {
    Json state;
    Clock::time_point at;
    std::uint64_t epoch = 0;
};

struct Hooks {
    std::function<Clock::time_point()> clock;
    std::function<void()> after_read;
};

// Allocated once and not freed, so that code still running at process exit does not meet a
// destroyed cache.
Poisonable<std::optional<Slot>>& cache() {
    static auto* slot = new Poisonable<std::optional<Slot>>();
    return *slot;
}

std::mutex& hooks_mutex() {
    static std::mutex m;
    return m;
}

Hooks& hooks() {
    static auto* h = new Hooks();
    return *h;
}

// Hooks are copied under the lock and called after it is released, so a hook may itself replace
// the hooks without a deadlock.
Hooks hooks_copy() {
    std::lock_guard lock(hooks_mutex());
    return hooks();
}

// Called by `state` and `keep` while they hold the cache lock, so a replaced clock must not reach
// back into the cache.
Clock::time_point now() {
    auto h = hooks_copy();
    return h.clock ? h.clock() : Clock::now();
}

bool is_true(const Json& obj, const char* key) {
    if (!obj.is_object()) return false;
    auto it = obj.find(key);
    return it != obj.end() && it->is_boolean() && it->get<bool>();
}

// Not the opposite of `is_true`: for a missing or non-boolean member both are false. `state_of`
// relies on this to tell "not verified" from "not said".
bool is_false(const Json& obj, const char* key) {
    if (!obj.is_object()) return false;
    auto it = obj.find(key);
    return it != obj.end() && it->is_boolean() && !it->get<bool>();
}

// The pointer leads into `obj` and holds only while that value lives unchanged.
const Json* member(const Json& obj, const char* key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

std::string lowered(const Json* value) { return value ? utf8::lower(text(*value)) : std::string(); }

bool ascii_space(char c) { return text::is_ascii_space(c); }

// The character after a family name or "gpt-oss" may be one of these.
bool family_end(std::string_view s, std::size_t at) {
    if (at >= s.size()) return true;
    const char c = s[at];
    return ascii_space(c) || c == '-' || c == '.' || c == ':' || c == '@' || c == '_';
}

bool word_char(char c) { return text::is_ascii_alnum(c) || c == '_'; }

// Expects lower-case text. "claude-x" and "gpt" match, "claudette" does not; "o3-mini" matches
// because the digits after the "o" are skipped and "-" may follow them.
bool family(std::string_view s) {
    for (std::string_view prefix : {"chatgpt", "claude", "gpt"}) {
        if (s.starts_with(prefix) && family_end(s, prefix.size())) return true;
    }
    if (s.size() >= 2 && s[0] == 'o' && text::is_ascii_digit(s[1])) {
        std::size_t i = 1;
        while (i < s.size() && text::is_ascii_digit(s[i])) ++i;
        return family_end(s, i);
    }
    return false;
}

// Every failure on the way, from a kind not offered to a body that does not parse, ends in the
// absent state, so callers have no error to handle.
Json read_catalog() {
    if (context::offered_now(kKind) != context::Via::Service) return absent();
    auto reply = instance::read_route_within(kKind, std::nullopt, {}, kReadLimit).reply();
    if (!reply) return absent();
    auto doc = cloud::json_doc(reply->body);
    if (!doc) return absent();
    return state_of(*doc);
}

void after_read() {
    auto h = hooks_copy();
    if (h.after_read) h.after_read();
}

// Stores a state read under `epoch`, only while that epoch is current.
void keep(std::uint64_t epoch, const Json& value) {
    // Enlisted before the cache lock is taken, since the registered `forget` takes that same lock.
    account_scope::enlist(account_scope::Slot::ModelsCatalog, &models_catalog::forget);
    auto held = cache().lock();
    if (!held) return;
    // Checked again under the lock: if the account switched after `state` looked, `forget` may
    // already have run, and storing now would leave the ended account's state behind.
    if (epoch != account_scope::epoch()) return;
    **held = Slot{.state = value, .at = now(), .epoch = epoch};
}

class Catalog final : public agents::ModelCatalog {
public:
    Result<Json> state(bool force) override { return models_catalog::state(force); }
    bool lists(const Json& catalogue, const std::string& model) override { return models_catalog::lists(catalogue, model); }
};

}  // namespace

// Has the same keys as a full state, so readers need no second shape. `ok` stays true; it is
// `offered` that tells the two apart.
Json absent() {
    Json paths_obj = Json::object();
    paths_obj["claude"] = false;
    paths_obj["openai"] = false;
    Json s = Json::object();
    s["ok"] = true;
    s["offered"] = false;
    s["verified"] = false;
    s["subscription"] = false;
    s["gateway"] = false;
    s["paths"] = std::move(paths_obj);
    s["document"] = nullptr;
    return s;
}

Json state_of(const Json& answer) {
    if (!answer.is_object() || !cloud::is_local_read(answer) || cloud::local_error(answer)) return absent();
    const Json* kind = member(answer, "kind");
    if (!kind || !kind->is_string() || kind->get<std::string>() != kKind) return absent();
    const Json* catalog = member(answer, "catalog");
    if (!catalog || !catalog->is_object()) return absent();
    Json s = Json::object();
    s["ok"] = true;
    s["offered"] = true;
    s["verified"] = is_true(answer, "verified");
    s["subscription"] = subscription(answer);
    s["gateway"] = gateway(answer);
    // Only an explicit false closes the paths. With "openai-chat" listed, a missing `verified`
    // still gives `openai` true, while `verified` false gives both paths false.
    s["paths"] = is_false(answer, "verified") ? paths(Json(nullptr)) : paths(*catalog);
    s["document"] = *catalog;
    return s;
}

Json state(bool force) {
    if (!force) {
        // The lock ends with this statement, so the slow read below does not block other callers;
        // two of them may therefore read at the same time.
        if (auto held = cache().lock(); held && **held) {
            const Slot& slot = ***held;
            // Whole seconds, rounded down: a state aged 59.9 s counts as 59 and is served, one
            // aged 60 s is read again.
            const auto age = std::chrono::duration_cast<std::chrono::seconds>(now() - slot.at);
            if (slot.epoch == account_scope::epoch() && age < kKeep) return slot.state;
        }
    }
    std::uint64_t epoch = account_scope::epoch();
    Json read = read_catalog();
    after_read();
    // The account changed during the read, so the answer may belong to either one. One retry runs
    // under the new epoch; a second change gives the absent state and stores nothing.
    if (account_scope::epoch() != epoch) {
        epoch = account_scope::epoch();
        read = read_catalog();
        after_read();
        if (account_scope::epoch() != epoch) return absent();
    }
    // An absent state is kept too, so after a failed read unforced callers get it until it ages
    // out or the account changes.
    keep(epoch, read);
    return read;
}

Json current() { return state(false); }

void forget(std::uint64_t epoch) {
    auto held = cache().lock();
    if (!held) return;
    // The epoch is compared so that a late call for an ended account does not erase what was read
    // for the next one.
    if (**held && (**held)->epoch == epoch) (**held).reset();
}

bool lists(const Json& state, const std::string& model) {
    const std::string wanted(utf8::trim(model));
    if (wanted.empty()) return false;
    // All four must be boolean true. The absent state already fails at `offered`.
    for (const char* key : {"ok", "offered", "verified", "subscription"}) {
        if (!is_true(state, key)) return false;
    }
    const Json* doc = member(state, "document");
    if (!doc) return false;
    const Json* schema = member(*doc, "schema");
    const Json* models = member(*doc, "models");
    if (!schema || !schema->is_string() || schema->get<std::string>() != "corvex.cloud.model-catalog/v1") return false;
    if (!models || !models->is_array()) return false;
    std::vector<std::string> listed;
    for (const auto& entry : *models) {
        const std::string id = text(member(entry, "id") ? *member(entry, "id") : Json(nullptr));
        // Only accepted ids are in `listed`, so a rejected entry does not hide a later one with
        // the same id: if the first "m1" is not available and the second is, "m1" is listed.
        if (id.empty() || std::find(listed.begin(), listed.end(), id) != listed.end()) continue;
        const Json* status = member(entry, "status");
        if (!status || !status->is_string() || status->get<std::string>() != "available") continue;
        if (closed_model(entry)) continue;
        const Json* hosts = member(entry, "hosts");
        if (!hosts || !hosts->is_array()) continue;
        // One host must name both its provider and its country; two hosts with half each do not
        // count.
        const bool hosted = std::any_of(hosts->begin(), hosts->end(), [](const Json& host) {
            const Json* provider = member(host, "provider");
            const Json* country = member(host, "host_country");
            return provider && country && provider->is_string() && country->is_string() && !text(*provider).empty() &&
                   !text(*country).empty();
        });
        if (hosted) listed.push_back(id);
    }
    // The comparison is exact and case-sensitive, with both sides trimmed.
    return std::find(listed.begin(), listed.end(), wanted) != listed.end();
}

bool claude_path(const Json& state) {
    const Json* p = member(state, "paths");
    return p && is_true(*p, "claude");
}

bool closed_model(const Json& entry) {
    const std::string id = lowered(member(entry, "id"));
    const std::string display = lowered(member(entry, "display_name"));
    const std::string vendor = lowered(member(entry, "vendor"));
    std::vector<std::string> upstream;
    if (const Json* hosts = member(entry, "hosts"); hosts && hosts->is_array()) {
        for (const auto& host : *hosts) {
            std::string u = lowered(member(host, "upstream_model"));
            if (!u.empty()) upstream.push_back(std::move(u));
        }
    }
    // Comes before the vendor test, or "openai/gpt-oss-120b" from vendor "openai" would be closed
    // by its maker. With no upstream names the id alone decides, but one upstream name that is not
    // open ends the exemption.
    if (open_weights(id) && std::all_of(upstream.begin(), upstream.end(), [](const auto& u) { return open_weights(u); })) {
        return false;
    }
    for (std::string_view maker : {"anthropic", "openai"}) {
        if (vendor == maker) return true;
        // A space or comma must follow the maker: "openai, inc." matches, "openaix" does not.
        if (vendor.size() > maker.size() && vendor.starts_with(maker) &&
            (vendor[maker.size()] == ' ' || vendor[maker.size()] == ',')) {
            return true;
        }
    }
    if (closed_id(id) || closed_name(display)) return true;
    return std::any_of(upstream.begin(), upstream.end(), [](const auto& u) { return closed_id(u) || closed_name(u); });
}

// Splits at the first slash only: "anthropic/claude-x" is closed, but "a/b/claude-x" is not, as
// "b/claude-x" begins with no family name. The part before the slash must be lower-case, digits or
// "-._".
bool closed_id(std::string_view id) {
    if (family(id)) return true;
    const auto slash = id.find('/');
    if (slash == std::string_view::npos || slash == 0) return false;
    for (char c : id.substr(0, slash)) {
        const bool ok = (c >= 'a' && c <= 'z') || text::is_ascii_digit(c) || c == '-' || c == '.' || c == '_';
        if (!ok) return false;
    }
    return family(id.substr(slash + 1));
}

// Looks for whole words anywhere in the text: "my gpt 4" matches, "gpt4" does not. The "gpt"
// inside "chatgpt" is skipped, which is why that word has its own entry.
bool closed_name(std::string_view text_value) {
    for (std::string_view word : {"claude", "gpt", "chatgpt"}) {
        for (auto at = text_value.find(word); at != std::string_view::npos; at = text_value.find(word, at + 1)) {
            const bool before_ok = at == 0 || !word_char(text_value[at - 1]);
            const std::size_t end = at + word.size();
            const bool after_ok = end >= text_value.size() || !word_char(text_value[end]);
            if (before_ok && after_ok) return true;
        }
    }
    return false;
}

bool open_weights(std::string_view text_value) {
    constexpr std::string_view kWord = "gpt-oss";
    for (auto at = text_value.find(kWord); at != std::string_view::npos; at = text_value.find(kWord, at + 1)) {
        // The word must start the text or follow whitespace or a slash, so "my-gpt-oss" does not
        // pass as open weights.
        const bool before_ok = at == 0 || ascii_space(text_value[at - 1]) || text_value[at - 1] == '/';
        if (before_ok && family_end(text_value, at + kWord.size())) return true;
    }
    return false;
}

bool subscription(const Json& answer) { return is_true(answer, "models_subscription"); }

bool gateway(const Json& answer) {
    const Json* url = member(answer, "gateway_base_url");
    if (!url || !url->is_string()) return false;
    const std::string& u = url->get_ref<const std::string&>();
    if (u.size() <= 8 || !u.starts_with("https://")) return false;
    std::size_t pos = 0;
    while (pos < u.size()) {
        auto c = utf8::next(u, pos);
        // Text that does not decode as UTF-8 is refused, as is whitespace at any position.
        if (!c) return false;
        if ((*c >= 9 && *c <= 13) || *c == ' ' || utf8::is_space(*c)) return false;
    }
    return true;
}

// A null catalogue gives both paths false, which `state_of` uses to close them.
Json paths(const Json& catalogue) {
    bool claude = false;
    bool openai = false;
    if (const Json* list = member(catalogue, "gateway_paths"); list && list->is_array()) {
        for (const auto& p : *list) {
            if (!p.is_string()) continue;
            claude = claude || p.get<std::string>() == "anthropic-messages";
            openai = openai || p.get<std::string>() == "openai-chat";
        }
    }
    Json out = Json::object();
    out["claude"] = claude;
    out["openai"] = openai;
    return out;
}

std::string text(const Json& value) {
    if (!value.is_string()) return {};
    return std::string(utf8::trim(value.get_ref<const std::string&>()));
}

std::pair<Decision, Json> gateway_decision(const SessionFacts& facts, const GatewayLink& link) {
    // A role that leaves its cloud flag open counts as wanting the catalogue; an explicit false or
    // a blank model does not.
    const bool role_wants = facts.role && (!facts.role->cloud || *facts.role->cloud) &&
                            !std::string(utf8::trim(facts.role->model)).empty();
    Json catalogue(nullptr);
    // Read only when a fact calls for it, so other starts do not wait for the companion. The null
    // left otherwise has no Claude path, so `listed` ends up false.
    if (facts.wants_balance || facts.product_models || role_wants) catalogue = state(false);

    auto overrides_of = [&] {
        return link.claude_overrides ? link.claude_overrides(facts.folder) : std::vector<std::string>{};
    };
    bool listed = false;
    std::vector<std::string> overrides;
    if (!claude_path(catalogue)) {
        listed = false;
    } else if (facts.product_models) {
        // On the catalogue's models the chosen one must itself be listed, and a missing model is
        // not. In the other branch an open Claude path is enough.
        listed = lists(catalogue, facts.model.value_or(""));
        if (facts.wants_balance && listed) overrides = overrides_of();
    } else {
        listed = true;
        // Overrides are looked up only when the balance is wanted and the model counts as listed,
        // so the callback does not run for other starts.
        if (facts.wants_balance) overrides = overrides_of();
    }
    const std::optional<std::string> helper = link.helper_command ? link.helper_command() : std::nullopt;
    // Without the model gateway every session runs on the person's own subscription.
    Decision decision = link.for_session ? link.for_session(facts.wants_balance, listed, overrides, helper) : Decision{};
    return {std::move(decision), std::move(catalogue)};
}

std::shared_ptr<agents::ModelCatalog> catalog() { return std::make_shared<Catalog>(); }

namespace testing {

void set_clock(std::function<Clock::time_point()> clock) {
    std::lock_guard lock(hooks_mutex());
    hooks().clock = std::move(clock);
}

void set_after_read(std::function<void()> hook) {
    std::lock_guard lock(hooks_mutex());
    hooks().after_read = std::move(hook);
}

void reset() {
    {
        // This lock is released before the cache's is taken. Holding both here would reverse the
        // order `state` uses when it reads the clock and could deadlock.
        std::lock_guard lock(hooks_mutex());
        hooks() = Hooks{};
    }
    if (auto held = cache().lock()) (**held).reset();
}

bool kept() {
    auto held = cache().lock();
    return held && (**held).has_value();
}

}  // namespace testing

}  // namespace corvex::models_catalog
