// The companion's providers and policies: the lists, the check and the
// connection of a provider. Settings travel only on the companion's
// standard input, never in an argument list, the call record or an answer.
#include "gateway/intel.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <span>

#include "base/utf8.hpp"
#include "companion/cloud_run.hpp"
#include "companion/instance_channel.hpp"
#include "companion/instance_routes.hpp"
#include "gateway/words.hpp"

namespace corvex::intel {
namespace {

using gateway::is_text;
using gateway::member;
using gateway::text_of;
using gateway::blank;

using namespace std::chrono_literals;

constexpr std::string_view kNoFolder = "The project folder is missing.";
// Applies to each value after trimming, not to the settings together.
constexpr std::size_t kMaxSetting = 4096;
// Given to each run separately, not shared: a connect whose clearing fails makes four runs (check,
// set, remove, undo), each with its own 40 s.
constexpr std::chrono::seconds kProviderLimit = 40s;

// Holds views only, so the names and setting lists it points to must have static storage, as the
// tables below do.
struct Provider {
    std::string_view name;
    std::span<const std::string_view> settings;
};

constexpr std::array<std::string_view, 2> kGithub = {"GITHUB_TOKEN", "GITHUB_API_URL"};
constexpr std::array<std::string_view, 2> kGitlab = {"GITLAB_TOKEN", "GITLAB_HOST"};
constexpr std::array<std::string_view, 4> kJira = {"JIRA_URL", "JIRA_EMAIL", "JIRA_TOKEN", "JIRA_PROJECT"};
constexpr std::array<std::string_view, 1> kPostgres = {"DATABASE_URL"};
// The allowlist for connecting: a provider absent here, or a setting absent from its row, is
// refused by connect_settings before anything is run. Plain checks do not consult it.
constexpr std::array<Provider, 4> kProviders = {
    {{"github", kGithub}, {"gitlab", kGitlab}, {"jira", kJira}, {"postgres", kPostgres}}};
// The settings that may be given empty to clear them.
constexpr std::array<std::string_view, 3> kClearable = {"GITHUB_API_URL", "GITLAB_HOST", "JIRA_PROJECT"};

// Prefers standard error and falls back to standard output when that is blank.
std::string error_line(const instance::Ran& ran) { return first_line(blank(ran.err) ? ran.out : ran.err); }

Json list(const fs::path& folder, std::string_view kind, std::string_view group, std::string_view words,
          std::string_view not_offered) {
    // A missing folder is wrapped as a failed read and goes through the same `offered` step as a
    // real one, so callers get one form of answer and the companion is not asked.
    if (!folder_ok(folder)) return offered(DocRead{DocRead::Failed{std::string(kNoFolder)}}, not_offered);
    return offered(project_doc(kind, group, "list", words, folder), not_offered);
}

// Whether the running service's capabilities give "provider check" to the
// command line.
bool can_check() {
    auto channel = instance::channel_with(instance::Wait::No);
    // No channel counts as "cannot check", so both callers refuse before starting a command.
    return channel && cli_verb(channel->caps, "provider", "check");
}

}  // namespace

Json providers(const fs::path& folder) {
    return list(folder, "providers.list", "provider", "provider list",
                "Corvex on this host does not list its providers yet.");
}

Json policies(const fs::path& folder) {
    return list(folder, "policies.list", "policy", "policy list",
                "Corvex on this host does not list its policies to the app yet.");
}

// Up to 64 ASCII letters, digits, "-", ".", ":" and "_". Spaces, quotes and slashes are out, which
// matters because provider_check places the name in a command line.
bool provider_name_ok(std::string_view name) {
    if (name.empty() || name.size() > 64) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
               c == ':' || c == '_';
    });
}

Result<Json> provider_check(const fs::path& folder, std::string_view provider) {
    if (!folder_ok(folder)) return fail(std::string(kNoFolder));
    if (!provider_name_ok(provider)) return fail("Not a provider: " + gateway::echo(provider));
    if (!can_check()) return fail("Corvex on this host cannot check providers yet.");
    // The name goes into one command string here, hence gateway::sq on top of the name rule.
    auto ran = instance::run("cor-vex provider check " + gateway::sq(provider) + " --json", folder);
    if (!ran) return fail(ran.error());
    if (auto doc = json_line(ran->out)) {
        // A boolean "connected" makes the document an answer, true or false, whatever the exit
        // status. "Not connected" is thus a result for the caller and not an error; anything else
        // is reported through error_line.
        if (const Json* connected = member(*doc, "connected"); connected && connected->is_boolean()) return *doc;
    }
    return fail(error_line(*ran));
}

