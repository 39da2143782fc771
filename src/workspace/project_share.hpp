// Whether a project folder carries an identity under which it can be shared
// with the team (a share-id file, a project manifest or solution file in it
// or above it, or a git remote "origin"), giving a plain folder a share id
// when that is safe, and whether a folder belongs to the host pool here.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corvex::command {
class Registry;
}  // namespace corvex::command

namespace corvex::workspace::project_share {

// True when the folder or an ancestor holds an identity marker file, or when
// `git remote get-url origin` prints a URL for it. Blocking (runs git, with a
// time limit).
bool project_shareable(const std::filesystem::path& folder);

// Nothing when the folder has (or now has) an identity; otherwise the reason:
// "taken", "missing", "broad", "inside", or "write: " + the system's text.
// The id is 16 bytes from the kernel's random source in hexadecimal; the file
// is only ever created, never replaced, so concurrent callers leave one id.
std::optional<std::string> give_share_id(const std::filesystem::path& folder,
                                         const std::filesystem::path& home);

void register_commands(command::Registry& registry);

}  // namespace corvex::workspace::project_share
