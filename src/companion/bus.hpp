// Where the companion program keeps its data on this computer.
#pragma once

#include <filesystem>

namespace corvex::bus {

// The companion's data folder: $COR_VEX_DATA_DIR when it is set to an
// absolute path, else $XDG_DATA_HOME/cor-vex when that is absolute, else
// ~/.local/share/cor-vex. Relative or empty values count as unset. Never
// fails and creates nothing.
std::filesystem::path data_dir();

}  // namespace corvex::bus
