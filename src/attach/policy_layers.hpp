// The companion's three policy layers of a project (Cloud, project,
// personal): reading them and their history, the marks the front end needs to
// explain what can be changed, and the checked change of one local rule.
//
// The app never matches a pattern against files. Whether two rules can touch
// the same files is told from the fixed leading folder of each pattern, its
// anchor; a pattern without an anchor is taken to meet every other.
//
// Reads and changes block (the companion may take 25 s): call them from the
// blocking pool.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"

namespace corvex::command {
class Registry;
}  // namespace corvex::command

namespace corvex::policy_layers {

// ---------------------------------------------------------------------------
// Pattern anchors (pure)

// The characters before the first of "*?[{"; none when that is empty.
std::optional<std::string> literal(std::string_view pattern);

// The fixed folder of a Cloud rule's pattern; none when it can match in any
// folder ("*.env", "secrets/", "**/id_rsa", "!x", "/x").
std::optional<std::string> cloud_anchor(std::string_view pattern);

// The fixed folder of a project or personal rule's pattern; none when it
// cannot be told (an exact path has none).
std::optional<std::string> anchor(std::string_view pattern);

// True when one anchor is a text prefix of the other, ASCII case ignored.
bool prefixes_meet(std::string_view a, std::string_view b);

// The rules of a layer: its "rules" array, else an empty array.
const Json& rows(const Json& layer);

// The first Cloud rule that keeps files out ("exclude", "never_send") and may
// reach `pattern`; null when none.
const Json* cloud_rule_over(const Json& document, std::string_view pattern);

// The first project rule that keeps files out ("redact", "max_tokens",
// "exclude"; never a security default) and may reach `pattern`; null when none.
const Json* project_rule_over(const Json& document, std::string_view pattern);

// True when cloud."state" is "invalid" or "offline_last_known".
bool cloud_frozen(const Json& document);

// ---------------------------------------------------------------------------
// Layers and history

inline constexpr std::string_view kNotOffered = "Corvex on this computer does not offer the policy layers yet.";
inline constexpr std::string_view kNoFolder = "The project folder is missing.";
inline constexpr std::string_view kWrongKind =
    "Corvex answered with something the app does not recognise; nothing was used.";

// The document when its "kind" is `kind`, else `kWrongKind`.
Result<Json> of_kind(Json document, std::string_view kind);

// Adds "any_depth" to every Cloud rule and "waits_for_cloud" to every
// project and personal rule (flags computed on the unmarked document). The
// three layers and their "rules" members are added when missing.
void mark(Json& document);

// {"available": true, "doc"} with the marks, {"available": false, "why"}, or
// the not-offered form with "code": "not_offered".
Json layers(const std::string& cwd);
Json history(const std::string& cwd);

// {"layers", "change", "history"}: what the installed companion offers.
Json caps_of(const std::optional<Json>& capabilities);

// ---------------------------------------------------------------------------
// One change

// 1 to 64 bytes of ASCII letters, digits, "_", "." and "-".
bool valid_name(std::string_view name);

// Where the Cloud rules came from: {"level": "vault" | "org", "vault",
// "version", "key_id", "issued_at"}.
Json cloud_origin(const Json& document);

// The refusal document of a change the app refuses itself.
Json refusal(std::string_view level, std::string_view op, const std::optional<std::string>& rule_id,
             const Json& revision, std::string_view code, std::string_view layer, const Json& rule,
             const Json& origin, std::string_view message, const Json& current_revision);

// The command line of a change: every value quoted for a POSIX shell, the
// rule as compact JSON.
std::string change_line(std::string_view cwd, std::string_view level, std::string_view expected_revision,
                        std::string_view op, const Json& rule);

// Checks one change against freshly read layers and hands it to the
// companion: the companion's answer, a refusal document, or the unconfirmed
// answer (with the any-depth hint where it applies); or a sentence.
Result<Json> change(const std::string& cwd, const std::string& level, const std::string& expected_revision,
                    const std::string& op, const Json& rule);

// `policy_layers`, `policy_history`, `policy_change`.
void register_commands(command::Registry& registry);

}  // namespace corvex::policy_layers
