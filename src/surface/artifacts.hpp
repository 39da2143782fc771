// The artifact operations as the front end reaches them: the listed-paths
// gate first, then the withheld check, so that a key file or ".env" that a
// transcript happens to name is never shown, compared or opened from the
// chat view.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "hostfs/hostfs.hpp"
#include "platform/desktop.hpp"
#include "session_data/files.hpp"

namespace corvex::surface {

// Why the artifact may not be shown: the gate's refusal, or the withheld
// check's sentence for an existing file (a secret name even when missing);
// none when it may.
std::optional<std::string> artifact_refusal(const hostfs::At& at, const std::filesystem::path& path);

[[nodiscard]] Result<session_data::FileView> read_artifact(const hostfs::At& at, const std::filesystem::path& path);
[[nodiscard]] Status open_artifact(const hostfs::At& at, const std::filesystem::path& path, bool reveal,
                                   platform::Desktop& desktop = platform::system_desktop());

}  // namespace corvex::surface
