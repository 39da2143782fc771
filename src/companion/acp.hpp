// The Agent Client Protocol client's view of the person's programs: the PATH
// of their login shell, the one lookup of executables on it that the
// protocol client, the Claude Code driver and the tools around them use, and
// whether the companion offers client calls. Kept with the companion, below
// the code tools (save, language servers, forges) that ask the same.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvex::acp {

// The PATH of the login environment (`shellenv::login_env`): the same capture
// that sessions start with, so an agent found here is the agent a start
// finds, and a PATH changed in a start-up file counts for both once it is
// captured again. When the login shell gives no environment, the PATH it
// prints, asked once per process; none when it prints none either. May wait
// for a capture (up to 10 s, or 15 s for the PATH alone). Never fails.
std::optional<std::string> login_path();

// Whether `path` names a regular file (links followed) that this process may
// execute.
bool is_executable(const std::filesystem::path& path);

// The full path of the program `name`, or none; never runs it, never fails.
// A name holding "/" or "\" is taken as a path and checked alone. Any other
// name is looked for in the folders of the login PATH, else of this process's
// PATH (none when neither is set, or the process's is not UTF-8), in order;
// relative entries are skipped, since what they name depends on the folder the
// app happens to run in. No extension is added: the name is the file name.
// The first call may wait for the login PATH.
std::optional<std::filesystem::path> which(std::string_view name);

// Whether the companion at `path` offers client calls: "client --help"
// exits with 0 within `limit`. Remembered per (path, size, modification
// time), so a companion is asked once per version of its file.
bool has_client_calls(const std::filesystem::path& path,
                      std::chrono::milliseconds limit = std::chrono::seconds(15));

}  // namespace corvex::acp
