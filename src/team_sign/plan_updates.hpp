// The person's team plans: reading a project's plan-updates document (shape
// checked, release ids removed, cached per project under the account
// epoch), releasing one offered directive after the person confirmed its
// text, and publishing a plan. Nothing here is signed with a device key; a
// release sends only a release id the companion offers at that moment, for
// exactly the text the person confirmed.
//
// `CACHE` is one lock, never held while the companion runs.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "cloud/account_scope.hpp"

namespace corvex::plan_updates {

// "plan_" and ASCII letters and digits, 13 to 45 bytes.
bool plan_id_ok(std::string_view id);
// 1 to 32 bytes of lower-case ASCII letters, digits and "-".
bool slot_ok(std::string_view slot);
// 1 to 128 bytes without control characters or white space.
bool ref_ok(std::string_view ref);

// {"ok": true, "available": false, "code": code or null}.
Json unavailable(const std::optional<std::string>& code);

// Removes `release_id` from every object of `offers` and of every plan's
// `agents` (the object's last member takes the removed one's place).
void strip_release_ids(Json& document);

// One plan-updates answer out of the companion's output; never fails.
Json parse(std::string_view text);

// The cache lifetime of an answer in seconds.
std::int64_t ttl_for(const Json& answer, std::uint32_t failures);

// The cached read of a project's plan updates.
Json state(const std::string& project_root);

// Drops every cache entry stored under `epoch`.
void forget(std::uint64_t epoch);
// Empties the cache (after every release and publish).
void clear();

extern account_scope::Cache<Json> CACHE;

// Whether the capabilities list `verb` of "cloud.plan" as reachable
// through the command line.
bool cli_verb(const std::optional<Json>& capabilities, std::string_view verb);
inline bool release_offered(const std::optional<Json>& c) { return cli_verb(c, "release"); }
inline bool publish_offered(const std::optional<Json>& c) { return cli_verb(c, "publish"); }

// The refusal code of a companion answer: `error`.`code`, else `error`,
// else `code`, each when a text.
std::optional<std::string> error_code(const Json& document);

// What a matching offer gives.
struct Offer {
    std::string release_id;
    std::string goal;
    std::optional<std::string> brief;
    bool operator==(const Offer&) const = default;
};

std::optional<Offer> offer_of(std::string_view output, std::string_view plan_id, std::uint64_t version,
                              std::string_view slot, std::string_view agent_id);
std::optional<std::string> release_body(std::string_view release_id, std::uint64_t version, std::string_view goal,
                                        const std::optional<std::string>& brief);
Json release_refused(std::string_view code);
Json parse_release(bool success, std::string_view output);

// The release of a confirmed directive: a fresh read of the offer, the text
// comparison, then the release run.
Json release_checked(std::string_view directive, std::uint64_t version, std::string_view agent_id,
                     std::string_view plan_id, std::string_view goal, const std::optional<std::string>& brief,
                     const std::string& project_root);

// The checks of `plan_release` made before anything runs; true when they
// hold.
bool release_args_ok(std::string_view project_root, std::string_view plan_id, std::uint64_t version,
                     std::string_view directive, std::string_view agent_id);

// ---- publishing

struct PlanBodySession {
    std::string slot;
    std::string role;
    std::string brief;
    std::optional<std::string> folder;
    std::optional<std::string> task_id;
    std::optional<std::string> worker_id;
};

struct PlanBodyV1 {
    std::string title;
    std::string goal;
    std::optional<std::vector<std::string>> decisions;
    std::vector<PlanBodySession> sessions;

    // The body as the front end sends it: a member of another name, or a
    // missing required one, is refused.
    static std::expected<PlanBodyV1, std::string> from_json(const Json& value);
};

std::optional<std::string> publish_stdin(std::string_view idempotency_key, const std::optional<std::string>& plan_id,
                                         const std::optional<std::uint64_t>& supersedes_version,
                                         const PlanBodyV1& body);
Json publish_run(const std::string& request, const std::string& project_root);
Json parse_publish(bool success, std::string_view output);

namespace testing {
// Runs inside the read's loader, after the companion answered.
void set_after_load(std::function<void()> hook);
// Runs after a read, before its answer is stored.
void set_before_keep(std::function<void()> hook);
}  // namespace testing

}  // namespace corvex::plan_updates
