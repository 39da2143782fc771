// Side conversations: one-shot questions to Claude Code about a session's
// work, answered from a copy (a fork) of the session's conversation so the
// session itself never changes.
//
// Each question runs one read-only `claude` in print mode in its own process
// group, with the question on its standard input, watched by 100 ms polls for
// at most 10 minutes. A side id only ever continues the forks it made itself,
// never the session's own conversation. What a side id remembers lives in
// memory for the life of the app (at most 64 side ids, 8 entries per list).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "platform/process.hpp"

namespace corvex::side_chat {

using namespace std::chrono_literals;

// The answer of one question.
struct SideAnswer {
    std::string text;                       // the result text, trimmed
    std::optional<std::string> session_id;  // the fork to continue next time (lowercase)
    bool is_error = false;

    // {"text", "session_id", "is_error"}.
    Json to_json() const;
};

// Why a question has no answer.
struct SideError {
    enum class Kind { Refused, Failed, Stopped };
    Kind kind = Kind::Failed;
    std::string message;

    static SideError refused(std::string message) { return {Kind::Refused, std::move(message)}; }
    static SideError failed(std::string message) { return {Kind::Failed, std::move(message)}; }
    static SideError stopped() { return {Kind::Stopped, "Stopped before an answer."}; }
    // {"kind": "refused" | "failed" | "stopped", "message"}.
    Json to_json() const;
};

// What the app remembers of one side id.
struct Known {
    std::vector<std::string> bases;           // the session's conversations it forked from
    std::vector<std::string> forks;           // its own forks: the only ids continued without forking
    std::vector<std::uint64_t> stopped_turns;  // stops that came before their process registered
    std::uint64_t last_use = 0;
};

// The watch's times. Tests shorten them.
struct Limits {
    std::chrono::milliseconds watch = 600s;
    std::chrono::milliseconds poll = 100ms;
    std::chrono::milliseconds output_wait = 5s;
};

// One whole question. Refusals change nothing; a fork question that fails
// after the checks has already recorded its base.
[[nodiscard]] std::expected<SideAnswer, SideError> ask(const std::string& side_id, std::uint64_t turn,
                                                       const std::string& cwd, const std::string& resume_sid,
                                                       bool fork, const std::string& question,
                                                       const Limits& limits = {});

// Ends the side id's running process (of that turn, when one is given): true
// when one was ended. A turn whose process has not registered yet is noted,
// so that its registration ends it.
bool stop(const std::string& side_id, std::optional<std::uint64_t> turn);

// Ends every running side process (the app's exit).
void stop_all();

// The exact argument list of a question.
std::vector<std::string> side_args(const std::string& resume_id, bool fork);

// The answer in Claude Code's standard output, or the sentence why there is none.
[[nodiscard]] std::expected<SideAnswer, std::string> parse_answer(std::string_view stdout_text);

// The sentence for a failed run, from its standard error and exit code.
std::string failure_text(std::string_view stderr_text, int exit_code);

// Records a conversation the side id forked from.
void remember_base(const std::string& side_id, const std::string& base);
// Keeps the answer's fork for follow-ups, or clears the answer's id when it
// must not be continued.
void keep_fork(const std::string& side_id, const std::string& resume_id, bool fork, SideAnswer& answer);

// Registers a started process for the side id; false (the process ended)
// when a stop for this turn came first. Replaces and ends an older one.
bool register_child(const std::string& side_id, std::uint64_t turn, process::Child child);

// The record of a side id, if any, as it is now (for tests and diagnostics).
std::optional<Known> known(const std::string& side_id);

// 1 to 64 bytes of ASCII letters, digits, "-" and "_".
bool valid_side_id(std::string_view id);
// 36 characters: "-" at 8, 13, 18 and 23, hexadecimal digits elsewhere.
bool uuid_form(std::string_view id);

}  // namespace corvex::side_chat
