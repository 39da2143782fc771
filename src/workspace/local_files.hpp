// Small commands that touch files on this computer: pasted attachments, the
// folder picker's listing, revealing a folder, the support mail, and a few
// helpers other commands share (path normalisation, the host on which a
// killed session is ended, the short transcript answer, the merge-commit cache).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "base/json.hpp"
#include "platform/tcc_roots.hpp"

namespace corvex::command {
class Registry;
}  // namespace corvex::command

namespace corvex::workspace::local_files {

inline constexpr std::uint64_t kMaxAttachmentBytes = 20'971'520;
inline constexpr std::size_t kMaxListed = 500;

// Decodes the pasted bytes, stores them in the attachments folder as
// "<ms>-<safe name>" (never over another file: a name already taken gets
// "<ms>-<n>-<safe name>") and answers the checked attachment record.
[[nodiscard]] Result<Json> save_attachment(const std::filesystem::path& workspace_file, std::string_view name,
                                           std::string_view data);
// The same with the time for the file name given (milliseconds since 1970).
[[nodiscard]] Result<Json> save_attachment_at(const std::filesystem::path& workspace_file, std::string_view name,
                                              std::string_view data, std::uint64_t now_ms);

// Decides whether a folder the listing meets is kept out (protected folders):
// (listed folder, entry path, entry is a link) -> true to keep it out.
using Guard = std::function<bool(const std::filesystem::path&, const std::filesystem::path&, bool)>;

// The folder's canonical path, its parent, whether it holds ".git", and its
// sub-folders (links to folders included; names starting with "." or ending
// in ".app" left out), sorted by lowercase name, at most 500. Errors: the
// system's text, or "not a folder".
[[nodiscard]] std::expected<Json, std::string> list_local_dir(const std::filesystem::path& path,
                                                              const Guard* guard);

using corvex::lexical_normal;

// Opens an existing folder in the file manager; anything else is refused
// with "folder not found".
[[nodiscard]] Status reveal(const std::filesystem::path& path);

// Opens a new message to the support address in the mail program.
[[nodiscard]] Status support_mail();

// `recorded` when present, else `given`, when it is a usable host alias
// (1-128 bytes of ASCII letters, digits, "-", ".", "_", "@", not "local",
// not starting with "-"); a malformed `recorded` is not replaced by `given`.
std::optional<std::string> end_on(const std::optional<std::string>& recorded,
                                  const std::optional<std::string>& given);

// {"same": true} when `known` is non-empty and equals the transcript's
// "stamp"; otherwise the transcript itself.
Json transcript_answer(const Json& transcript, const std::optional<std::string>& known);

void register_commands(command::Registry& registry);

}  // namespace corvex::workspace::local_files
