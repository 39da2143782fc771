/*
 * Fetches the cloud usage figures, reduces them to a checked document of quota rows and model
 * credit, and keeps successful results for a while. `state` answers from the cache or goes through
 * `account_scope::read` to `load`, which uses the loader set by a test, else the service route,
 * else the command-line program. `parse` turns the text of the last two into the document,
 * dropping optional members that fail their checks. The registered command calls `state` and
 * removes the gateway address before answering.
 */
#include "usage_state/usage_state.hpp"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <mutex>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "cloud/account_scope.hpp"
#include "command/args.hpp"
#include "companion/cloud_run.hpp"
#include "command/call.hpp"
#include "command/frame.hpp"
#include "command/registry.hpp"
#include "companion/cloud_doc.hpp"
#include "companion/instance_routes.hpp"
#include "platform/platform.hpp"

namespace corvex::usage_state {
namespace {

// `__extension__` keeps pedantic builds from warning about a 128-bit type that standard C++ does
// not have.
__extension__ typedef unsigned __int128 Wide;

// A figure of a quota entry; a negative integer reads 0, a negative
// fraction or anything but a number reads none.
std::optional<std::uint64_t> figure(const Json& entry, const char* key) {
    auto it = entry.find(key);
    if (it == entry.end()) return std::nullopt;
    // Without the unsigned test, a count of 2^63 would turn negative in the signed read and come
    // out as 0.
    if (it->is_number_integer() && !it->is_number_unsigned() && it->get<std::int64_t>() < 0) return 0;
    return cloud::count_of(*it);
}

// The member trimmed when it is a string that is one of `words`.
Json word_of(const Json& entry, const char* key, std::initializer_list<std::string_view> words) {
    auto it = entry.find(key);
    if (it == entry.end() || !it->is_string()) return nullptr;
    const std::string_view trimmed = utf8::trim(it->get_ref<const std::string&>());
    for (auto w : words) {
        if (trimmed == w) return std::string(trimmed);
    }
    return nullptr;
}

// The pointer refers into `doc` and is valid only while that lives unchanged. A value that is not
// an object gives null, like a missing member.
const Json* usage_member(const Json& doc, std::string_view key) {
    if (!doc.is_object()) return nullptr;
    auto it = doc.find(key);
    return it == doc.end() ? nullptr : &*it;
}

// A signed 64-bit amount: an integer in range unchanged; a larger integer or
// a fraction rounded half away from zero and saturated.
std::optional<std::int64_t> usage_amount(const Json& v) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        return u > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_float()) {
        const double r = std::round(v.get<double>());
        // The limit is 2^63, which a double holds exactly, unlike `kMax`; casting a value at or
        // above it would be undefined. The negated comparison also catches NaN, which gives
        // `kMax`. In range, -2.5 becomes -3.
        if (!(r < 9223372036854775808.0)) return kMax;
        if (r < -9223372036854775808.0) return kMin;
        return static_cast<std::int64_t>(r);
    }
    return std::nullopt;
}

// An integer within the signed 64-bit range, none for anything else.
std::optional<std::int64_t> usage_signed(const Json* v) {
    if (!v || !v->is_number_integer()) return std::nullopt;
    if (v->is_number_unsigned()) {
        const auto u = v->get<std::uint64_t>();
        // Too large an amount is dropped here, where `usage_amount` would saturate it.
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    return v->get<std::int64_t>();
}

// Built on first use. It is given the address of `forget`, which reaches the same object through
// this function.
account_scope::Cache<Json>& usage_cache() {
    static account_scope::Cache<Json> slot({account_scope::Slot::Usage, &usage_state::forget});
    return slot;
}

// Guards `g_usage_loader`; the limit below is atomic and needs no lock.
std::mutex g_usage_hooks_mutex;
std::function<Json()> g_usage_loader;
std::atomic<std::int64_t> g_usage_service_limit_ms{0};  // 0: instance::kReadLimit

std::chrono::milliseconds usage_service_limit() {
    const auto set = g_usage_service_limit_ms.load();
    return set > 0 ? std::chrono::milliseconds(set) : instance::kReadLimit;
}

Json usage_empty_rows() {
    Json out = Json::object();
    out["quotas"] = Json::array();
    return out;
}

}  // namespace