// Splits the pairs into `text`, one NAME=value line for each setting to save, and `clear`, the
// names to remove. For github, GITHUB_TOKEN " abc " and an empty GITHUB_API_URL give the text
// "GITHUB_TOKEN=abc\n" and clear GITHUB_API_URL. The first bad pair fails the whole call, so no
// partial result gets out.
Result<Checked> connect_settings(std::string_view provider,
                                 const std::vector<std::pair<std::string, std::string>>& pairs) {
    auto known = std::find_if(kProviders.begin(), kProviders.end(), [&](const Provider& p) { return p.name == provider; });
    if (known == kProviders.end()) return fail(gateway::echo(provider) + " is not connected from the app.");
    if (pairs.empty()) return fail("No setting to save.");
    Checked checked;
    std::vector<std::string_view> seen;
    for (const auto& [name, raw] : pairs) {
        const bool setting = std::find(known->settings.begin(), known->settings.end(), name) != known->settings.end();
        // Repeats are refused too: otherwise one name could appear twice in the text, or be both
        // saved and cleared.
        if (!setting || std::find(seen.begin(), seen.end(), name) != seen.end())
            return fail("Not a setting of " + std::string(provider) + ".");
        seen.push_back(name);
        std::string_view value = utf8::trim(raw);
        if (!value.empty()) {
            // The text holds one setting per line, so a line break inside a value would start what
            // reads as another setting.
            if (utf8::count(value) > kMaxSetting || gateway::has_control(value))
                return fail(name + " must be one line of at most " + std::to_string(kMaxSetting) + " characters.");
            checked.text += name + "=" + std::string(value) + "\n";
        } else if (std::find(kClearable.begin(), kClearable.end(), name) != kClearable.end()) {
            checked.clear.push_back(name);
        } else {
            return fail(name + " is empty.");
        }
    }
    // Pairs that only clear settings are refused as well, as they leave no value to check.
    if (checked.text.empty()) return fail("No setting to save.");
    return checked;
}

// Tries the settings before keeping them: the check reads them from standard input, and
// store_checked runs only after "connected": true. A clean "connected": false is a success with
// "stored": false, so the caller can show why.
Result<Json> provider_connect(const fs::path& folder, std::string_view provider,
                              const std::vector<std::pair<std::string, std::string>>& pairs) {
    if (!folder_ok(folder)) return fail(std::string(kNoFolder));
    TRY(Checked checked, connect_settings(provider, pairs));
    if (!can_check()) return fail("Corvex on this computer cannot connect sources yet.");
    auto ran = instance::run_argv_env({"provider", "check", std::string(provider), "--json", "--stdin"}, folder,
                                   checked.text, kProviderLimit, {});
    if (!ran) return fail(ran.error());
    auto doc = json_line(ran->out);
    const Json* connected = doc ? member(*doc, "connected") : nullptr;
    const Json* named = doc ? member(*doc, "provider") : nullptr;
    // Only an answer that names another provider is rejected: asked for "github", a "provider" of
    // "gitlab" fails, while an absent or non-text member passes.
    const bool same = !named || !named->is_string() || named->get_ref<const std::string&>() == provider;
    if (!connected || !connected->is_boolean() || !same) return fail(error_line(*ran));

    Json out = Json::object();
    if (connected->get<bool>()) {
        // A failed save or clear returns here, so "stored": true is set only once both are done.
        TRY_VOID(store_checked(checked, folder));
        out["stored"] = true;
    } else {
        out["stored"] = false;
    }
    // `connected` and `named` point into `doc`, so it is moved out only after their last use.
    out["check"] = std::move(*doc);
    return out;
}

// Saves first and clears second, so a failed save leaves the old optional settings untouched.
// Expects the output of connect_settings, whose line format the undo below relies on.
Status store_checked(const Checked& checked, const fs::path& folder) {
    auto stored = instance::run_argv_env({"provider", "credentials", "set"}, folder, checked.text, kProviderLimit, {});
    if (!stored) return fail(stored.error());
    if (!stored->success) return fail("Corvex did not save the settings: " + error_line(*stored));
    if (checked.clear.empty()) return {};

    std::vector<std::string> clear = {"provider", "credentials", "remove"};
    clear.insert(clear.end(), checked.clear.begin(), checked.clear.end());
    auto cleared = instance::run_argv_env(clear, folder, std::nullopt, kProviderLimit, {});
    if (cleared && cleared->success) return {};

    // Without the clear the old address would pair with the new token: take
    // the new settings out again, whatever that answers.
    std::vector<std::string> undo = {"provider", "credentials", "remove"};
    // Recovers the names from the saved text: "GITHUB_TOKEN=abc\n" yields "GITHUB_TOKEN". Cutting
    // at the first "=" keeps the values, which may contain "=" themselves, out of the argument
    // list.
    std::string_view lines = checked.text;
    while (!lines.empty()) {
        const std::size_t nl = lines.find('\n');
        std::string_view line = lines.substr(0, nl);
        undo.emplace_back(line.substr(0, line.find('=')));
        if (nl == std::string_view::npos) break;
        lines.remove_prefix(nl + 1);
    }
    (void)instance::run_argv_env(undo, folder, std::nullopt, kProviderLimit, {});
    // The call fails even when the undo worked, because the new settings are not in place.
    return fail("Not connected: the old address could not be cleared.");
}

// Every failure, from no reply to a document of another kind, gives just "available": false. When
// available, "installed" is passed on as given, or null if absent, so a reader must allow for
// null.
Json enforced_policy() {
    Json out = Json::object();
    auto got = instance::read_route_within("policy.sessions", std::nullopt, {}, instance::kReadLimit);
    if (auto reply = std::move(got).reply()) {
        DocRead read = local_doc(reply->json());
        if (const Json* doc = std::get_if<Json>(&read.outcome)) {
            const Json* kind = member(*doc, "kind");
            if (kind && kind->is_string() && kind->get_ref<const std::string&>() == "policy.sessions") {
                const Json* installed = member(*doc, "installed");
                out["available"] = true;
                out["installed"] = installed ? *installed : Json();
                return out;
            }
        }
    }
    out["available"] = false;
    return out;
}

}  // namespace corvex::intel
