// Where a Claude Code session's transcript lies and the windowed read of its
// end into the chat model, with the two process-wide caches that keep
// refreshes cheap: the window that last sufficed per file, and the last
// parsed transcript per (file, folder, limit, side-chain) while the file's
// size and modification time stay the same.
//
// A session is named by `cwd`, the folder it started in, and `id`, Claude
// Code's own session id. Reads block: call them from the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "platform/desktop.hpp"
#include "session_data/transcript.hpp"

namespace corvex::session_data {

namespace fs = std::filesystem;

// The first window tried, the largest, and the item count that ends growth.
inline constexpr std::uint64_t kFirstWindow = 2u << 20;
inline constexpr std::uint64_t kMaxWindow = 64u << 20;
inline constexpr std::size_t kEnoughItems = 120;
// Items the chat view asks for.
inline constexpr std::size_t kChatLimit = 400;
// Entries of the parsed-transcript cache before it is emptied.
inline constexpr std::size_t kParsedMax = 12;

// "This conversation has no file yet" (no final period, as the front end expects).
inline constexpr std::string_view kNoFile = "This conversation has no file yet";

// Claude Code's configuration folder: `CLAUDE_CONFIG_DIR` when set, valid
// UTF-8 and absolute; else `<home>/.claude`; none without a home. A relative
// value is never used, so a working folder never decides where transcripts
// are read.
std::optional<fs::path> config_dir();

// The folder slug: every character that is not an ASCII letter or digit
// becomes one "-" (one per character, multi-byte ones included).
std::string slug(std::string_view cwd);

// True for a non-empty id of "-", digits and hexadecimal letters.
bool id_ok(std::string_view id);

// The transcript on this computer: <config>/projects/<slug>/<id>.jsonl when
// something exists there, else the first project folder in listing order
// holding <id>.jsonl. None for a malformed id (nothing on disk is looked at)
// or when nothing is found.
std::optional<fs::path> transcript_path(std::string_view cwd, std::string_view id);
std::optional<fs::path> transcript_file(std::string_view cwd, std::string_view id);
bool exists(std::string_view cwd, std::string_view id);

// The end of the transcript at `path` as chat, at most `limit` items: the
// last 2 MiB first (or the window that last sufficed for the file), four
// times more while fewer than min(limit, 120) items came and the window is
// below the file and 64 MiB. The same file unchanged gives the same shared
// transcript. None when the file cannot be read.
std::optional<SharedTranscript> read_file(const fs::path& path, std::string_view cwd, std::string_view id,
                                          std::size_t limit, bool sidechain);
std::optional<SharedTranscript> read(std::string_view cwd, std::string_view id, std::size_t limit);
std::optional<SharedTranscript> read_at(const fs::path& path, std::string_view cwd, std::string_view id,
                                        std::size_t limit);

// The transcript of a session for the chat view, on this computer, or from
// the mirror of a host's transcript when `host` is given, not empty and not
// "local" (a mirror error goes to standard error as "remote transcript
// <host>: <error>"). At most 400 items.
std::optional<SharedTranscript> read_for_view(std::string_view cwd, std::string_view id,
                                              const std::optional<std::string>& host);

// Whether the session has a transcript (an id of 1 to 64 hexadecimal digits
// and "-"; on a host as the host answers).
bool transcript_exists(std::string_view cwd, std::string_view id, const std::optional<std::string>& host);

// Shows the transcript selected in the file manager. Errors: `kNoFile`, or the
// file manager's.
[[nodiscard]] Status reveal_transcript(std::string_view cwd, std::string_view id,
                                       platform::Desktop& desktop = platform::system_desktop());

namespace testing {
// The window remembered for a path (0 when none).
std::uint64_t window_of(const fs::path& path);
// The windows read since the last call, in order (then forgotten).
std::vector<std::uint64_t> windows_read();
}  // namespace testing

}  // namespace corvex::session_data
