// The companion's data folder on this computer, where its agents, diaries,
// workers and the per-launch key live.
#pragma once

#include <filesystem>

namespace corvex::instance {

// The companion's data folder, worked out afresh at every call:
// $COR_VEX_DATA_DIR; else the XDG data folder when the layout file says
// mode = "xdg"; else the legacy ~/.cor-vex when it holds data; else the XDG
// config folder when it alone holds data; else the XDG data folder. Blank or
// relative variables count as unset, and home is never relative. Never fails
// and creates nothing.
std::filesystem::path data_dir();

// Whether one of the data markers (stats.json, sessions, vectors, graphs,
// knowledge) directly in `folder` has content; every error counts as none.
bool has_data(const std::filesystem::path& folder);

}  // namespace corvex::instance
