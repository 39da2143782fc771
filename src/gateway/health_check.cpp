// The health page's check: the companion's doctor and integrations documents
// made into one health document, remembered ten minutes.
#include "gateway/health.hpp"

#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/poison_lock.hpp"
#include "base/utf8.hpp"
#include "companion/instance.hpp"
#include "companion/instance_channel.hpp"
#include "gateway/clock.hpp"
#include "gateway/testing.hpp"
#include "gateway/words.hpp"

namespace corvex {
namespace health {
namespace {

using gateway::member;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kNotOnPath = "cor-vex is not on the login PATH.";
constexpr std::string_view kNoCheck = "Corvex's check gave no answer.";
constexpr std::string_view kNoIntegrations = "Corvex gave no integrations document.";

// A health document and the steady-clock time it was stored, from which its age is counted.
struct Stored {
    Json doc;
    Clock::time_point at;
};
// Locked only to read or replace the document. The run has its own mutex, so `last_health` need
// not wait while a check takes minutes.
Poisonable<std::optional<Stored>> g_doctor;
// One check at a time.
std::mutex g_run;

// The remembered document when `keep` says so of its time.
template <class Keep>
std::optional<Json> remembered(Keep keep) {
    // `keep` runs while this lock is held, so it must not touch `g_doctor`. A lock that cannot be
    // had reads the same as an empty slot, and the document is copied out before the lock is
    // released.
    auto cell = g_doctor.lock();
    if (!cell || !**cell || !keep((**cell)->at)) return std::nullopt;
    return (**cell)->doc;
}

std::optional<Json> fresh() {
    const auto at_now = gateway::now();
    // The limit is exclusive: at 599 s the document is handed back, at 600 s it no longer is.
    return remembered([&](Clock::time_point at) { return at_now - at < kHealthFor; });
}

// The time is taken here, after the check has ended, so a slow check does not use up part of the
// ten minutes.
void store(Json doc) {
    const auto at = gateway::now();
    if (auto cell = g_doctor.lock()) **cell = Stored{std::move(doc), at};
}

void forget() {
    if (auto cell = g_doctor.lock()) (*cell)->reset();
}

// Accepts both ways JSON keeps an integer, since one built from a signed value is not stored as
// unsigned; negative numbers and fractions fail.
bool whole(const Json* v) {
    return v && (v->is_number_unsigned() || (v->is_number_integer() && v->get<std::int64_t>() >= 0));
}

// A missing or mistyped value matches neither true nor false, so `is_bool(v, false)` is not the
// opposite of `is_bool(v, true)`.
bool is_bool(const Json* v, bool value) { return v && v->is_boolean() && v->get<bool>() == value; }

// The words of `text` (split at runs of Unicode white space) joined by single spaces.
std::string collapse(std::string_view text) {
    // A space is written only when another word follows, so none remains at either end: " a \n b "
    // becomes "a b".
    std::string out;
    bool gap = false;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t start = pos;
        const char32_t c = *utf8::next(text, pos);
        if (utf8::is_space(c)) {
            gap = true;
            continue;
        }
        if (gap && !out.empty()) out += ' ';
        gap = false;
        out.append(text.substr(start, pos - start));
    }
    return out;
}

// A clean text of at most `limit` characters, or none.
std::optional<std::string> clean(const Json* v, std::size_t limit) {
    if (!v || !v->is_string()) return std::nullopt;
    std::string text = collapse(v->get_ref<const std::string&>());
    if (text.empty() || utf8::count(text) > limit) return std::nullopt;
    return text;
}

// The title and detail of a check's name: its first line that is not blank,
// cut at its first run of two spaces.
std::pair<std::string, std::string> title_and_detail(std::string_view name) {
    while (true) {
        const std::size_t nl = name.find('\n');
        std::string_view line = name.substr(0, nl);
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = utf8::trim(line);
        if (!line.empty()) {
            // The cut is looked for before `collapse`, which would remove the double space. "Git
            // hooks  not installed" gives the title "Git hooks" and the detail "not installed";
            // without a double space the whole line is the title.
            const std::size_t cut = line.find("  ");
            if (cut == std::string_view::npos) return {collapse(line), ""};
            return {collapse(line.substr(0, cut)), collapse(line.substr(cut + 2))};
        }
        if (nl == std::string_view::npos) return {"", ""};
        name.remove_prefix(nl + 1);
    }
}

// All or nothing: a missing label or change text, more than six commands, or one unusable command
// drops the whole action, so the page never offers an incomplete list of steps. An absent
// `commands` is allowed and gives an empty list.
std::optional<Json> action_of(const Json& action) {
    auto label = clean(member(action, "label"), 60);
    auto changes = clean(member(action, "changes"), 400);
    if (!label || !changes) return std::nullopt;
    Json commands = Json::array();
    if (const Json* list = member(action, "commands"); list && list->is_array()) {
        if (list->size() > 6) return std::nullopt;
        for (const Json& entry : *list) {
            auto line = clean(&entry, 300);
            if (!line) return std::nullopt;
            commands.push_back(std::move(*line));
        }
    }
    Json out = Json::object();
    out["label"] = std::move(*label);
    out["changes"] = std::move(*changes);
    out["commands"] = std::move(commands);
    return out;
}

Json attention_entry(const Json& check) {
    // Dereferences `name` without a test, so the caller must have checked that it is there and a
    // string, as `summary` does.
    auto [title, detail] = title_and_detail(member(check, "name")->get_ref<const std::string&>());
    Json entry = Json::object();
    entry["name"] = std::move(title);
    entry["detail"] = std::move(detail);
    // Advice that cannot be used is left out, and the entry stands with its name and detail alone.
    if (const Json* advice = member(check, "advice"))
        if (auto made = doctor_advice(*advice)) entry["advice"] = std::move(*made);
    return entry;
}

// A failing "Claude Code instructions" check, which only matters when Claude
// Code knows the companion's MCP server.
bool instructions_check(const Json& check) {
    const Json* name = member(check, "name");
    if (!is_bool(member(check, "ok"), false) || !name || !name->is_string()) return false;
    // Only leading white space is removed before the comparison.
    std::string_view text = name->get_ref<const std::string&>();
    std::size_t pos = 0;
    while (pos < text.size()) {
        // `next` looks one character ahead; `pos` moves only once that character is known to be
        // white space, so it stops at the first other one.
        std::size_t next = pos;
        if (!utf8::is_space(*utf8::next(text, next))) break;
        pos = next;
    }
    return text.substr(pos).starts_with("Claude Code instructions");
}

// Counts from the list of checks when there is one, else falls back to the document's own numbers.
// None when there is neither a filled list nor a usable `total`.
std::optional<Json> summary(const Json& doctor, bool has_mcp) {
    const Json* checks = member(doctor, "checks");
    if (checks && checks->is_array() && !checks->empty()) {
        std::uint64_t total = 0;
        Json attention = Json::array();
        for (const Json& check : *checks) {
            // Left out of the total as well, so a skipped check counts neither as passed nor as
            // failed.
            if (!has_mcp && instructions_check(check)) continue;
            const bool needs = doctor_needs(check);
            const bool aside = is_bool(member(check, "scored"), false) || is_bool(member(check, "optional"), true);
            // Checks set aside count only when they need attention. With ten checks, two of them
            // optional and quiet and three others needing attention, the total is 8 and 5 have
            // passed.
            if (!aside || needs) ++total;
            if (needs && member(check, "name") && member(check, "name")->is_string())
                attention.push_back(attention_entry(check));
        }
        const std::uint64_t needing = attention.size();
        Json out = Json::object();
        // Cannot go below zero: whatever is in `attention` needed attention and was therefore
        // counted in `total`.
        out["passed"] = total - needing;
        out["total"] = total;
        out["needs_attention"] = needing;
        out["attention"] = std::move(attention);
        out["listed"] = total;
        return out;
    }
    const Json* total = member(doctor, "total");
    if (!whole(total)) return std::nullopt;
    const Json* passed = member(doctor, "passed");
    const Json* needing = member(doctor, "needs_attention");
    Json out = Json::object();
    out["passed"] = whole(passed) ? *passed : Json();
    out["total"] = *total;
    // A missing count reads as 0, whereas a missing `passed` stays null. With no checks to show,
    // `attention` is empty and `listed` is 0.
    out["needs_attention"] = whole(needing) ? *needing : Json(0);
    out["attention"] = Json::array();
    out["listed"] = 0;
    return out;
}

// None when the document or its list is missing, which the page shows as an error; an empty array
// means that the list was read and nothing was detected.
std::optional<Json> integrations(const std::optional<Json>& doc) {
    const Json* list = doc ? member(*doc, "integrations") : nullptr;
    if (!list || !list->is_array()) return std::nullopt;
    Json out = Json::array();
    for (const Json& item : *list) {
        // `detected` must be the boolean true; an entry without it is passed over.
        if (!is_bool(member(item, "detected"), true)) continue;
        const Json* name = member(item, "name");
        const Json* ok = member(item, "ok");
        Json checks = Json::array();
        if (const Json* list_of = member(item, "checks"); list_of && list_of->is_array()) {
            for (const Json& c : *list_of) {
                const Json* cname = member(c, "name");
                const Json* cok = member(c, "ok");
                Json entry = Json::object();
                entry["name"] = cname && cname->is_string() ? *cname : Json("");
                // Anything but a boolean counts as not ok, so an unclear answer is never shown as
                // a success.
                entry["ok"] = cok && cok->is_boolean() ? cok->get<bool>() : false;
                checks.push_back(std::move(entry));
            }
        }
        Json entry = Json::object();
        entry["name"] = name && name->is_string() ? *name : Json("Unknown");
        entry["ok"] = ok && ok->is_boolean() ? ok->get<bool>() : false;
        entry["in_app"] = name && name->is_string() && set_up_in_app(name->get_ref<const std::string&>());
        entry["checks"] = std::move(checks);
        out.push_back(std::move(entry));
    }
    return out;
}

// Wall time, for display only; the age of the document is measured on the steady clock, which a
// changed system time does not move. A time before the epoch gives 0 instead of wrapping to a huge
// number.
std::uint64_t wall_ms() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

// Runs both commands at the same time, so a check waits at most about 180 s and not 180 + 60. Each
// half stands alone: one may fail and leave its error sentence while the other is still shown.
Json run_check(const Facts& facts) {
    std::optional<Json> doctor;
    std::optional<Json> listed;
    {
        // Joined before `doctor` is read; a thread that cannot start or
        // fails leaves no document.
        std::optional<std::jthread> thread;
        try {
            thread.emplace([&doctor] {
                try {
                    if (auto ran = instance::cli_json({"doctor", "--json"}, kDoctorLimit)) doctor = std::move(ran->doc);
                } catch (...) {
                    doctor.reset();
                }
            });
        } catch (const std::system_error&) {
        }
        try {
            // Runs on the calling thread. Its exceptions are caught here so that a failure costs
            // only this half of the document.
            if (auto ran = instance::cli_json({"doctor", "integrations", "--json"}, kIntegrationsLimit))
                listed = std::move(ran->doc);
        } catch (const std::exception&) {
            listed.reset();
        }
    }
    // Without the function the answer is false, and `summary` then skips the failing instructions
    // check.
    const bool has_mcp = facts.claude_names_companion && facts.claude_names_companion();
    // Used only to choose the sentence for a missing half: no binary found, or a binary that gave
    // no usable answer.
    const bool found = instance::binary().has_value();

    std::optional<Json> made = doctor ? summary(*doctor, has_mcp) : std::nullopt;
    std::optional<Json> entries = integrations(listed);
    const Json* version = doctor ? member(*doctor, "version") : nullptr;

    Json doc = Json::object();
    doc["checked_at"] = wall_ms();
    doc["version"] = version && version->is_string() ? *version : Json();
    doc["doctor"] = made ? *made : Json();
    if (made) doc["doctor_error"] = nullptr;
    else doc["doctor_error"] = found ? kNoCheck : kNotOnPath;
    doc["integrations"] = entries ? *entries : Json();
    if (entries) doc["integrations_error"] = nullptr;
    else doc["integrations_error"] = found ? kNoIntegrations : kNotOnPath;
    return doc;
}

}  // namespace

Json health(bool force, const Facts& facts) {
    // Taken before waiting for `g_run`, because the test after the lock compares the stored time
    // with it.
    const auto start = gateway::now();
    if (!force)
        if (auto doc = fresh()) return *doc;
    std::lock_guard run(g_run);
    // Lets a forced call share a check that ended while it waited. Called at 5 s, with another
    // caller's check stored at 20 s, it takes that document, since 20 >= 5, and starts no second
    // run.
    if (auto doc = remembered([&](Clock::time_point at) { return at >= start; })) return *doc;
    // Looks again under the lock: a document can have been stored between the first look and
    // `start` being passed by another caller's check, and a call without `force` needs nothing
    // newer.
    if (!force)
        if (auto doc = fresh()) return *doc;
    Json doc = run_check(facts);
    store(doc);
    return doc;
}

std::optional<Json> last_health() {
    return remembered([](Clock::time_point) { return true; });
}

// Drops all three together, since the health document and the capabilities both describe the
// companion as it was before the change.
void changed() {
    instance::invalidate();
    forget_caps();
    forget();
}

// The companion's own `needs_attention` wins over the rest; then unscored or optional checks are
// let off; only then does `ok` decide. A failing optional check gives false, but true if it also
// says needs_attention true. A check with none of these gives false.
bool doctor_needs(const Json& check) {
    if (const Json* v = member(check, "needs_attention"); v && v->is_boolean()) return v->get<bool>();
    if (is_bool(member(check, "scored"), false)) return false;
    if (is_bool(member(check, "optional"), true)) return false;
    if (const Json* ok = member(check, "ok"); ok && ok->is_boolean()) return !ok->get<bool>();
    return false;
}

std::optional<Json> doctor_advice(const Json& advice) {
    auto title = clean(member(advice, "title"), 120);
    auto detail = clean(member(advice, "detail"), 400);
    if (!title || !detail) return std::nullopt;
    Json actions = Json::array();
    if (const Json* list = member(advice, "actions"); list && list->is_array()) {
        std::size_t looked = 0;
        for (const Json& action : *list) {
            // Counts the entries looked at, not those kept: if two of the first four are unusable,
            // two are shown and a valid fifth is not reached.
            if (looked++ == 4) break;
            if (auto made = action_of(action)) actions.push_back(std::move(*made));
        }
    }
    Json out = Json::object();
    // A missing or overlong id becomes an empty string and does not cost the advice, unlike the
    // title and the detail.
    out["id"] = clean(member(advice, "id"), 80).value_or("");
    out["title"] = std::move(*title);
    // Only "error" is kept; any other severity, or none, is shown as a warning.
    out["severity"] = gateway::is_text(member(advice, "severity"), "error") ? "error" : "warning";
    out["detail"] = std::move(*detail);
    out["actions"] = std::move(actions);
    return out;
}

// An exact match that respects case, apart from white space at the ends.
bool set_up_in_app(std::string_view name) { return utf8::trim(name) == "Claude Code"; }

}  // namespace health

namespace gateway::testing {
// Empties only the remembered health document; the service channel and the capabilities slot,
// which `changed` also drops, stay as they are.
void reset_health() { health::forget(); }
}  // namespace gateway::testing

}  // namespace corvex
