// The person's decisions on a shared task (decide, verify, stop): the checks
// before anything runs, the companion's argument list, the run on this
// computer or a host, and the reading of the companion's answer into the
// action answer, with the task pickup refusals told in the person's words.
//
// Runs on this computer start the companion directly from an argument
// vector; `shell_line` is only the label of the call log, in the form a
// person could paste into a POSIX shell.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace corvex::tasks {

// A reason is sent cleaned and cut to this many characters.
inline constexpr std::size_t kReasonChars = 500;

// What one call of the action runner takes.
struct ActionArgs {
    std::string verb;
    std::string reason;  // as given; cleaned on each call
    std::optional<bool> accept;
    bool operator==(const ActionArgs&) const = default;
};

// One action run (the companion at most once); never fails, every failure is
// an answer. Holds the folder, host and number of one request.
class ActionRunner {
public:
    ActionRunner(std::string cwd, std::optional<std::string> host, std::uint64_t number)
        : m_cwd(std::move(cwd)), m_host(std::move(host)), m_number(number) {}
    Json operator()(const ActionArgs& args) const;

    const std::string& cwd() const { return m_cwd; }
    const std::optional<std::string>& host() const { return m_host; }
    std::uint64_t number() const { return m_number; }

private:
    std::string m_cwd;
    std::optional<std::string> m_host;
    std::uint64_t m_number;
};
using RunAction = std::shared_ptr<const ActionRunner>;

// The companion line for the log: "cor-vex" and each argument bare (ASCII
// letters, digits, "-", not empty) or single-quoted for a POSIX shell.
std::string shell_line(const std::vector<std::string>& args);

// The argument list after "cor-vex" of a valid action, else the sentence of
// the refusal (pure; `reason` already cleaned).
struct ActionCheck {
    std::vector<std::string> args;
    std::string refused;  // empty when valid
};
ActionCheck action_args(const ActionArgs& args, const std::string& cleaned_reason, std::uint64_t number);

// One row of the task pickup refusals.
struct Refusal {
    std::string_view words;
    std::string_view code;
    std::string_view error;
    std::string_view fix;
};
extern const std::array<Refusal, 11> REFUSALS;

// The first row whose words occur in the text lowered by full Unicode case
// mapping; none otherwise.
const Refusal* refusal(std::string_view text);

// The action answer of a run that ended (see the source for the cases).
Json parse_action(bool ok, std::string_view out, std::string_view err);

// {ok false, code, error}.
Json failed_answer(std::string_view code, std::string_view error);

}  // namespace corvex::tasks
