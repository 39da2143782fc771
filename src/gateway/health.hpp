// The companion's health: its capabilities document, as every operation on
// the companion asks for it first; the health page (the companion's own check
// and the integrations it found, remembered ten minutes); its versions and
// the person's pin, its service and proxy, its security and telemetry
// posture; the fixes the page runs quietly and the command lines of those it
// runs in a terminal.
//
// The running service's own capabilities document always wins and is never
// stored. Else "cor-vex capabilities --json" is run (8 s) and its outcome
// kept in one process-wide slot: a document for 120 s, a failure for 6 hours.
// The slots' locks are held only to read or store, never while the companion
// runs. Everything that runs the companion blocks: call it from a worker.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace corvex::health {

namespace fs = std::filesystem;

// How long the slot counts.
inline constexpr std::chrono::seconds kCapsFor{120};
inline constexpr std::chrono::seconds kCapsFailureFor{21600};
// The limit of the command-line capabilities run.
inline constexpr std::chrono::seconds kCapsLimit{8};

// The capabilities document, or none when it cannot be had.
std::optional<Json> caps();

// Empties the slot, so that the next `caps()` asks again (after a change of
// the companion from the health page).
void forget_caps();

// True when the verb stands in the group in any form, whatever its ways.
bool has(const std::optional<Json>& caps, std::string_view group, std::string_view verb);

// One document of `kind`: the GET route of the kind on a service that listens
// now (never started here), filled with `params`; else, when `caps` give the
// verb to the command line, the companion run with `argv` under `limit`.
// Only a document whose `kind` is `kind` is returned; none otherwise.
std::optional<Json> kind_doc(const std::optional<Json>& caps, std::string_view group, std::string_view verb,
                             std::string_view kind, const std::vector<std::string>& argv,
                             const std::vector<std::pair<std::string, std::string>>& params,
                             std::chrono::seconds limit);

// At start: remembers the app data folder (a second call keeps the first)
// and loads the person's hold of the companion's service.
void init(const fs::path& data_dir);

// The folder given to `init`, or none before it.
std::optional<fs::path> data_dir();

// What the page shows of the access proxy.
struct Proxy {
    bool running = false;
    std::uint16_t port = 0;
};

// The facts the page shows that session folders own: the access proxy's
// state (access/) and whether Claude Code's user configuration names the
// companion's server (attach/). The command handlers' registrar hands them
// in; an empty one reads as a proxy that is down and a configuration without
// the server.
struct Facts {
    std::function<Proxy()> proxy;
    std::function<bool()> claude_names_companion;
};

// ---------------------------------------------------------------------------
// The health page

// How long a health document is handed back without a new check.
inline constexpr std::chrono::seconds kHealthFor{600};
// The limits of the two runs of a check.
inline constexpr std::chrono::seconds kDoctorLimit{180};
inline constexpr std::chrono::seconds kIntegrationsLimit{60};

// The health document {checked_at, version, doctor, doctor_error,
// integrations, integrations_error}. Without `force` a document younger than
// 600 s is handed back. One check runs at a time; a call that waited for a
// running check answers that check's document. A check reads `facts`' Claude
// Code configuration. Never fails.
Json health(bool force, const Facts& facts);
// The remembered health document, whatever its age.
std::optional<Json> last_health();
// Forgets the service channel, the capabilities document and the health
// document, so that the next reads ask the companion again.
void changed();

// Whether one check of the doctor document needs the person's attention.
bool doctor_needs(const Json& check);
// One check's advice {id, title, severity, detail, actions}, or none when it
// has no usable title and detail.
std::optional<Json> doctor_advice(const Json& advice);
// True for the integration the app sets up itself ("Claude Code").
bool set_up_in_app(std::string_view name);

// ---------------------------------------------------------------------------
// Versions, services, posture and actions

// The pin file in the data folder.
inline constexpr std::string_view kPinFile = "corvex-pinned-version";

// {state "ok", via, current, active, kept, receipt, pinned, auto_update,
// notify_only, pinned_here}, or {state "unsupported" | "error", why,
// current, kept, pinned_here}. Never fails.
Json versions();
// {service {listening, local_read, version, stopped_by_you, autostart},
// proxy {up, port}, capabilities}, the proxy as `facts` tell it. Never fails.
Json services(const Facts& facts);
// {security, telemetry}: the two status documents as context answers.
Json posture();
// Runs one quiet action (service, proxy, secrets, telemetry) through the
// login shell in the home folder; the error is one sentence.
[[nodiscard]] Status quiet(std::string_view id);

// The command line of a terminal action of the page (doctor and setup
// fixes, update, pin and unpin, secrets off, proxy disable); none for an
// unknown id or an invalid version.
std::optional<std::string> action_line(std::string_view id);
// Sets the person's hold of the service for "service-stop" and
// "service-disable", clears it for "service-start" and "service-enable";
// any other id changes nothing.
void before_action(std::string_view id);
// The shell step appended to an update line that records the pinned
// `version` in the pin file (or removes the file, without a version); empty
// without a data folder or for a path holding a line feed.
std::string pin_note(std::optional<std::string_view> version);
// Three dot-separated parts of one to four ASCII digits ("0.5.2").
bool valid_version(std::string_view text);
// The object's `version` string, trimmed, leading "v"s removed: 1 to 40
// bytes of ASCII letters, digits, ".", "-" and "+" beginning with a digit.
std::optional<std::string> version_in(const Json& object);
// `version_in` of an object, or of a bare value read as its `version`.
std::optional<std::string> named_version(const Json& value);

}  // namespace corvex::health
