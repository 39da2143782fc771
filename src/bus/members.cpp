/*
 * Answers who belongs to the connected account, in one document shape for success, absence and
 * failure alike. `read` serves the cached document while its `lifetime` lasts; otherwise
 * `members_loader` asks the instance route, or the command line tool where that is supported, and
 * `parse` reduces the output to rows. Each cached answer belongs to an account epoch, so one kept
 * under another account is not served. The count of failures in a row is stored with the answer
 * and stretches the wait before the next attempt.
 */
#include "bus/members.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "cloud/account_scope.hpp"
#include "companion/cloud_run.hpp"
#include "command/frame.hpp"
#include "command/registry.hpp"
#include "companion/cloud_doc.hpp"
#include "companion/instance_channel.hpp"
#include "companion/instance_routes.hpp"
#include "gateway/intel.hpp"
#include "platform/platform.hpp"

namespace corvex::members {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMemberRows = 200;
const std::string kMembersKey = "members";

// Created on first use, which is thread-safe for a local static. It is built with `forget`, which
// comes back here to drop entries.
account_scope::Cache<Json>& members_cache() {
    static account_scope::Cache<Json> cache({account_scope::Slot::Members, &members::forget});
    return cache;
}

// The pointer leads into `doc` and is valid only while that document lives unchanged.
const Json* members_at(const Json& doc, std::string_view key) {
    if (!doc.is_object()) return nullptr;
    auto it = doc.find(key);
    return it == doc.end() ? nullptr : &*it;
}

// A present field: a string whose cleaned text is not empty.
std::optional<std::string> members_field(const Json& doc, std::string_view key) {
    const Json* v = members_at(doc, key);
    if (!v || !v->is_string()) return std::nullopt;
    std::string cleaned = cloud::clean(v->get_ref<const std::string&>(), 120);
    if (cleaned.empty()) return std::nullopt;
    return cleaned;
}

// Personal fields may sit in a nested `user` object or directly in the entry; the caller reads
// both forms through this.
const Json& user_of(const Json& entry) {
    const Json* user = members_at(entry, "user");
    return user && user->is_object() ? *user : entry;
}

bool has_email(const Json& entry) {
    const Json* email = members_at(user_of(entry), "email");
    return email && email->is_string() && !utf8::trim(email->get_ref<const std::string&>()).empty();
}

// Makes the row shown for one entry, or none when it has no usable id. An email is read only for
// the entry marked as `you`, so nobody else's address gets into the answer, and it stands in for
// the name when that is missing.
std::optional<Json> member_row(const Json& entry, bool you) {
    if (!entry.is_object()) return std::nullopt;
    const Json& user = user_of(entry);
    auto id = members_field(user, "id");
    if (!id) id = members_field(entry, "user_id");
    if (!id) return std::nullopt;
    auto name = members_field(user, "name");
    auto email = you ? members_field(user, "email") : std::nullopt;
    Json row = Json::object();
    row["id"] = *id;
    row["name"] = name ? Json(*name) : email ? Json(*email) : Json(nullptr);
    row["you"] = you;
    if (email) row["email"] = *email;
    if (auto role = members_field(entry, "role")) row["role"] = *role;
    const Json* instances = members_at(entry, "instances_connected");
    // nlohmann stores a parsed non-negative integer as unsigned. The second branch takes one that
    // was stored as signed; negative numbers, fractions and text leave the field out.
    if (instances && instances->is_number_unsigned()) row["instances_connected"] = instances->get<std::uint64_t>();
    else if (instances && instances->is_number_integer() && instances->get<std::int64_t>() >= 0)
        row["instances_connected"] = instances->get<std::int64_t>();
    return row;
}

std::string mapped_code(const std::string& code, const Json& doc) {
    const Json* error = members_at(doc, "error");
    const Json* reason = error ? members_at(*error, "reason") : nullptr;
    const std::string why = reason && reason->is_string() ? reason->get<std::string>() : std::string();
    // The order matters: an `unauthorized` code gives `not_connected` whatever the reason says,
    // and the rate limit is looked at only after that.
    if (code == "forbidden" && why == "step_up_required") return "step_up_required";
    if (code == "unauthorized" || code == "instance_revoked") return "not_connected";
    if (why == "members_read_instance") return "rate_limited";
    return code;
}

Json members_loader() {
    auto channel = instance::channel_with(instance::Wait::No);
    if (!channel) return unavailable("no_service");
    auto read = instance::read_route_within("cloud.members.list", std::nullopt, {}, instance::kReadLimit);
    // Any reply settles the matter, even one that `parse` finds unusable. The command line tool is
    // tried only when the route gave no reply.
    if (auto reply = std::move(read).reply()) return parse(reply->body);
    if (intel::cli_verb(channel->caps, "cloud.members", "list")) {
        auto ran = instance::run_argv_env({"cloud", "members", "list", "--json"}, platform::home(), std::nullopt, 25s, {});
        if (!ran) return failed("cli_failed");
        return parse(ran->out);
    }
    return unavailable(std::nullopt);
}

}  // namespace

