// Publishing a team plan: the body the front end sends, the checks made
// before anything leaves the app, the request on the companion's standard
// input and the checks of its answer.
#include <algorithm>
#include <chrono>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "companion/cloud_run.hpp"
#include "command/call.hpp"
#include "companion/cloud_doc.hpp"
#include "team_sign/plan_updates.hpp"

namespace corvex::plan_updates {
namespace {

using Read = std::expected<void, std::string>;

// Each name is put in backticks and joined with a comma and a space for the error texts. An empty
// list gives an empty string.
std::string fields_list(std::initializer_list<std::string_view> names) {
    std::string out;
    for (auto n : names) {
        if (!out.empty()) out += ", ";
        out += fmt::format("`{}`", n);
    }
    return out;
}

// Every member of `value` is among `names`.
Read only_members(const Json& value, std::initializer_list<std::string_view> names) {
    // The caller must already have checked that `value` is an object, because key() throws on the
    // iterators of other JSON types. The walk stops at the first stranger, so the error names one
    // field even when several are unknown.
    for (auto it = value.begin(); it != value.end(); ++it) {
        if (std::find(names.begin(), names.end(), it.key()) == names.end())
            return std::unexpected(fmt::format("unknown field `{}`, expected one of {}", it.key(), fields_list(names)));
    }
    return {};
}

// An error is either the missing-field text made here or the reader's own message about the value.
// Callers return on the first error, so the order of their calls decides which problem is
// reported.
template <class T>
std::expected<T, std::string> required(const Json& value, const char* name) {
    auto it = value.find(name);
    if (it == value.end()) return std::unexpected(fmt::format("missing field `{}`", name));
    return command::JsonReader<T>::read(*it);
}

template <class T>
std::expected<std::optional<T>, std::string> optional_member(const Json& value, const char* name) {
    auto it = value.find(name);
    // An absent member is an empty optional and no error; a present one, null included, goes to
    // the reader for optional values.
    if (it == value.end()) return std::optional<T>{};
    return command::JsonReader<std::optional<T>>::read(*it);
}

std::expected<PlanBodySession, std::string> session_of(const Json& value) {
    if (!value.is_object())
        return std::unexpected(fmt::format("invalid type: {}, expected struct PlanBodySession",
                                           command::describe_json_value(value)));
    // Stray names are refused before any value is read, so a misspelt optional field such as
    // `taskid` is reported and not silently dropped.
    if (auto ok = only_members(value, {"slot", "role", "brief", "folder", "task_id", "worker_id"}); !ok)
        return std::unexpected(ok.error());
    PlanBodySession s;
    {
        auto slot = required<std::string>(value, "slot");
        if (!slot) return std::unexpected(slot.error());
        auto role = required<std::string>(value, "role");
        if (!role) return std::unexpected(role.error());
        auto brief = required<std::string>(value, "brief");
        if (!brief) return std::unexpected(brief.error());
        auto folder = optional_member<std::string>(value, "folder");
        if (!folder) return std::unexpected(folder.error());
        auto task_id = optional_member<std::string>(value, "task_id");
        if (!task_id) return std::unexpected(task_id.error());
        auto worker_id = optional_member<std::string>(value, "worker_id");
        if (!worker_id) return std::unexpected(worker_id.error());
        // The values are passed by position, and the first three are all strings, so a swap here
        // would still compile. Keep this order in step with the struct.
        s = PlanBodySession{*slot, *role, *brief, *folder, *task_id, *worker_id};
    }
    return s;
}

// No character below U+0020 and none from U+007F to U+009F; with
// `lines`, tab and line feed are allowed.
bool clean_chars(std::string_view text, bool lines) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto c = utf8::next(text, pos);
        // One undecodable position refuses the whole text. The loop relies on utf8::next moving
        // `pos` past each character it returns.
        if (!c) return false;
        if (utf8::is_control(*c) && !(lines && (*c == U'\t' || *c == U'\n'))) return false;
    }
    return true;
}

bool one_line_ok(std::string_view text, std::size_t max_chars) {
    // Trimming serves only the blank test. The text is sent with its outer spaces, and these count
    // towards `max_chars`.
    return !utf8::trim(text).empty() && utf8::count(text) <= max_chars && clean_chars(text, false);
}

// Checks both limits, the cheap byte size before the character count. The callers pair them at
// four bytes a character, the most UTF-8 uses: 4000 characters fill at most 16000 bytes, so for
// well-formed text the character limit is the one that decides.
bool long_text_ok(std::string_view text, std::size_t max_bytes, std::size_t max_chars) {
    return !utf8::trim(text).empty() && text.size() <= max_bytes && utf8::count(text) <= max_chars &&
           clean_chars(text, true);
}

bool decision_ok(std::string_view id) {
    // The bounds include the four characters of the prefix, so 1 to 64 characters follow it:
    // "dec-7" passes and a bare "dec-" does not.
    if (id.size() < 5 || id.size() > 68 || !id.starts_with("dec-")) return false;
    return std::all_of(id.begin() + 4, id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    });
}

