// Chat attachments on this computer: where they are staged, the safe form of
// a file name, and the check every attached file goes through (missing,
// folder, not a regular file, too large, an image type agents cannot read),
// with an inline preview for small images.
//
// Also the prompt content blocks that the drivers send for a message with
// attachments, and the copy of attached files into a host session's own
// folder on its host.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace corvex::command {
class Registry;
}  // namespace corvex::command

namespace corvex::chat_files {

inline constexpr std::uint64_t kMaxFileBytes = 20'971'520;
inline constexpr std::uint64_t kMaxPreviewBytes = 4'194'304;

// One checked attachment.
struct Checked {
    std::string path;    // what the agent is given: a staged copy when one was made
    std::string source;  // the path that was examined, unchanged
    std::string name;    // the last component of the path
    std::uint64_t size = 0;
    bool image = false;
    bool dir = false;
    std::optional<std::string> preview;  // a data URL for an image of at most 4 MiB

    // Keys in the order path, source, name, size, image, dir, preview.
    Json to_json() const;
};

// The last component of the path as text (lossy); the whole path when it has none.
std::string base_name(const std::filesystem::path& path);
// The last component's extension, ASCII-lowercased; "" when none.
std::string ext(std::string_view name);
// "image/png", "image/jpeg", "image/gif", "image/webp", or none.
std::optional<std::string> image_mime(std::string_view name);
// True when the text holds Unicode white space, an apostrophe or a double quote.
bool needs_quotes(std::string_view text);
// 1 to 80 characters of ASCII letters, digits, "-", "." and "_"; "file" when
// nothing is left.
std::string safe_name(std::string_view name);
// bytes / 1 MiB with one decimal and " MB".
std::string size_text(std::uint64_t bytes);

// The staging folder for a workspace file: "attachments" beside it, else
// ~/.cache/corvex-cloud/attachments, else the temporary folder's
// "corvex-cloud-attachments" (the first whose path needs no quoting).
// "no app data dir" when the workspace path has no parent. Creates nothing.
[[nodiscard]] Result<std::filesystem::path> local_dir(const std::filesystem::path& workspace_file);
// `base` when its path needs no quoting, else the temporary folder's
// "corvex-cloud-attachments".
std::filesystem::path plain_dir(const std::filesystem::path& base);

// Copies `source` into plain_dir(base) as "<ms>-<safe name>", or
// "<ms>-1-<safe name>", "<ms>-2-..." when that name is taken: a copy is
// created exclusively and never replaces another one. The copy's path.
[[nodiscard]] Result<std::string> stage_copy(const std::filesystem::path& source, std::string_view name,
                                             const std::filesystem::path& base);
// The same with the time given (tests of names staged in one millisecond).
[[nodiscard]] Result<std::string> stage_copy_at(const std::filesystem::path& source, std::string_view name,
                                                const std::filesystem::path& base, std::uint64_t ms);

// Examines one path; the first failing rule gives its sentence.
[[nodiscard]] Result<Checked> check(const std::filesystem::path& path, bool remote,
                                    const std::filesystem::path& base);

// "file://" and the path's bytes percent-encoded: ASCII letters, digits and
// "-._~/" stay, every other byte becomes "%" and two upper-case hex digits.
std::string file_uri(const std::filesystem::path& path);

// The protocol content blocks of one message: first the text block (even
// for an empty text), then one block per path in order. With `images` on, an
// image file (by its name) that is a regular file goes inline as an "image"
// block (MIME type, Base64 data, file URI); everything else becomes a
// "resource_link" (URI, name, the MIME type of an image name, and the size
// of a regular file), with no size limit. Fails with a sentence naming the
// file when it is missing, an inline image is larger than 20 MiB, or it
// cannot be read.
[[nodiscard]] Result<Json> acp_blocks(const std::string& text, const std::vector<std::string>& paths, bool images);

inline constexpr std::uint64_t kMaxUploadBytes = 62'914'560;

// The folder the host's copy script reports ("ATT <folder>", absolute).
std::optional<std::string> parse_att_dir(std::string_view text);

// The host script that writes `files` ((name on the host, bytes)) into the
// session's folder ~/.local/share/cloud-remote/att/<id> (0700). Fails with
// "invalid attachment name <name>" for a name that is not plain.
[[nodiscard]] Result<std::string> upload_script(std::string_view id,
                                                const std::vector<std::pair<std::string, std::string>>& files);

// Copies the files to the host session's folder in one ssh run; answers
// their paths there in order. Checks everything before anything is sent.
[[nodiscard]] Result<std::vector<std::string>> upload(const std::string& host, const std::string& id,
                                                      const std::vector<std::string>& paths);

// "remote_attach": `upload` for a host session's message.
void register_commands(command::Registry& registry);

}  // namespace corvex::chat_files
