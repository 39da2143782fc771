/*
 * Runs the companion's sync status command, reduces its output to a document of fixed shape and
 * keeps the last good one in a single cache slot. state() is the way in: it answers from the slot
 * or has the account scope run load(), which turns each vault entry into a row. A row with an
 * error text also gets a problem record, built from the entry's structured members and from what
 * read_text finds in the wording. The slot is tied to the account epoch, so an answer overtaken by
 * an account change is returned as such and not stored.
 */
#include "cloud/sync_state.hpp"

#include <array>
#include <vector>

#include "base/utf8.hpp"
#include "cloud/account_scope.hpp"
#include "command/args.hpp"
#include "companion/cloud_run.hpp"
#include "command/frame.hpp"
#include "command/registry.hpp"
#include "companion/cloud_doc.hpp"
#include "platform/platform.hpp"

namespace corvex::sync_state {
namespace {

using namespace std::chrono_literals;

constexpr auto kFresh = 60s;

// The one slot, under the empty key.
account_scope::Cache<Json>& cache() {
    // Built on first use, with the forget function handed over at the same moment, so the account
    // scope can empty the slot when an epoch ends.
    static account_scope::Cache<Json> slot({account_scope::Slot::SyncState, &sync_state::forget});
    return slot;
}

// A member holding JSON null gives a non-null pointer to that null; only an absent key or a value
// that is no object gives nullptr. source() depends on this difference.
const Json* member(const Json& value, std::string_view key) {
    if (!value.is_object()) return nullptr;
    auto it = value.find(std::string(key));
    return it == value.end() ? nullptr : &*it;
}

// A string member trimmed, when that leaves something.
std::optional<std::string> trimmed_text(const Json* value) {
    if (!value || !value->is_string()) return std::nullopt;
    const std::string_view t = utf8::trim(value->get_ref<const std::string&>());
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

Json text_or_null(const Json* value) {
    auto t = trimmed_text(value);
    return t ? Json(*t) : Json(nullptr);
}

// Has `ok` true, so state() keeps it like a real reading, and a companion without this command is
// not run again for every question within the fresh time.
Json not_offered() {
    Json doc = Json::object();
    doc["ok"] = true;
    doc["available"] = false;
    doc["vaults"] = Json::array();
    return doc;
}

// What the reading of an error text gives.
struct Findings {
    std::optional<std::string> code;
    std::optional<std::uint64_t> limit;
    std::optional<std::uint64_t> used;
    std::optional<std::uint64_t> retry;
    // Set when the text itself names a delay; it makes `next_step` "wait" even if no source states
    // that step.
    bool wait = false;
};

bool holds(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

// The words of `text` split at Unicode white space.
std::vector<std::string_view> words_of(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t pos = 0;
    std::size_t start = std::string_view::npos;
    while (pos < text.size()) {
        const std::size_t at = pos;
        const auto c = utf8::next(text, pos);
        // If decoding stops early, the word still open runs to the end of the text.
        if (!c) break;
        if (utf8::is_space(*c)) {
            if (start != std::string_view::npos) words.push_back(text.substr(start, at - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = at;
        }
    }
    // The last word has no white space after it and is added here.
    if (start != std::string_view::npos) words.push_back(text.substr(start));
    return words;
}

// Works from the most exact sign to the vaguest: code words, then phrases with a delay, then loose
// words on storage or quota. The numbers are looked for separately afterwards, whatever code was
// found.
Findings read_text(std::string_view original) {
    const std::string text = utf8::lower_full(original);
    Findings found;

    // The code words, in the table's order; the longest wins, the later on a tie.
    static constexpr std::array<std::string_view, 5> kWords = {
        "quota_exceeded", "storage_quota_exceeded", "storage_full", "upload_rate_limited", "rate_limited"};
    std::optional<std::string_view> word;
    for (auto w : kWords) {
        // Substring search makes the length rule necessary: "storage_quota_exceeded" also contains
        // "quota_exceeded", and "upload_rate_limited" contains "rate_limited". "storage_full" and
        // "rate_limited" are both 12 long, so with both present the later, "rate_limited", wins.
        if (holds(text, w) && (!word || w.size() >= word->size())) word = w;
    }
    if (word) found.code = known_code(*word);

    // This phrase overrides any code word found above. "goes out in 45 s" gives
    // upload_rate_limited with a retry of 45; the digits are taken as they stand, with no look at
    // the unit.
    if (auto n = number_after(text, "goes out in ")) {
        found.code = "upload_rate_limited";
        found.retry = n;
        found.wait = true;
    } else if (auto r = number_after(text, "retry in ")) {
        // The phrase alone does not say which rate limit it is, so the narrower upload code is
        // kept when a code word has already given it.
        if (found.code != "upload_rate_limited") found.code = "rate_limited";
        found.retry = r;
        found.wait = true;
    } else if (holds(text, "storage") && (holds(text, "quota") || holds(text, "limit") || holds(text, "full"))) {
        // Replaces a plain "quota_exceeded" too, since a text that speaks of storage is about the
        // storage quota.
        found.code = "storage_quota_exceeded";
    } else if (!found.code && (holds(text, "quota") || holds(text, "monthly") || holds(text, "this month"))) {
        found.code = "quota_exceeded";
    }

    const auto words = words_of(text);
    // Looks for "N of M". In "used 950 of 1000." the third word loses its full stop, giving used
    // 950 and limit 1000. The first triple with two readable numbers wins. Writing the bound as i
    // + 2 keeps texts of fewer than three words from wrapping below zero.
    for (std::size_t i = 0; i + 2 < words.size(); ++i) {
        if (words[i + 1] != "of") continue;
        auto used = cloud::decimal(words[i], true);
        std::string_view third = words[i + 2];
        while (!third.empty() && (third.back() == '.' || third.back() == ':' || third.back() == ';'))
            third.remove_suffix(1);
        auto limit = cloud::decimal(third, true);
        if (used && limit) {
            found.used = used;
            found.limit = limit;
            return found;
        }
    }
    // Reached when no pair was found. "limit of 500 reached" has no number before "of", so it
    // gives a limit of 500 and leaves `used` empty.
    found.limit = number_after(text, "limit of ");
    return found;
}

// The sources' member: the primary's when it holds the key, else the secondary's.
const Json* source(const Json* primary, const Json& secondary, std::string_view key) {
    if (primary) {
        // The primary wins by holding the key, even with a null or a value of the wrong type; the
        // secondary is not asked then.
        if (const Json* v = member(*primary, key)) return v;
    }
    return member(secondary, key);
}

// A stated count comes first, then a stated text in trimmed form, and the number found in the
// error text only when neither is there. The result can therefore be a number, a string or null.
Json pick(const Json* value, std::optional<std::uint64_t> finding) {
    if (value) {
        if (auto n = cloud::count_of(*value)) return *n;
        if (auto t = trimmed_text(value)) return *t;
    }
    if (finding) return *finding;
    return nullptr;
}

// Accepts 1 to 40 lower-case ASCII letters and underscores; a digit, a capital or a space refuses
// the whole code.
bool cloud_code_ok(std::string_view code) {
    if (code.empty() || code.size() > 40) return false;
    for (char c : code) {
        if (!((c >= 'a' && c <= 'z') || c == '_')) return false;
    }
    return true;
}

// The row's error text: a cleaned message, else a code text as given.
std::optional<std::string> error_text(const Json& entry) {
    const Json* error = member(entry, "error");
    const Json* message = nullptr;
    if (error && error->is_string()) {
        message = error;
    } else if (error && error->is_object()) {
        message = member(*error, "message");
    }
    if (message && message->is_string()) {
        std::string cleaned = cloud::clean(message->get_ref<const std::string&>(), 240);
        if (!cleaned.empty()) return cleaned;
    }
    const Json* code = nullptr;
    // An error object that holds `code` settles the matter even if that value is no string; the
    // entry's own `code` is read only when the object has none or the error is no object.
    if (error && error->is_object() && error->contains("code")) {
        code = member(*error, "code");
    } else {
        code = member(entry, "code");
    }
    // Given without cleaning or trimming, and possibly empty; a row then has an error text all the
    // same.
    if (code && code->is_string()) return code->get<std::string>();
    return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> num_of(const Json& value, std::string_view key) {
    const Json* v = member(value, key);
    if (!v) return std::nullopt;
    if (v->is_number()) return cloud::count_of(*v);
    if (v->is_string()) return cloud::decimal(utf8::trim(v->get_ref<const std::string&>()), true);
    return std::nullopt;
}

// Compares whole codes, unlike the substring search in read_text, and folds "storage_full" into
// the storage quota code.
std::optional<std::string> known_code(std::string_view text) {
    const std::string_view t = utf8::trim(text);
    if (t == "quota_exceeded") return "quota_exceeded";
    if (t == "storage_quota_exceeded" || t == "storage_full") return "storage_quota_exceeded";
    if (t == "upload_rate_limited") return "upload_rate_limited";
    if (t == "rate_limited") return "rate_limited";
    return std::nullopt;
}

std::optional<std::uint64_t> number_after(std::string_view text, std::string_view phrase) {
    const std::size_t at = text.find(phrase);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = text.substr(at + phrase.size());
    std::size_t n = 0;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
    // With no digits the view is empty, and decimal() then gives none. For "retry in 30s" the scan
    // stops at the "s" and reads 30.
    return cloud::decimal(rest.substr(0, n), false);
}

// A stated code outranks the wording. Limit and used still fall back to the text in either case,
// but code and retry time do so only when no code is stated.
Json problem(std::string_view text, const Json* primary, const Json& secondary) {
    const Findings found = read_text(text);
    auto src = [&](std::string_view key) { return source(primary, secondary, key); };
    const auto stated_code = trimmed_text(src("code"));

    Json record = Json::object();
    if (stated_code) {
        // An unknown stated code becomes "other" even if the text suggests a known one. For
        // "plan_expired" the record has code "other", and `cloud_code` below carries
        // "plan_expired" itself.
        record["code"] = known_code(*stated_code).value_or("other");
    } else {
        record["code"] = found.code.value_or("other");
    }
    auto resource = trimmed_text(src("resource"));
    if (!resource) resource = trimmed_text(src("feature"));
    record["resource"] = resource ? Json(*resource) : Json(nullptr);
    record["limit"] = pick(src("limit"), found.limit);
    record["used"] = pick(src("used"), found.used);
    record["reset_at"] = text_or_null(src("reset_at"));
    if (stated_code) {
        // Beside a stated code only a stated count is believed, so a delay read from the text does
        // not appear here. It can still set `next_step` to "wait".
        const Json* retry = src("retry_after_s");
        auto n = retry ? cloud::count_of(*retry) : std::nullopt;
        record["retry_after_s"] = n ? Json(*n) : Json(nullptr);
    } else {
        record["retry_after_s"] = pick(src("retry_after_s"), found.retry);
    }
    record["reason"] = pick(src("reason"), std::nullopt);
    const auto step = trimmed_text(src("next_step"));
    record["next_step"] = (step == "wait" || found.wait) ? Json("wait") : Json(nullptr);
    const auto cloud_code = trimmed_text(src("code"));
    record["cloud_code"] = cloud_code && cloud_code_ok(*cloud_code) ? Json(*cloud_code) : Json(nullptr);
    return record;
}

// The name falls back to the vault id, so an entry with an id alone still gives a row. Missing or
// unreadable counts become 0, and flags are true only for a JSON true.
std::optional<Json> row(const Json& entry) {
    auto name = trimmed_text(member(entry, "vault"));
    if (!name) name = trimmed_text(member(entry, "vault_id"));
    if (!name) return std::nullopt;
    auto flag = [&](const char* key) {
        const Json* v = member(entry, key);
        return v && v->is_boolean() && v->get<bool>();
    };
    Json out = Json::object();
    out["vault"] = *name;
    out["vault_id"] = text_or_null(member(entry, "vault_id"));
    out["failures"] = num_of(entry, "failures").value_or(0);
    out["pending"] = num_of(entry, "pending").value_or(0);
    const Json* rejected = member(entry, "rejected");
    // The number of rejected items, not the items themselves; anything but an array counts as 0.
    out["rejected"] = rejected && rejected->is_array() ? rejected->size() : 0;
    out["last_ok_at"] = text_or_null(member(entry, "last_ok_at"));
    out["last_sync_at"] = text_or_null(member(entry, "last_sync_at"));
    out["next_attempt_at"] = text_or_null(member(entry, "next_attempt_at"));
    out["parked"] = flag("parked");
    out["needs_login"] = flag("needs_login");
    auto error = error_text(entry);
    if (error) {
        const Json* error_member = member(entry, "error");
        // With an error object its members are asked first and the entry's second. With a plain
        // error string there is no primary, and the entry is the one source.
        const Json* primary = error_member && error_member->is_object() ? error_member : nullptr;
        out["error"] = *error;
        out["problem"] = problem(*error, primary, entry);
    } else {
        out["error"] = nullptr;
        out["problem"] = nullptr;
    }
    return out;
}

Json failed(const std::string& text) {
    Json doc = Json::object();
    doc["ok"] = false;
    doc["available"] = false;
    doc["error"] = text;
    return doc;
}

// Tests the output from the outside in: did the command run, is it a local read in JSON, is it a
// refusal, is it the expected kind. Only then are the vaults read, so the later code can take the
// document's kind as given.
Json load() {
    auto ran = instance::run("cor-vex cloud sync status --json", platform::home());
    if (!ran) return failed(ran.error());
    auto doc = cloud::json_doc(ran->out);
    if (!doc || !cloud::is_local_read(*doc)) return not_offered();
    if (auto refusal = cloud::local_error(*doc)) {
        Json out = Json::object();
        out["ok"] = true;
        out["available"] = false;
        out["code"] = refusal->code;
        out["error"] = refusal->message;
        out["vaults"] = Json::array();
        return out;
    }
    const Json* kind = member(*doc, "kind");
    if (!kind || !kind->is_string() || kind->get_ref<const std::string&>() != "cloud.sync") return not_offered();

    const Json* top_login = member(*doc, "needs_login");
    // A login missing for the whole companion is written into every row below, whatever the row's
    // own flag says.
    const bool all_need_login = top_login && top_login->is_boolean() && top_login->get<bool>();
    Json rows = Json::array();
    if (const Json* vaults = member(*doc, "vaults"); vaults && vaults->is_array()) {
        for (const auto& entry : *vaults) {
            auto r = row(entry);
            if (!r) continue;
            if (all_need_login) (*r)["needs_login"] = true;
            rows.push_back(std::move(*r));
        }
    }
    const Json* running = member(*doc, "running");
    const Json* interval = member(*doc, "interval_s");
    Json out = Json::object();
    out["ok"] = true;
    out["available"] = true;
    out["running"] = running && running->is_boolean() ? *running : Json(nullptr);
    // The unsigned test comes first so that a value above the signed range is not read as
    // std::int64_t, where it could look negative. Fractions and negative numbers give null.
    out["interval_s"] = interval && interval->is_number_integer() && (interval->is_number_unsigned() ||
                                                                      interval->get<std::int64_t>() >= 0)
                            ? *interval
                            : Json(nullptr);
    out["last_pass_at"] = text_or_null(member(*doc, "last_pass_at"));
    out["vaults"] = std::move(rows);
    return out;
}

Json state(bool force) {
    // `force` skips the cached answer but not the storing: a forced read that succeeds renews the
    // slot for later callers.
    if (!force) {
        if (auto kept = cache().fresh("", kFresh)) return std::move(*kept);
    }
    // The second argument is the answer used when the account changes during the read; such a
    // value is not marked fresh and so skips the cache.
    auto read = account_scope::read<Json>(load, account_scope::changed(Json::object()));
    if (read.fresh && read.value.is_object()) {
        auto ok = read.value.find("ok");
        // Kept under the epoch the read reports, and before the value is moved out below. Failed
        // runs have `ok` false and are not kept, so the next call tries again.
        if (ok != read.value.end() && ok->is_boolean() && ok->get<bool>()) cache().keep(read.epoch, "", read.value);
    }
    return std::move(read.value);
}

void forget(std::uint64_t e) { cache().forget(e); }

void register_commands(command::Registry& registry) {
    registry.add("cloud_sync_state", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::CloudSyncState::read(call));
        // `failed` shapes the failure text, so work that breaks down still gives the front end a
        // document.
        return command::frame::failure_document([force = a.force] { return state(force); }, failed);
    });
}

namespace testing {
bool kept() { return cache().size() > 0; }
}  // namespace testing

}  // namespace corvex::sync_state
