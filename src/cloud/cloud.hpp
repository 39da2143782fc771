// The cloud status of this computer or of a project on a host, as one card
// for the front end, and the vault proof of a project.
//
// A status read tries, in order: the status cache (60 s, per account epoch),
// the companion's local service (kind "cloud.status"; the service is never
// started for it), then the command line (`cloud status --json` joined with
// the text form `cloud status` after the marker). A service card of a
// connected computer without a team-stop block is completed from the
// command line. Every good card of this computer is observed by the account
// scope before it is stored, and a read overtaken by an account switch runs
// once more; a second overtaking answers `account_scope::changed`.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/json.hpp"
#include "cloud/account_scope.hpp"
#include "hostfs/hostfs.hpp"

namespace corvex::cloud {

// The line between the JSON status and its text form in one answer.
inline constexpr std::string_view kMarker = "@@CORVEX-CLOUD-HUMAN@@";
inline constexpr std::string_view kNotInstalled = "Corvex is not installed on this computer.";
inline constexpr std::string_view kNeedsUpdate = "This Corvex has no cloud command. Update it in Settings \u203a Corvex.";
inline constexpr std::chrono::seconds kStatusKeep{60};

// The labels of the text form that the card reads.
inline constexpr std::array<std::string_view, 5> kCardLabels = {"Workspace", "Rights", "Last contact", "Project",
                                                                "Capture gate"};
using StatusLabels = std::unordered_map<std::string, std::string>;

// The labelled lines of a text form, label to value, the first line of a
// label winning. Only the labels the card reads are kept: the companion's
// answer may carry any number of others, and they would only take memory.
StatusLabels status_labels(std::string_view text);

// The status card of one answer (JSON, optionally the marker and the text
// form). Never fails: an answer without JSON gives {"ok": false, "error"}.
Json parse_status(std::string_view answer);

// The project scope: a shared project whose vault is proven for a cloud gets
// that `cloud`; proven for another cloud than the card's, it becomes a
// project of another account.
void scope_project(Json& card);

// The cloud status of this computer (see the header). `fresh` skips only the
// cache lookup.
Json status(const std::optional<std::string>& folder, bool fresh);

// A copy of the fresh status cache entry under `key`.
std::optional<Json> cached(const std::string& key);

// The card of the service's answer; none when it is no usable local-read
// answer.
std::optional<Json> status_route(std::string_view answer, bool with_project);

// The command-line stage of `status` in `root`.
Json status_cli(const std::string& root);

// The status of a folder at a place: this computer through `status`, a host
// through its companion (cached per alias and folder).
Json status_at(const hostfs::At& at, const std::optional<std::string>& folder, bool force);

// Reads the status on a host (three companion runs at most).
Json host_status(const hostfs::At& at, const std::string& folder);

// Records the proof of the folder's vault against the cloud this computer is
// connected to now; true when it was recorded (and written).
bool prove_at(const hostfs::At& at, const std::string& folder, const std::optional<std::string>& expected_vault);

// Drops every status cache entry read under `epoch` (the status cache's
// forget at an account switch).
void forget_account(std::uint64_t epoch);

// Empties the whole status cache.
void forget_all();

namespace testing {
// Milliseconds since the Unix epoch for `checked_at`; empty restores it.
void set_now_ms(std::function<std::int64_t()> now);
// Runs between an attempt's read and its account check (tests of a switch
// during a read); empty removes it.
void set_after_read(std::function<void()> hook);
// The number of entries in the status cache.
std::size_t cached_entries();
}  // namespace testing

}  // namespace corvex::cloud