bool item_id_ok(std::string_view id) {
    // Only ASCII passes the test below, so these 128 bytes are also 128 characters.
    if (id.empty() || id.size() > 128) return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == ':' || c == '-';
    });
}

bool lower_uuid(std::string_view s) {
    if (s.size() != 36) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        // One comparison covers both mistakes: a dash where a digit belongs, and another character
        // at 8, 13, 18 or 23.
        if (dash != (s[i] == '-')) return false;
        if (!dash && !((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f'))) return false;
    }
    return true;
}

// An empty string passes, since all_of over nothing is true; parse_publish therefore checks the
// length of 64 first.
bool lower_hex(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Checks the lengths, characters and uniqueness that from_json leaves open, since that only
// settles names and types. The answer is a bare yes or no, without the field at fault. A body with
// an empty session list passes.
bool body_ok(const PlanBodyV1& body) {
    if (!one_line_ok(body.title, 200) || !long_text_ok(body.goal, 16000, 4000)) return false;
    if (body.decisions) {
        for (const auto& d : *body.decisions)
            if (!decision_ok(d)) return false;
    }
    if (body.sessions.size() > 32) return false;
    std::set<std::string> slots;
    for (const auto& s : body.sessions) {
        // "all" has the form of a slot, but offer_of reads an offer without a slot as "all", so a
        // session of that name would be confused with it. The insert reports false for a slot seen
        // before, so two sessions called "api" refuse the body.
        if (!slot_ok(s.slot) || s.slot == "all" || !slots.insert(s.slot).second) return false;
        if (!one_line_ok(s.role, 64) || !long_text_ok(s.brief, 32000, 8000)) return false;
        if (s.folder && (utf8::count(*s.folder) > 512 || !clean_chars(*s.folder, true))) return false;
        if (s.task_id && !item_id_ok(*s.task_id)) return false;
        if (s.worker_id && !item_id_ok(*s.worker_id)) return false;
    }
    return true;
}

Json body_json(const PlanBodyV1& body) {
    Json out = Json::object();
    out["title"] = body.title;
    out["goal"] = body.goal;
    // An absent list is left out, while an empty one is sent as an empty array.
    if (body.decisions) out["decisions"] = *body.decisions;
    Json sessions = Json::array();
    for (const auto& s : body.sessions) {
        Json one = Json::object();
        one["slot"] = s.slot;
        one["role"] = s.role;
        one["brief"] = s.brief;
        // `folder` is written in every session, as null when unset, whereas the two ids below are
        // left out when unset.
        one["folder"] = s.folder ? Json(*s.folder) : Json(nullptr);
        if (s.task_id) one["task_id"] = *s.task_id;
        if (s.worker_id) one["worker_id"] = *s.worker_id;
        sessions.push_back(std::move(one));
    }
    out["sessions"] = std::move(sessions);
    return out;
}

// The failure shape shared by publish_run and parse_publish: a code and no sentence.
Json refused(std::string_view code) {
    Json out = Json::object();
    out["ok"] = false;
    out["code"] = std::string(code);
    return out;
}

}  // namespace

// Turns the front end's JSON into a typed body or the first error found, checking members in the
// order title, goal, decisions, sessions. Lengths and allowed characters are not looked at here;
// publish_stdin does that through body_ok.
std::expected<PlanBodyV1, std::string> PlanBodyV1::from_json(const Json& value) {
    if (!value.is_object())
        return std::unexpected(
            fmt::format("invalid type: {}, expected struct PlanBodyV1", command::describe_json_value(value)));
    if (auto ok = only_members(value, {"title", "goal", "decisions", "sessions"}); !ok)
        return std::unexpected(ok.error());
    auto title = required<std::string>(value, "title");
    if (!title) return std::unexpected(title.error());
    auto goal = required<std::string>(value, "goal");
    if (!goal) return std::unexpected(goal.error());
    auto decisions = optional_member<std::vector<std::string>>(value, "decisions");
    if (!decisions) return std::unexpected(decisions.error());
    auto it = value.find("sessions");
    if (it == value.end()) return std::unexpected(std::string("missing field `sessions`"));
    if (!it->is_array())
        return std::unexpected(fmt::format("invalid type: {}, expected a sequence", command::describe_json_value(*it)));
    std::vector<PlanBodySession> sessions;
    for (const auto& one : *it) {
        auto s = session_of(one);
        // One bad session refuses the whole body; no partial list is returned.
        if (!s) return std::unexpected(s.error());
        sessions.push_back(std::move(*s));
    }
    return PlanBodyV1{*title, *goal, *decisions, std::move(sessions)};
}

// Builds the request text for publish_run, or nothing when an argument breaks a rule. Nothing is
// run here, so a refusal at this point means the companion was never started.
std::optional<std::string> publish_stdin(std::string_view idempotency_key, const std::optional<std::string>& plan_id,
                                         const std::optional<std::uint64_t>& supersedes_version,
                                         const PlanBodyV1& body) {
    // Both or neither: without them the request is for a new plan, with them it replaces a version
    // of an existing one. A plan id without a version, or the reverse, is refused.
    if (plan_id.has_value() != supersedes_version.has_value()) return std::nullopt;
    if (plan_id && (!plan_id_ok(*plan_id) || *supersedes_version == 0)) return std::nullopt;
    // Only the lower-case form with dashes passes; the same key in capitals is refused and not
    // converted.
    if (!lower_uuid(idempotency_key)) return std::nullopt;
    if (!body_ok(body)) return std::nullopt;
    Json request = Json::object();
    request["idempotency_key"] = std::string(idempotency_key);
    if (plan_id) request["plan_id"] = *plan_id;
    if (supersedes_version) request["supersedes_version"] = *supersedes_version;
    request["body"] = body_json(body);
    return request.dump();
}

// Blocks while the companion runs in the project folder. `request` should be the text
// publish_stdin returned, as it is not checked again.
Json publish_run(const std::string& request, const std::string& project_root) {
    auto ran = instance::run_argv_env({"cloud", "plan", "publish", "--json"}, project_root, request,
                                   std::chrono::seconds(25), {});
    if (!ran) return refused(instance::is_not_installed(ran.error()) ? "not_installed" : "failed");
    // A run that started but ended in failure still goes to the parser, because its output may
    // hold a refusal code worth keeping.
    return parse_publish(ran->success, ran->out);
}

Json parse_publish(bool success, std::string_view output) {
    const auto found = cloud::json_doc(output);
    // Output without a JSON document becomes null, which is not an object, so both paths below end
    // in "failed".
    const Json doc = found ? *found : Json(nullptr);
    if (success) {
        // A success must hold exactly the four members looked up below. One extra member turns the
        // answer into "failed", so a new field in the companion's answer needs a change here.
        if (!doc.is_object() || doc.size() != 4) return refused("failed");
        const auto ok = doc.find("ok");
        const auto plan_id = doc.find("plan_id");
        const auto version = doc.find("version");
        const auto digest = doc.find("content_sha256");
        // The end() tests come before each use of an iterator and must stay first. The parser
        // stores non-negative whole numbers as unsigned, so -1 and 2.0 are refused as versions,
        // and so is 0.
        if (ok == doc.end() || *ok != true || plan_id == doc.end() || !plan_id->is_string() ||
            !plan_id_ok(plan_id->get_ref<const std::string&>()) || version == doc.end() ||
            !version->is_number_unsigned() || version->get<std::uint64_t>() == 0 || digest == doc.end() ||
            !digest->is_string())
            return refused("failed");
        std::string_view sha = digest->get_ref<const std::string&>();
        // The prefix is optional: 71 characters with it or 64 without it both leave 64 to check.
        // The digest is only checked for its form and is not passed on.
        if (sha.starts_with("sha256:")) sha.remove_prefix(7);
        if (sha.size() != 64 || !lower_hex(sha)) return refused("failed");
        Json out = Json::object();
        out["ok"] = true;
        out["plan_id"] = *plan_id;
        out["version"] = *version;
        return out;
    }
    static constexpr std::string_view kKept[] = {
        "invalid",       "not_found",    "not_ready",     "forbidden",    "not_bound",        "plan_exists",
        "rate_limited",  "stale_version", "agent_refused", "not_connected", "invalid_argument", "idempotency_key_reused"};
    std::string code = "failed";
    if (auto given = error_code(doc)) {
        // A code outside the list is reported as "failed", so callers see a closed set of codes.
        if (std::find(std::begin(kKept), std::end(kKept), *given) != std::end(kKept)) code = *given;
    }
    if (code == "stale_version") {
        std::optional<std::uint64_t> current;
        // The number is taken from the top level first, and from inside `error` only when the top
        // level has no unsigned one.
        if (auto top = doc.is_object() ? doc.find("current_version") : doc.end();
            doc.is_object() && top != doc.end() && top->is_number_unsigned()) {
            current = top->get<std::uint64_t>();
        } else if (doc.is_object() && doc.contains("error") && doc["error"].is_object()) {
            // `doc` is const, and operator[] on a const object needs the key to exist, so the
            // contains() test above must come first.
            const Json& error = doc["error"];
            if (auto inner = error.find("current_version"); inner != error.end() && inner->is_number_unsigned())
                current = inner->get<std::uint64_t>();
        }
        Json out = refused("stale_version");
        // Versions start at 1, so a 0 is dropped and the refusal goes out without a current
        // version.
        if (current && *current != 0) out["current_version"] = *current;
        return out;
    }
    return refused(code);
}

}  // namespace corvex::plan_updates
