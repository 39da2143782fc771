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
};

// keys.json in the host's data folder; "The app's data folder is not ready
// yet." while the host does not know it.
[[nodiscard]] Result<std::filesystem::path> path(const command::Host* host);

// Reads `file`. A missing file gives an empty text; a folder, a link or any
// other non-file gives "It is not a file."; more than 64 KB gives "It is
// larger than 64 KB."; text that is not UTF-8 gives the reader's text.
[[nodiscard]] Result<Loaded> load(const std::filesystem::path& file);

// Stores `text` whole as `file`. Refuses more than 64 KB ("keys.json would be
// larger than 64 KB."), text that is no JSON (the reader's message) and a
// document without a "keys" object; a failed write gives "Could not save
// keys.json.". A refused save leaves the file as it was.
[[nodiscard]] Status save(const std::filesystem::path& file, std::string_view text);

// The commands keys_file_load and keys_file_save.
void register_commands(command::Registry& registry);

}  // namespace corvex::keys_file
