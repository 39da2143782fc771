// The companion runs that change this computer's cloud connection (sign-in,
// sign-out, the host metrics setting): the one-run slot they share, the way
// their companion command is built, the sign-in runs' stop generation and
// this computer's device label.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/process.hpp"

namespace corvex::cloud_connect {

// A sign-in run whose generation is at most this value stops at its next look.
// It only ever grows.
extern std::atomic<std::uint64_t> STOPPED;

// Raises STOPPED to `run` when it is lower, as one atomic maximum; never lowers it.
void raise_stop(std::uint64_t run);

// A label as the cloud shows it: control characters (U+0000-U+001F,
// U+007F-U+009F) dropped, white space trimmed, the first 64 characters kept
// and trimmed again. None when that is empty or starts with "-". Text that is
// not UTF-8 is read with each bad sequence replaced.
std::optional<std::string> clean_label(std::string_view text);

// This computer's device label: COMPUTERNAME when it is UTF-8 and cleans to a
// label; else the first line of what the `hostname` program prints, cut at
// its first ".", cleaned. None when neither gives one (also when `hostname`
// cannot run, fails or takes more than 5 s). Never fails; runs a program, so
// call it off the UI thread.
std::optional<std::string> device_label();

// The one-run slot: true while a sign-in, a sign-out or a metrics change
// runs. Only its holder clears it (through `Running`).
extern std::atomic<bool> RUNNING;

// Sets `flag` by an atomic swap; while it was already set, sleeps 20 ms and
// swaps again, giving up (false, the flag left to its holder) once `wait`
// has passed since the call. True: the caller now holds the flag.
bool take_turn(std::atomic<bool>& flag, std::chrono::nanoseconds wait);

// The guard of a held slot: clears RUNNING when it goes, whichever way the
// holder's task ends (an exception included).
class Running {
public:
    Running() = default;
    ~Running();
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
    Running(Running&& other) noexcept : m_held(std::exchange(other.m_held, false)) {}
    Running& operator=(Running&&) = delete;

private:
    friend std::optional<Running> turn();
    explicit Running(bool held) : m_held(held) {}
    bool m_held = false;
};

// `take_turn` on RUNNING with a wait of 3 s (tests shorten it): the guard,
// or none when the slot stayed held.
std::optional<Running> turn();

// The variable the companion's logging library reads its filter from. The
// companion documents it; kept here as the one place that names it.
inline constexpr std::string_view kLogFilterVar = "RUST_LOG";

// The companion command of a connection run, built and not started: the
// executable with `args`, the `env` pairs set over our own variables, then
// COR_VEX_CLOUD_ENROLLMENT_TOKEN removed, NO_COLOR=1, COR_VEX_LOG=error, the
// log filter "error", COR_VEX_NO_BROWSER=1; in `folder`, no standard input,
// both outputs piped, in a process group of its own.
process::Command connect_command(const std::filesystem::path& exe, const std::filesystem::path& folder,
                                 const std::vector<std::string>& args,
                                 const std::vector<std::pair<std::string, std::string>>& env);

// The working folder of those runs: the home folder when it is absolute and
// an existing folder, else the system's temporary folder.
std::filesystem::path run_dir();

namespace testing {
// Replaces the 3 s wait of `turn`; zero restores it.
void set_turn_wait(std::chrono::nanoseconds wait);
}  // namespace testing

}  // namespace corvex::cloud_connect
