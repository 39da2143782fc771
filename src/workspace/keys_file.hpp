// keys.json: one document the front end keeps in the data folder.
//
// The native side checks only its outer shape (an object with a "keys"
// object) and a size limit of 64 KB; it hands the text over and stores new
// text byte for byte through the state files' writer (a temporary sibling, a
// full sync and a rename), so the file is always the old or the complete new
// text.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace corvex::command {
class Host;
class Registry;
}  // namespace corvex::command

namespace corvex::keys_file {

inline constexpr std::size_t LIMIT = 65536;

struct Loaded {
    std::filesystem::path path;
    std::string text;  // empty when there is no file
    std::filesystem::path damaged;  // where a damaged file was set aside; empty when none was
};

// keys.json in the host's data folder; "The app's data folder is not ready
// yet." while the host does not know it.
[[nodiscard]] Result<std::filesystem::path> path(const command::Host* host);

// Reads `file`. A missing or empty file gives an empty text; a damaged one
// (more than 64 KB, not UTF-8, no JSON or without a "keys" object) is set
// aside and named in `damaged`; a link, a pipe or a file that cannot be read
// stays, and the load refuses with the sentence that names it
// (state_file::load_store), so the page saves nothing over it.
[[nodiscard]] Result<Loaded> load(const std::filesystem::path& file);

// Stores `text` whole as `file`. Refuses more than 64 KB ("keys.json would be
// larger than 64 KB."), text that is no JSON (the reader's message) and a
// document without a "keys" object, and a file there that cannot be read; a
// failed write gives "Could not save keys.json.". A refused save leaves the
// file as it was.
[[nodiscard]] Status save(const std::filesystem::path& file, std::string_view text);

// The commands keys_file_load and keys_file_save.
void register_commands(command::Registry& registry);

}  // namespace corvex::keys_file
