// The schedule: the front end's reminders and triggers, checked and stored
// byte for byte as "schedule.json" beside the workspace file.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"

namespace corvex::command {
class Registry;
}  // namespace corvex::command

namespace corvex::schedule {

inline constexpr std::size_t kMaxScheduleBytes = 1u << 20;
inline constexpr std::size_t kMaxReminders = 500;
inline constexpr std::size_t kMaxIdBytes = 64;
inline constexpr std::size_t kMaxTextChars = 4000;

// The parsed document, or the sentence of the first rule it breaks.
[[nodiscard]] Result<Json> validate(std::string_view text);

// The stored text, or "" (see orchestrator_store::load_checked).
[[nodiscard]] Result<std::string> schedule_load(const std::filesystem::path& workspace_file);

// Checks `text` and replaces the file with it. The temporary is synced before
// the rename: an empty file after a crash would load as "no reminders" and
// the next save would drop them all.
[[nodiscard]] Status schedule_save(const std::filesystem::path& workspace_file, std::string_view text);

void register_commands(command::Registry& registry);

}  // namespace corvex::schedule
