// The private folders of a session on this computer and the folder jail of
// the build folders.
//
// A session with a rights profile gets, below the app's data folder, its
// rights folder ("rights/<id>") and its work folders ("session-folders/<id>"
// with "sandbox" and "review"), made 0700 whatever the umask; folders that
// exist are accepted as they are. The scratch folders that Claude Code keeps
// for a session are only named here. The jail makes a child folder only as a
// real folder, never through a symbolic link. Nothing here marks any folder
// trusted for an agent.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace corvex::rights {

namespace fs = std::filesystem;

// Makes `folder` with its missing parents, each 0700; an existing folder is
// success. The error is the system's message.
[[nodiscard]] Status private_dir(const fs::path& folder);

// The session's rights folder: data folder, "rights", the session id.
// "invalid session id" before anything is made.
[[nodiscard]] Result<fs::path> session_dir(const fs::path& data_dir, std::string_view session);

// The session's sandbox and review folders below "session-folders".
[[nodiscard]] Result<std::pair<fs::path, fs::path>> work_dirs(const fs::path& data_dir, std::string_view session);

// The folders Claude Code keeps a session's temporary files in: for each
// root (trimmed, trailing "/" removed, skipped unless absolute), root +
// "/claude-" + uid + "/" + the working folder's slug + "/" + session id, each
// once. Empty for a session id that is not hexadecimal digits and "-".
std::vector<std::string> scratch_dirs(const std::array<std::string, 2>& roots, std::uint32_t uid,
                                      std::string_view working_folder, std::string_view session);

// The working folder without trailing "/", every character that is not an
// ASCII letter or digit made "-": /home/me/app gives -home-me-app.
std::string slug(std::string_view working_folder);

namespace jail {

// Makes `root`/`name` (this level only, 0700) or finds it; refuses with
// "<name> is not a plain folder" when it is a file or a link, and with
// "<name>: " and the system's message when it cannot be made.
[[nodiscard]] Result<fs::path> child(const fs::path& root, std::string_view name);

// Sets the folder's modification time to now, unless it is a link; errors
// are ignored.
void touch(const fs::path& folder);

// Whether the path itself is a symbolic link (not followed); false when it
// cannot be read.
bool reparse(const fs::path& path);

}  // namespace jail

// Refuses a folder that holds a link at most `depth` levels down (depth 2:
// entries of the folder and of its folders), with "the project's cargo
// target holds a link (<path>)"; an unreadable folder or entry gives the
// system's message.
[[nodiscard]] Status no_links_below(const fs::path& folder, unsigned depth);

}  // namespace corvex::rights
