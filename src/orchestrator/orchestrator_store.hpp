// The Orchestrator log: a JSON document the front end keeps (events, outbox,
// receipts) and the native side only checks and stores, byte for byte, as
// "orchestrator.json" beside the workspace file.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"

namespace corvex::command {
class Registry;
}  // namespace corvex::command

namespace corvex::orchestrator_store {

inline constexpr std::size_t kMaxLogBytes = 8u << 20;

// The parsed document, or the sentence of the first rule it breaks.
[[nodiscard]] Result<Json> validate(std::string_view text);

// The stored text; "" when there is none. A damaged file (too large, not
// UTF-8, failing the check) is moved aside and one that cannot be read is
// left; both refuse with a sentence that names the file (see
// state_file::load_store), so the page says so and saves nothing over it.
[[nodiscard]] Result<std::string> orchestrator_load(const std::filesystem::path& workspace_file);

// Checks `text` and replaces the file with it (synced before the rename).
[[nodiscard]] Status orchestrator_save(const std::filesystem::path& workspace_file, std::string_view text);

// Shared by the stores of front-end documents beside the workspace file:
// state_file::load_store with at most `limit` bytes and `check`; the text,
// "" for a missing or empty file, or the sentence for one set aside or left
// unread.
[[nodiscard]] Result<std::string> load_checked(const std::filesystem::path& file, std::size_t limit,
                                               const std::function<Status(std::string_view)>& check);

// state_file::save_store: writes `text` as `file` (0600), unless what is
// there cannot be read or was left unread by a load; a damaged file that no
// load of this process looked at is set aside first.
[[nodiscard]] Status save_checked(const std::filesystem::path& file, std::string_view text, std::size_t limit,
                                  const std::function<Status(std::string_view)>& check);

// The store's file: the workspace file's path with the file name replaced.
std::filesystem::path sibling(const std::filesystem::path& workspace_file, std::string_view name);

void register_commands(command::Registry& registry);

}  // namespace corvex::orchestrator_store
