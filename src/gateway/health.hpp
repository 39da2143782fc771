// The companion's capabilities document, as every operation on the
// companion asks for it first, and the app data folder of the health page.
//
// The running service's own document always wins and is never stored. Else
// "cor-vex capabilities --json" is run (8 s) and its outcome kept in one
// process-wide slot: a document for 120 s, a failure for 6 hours. The slot's
// lock is held only to read or store it, never while the companion runs.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

}  // namespace corvex::health
