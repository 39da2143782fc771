// Signing this computer out of the team cloud: the front-end command
// `cloud_sign_out`, its task (the one-run slot, `cor-vex cloud disconnect`
// within 45 s), the timed runner of a prepared companion command that the
// host metrics setting shares, and the reading of the outcome.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "platform/process.hpp"

namespace corvex::command {
class Registry;
}  // namespace corvex::command

namespace corvex::cloud_sign_out {

// What a prepared command left: both outputs decoded (invalid UTF-8
// replaced) and trimmed, whether it exited on its own, and its exit code
// (meaningful only then; -1 for an end by a signal).
struct RunResult {
    std::string out;
    std::string err;
    bool exited = false;
    int code = -1;
};

// Each output stream keeps at most this many bytes; the rest is read and dropped.
inline constexpr std::size_t kStreamCap = std::size_t{1} << 20;

// Starts `command` (its outputs piped), reads each piped stream on a thread
// of its own, polls the child every 25 ms and ends its process group once
// `limit` has passed (or a poll fails): not exited. Afterwards each stream is
// awaited at most 2 s; a stream that has not ended by then gives an empty
// text, and its reader is told to stop and joined. The error is the start
// failure's system text.
std::expected<RunResult, std::string> run(process::Command command, std::chrono::nanoseconds limit);

// The outcome of a sign-out, as the front end gets it.
enum class SignOutEnd { SignedOut, NotConnected, Pending, Refused, Outdated, NotInstalled, NoAnswer, Failed };
std::string_view to_string(SignOutEnd end);

// The outcome of a finished run: not exited is "no_answer"; exit 0 reads
// standard output ("Nothing was removed" anywhere, then "Not connected" at
// the start, both with case); another code reads the ASCII-lower-cased
// standard error ("unknown command"/"unknown subcommand", then "did not end
// this instance").
SignOutEnd classify(bool exited, int code, std::string_view out, std::string_view err);

// The sign-out task: takes the slot, finds the companion, runs it and
// classifies. Blocks (up to 3 s for the slot and 45 s for the run).
SignOutEnd sign_out();

// Registers `cloud_sign_out`.
void register_commands(command::Registry& registry);

namespace testing {
// Replaces the 45 s limit of the sign-out run; zero restores it.
void set_limit(std::chrono::nanoseconds limit);
// Replaces the 2 s each stream is awaited after the end; zero restores it.
void set_stream_wait(std::chrono::nanoseconds wait);
}  // namespace testing

}  // namespace corvex::cloud_sign_out