// Gives no row unless both `limit` and `used` can be read; a missing state, reset time or next
// step does not cost the row.
std::optional<Json> quota_row(const Json& quotas, std::string_view resource) {
    if (!quotas.is_object()) return std::nullopt;
    auto found = quotas.find(std::string(resource));
    if (found == quotas.end() || !found->is_object()) return std::nullopt;
    const Json& entry = *found;
    const auto limit = figure(entry, "limit");
    const auto used = figure(entry, "used");
    if (!limit || !used) return std::nullopt;
    // Only the credit resource loses its row at a limit of 0. Any other keeps it, and a computed
    // state is then "full", since `used` cannot be below 0.
    if (resource == "model_credit_usd_micros" && *limit == 0) return std::nullopt;

    // A known state word in the entry wins over the one computed from the figures.
    Json state = word_of(entry, "state", {"ok", "warn", "full"});
    if (state.is_null()) {
        // In 128 bits, so neither product can overflow.
        const auto u5 = static_cast<Wide>(*used) * 5;
        const auto l4 = static_cast<Wide>(*limit) * 4;
        // "warn" starts at four fifths of the limit. With a limit of 100, 79 used gives 395 < 400
        // and "ok", 80 gives 400 and "warn", and 100 gives "full".
        state = *used >= *limit ? "full" : u5 < l4 ? "ok" : "warn";
    }
    Json reset_at = nullptr;
    if (auto it = entry.find("reset_at"); it != entry.end() && it->is_string()) {
        const std::string_view trimmed = utf8::trim(it->get_ref<const std::string&>());
        if (!trimmed.empty()) reset_at = std::string(trimmed);
    }
    Json row = Json::object();
    row["resource"] = std::string(resource);
    row["limit"] = *limit;
    row["used"] = *used;
    row["reset_at"] = std::move(reset_at);
    row["state"] = std::move(state);
    row["next_step"] = word_of(entry, "next_step", {"top_up", "contact"});
    return row;
}

// `ok` is true although there are no figures, so `state` may keep this answer like a good one and
// does not ask again at every call.
Json unavailable(const std::optional<std::string>& code) {
    Json out = Json::object();
    out["ok"] = true;
    out["available"] = false;
    out["code"] = code ? Json(*code) : Json(nullptr);
    out["quotas"] = Json::array();
    return out;
}

// `ok` is false, which keeps this document out of the cache, so the next call to `state` tries
// again.
Json not_run(const std::string& error) {
    Json out = Json::object();
    out["ok"] = false;
    out["available"] = false;
    out["error"] = error;
    out["quotas"] = Json::array();
    return out;
}

std::optional<std::string> top_up_url(std::string_view raw) {
    const std::string_view text = utf8::trim(raw);
    if (!text.starts_with("https://") || text.size() > 2048 || !utf8::valid(text)) return std::nullopt;
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto c = utf8::next(text, pos);
        // Browsers read a backslash in such an address as a slash, so the host they open could
        // differ from the one cut out below.
        if (!c || utf8::is_space(*c) || *c == U'\\') return std::nullopt;
    }
    std::string_view rest = text.substr(8);
    // The host ends at the first '/', '?' or '#'. A user part or port stays in the compared text,
    // which must equal a list entry as a whole. The address itself is returned with its case
    // unchanged.
    const std::string host = text::lower_ascii(rest.substr(0, rest.find_first_of("/?#")));
    for (auto allowed : kTopUpHosts) {
        if (host == allowed) return std::string(text);
    }
    return std::nullopt;
}

