// Folder facts the shell needs before the platform module provides them.
// Replaced by the platform module's own functions when it lands.
#pragma once

#include <filesystem>
#include <optional>

namespace corvex::shell::interim {

// $HOME when it is an absolute path, else the passwd entry's home; none when
// neither is known.
std::optional<std::filesystem::path> home();

// $XDG_DATA_HOME/com.corvex.workspace when XDG_DATA_HOME is absolute, else
// ~/.local/share/com.corvex.workspace; none without a home.
std::optional<std::filesystem::path> app_data_dir();

}  // namespace corvex::shell::interim
