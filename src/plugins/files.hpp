// File access shared by the MCP editor: reading the agents' files, parsing
// their JSON, the checked write and the read-edit-write loop for other
// programs' files, the editor's own list files, and its one lock.
//
// Every change goes through `write_checked`: a new hidden temporary beside
// the target (O_EXCL|O_NOFOLLOW, 0600), written whole, given the old file's
// mode, flushed, and renamed over the target only when the caller's check
// still allows it; the folder is flushed after the rename. After a crash the
// target holds the old or the new text, never a mix; a leftover temporary
// is the only debris. A link at the target stays a link: the file it points
// to is replaced.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace corvex::plugins {

namespace fs = std::filesystem;

// The most of an agent's file that is read; a larger file is a problem and
// is never changed.
inline constexpr std::uintmax_t kAgentFileMax = 256ull << 20;
// The most of one of the editor's own list files that is read.
inline constexpr std::uintmax_t kListFileMax = 16ull << 20;

// Held around every read-change-write of an agent's file or a list file.
extern std::mutex STORE;

// The file's text; none when it does not exist; or "<full path>: <reason>"
// (also for a text that is not UTF-8, a file that is not a regular file,
// and one larger than `max`). Links are followed, a FIFO is not waited for.
[[nodiscard]] Result<std::optional<std::string>> read_opt(const fs::path& path, std::uintmax_t max = kAgentFileMax);

// The JSON document of an agent's file; none or blank text is an empty
// object. Otherwise "<path with ~> does not read as JSON (<parser's
// message>); it was not changed." The parser's message keeps its line,
// column and kind but not the bytes it quotes, which may be a secret.
[[nodiscard]] Result<Json> parse_json(const fs::path& path, const std::optional<std::string>& text);

// The object reached by the keys from the root (created as empty objects on
// the way when `create`), or nullptr.
Json* map_at(Json& doc, const std::vector<std::string>& keys, bool create);
const Json* map_at(const Json& doc, const std::vector<std::string>& keys);

// The elements of a list file; missing, unreadable or not an array: empty.
std::vector<Json> load_list(const fs::path& path);

// Writes the values as the list file (two-space indentation, no final line
// feed) at 0600, its folder made 0700. A present file that is not a JSON
// array is moved aside as "<name>.damaged" first: it may be the only copy of
// what it held.
[[nodiscard]] Status save_list(const fs::path& path, const std::vector<Json>& values);

// Answers an error, allow (true) or refuse (false), just before the rename.
using Check = std::function<Result<bool>()>;

// Whether the file was written (false: the check refused; nothing changed).
[[nodiscard]] Result<bool> write_checked(const fs::path& path, std::string_view content, const Check& check);
[[nodiscard]] Result<bool> write_atomic(const fs::path& path, std::string_view content);

// The edit of a rewrite: the current text (none: no file) to the new text.
using Edit = std::function<Result<std::string>(const std::optional<std::string>&)>;

// Reads, edits and writes the file while it is unchanged since the read; a
// file changed meanwhile is read and edited again (three attempts, waits of
// 40, 80 and 120 ms), then "<path> kept changing; try again."
[[nodiscard]] Status rewrite(const fs::path& path, const Edit& edit);

// The document as the file's new text in the old text's indentation unit
// (two spaces without one), keys in order, a final line feed exactly when
// the old text had one (or there was no old text).
[[nodiscard]] Result<std::string> json_text(const Json& doc, const std::optional<std::string>& old);

// The name of the next temporary for `target` (process id, sequence number,
// nanoseconds).
std::string temp_name(const fs::path& target);

namespace testing {
// Called after the temporary is complete and before the check; tests use it
// to change the target in between or make the write fail.
void set_before_check(std::function<void(const fs::path& target)> hook);
}  // namespace testing

}  // namespace corvex::plugins