// Only `left_usd_micros` and `state` are required. Each other member is checked by itself and left
// out when it does not fit, so one bad optional value does not lose the block.
std::optional<Json> model_credit(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    const Json* left = usage_member(value, "left_usd_micros");
    const auto left_amount = left ? usage_amount(*left) : std::nullopt;
    if (!left_amount) return std::nullopt;
    const Json* state = usage_member(value, "state");
    if (!state || !state->is_string()) return std::nullopt;
    const std::string& s = state->get_ref<const std::string&>();
    if (s != "ok" && s != "soft" && s != "hard") return std::nullopt;

    Json block = Json::object();
    block["left_usd_micros"] = *left_amount;
    block["state"] = s;
    auto hours = [&](const char* key) {
        if (const Json* v = usage_member(value, key); v && v->is_number()) block[key] = v->get<double>();
    };
    hours("left_agent_hours");
    if (const Json* v = usage_member(value, "reset_at"); v && v->is_string()) block["reset_at"] = *v;
    if (auto limit = usage_signed(usage_member(value, "limit_usd_micros"))) block["limit_usd_micros"] = *limit;
    hours("limit_agent_hours");
    for (const char* key : {"allowance_usd_micros", "topup_available_usd_micros"}) {
        // A negative amount is left out, not raised to 0.
        if (auto n = usage_signed(usage_member(value, key)); n && *n >= 0) block[key] = *n;
    }
    if (const Json* v = usage_member(value, "used_pct"); v && v->is_number_integer()) {
        std::int64_t pct = 100;
        // The two number forms are cut separately: an unsigned value is limited before the cast,
        // so a huge one cannot wrap to a negative. -5 gives 0 and 250 gives 100; 99.5 is no
        // integer and adds no member.
        if (!v->is_number_unsigned()) pct = std::clamp<std::int64_t>(v->get<std::int64_t>(), 0, 100);
        else pct = static_cast<std::int64_t>(std::min<std::uint64_t>(v->get<std::uint64_t>(), 100));
        block["used_pct"] = pct;
    }
    if (const Json* v = usage_member(value, "top_up_url"); v && v->is_string()) {
        if (auto url = top_up_url(v->get_ref<const std::string&>())) block["top_up_url"] = *url;
    }
    return block;
}

// True only for an integer dollar limit of exactly 0 with no hours to set against it. A missing
// limit reads as none, which differs from 0 and gives false; a limit of 0 with 2 agent hours is
// false too.
bool no_model_credit(const Json& value) {
    const auto limit = usage_signed(usage_member(value, "limit_usd_micros"));
    if (limit != std::optional<std::int64_t>(0)) return false;
    const Json* hours = usage_member(value, "limit_agent_hours");
    return !hours || !hours->is_number() || hours->get<double>() == 0.0;
}

// The checks run from the envelope inwards, and the first that fails decides the answer. An
// error's own code is passed on, a `features` list without "usage" gives "not_offered", and the
// other refusals carry a null code.
Json parse(std::string_view text) {
    auto doc = cloud::json_doc(text);
    if (!doc || !cloud::is_local_read(*doc)) return unavailable(std::nullopt);
    if (auto refusal = cloud::local_error(*doc)) return unavailable(refusal->code);
    const Json* kind = usage_member(*doc, "kind");
    if (!kind || !kind->is_string() || kind->get_ref<const std::string&>() != "cloud.usage")
        return unavailable(std::nullopt);
    // Only an explicit false refuses; a missing member, or one that is not a boolean, passes.
    if (const Json* a = usage_member(*doc, "available"); a && a->is_boolean() && !a->get<bool>())
        return unavailable(std::nullopt);
    if (const Json* f = usage_member(*doc, "features"); f && f->is_array()) {
        bool listed = false;
        for (const auto& e : *f) listed = listed || (e.is_string() && e.get_ref<const std::string&>() == "usage");
        if (!listed) return unavailable("not_offered");
    }
    // The figures may stand at the top level or inside `usage`; a top-level `quotas` is taken
    // first.
    const Json* body = doc->contains("quotas") ? &*doc : usage_member(*doc, "usage");
    if (!body || !body->is_object()) return unavailable(std::nullopt);
    if (const Json* schema = usage_member(*body, "schema"); schema && schema->is_string() &&
                                                       schema->get_ref<const std::string&>() != kSchema)
        return unavailable(std::nullopt);
    const Json* quotas = usage_member(*body, "quotas");
    if (!quotas || !quotas->is_object()) return unavailable(std::nullopt);
    Json rows = Json::array();
    // Rows follow the order of `kQuotaNames`, not that of the document, and a quota with another
    // name is ignored.
    for (auto name : kQuotaNames) {
        if (auto row = quota_row(*quotas, name)) rows.push_back(std::move(*row));
    }
    if (rows.empty()) return unavailable(std::nullopt);

    Json out = Json::object();
    out["ok"] = true;
    out["available"] = true;
    out["quotas"] = std::move(rows);
    // Stays null when the block is missing or refused, so the member is present in every available
    // document.
    Json credit = nullptr;
    if (const Json* c = usage_member(*body, "model_credit")) {
        if (auto block = model_credit(*c)) credit = std::move(*block);
    }
    out["model_credit"] = std::move(credit);
    Json url = nullptr;
    if (const Json* u = usage_member(*body, "gateway_base_url"); u && u->is_string()) {
        const std::string_view trimmed = utf8::trim(u->get_ref<const std::string&>());
        if (cloud::https_url_ok(trimmed)) url = std::string(trimmed);
    }
    out["gateway_base_url"] = std::move(url);
    return out;
}

