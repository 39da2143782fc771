// The front end's own state, kept by the native side without interpreting it:
// the workspace document `workspace.json`, the person's picture `avatar.png`
// (both beside each other in the data folder), the display names the front
// end gives to sessions, and the session ids the document records.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace corvex::command {
class Registry;
}  // namespace corvex::command

namespace corvex::workspace::workspace_file {

inline constexpr std::size_t kMaxAvatarBytes = 4'194'304;
// The largest workspace text that is stored, and so read back.
inline constexpr std::size_t kMaxWorkspaceBytes = 64u << 20;

// The workspace text as stored; "" when it is missing, unreadable (a link,
// a pipe, anything but a regular file), larger than kMaxWorkspaceBytes or not
// UTF-8.
std::string load_workspace(const std::filesystem::path& workspace_file);

// Stores `json` exactly as given once it parses as any JSON value, whole and
// flushed before it replaces the old file. A text that does not parse (or is
// nested too deeply) is refused with the parser's message, one larger than
// kMaxWorkspaceBytes with a sentence saying so; nothing on disk changes.
// An old file that this process has not seen to be a good document (its
// load could not read or parse it, or no load read it) is checked first and,
// when it is not one, set aside as "workspace.json.damaged" (the next free
// name of `state_file::move_aside`) before the new one is written.
[[nodiscard]] Status save_workspace(const std::filesystem::path& workspace_file, std::string_view json);

// The picture as padded standard Base64, or none when there is none, it is
// not a regular file or larger than kMaxAvatarBytes, or the workspace path
// has no parent.
std::optional<std::string> load_avatar(const std::filesystem::path& workspace_file);

// Stores the decoded picture (at most 4 MiB), or removes it for none. Errors:
// "no app data dir", the decoder's text, "The picture is larger than 4 MB",
// or the write's. The old picture stays on any error.
[[nodiscard]] Status save_avatar(const std::filesystem::path& workspace_file,
                                 const std::optional<std::string>& data);

// Sets the session's display name (trimmed; 1 to 128 characters without
// control characters; id of 1 to 128 bytes of ASCII letters, digits, "-",
// ".", ":" and "_"), or removes the entry when either is not acceptable.
void set_session_name(std::string_view id, std::string_view name);

// The display name set for the session in this run of the app, if any.
std::optional<std::string> session_name(std::string_view id);

// The "id" strings of the "sessions" array of "workspace.json", in order
// (elements without a string id skipped); none when the file cannot be read
// or parsed, or has no "sessions" array.
std::optional<std::vector<std::string>> recorded_session_ids(const std::filesystem::path& workspace_json);

void register_commands(command::Registry& registry);

}  // namespace corvex::workspace::workspace_file
