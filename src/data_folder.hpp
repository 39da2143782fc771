// Where the app keeps its state: "com.corvex.workspace" under
// $XDG_DATA_HOME, else under ~/.local/share. The desktop app and every
// sub-program compute it the same way.
#pragma once

#include <filesystem>
#include <optional>

#include "error.hpp"

namespace corvex::data_folder {

// The person's home folder: $HOME when it is an absolute path, else the
// passwd entry's; none when neither gives one.
std::optional<std::filesystem::path> home();

// The data folder's path; not created. A relative XDG_DATA_HOME or HOME
// counts as unset (HOME then comes from the passwd entry). Fails only when no
// home folder can be found at all.
[[nodiscard]] Result<std::filesystem::path> path();

// The data folder, created with mode 0700 (and its missing parents) when it
// does not exist yet. An existing folder is left as it is.
[[nodiscard]] Result<std::filesystem::path> ensure();

}  // namespace corvex::data_folder