// Takes its document by value, so removing the address does not touch a copy held elsewhere;
// direct callers of `state` still receive it.
Json for_webview(Json document) {
    if (document.is_object()) document.erase("gateway_base_url");
    return document;
}

Json load() {
    {
        std::lock_guard lock(g_usage_hooks_mutex);
        // The loader runs with the mutex held, so it must not call `set_loader` or `reset`, which
        // lock the same non-recursive mutex.
        if (g_usage_loader) return g_usage_loader();
    }
    auto read = instance::read_route_within("cloud.usage", std::nullopt, {}, usage_service_limit());
    // A reply from the service is final, even when `parse` finds it unavailable; the program runs
    // only when there is no reply.
    if (auto reply = std::move(read).reply()) return parse(reply->body);
    auto ran = instance::run("cor-vex cloud usage --json", platform::home());
    if (!ran) return not_run(ran.error());
    return parse(ran->out);
}

Json state(bool force) {
    // `force` skips just this look into the cache; the result of a forced read is still kept
    // below.
    if (!force) {
        if (auto kept = usage_cache().fresh("", kKeep)) return std::move(*kept);
    }
    auto read = account_scope::read<Json>([] { return load(); }, account_scope::changed(usage_empty_rows()));
    if (read.fresh && read.value.is_object()) {
        auto ok = read.value.find("ok");
        // Stored under the epoch that came with the read, so the value stays tied to the account
        // state it was read in.
        if (ok != read.value.end() && ok->is_boolean() && ok->get<bool>()) usage_cache().keep(read.epoch, "", read.value);
    }
    return std::move(read.value);
}

void forget(std::uint64_t epoch) { usage_cache().forget(epoch); }

void register_commands(command::Registry& registry) {
    registry.add("cloud_usage", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::CloudUsage::read(call));
        const bool fresh = a.force.value_or(false);
        // The flag is captured by value, so the work holds no reference to `call` or `a`.
        return command::frame::failure_document([fresh] { return for_webview(state(fresh)); },
                                            [](const std::string& text) { return not_run(text); });
    });
}

namespace testing {

void set_loader(std::function<Json()> loader) {
    std::lock_guard lock(g_usage_hooks_mutex);
    g_usage_loader = std::move(loader);
}

void set_service_limit(std::chrono::milliseconds limit) { g_usage_service_limit_ms = limit.count(); }

// Takes no lock itself, since `set_loader` locks the hook mutex and a second lock would deadlock.
// A limit of 0 brings back `instance::kReadLimit`.
void reset() {
    usage_cache().clear();
    set_loader(nullptr);
    set_service_limit(std::chrono::milliseconds(0));
}

bool kept() { return usage_cache().size() > 0; }

}  // namespace testing

}  // namespace corvex::usage_state
