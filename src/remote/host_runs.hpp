// The tmux sessions the app pinned on hosts, by workspace session id, kept
// in "cloud-host-runs.json" in the data folder so a restart finds them again.
//
// The map is loaded on first use (records that are not `HostRun::valid` are
// dropped); every change is saved at once while the map's lock is held, so
// the file always holds one state of the map. A file that does not read as
// a map of records is moved aside (".damaged"): the first save would
// otherwise replace every run it held.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "remote/remote.hpp"

namespace corvex::remote {

// Both paths pass `pin_ok`: the record names its own tmux program and server.
bool pinned(const HostRun& run);

// The record's own tmux prefix when pinned, else "tmux -L cloud".
std::string run_tmux(const HostRun& run);

// A copy of the session's record, or none.
std::optional<HostRun> host_run(std::string_view id);

// Records (replacing an older record of the id) and saves.
void set_run(std::string_view id, HostRun run);

// Removes the session's record and saves.
void forget_run(std::string_view id);

// Writes the map as one compact JSON object; nothing before `init`.
void save_runs(const std::map<std::string, HostRun>& runs);

namespace testing {
// Forgets the loaded map, so the next use reads the file again.
void reset_runs();
}  // namespace testing

}  // namespace corvex::remote
