// The organisation's managed configuration: what an organisation that deploys
// Corvex puts in machine policy (its team cloud, how the app updates, an
// enrolment token), read afresh on every call into one view, and the managed
// enrolment of this device with that token.
//
// Machine policy on this platform is two files in /etc/corvex: "managed.json"
// (the configuration: a JSON object of dotted member names or nested objects)
// and "enrollment.json" (the member `token`). A file counts only when it and
// its folder are root's, writable by nobody else, and not links; anything
// else in their place is ignored as absent, with one line on stderr naming
// the path and why. Nothing is cached or written back.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "cloud/key_binders.hpp"
#include "platform/process.hpp"

namespace corvex::command {
class Host;
class Registry;
}  // namespace corvex::command

namespace corvex::updater {
struct Settings;
}

namespace corvex::managed {

// The two policy places.
enum class Place { Managed, Enrollment };

// The leaves of one place in document order: dotted name to value (a string,
// or a whole number 0-4294967295).
using Values = std::vector<std::pair<std::string, Json>>;

// One read: the values, none when the place is absent, or the sentence why
// it could not be read (it starts with the place's label).
using Read = std::expected<std::optional<Values>, std::string>;

// Where machine policy comes from.
class PolicySource {
public:
    virtual ~PolicySource() = default;
    // The place's label: the path of its file.
    virtual std::string label(Place place) const = 0;
    virtual Read read(Place place) const = 0;
};

// Limits of one read.
inline constexpr std::size_t kMaxBytes = 65536;
inline constexpr std::size_t kMaxValues = 256;
inline constexpr std::size_t kMaxValueBytes = 8192;

// Policy files in `dir` that must belong to `owner` (root outside tests).
class FilePolicy final : public PolicySource {
public:
    explicit FilePolicy(std::filesystem::path dir = "/etc/corvex", uid_t owner = 0);
    std::string label(Place place) const override;
    // Absent: no folder or no file, or one that is ignored (not the owner's,
    // writable by group or others, a link, not a regular file or folder).
    // Errors: "<path>: cannot open (error N)" (errno), "<path> holds more
    // than 65536 bytes", "<path> is not a JSON object", "member `x` is set
    // twice", "<path>: x: unsupported value type <JSON type>", "<path>: x
    // holds more than 8192 bytes". Leaves past the 256th are not read.
    Read read(Place place) const override;

private:
    std::filesystem::path m_dir;
    uid_t m_owner;
};

// Adds the leaves of `value` under `prefix` to `out` in document order: an
// object's members recursively ("prefix.key", the key alone at the top), any
// other value as a leaf. A path stored twice fails with "member `path` is set
// twice".
[[nodiscard]] std::expected<void, std::string> flatten(std::string_view prefix, const Json& value, Values& out);

// The trimmed text of a string member of 1 to 512 bytes, else "member `name`
// must be a non-empty string".
[[nodiscard]] std::expected<std::string, std::string> text(std::string_view name, const Json& value);

// Whether `url` is an allowed cloud origin: "https://" and an authority, or
// "http://" with localhost, 127.0.0.1 or [::1]; an optional port, one
// trailing "/" at most, no path, query, fragment or user part.
bool is_origin(std::string_view url);

// The view of the managed configuration.
struct ManagedView {
    bool managed = false;
    std::optional<std::string> location;
    std::optional<std::string> org;
    std::optional<std::string> url;
    std::optional<std::string> updates_mode;
    std::optional<std::string> feed;
    std::optional<std::string> error;
    bool enrollment = false;
    std::optional<std::string> held;

    // `managed`, `location`, `org`, `url`, `updates_mode`, `feed`, `error`,
    // `enrollment`, `held`, in that order.
    Json to_json() const;
};

inline constexpr std::string_view kSchema = "corvex.managed-config/v1";

// The view of one read of the Managed place labelled `location`.
ManagedView view_of(const std::string& location, const Read& read, bool enrollment);

// The enrolment token: the Enrollment place's string `token`, trimmed, 16 to
// 512 characters, each from "!" to "~". None for every failure, silently.
std::optional<std::string> enrollment();

// Reads both places and answers the view.
ManagedView current();

// The view's `managed`, without looking at the Enrollment place.
bool is_managed();

// What the updater does this run, decided once at start from the view.
struct Feed {
    enum class Kind { Unchanged, Held, Replaced };
    Kind kind = Kind::Unchanged;
    std::string endpoint;  // for Replaced: the manifest address
};

// Held when the view holds updates back; Replaced with its feed; otherwise
// Unchanged.
Feed feed_of(const ManagedView& view);

// The updater's settings under `feed`: Held gives none (no update is looked
// for); Replaced puts the feed in place of the configured endpoint and its
// signature address (the feed's own ".minisig"), keeping the public key,
// which is still required (no settings file gives a key-less setting that
// the updater refuses); Unchanged gives `settings` back.
std::optional<updater::Settings> with_feed(const Feed& feed, std::optional<updater::Settings> settings);

// ---------------------------------------------------------------------------
// Managed enrolment

// The command that enrols: the companion with "cloud", "connect",
// "--enrollment-token-stdin"; our environment overlaid with `env`, then
// COR_VEX_CLOUD_ENROLLMENT_TOKEN removed and NO_COLOR=1; in `folder`.
process::Command enroll_command(const std::filesystem::path& program, const std::filesystem::path& folder,
                                const std::vector<std::pair<std::string, std::string>>& env);

// A finished enrolment run: exit code 0, and both outputs joined.
struct Enrolled {
    bool success = false;
    std::string output;
};

inline constexpr std::string_view kTooLong = "it took too long";
inline constexpr std::string_view kStopped = "it was stopped";

// Runs `command` with `secret` and a line feed on its standard input (never
// in its arguments or environment), both outputs piped and kept up to 64 KiB
// each, polling every 25 ms. Past `limit` the whole group is ended: "it took
// too long"; when `stopped` says so at a poll, likewise: "it was stopped".
// After the exit, output is collected at most 2 s more (never past the
// limit). The output: each stream decoded (bad UTF-8 replaced), trailing
// white space removed, empty ones dropped, joined by a line feed, standard
// output first. Errors: "cor-vex did not start: " and the system's text; a
// failed poll's text.
std::expected<Enrolled, std::string> run_enroll(process::Command command, std::string_view secret,
                                                std::chrono::nanoseconds limit,
                                                const std::function<bool()>& stopped = {});

// CRLF line ends, ending with one empty line.
std::string terminal_text(std::string_view text);

// The terminal that shows the enrolment's progress.
struct Terminal {
    command::Host* host = nullptr;
    std::string id;
};

// Enrols this device when a token is configured: none without a token, else
// the terminal text of what happened, with every copy of the token (also its
// JSON-escaped form) replaced by "[token]". With a terminal, its progress
// line goes there first. `run` is the sign-in attempt it belongs to: the run
// ends when that attempt is stopped (the app's exit included). A new team
// unbinds `keys`.
std::optional<std::string> enroll_provisioned(const std::filesystem::path& folder,
                                              const std::optional<Terminal>& terminal, std::uint64_t run,
                                              const cloud_connect::KeyBinders& keys);

// Registers `managed_config`.
void register_commands(command::Registry& registry);

namespace testing {
// Replaces the policy source (null: the machine's again).
void set_source(std::shared_ptr<const PolicySource> source);
// Replaces the 120 s limit and the 2 s drain of the enrolment; zero restores.
void set_enroll_limits(std::chrono::nanoseconds limit, std::chrono::nanoseconds drain);
}  // namespace testing

}  // namespace corvex::managed
