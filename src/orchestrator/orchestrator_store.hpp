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

// The stored text; "" when there is none, it cannot be read or is not UTF-8.
// A file that fails the check is moved aside and "" answered.
std::string orchestrator_load(const std::filesystem::path& workspace_file);

// Checks `text` and replaces the file with it (synced before the rename).
[[nodiscard]] Status orchestrator_save(const std::filesystem::path& workspace_file, std::string_view text);

// Shared by the stores of front-end documents beside the workspace file:
// reads at most `limit` + 1 bytes without following a link; a file that is
// missing, unreadable or not UTF-8 gives "" and stays; one that fails
// `check` (or is larger than that) is moved aside and gives "".
//
// The front end cannot tell that "" from a missing file, and would save a
// fresh document over what it never saw. So a file that stays in place
// unread (unreadable, not UTF-8, or failing and not moved aside) is
// remembered for the rest of the process, until a later load reads it or
// finds it gone, and `save_checked` will not replace it.
std::string load_checked(const std::filesystem::path& file, std::size_t limit,
                         const std::function<bool(std::string_view)>& check);

// Writes `text` as `file` (temporary sibling, synced, renamed), unless the
// last load of `file` left it unread and it is still there: then the
// sentence that says so, and the file stays as it is. `what` names the file
// in sentences ("orchestrator.json"). When no load of this process looked at
// `file` yet, a regular file there that is not UTF-8, is larger than `limit`
// or fails `check` is set aside first (as ".damaged"), so it is never
// replaced unseen.
[[nodiscard]] Status save_checked(const std::filesystem::path& file, std::string_view what, std::string_view text,
                                  std::size_t limit, const std::function<bool(std::string_view)>& check);

// The store's file: the workspace file's path with the file name replaced.
std::filesystem::path sibling(const std::filesystem::path& workspace_file, std::string_view name);

void register_commands(command::Registry& registry);

}  // namespace corvex::orchestrator_store
