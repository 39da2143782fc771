// Signing this computer in to its team cloud, and what the companion runs
// that change its cloud connection share (sign-in, sign-out, the host metrics
// setting): the one-run slot, the way their companion command is built, the
// sign-in's stop mark, the device label, the binding of this computer's
// signing keys at sign-in and the watched sign-in run that forwards the
// companion's JSON lines to the front end as "cloud-signin-line".
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "command/event.hpp"
#include "cloud/key_binders.hpp"
#include "platform/process.hpp"

namespace corvex::command {
class Host;
class Registry;
}  // namespace corvex::command

namespace corvex::cloud_connect {

// The app's exit: STOPPED (cloud/connect_run) to its highest value (every run, present and
// future, stops), then up to 1 s, looking every 20 ms, for the slot to be
// released.
void stop_on_exit();

inline constexpr std::string_view kBadAddress =
    "Enter an https address with a host name only, such as https://cloud.example.com.";

// The person's own cloud address: none for no address or a blank one; the
// address trimmed, without one trailing "/", host in lower case; or
// `kBadAddress` when it is not "https://" (or "http://" with localhost or
// 127.0.0.1) and a host of letters, digits, "-" and "." with an optional
// port 1-65535, no path, at most 256 bytes, and an allowed origin.
std::expected<std::optional<std::string>, std::string> sign_in_url(const std::optional<std::string>& url);

// "cloud", "connect", "--json", "--no-browser", then "--url" and the address,
// then "--label" and the cleaned label.
std::vector<std::string> sign_in_args(const std::optional<std::string>& label, const std::optional<std::string>& url);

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

// The JSON text of one output line: its first 16384 bytes decoded (bad UTF-8
// replaced) and trimmed, when that begins with "{" and parses; else none.
std::optional<std::string> event_line(std::string_view bytes);

// ---------------------------------------------------------------------------
// Binding this computer's signing keys at sign-in

// (kind, key id) of a key sent for binding, marked bound when the companion
// reports "connected".
using Binding = std::pair<Bindable, std::string>;

// A command ready to run: what goes on its standard input, and the bindings
// to record when the sign-in succeeds.
struct Prepared {
    process::Command command;
    std::optional<std::string> input;
    std::vector<Binding> bindings;
};

// The refusal codes.
inline constexpr std::string_view kAppOnly = "app_only";
inline constexpr std::string_view kChatKey = "chat_key";
inline constexpr std::string_view kTaskKey = "task_key";
inline constexpr std::string_view kOptinKey = "optin_key";
inline constexpr std::string_view kAppKeys = "app_keys";
inline constexpr std::string_view kCancelled = "cancelled";

// What the companion's capabilities offer under "cloud.connect": all keys
// ("chat_key", "print_instance_key", "app_keys"), the chat key alone
// ("chat_key", "print_instance_key"), the task pickup key too (all four).
bool binds_app_keys(const std::optional<Json>& caps);
bool binds_chat_key(const std::optional<Json>& caps);
bool binds_optin_key(const std::optional<Json>& caps);

using Env = std::vector<std::pair<std::string, std::string>>;

// Every key that needs binding (all when not connected, else those not
// marked bound here) signed over the instance key and sent with
// "--app-keys -" as one compact document; the plain command when none
// needs it. A refusal code otherwise ("cancelled" when `run` was stopped
// during the instance-key run).
std::expected<Prepared, std::string> app_keys_binding(const std::filesystem::path& exe,
                                                      const std::filesystem::path& folder,
                                                      const std::vector<std::string>& args, const Env& env,
                                                      bool already_connected, bool optin_offered, std::uint64_t run,
                                                      const KeyBinders& keys);

// The chat key alone with "--chat-key -"; nothing to record.
std::expected<Prepared, std::string> chat_key_binding(const std::filesystem::path& exe,
                                                      const std::filesystem::path& folder,
                                                      const std::vector<std::string>& args, const Env& env,
                                                      std::uint64_t run, const KeyBinders& keys);

// The first `kind` "cloud.instance_key" line's non-empty
// `instance_public_key`, or "app_only" for a line whose `code` says so
// first; "chat_key" when no line decides.
std::expected<std::string, std::string> instance_key_of(std::string_view output);

// For each forwarded line: "connected" marks `bindings` bound here; an
// "error" whose `code` is "chat_key_cleared", "task_propose_key_cleared" or
// "optin_key_cleared" forgets that key here (a failure is one stderr line).
void keep_keys_said(std::string_view line, const std::vector<Binding>& bindings, const KeyBinders& keys);

// The sign-in command by what the companion offers: keys of the app, the
// chat key alone, or the plain sign-in; `keys` offer and tell them.
std::expected<Prepared, std::string> prepare(const std::filesystem::path& exe, const std::filesystem::path& folder,
                                             const std::vector<std::string>& args, const Env& env, std::uint64_t run,
                                             const KeyBinders& keys);

// ---------------------------------------------------------------------------
// The sign-in run

// How one attempt ended, as the front end gets it.
struct ConnectEnd {
    std::optional<int> status;  // the exit code when it ended on its own
    std::uint64_t events = 0;    // JSON lines forwarded
    std::string err;             // the first 8192 bytes of standard error, decoded and trimmed
    std::optional<std::string> problem;

    static ConnectEnd problem_of(std::string text);
    // {"status", "events", "stderr", "problem"}.
    Json to_json() const;
};

// No events, no problem, a non-zero exit, and "unknown command" in the
// lower-cased standard error.
bool says_no_cloud(const ConnectEnd& end);

// Where the forwarded lines go, and the keys they mark bound or forget.
struct EventContext {
    std::vector<Binding> bindings;
    command::Host* host = nullptr;
    command::Event event = "cloud-signin-line";
    KeyBinders keys;
};

// Runs the prepared command (with `input` on standard input), forwarding each
// JSON line as `event` in order, polling every 50 ms: stopped ("cancelled")
// when `run` is stopped, "deadline" past `deadline`, "outdated"/"no_answer"
// past `quiet` without an event (with/without plain text); output coming
// within 2 s of the end is still taken.
ConnectEnd run_connect(process::Command command, const std::optional<std::string>& input,
                       std::chrono::nanoseconds deadline, std::chrono::nanoseconds quiet, std::uint64_t run,
                       const EventContext& context);

inline constexpr std::string_view kAlreadyRunning = "The sign-in is already running.";

// The task of `cloud_connect_start` for a checked address: the outcome, or
// `kAlreadyRunning` when the slot stayed held. `keys` are bound, checked
// for damage first, and unbound by a new team's enrollment.
std::expected<ConnectEnd, std::string> connect(const std::optional<std::string>& url, std::uint64_t run,
                                               command::Host* host, const KeyBinders& keys);

// Registers `cloud_connect_start` and `cloud_connect_cancel`; the sign-in
// binds `keys`.
void register_commands(command::Registry& registry, KeyBinders keys);

namespace testing {
// Replaces the 3 s wait of `turn`; zero restores it.
void set_turn_wait(std::chrono::nanoseconds wait);
// Replaces the sign-in's 1200 s deadline, 40 s quiet limit, the 2 s drain
// and the instance-key run's 20 s; zero restores each.
void set_limits(std::chrono::nanoseconds deadline, std::chrono::nanoseconds quiet, std::chrono::nanoseconds drain,
                std::chrono::nanoseconds instance_key);
}  // namespace testing

}  // namespace corvex::cloud_connect
