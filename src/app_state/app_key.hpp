// The per-launch app key.
//
// Each launch of the desktop application makes a fresh random key and leaves
// it in the companion's data folder ("agents/app-launch.key", mode 600), so
// that the companion can recognise calls made by the running application: the
// key travels as the variable COR_VEX_APP_KEY and the header x-corvex-app-key.
// The folder and file are written without following links; a link or a folder
// in the way means no key for this launch, never a write somewhere else.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>

namespace corvex::app_key {

using Pair = std::pair<std::string, std::string>;

inline constexpr const char* ENV_NAME = "COR_VEX_APP_KEY";
inline constexpr const char* HEADER_NAME = "x-corvex-app-key";

// Makes this launch's key in the companion's data folder `companion_dir`,
// once per process; later calls do nothing. Never fails: a key that cannot be
// made leaves the launch without one.
void at_launch(const std::filesystem::path& companion_dir);

// Makes a key and writes it to `folder`/agents/app-launch.key, replacing an
// earlier key file. None when the folder cannot be made, a link or a
// non-folder stands in the way, or the random source fails.
std::optional<std::string> write_in(const std::filesystem::path& folder);

// ("COR_VEX_APP_KEY", key), or none before at_launch or without a key.
std::optional<Pair> launch_env();
// ("x-corvex-app-key", key), or none before at_launch or without a key.
std::optional<Pair> header();

// Fills `buffer` from the kernel's secure random source; false when it fails
// or the buffer is longer than 4294967295 bytes.
bool random(std::span<std::byte> buffer);

// Removes the key file from the companion's data folder `companion_dir` when
// it still holds this launch's key; a key written by a later launch stays.
// Best effort: nothing is reported.
void at_exit(const std::filesystem::path& companion_dir);

namespace testing {
// Sets this launch's key as `at_launch` would have (none: a launch without
// a key), without writing a file.
void set_key(std::optional<std::string> key);
}  // namespace testing

}  // namespace corvex::app_key
