// The one lookup of the companion program `cor-vex` on this computer, done
// afresh at every call so that a companion installed while the app runs is
// found by the next start.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corvex::attach {

// The folders searched, in order: the login shell's PATH as last captured
// (no capture is started), the process's PATH, ~/.cargo/bin, ~/.local/bin,
// /opt/homebrew/bin, /usr/local/bin. Only absolute entries are kept: a
// relative one would name a folder relative to wherever the app happens to run.
std::vector<std::filesystem::path> search_list();

// A regular file this process may execute.
bool is_executable(const std::filesystem::path& path);

// The first folder of `search_list` holding an executable regular "cor-vex".
std::optional<std::filesystem::path> binary();

}  // namespace corvex::attach
