// Continuous-integration runners of a forge (a GitHub repository or a GitLab
// instance) on the team's cloud computers, through the companion's group
// `cloud computer runner` (list, add, remove). Each call checks the offer of
// its verb afresh and every value it will put on the command line; the
// forge's registration token goes to the companion on standard input only
// and is masked as "[token]" in every text that comes back, and members
// named "token" or "*_token" are dropped from every document at any depth.
// Every answer is an object with `ok`; nothing is thrown.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace corvex::command {
class Registry;
}  // namespace corvex::command

namespace corvex::cloud_runners {

// The add command's form, as the front end sends it.
struct AddForm {
    std::string forge;                      // "github" or "gitlab"
    std::string target;                     // owner/repo, or https://host[:port]
    std::optional<std::string> name;        // empty counts as absent
    std::vector<std::string> labels;
    std::optional<std::string> request_id;  // empty stays (and fails)
    bool personal = false;
    std::optional<std::string> team;        // empty counts as absent

    // `forge` and `target` required; unknown members ignored; null reads as
    // absent.
    static std::expected<AddForm, std::string> from_json(const Json& v);
};

inline constexpr std::size_t kMaxLabels = 16;

// {list, add, remove}: whether the capabilities offer each verb of the group
// "cloud.computer.runner"; all false without a document.
Json offer(const std::optional<Json>& caps);

// 1-64 of ASCII letters, digits, "-", "_", not beginning with "-".
bool is_ref(std::string_view text);
// The same characters, 8-64 long.
bool is_request_id(std::string_view text);

// The value without members named "token" or ending in "_token", at every
// depth.
Json without_tokens(const Json& value);

// {ok: false, code, error}.
Json failure(std::string_view code, std::string_view error);
Json not_offered();
// "not_installed" when the message says the companion is missing, else
// "unknown".
Json not_run(std::string_view message);

// The document of `kind` in the output (the whole text, else the last line
// that reads as an object), token-filtered; else the failure object.
Json doc_of(std::string_view text, std::string_view kind);

// The answer to an add or remove run's output: every copy of `token` masked,
// then {ok: true, ack} with `kind` and `contract` dropped.
Json write_outcome(std::string_view text, const std::optional<std::string>& token);

// A blocking task's JSON, or "unknown" with the failure's text.
Json off_thread(const std::expected<Json, std::string>& outcome);

// The companion run of list and remove: standard output, a line feed and
// standard error; or the runner's error text.
std::expected<std::string, std::string> run(const std::vector<std::string>& args);

// The add command line for a valid form, else the "invalid_argument"
// failure. Checks run in a fixed order; the token is looked at after the
// form (`token` only for its presence and shape, never put on the line).
std::expected<std::vector<std::string>, Json> add_args(const AddForm& form, const std::optional<std::string>& token);

Json list();
Json add(const AddForm& form, const std::optional<std::string>& token);
Json remove(const std::string& id, const std::optional<std::string>& request_id);

// Registers `cloud_runners_list`, `cloud_runner_add` and `cloud_runner_remove`.
void register_commands(command::Registry& registry);

namespace testing {
// Replaces the 25 s limit of list and remove and the 90 s limit of add; zero
// restores each.
void set_limits(std::chrono::nanoseconds run, std::chrono::nanoseconds add);
}  // namespace testing

}  // namespace corvex::cloud_runners