// Nothing went wrong, but there is no list to show. `ok` stays true, so `lifetime` keeps this
// answer for ten minutes and `read` resets the failure count.
Json unavailable(const std::optional<std::string>& code) {
    Json out = Json::object();
    out["ok"] = true;
    out["available"] = false;
    out["code"] = code ? Json(*code) : Json(nullptr);
    out["members"] = Json::array();
    return out;
}

Json failed(const std::string& code) {
    Json out = Json::object();
    out["ok"] = false;
    out["available"] = false;
    out["code"] = code;
    out["members"] = Json::array();
    return out;
}

Json parse(std::string_view output) {
    auto doc = cloud::json_doc(output);
    if (!doc || !cloud::is_local_read(*doc)) return unavailable(std::nullopt);
    if (auto refusal = cloud::local_error(*doc)) {
        Json out = Json::object();
        out["ok"] = false;
        // The service answered but refused, so it is available although `ok` is false. For
        // `lifetime` and the failure count this is a failure like any other.
        out["available"] = true;
        out["code"] = mapped_code(refusal->code, *doc);
        out["error"] = refusal->message;
        out["members"] = Json::array();
        return out;
    }
    const Json* kind = members_at(*doc, "kind");
    // Only a string naming another kind is turned away; a document without a kind goes on to the
    // checks below.
    if (kind && kind->is_string() && *kind != "cloud.members.list" && *kind != "cloud.members")
        return unavailable(std::nullopt);
    const Json* available = members_at(*doc, "available");
    if (available && available->is_boolean() && !available->get<bool>()) return unavailable(std::nullopt);
    // `items` wins whenever it is present. If it is not an array the answer is unavailable, even
    // when `members` holds one.
    const Json* entries = doc->contains("items") ? members_at(*doc, "items") : members_at(*doc, "members");
    if (!entries || !entries->is_array()) return unavailable(std::nullopt);
    // The person's place in the whole array; none (past the end) unless
    // exactly one entry has an email.
    std::size_t person = entries->size();
    std::size_t with_email = 0;
    for (std::size_t i = 0; i < entries->size(); ++i) {
        if (has_email((*entries)[i])) {
            ++with_email;
            person = i;
        }
    }
    if (with_email != 1) person = entries->size();
    Json rows = Json::array();
    // `person` is a position among the entries, not the rows, since entries without an id are
    // skipped and would shift it. With an email only in entry 1 of 3, `person` is 1; with two
    // emails it is 3, which no `i` reaches. The limit counts the rows kept.
    for (std::size_t i = 0; i < entries->size() && rows.size() < kMemberRows; ++i)
        if (auto row = member_row((*entries)[i], person == i)) rows.push_back(std::move(*row));
    Json out = Json::object();
    out["ok"] = true;
    out["available"] = true;
    out["members"] = std::move(rows);
    return out;
}

// Seconds an answer stays good: 30 for a list, 600 when unavailable. Failures wait 60, 120, 240
// and 480 seconds, and 600 from the fifth in a row on.
std::int64_t lifetime(const Json& doc, std::uint32_t failures) {
    const bool ok = doc.value("ok", false);
    const bool available = doc.value("available", false);
    if (ok && available) return 30;
    if (ok) return 600;
    if (failures <= 1) return 60;
    // Keeps the shift small whatever the count; 60 shifted by 7 is 7,680, already far above the
    // cap.
    const std::uint32_t n = std::min<std::uint32_t>(failures, 8);
    return std::min<std::int64_t>(std::int64_t{60} << (n - 1), 600);
}

Json read() {
    auto& cache = members_cache();
    std::uint32_t n = 0;
    // An entry from another epoch is passed over as if absent, so its failures do not count
    // against the new account.
    if (auto entry = cache.entry(kMembersKey); entry && account_scope::current(entry->epoch)) {
        const auto age = std::chrono::duration_cast<std::chrono::seconds>(account_scope::Cache<Json>::now() - entry->at);
        if (age.count() < lifetime(entry->value, entry->failures)) return entry->value;
        n = entry->failures;
    }
    auto scoped = account_scope::read<Json>(members_loader, account_scope::changed(Json{{"members", Json::array()}}));
    // Not fresh means the value does not belong in the cache, so it is returned without being
    // kept.
    if (!scoped.fresh) return scoped.value;
    const std::uint32_t failures =
        scoped.value.value("ok", false) ? 0 : (n == UINT32_MAX ? n : n + 1);
    cache.keep(scoped.epoch, kMembersKey, scoped.value, failures);
    return scoped.value;
}

void forget(std::uint64_t epoch) { members_cache().forget(epoch); }

void register_commands(command::Registry& registry) {
    registry.add("members_list", [](command::Call&) -> Result<Json> {
        // An unexpected failure still gets the usual shape, with an empty `members` array.
        return command::frame::failure_document([] { return read(); },
                                            [](const std::string&) { return failed("internal"); });
    });
}

namespace testing {
bool kept() { return members_cache().size() > 0; }
}  // namespace testing

}  // namespace corvex::members
