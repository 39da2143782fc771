// Where the companion program keeps its data on this computer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace corvex::bus {

// The companion's data folder: $COR_VEX_DATA_DIR when it is set to an
// absolute path, else $XDG_DATA_HOME/cor-vex when that is absolute, else
// ~/.local/share/cor-vex. Relative or empty values count as unset. Never
// fails and creates nothing.
std::filesystem::path data_dir();

// UTC time as "YYYY-MM-DDTHH:MM:SS.ffffffZ", the fraction in microseconds.
std::string rfc3339(std::uint64_t seconds, std::uint32_t micros);

}  // namespace corvex::bus
