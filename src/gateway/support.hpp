// Crash reports of the app itself, sent to its maker only with the person's
// consent, and where the person writes to for help.
//
// A fatal error (an uncaught exception, an exception escaping a command, a
// fatal signal) only writes its report to "crash-pending.json"; the next start
// sends it once. Reports from the front end are sent at once. Every free text
// passes through `scrub` before it is written or sent. Sending is one POST by
// `curl` with the body on its standard input; at most five attempts per run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"
#include "base/json.hpp"

namespace corvex::command {
class Registry;
}  // namespace corvex::command

namespace corvex::support {

// The consent version under which a decision counts.
inline constexpr std::uint32_t kConsentVersion = 2;

// A report handed in by the front end (also built for a fatal error).
struct CrashIn {
    std::string kind;  // "error", "panic" or "rejection"; anything else is sent as "error"
    std::string message;
    std::string stack;  // one frame a line

    // `kind` is required; a missing `message` or `stack` is the empty text.
    static std::expected<CrashIn, std::string> from_json(const Json& v);
};

// The content of "crash-reports.json".
struct CrashConfig {
    bool enabled = false;
    std::optional<std::string> endpoint;
    std::optional<std::string> decided_at;
    std::uint32_t consent = 0;
    // The decision counts only under the current consent version.
    bool sends() const { return enabled && consent >= kConsentVersion; }
};

struct CrashStatus {
    bool enabled = false;
    std::optional<std::string> endpoint;
    std::optional<std::string> destination;
    bool reconfirm = false;
    std::optional<std::string> decided_at;
    std::uint32_t sent = 0;
    std::string support;
};
Json to_json(const CrashStatus& s);

// "off", "no_endpoint", "limit", "sent", or {"failed": reason}.
struct Outcome {
    std::string word;                   // empty when failed
    std::optional<std::string> failed;  // the scrubbed reason
    static Outcome of(std::string w) { return {std::move(w), std::nullopt}; }
    static Outcome failure(std::string_view reason);
    bool operator==(const Outcome&) const = default;
};
Json to_json(const Outcome& o);

// Remembers the data folder; only the first call counts.
void init(const std::filesystem::path& data_dir);
// Installs the fatal-error recorders: the terminate handler and the
// fatal-signal handlers; from then on `record_panic` records too (the shell
// hands it to the dispatcher for exceptions that escape a command). The signal
// handler only writes a record prepared beforehand (at install and on every
// consent change), so it stays async-signal-safe.
void install_panic_hook(std::string version);
// Records a fatal error: with consent, writes its report to
// "crash-pending.json" (replacing an earlier one). Never throws.
void record_panic(std::string_view message, std::string_view where) noexcept;
// Sends a report left by an earlier run, once; an unparsable one stays.
void send_pending();

// The settings file; missing, unreadable or invalid gives the defaults.
CrashConfig read_config(const std::filesystem::path& path);
// An environment variable that is set, valid UTF-8 and not blank.
std::optional<std::string> env(const char* name);
// The endpoint to use (environment before stored before built-in), or none.
std::optional<std::string> endpoint(const std::optional<std::string>& stored,
                                    const std::optional<std::string>& from_env);
// 32 lowercase hexadecimal digits.
std::string new_id();
// The crash report document (contract "cloud-crash-report/1").
Json build_report(const CrashIn& input, std::string_view version, std::string_view at, std::string_view id);
// One send attempt. Never fails: every problem is an outcome.
Outcome send_with(const CrashConfig& settings, const std::optional<std::string>& from_env, const Json& document);
// Builds a report of `input` and sends it at once.
Outcome report(const CrashIn& input, std::string_view version);
// Stores the person's decision; the status after it, or the error sentence.
[[nodiscard]] Result<CrashStatus> set_enabled(bool enabled);
CrashStatus status();

// CORVEX_SUPPORT_ADDRESS when it holds an at sign and no white space, else
// the built-in address.
std::string support_address();
// "mailto:" + address + "?subject=" + "Corvex " + version, spaces as "%20".
std::string mail_link(std::string_view address, std::string_view version);

// Test hooks: forget the data folder and the send counter; the curl program.
void reset_for_tests();
void set_curl_for_tests(std::string program);

// `crash_reports_status`, `crash_reports_set`, `crash_report_send`.
void register_commands(command::Registry& registry);

}  // namespace corvex::support
