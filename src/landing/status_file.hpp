// Where this computer's Landing host keeps its status file. The host's own
// configuration ("queue/etc/corvex-host.toml" in the app's data folder)
// names its state folder under `state_dir`; without that configuration this
// computer has no Landing host. Read afresh on every call.
#pragma once

#include <filesystem>
#include <optional>

namespace corvex::landing {

// "status.json" in the Landing host's state folder, or none when its
// configuration file cannot be read as text. The state folder is the trimmed
// `state_dir` of the configuration: "~" is `home`, "~/x" (or "~\x") is x
// below `home`, an absolute path is itself, anything else is taken below the
// configuration's own folder ("queue/etc"); a file that does not parse, or a
// `state_dir` that is missing, not a string or blank, gives "queue/state".
// An absent home stands in as the empty path. Nothing checks that the status
// file or its folder exist.
std::optional<std::filesystem::path> local_status_file(const std::filesystem::path& data_dir,
                                                       const std::optional<std::filesystem::path>& home);

}  // namespace corvex::landing
