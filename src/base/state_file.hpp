// State files in the data folder.
//
// Writes go to a temporary sibling that is written whole, flushed to disk and
// renamed over the target, so after a crash the target holds either the old or
// the new content, never a mix; a leftover temporary is the only debris.
// A file that does not parse is moved aside with a ".damaged" suffix (a free
// one: ".damaged-2", ... for later damage) and never overwritten in place; leftover temporaries are removed at the next start.
//
// Reads trust nothing about the file: another program may have put a link, a
// pipe, a device or a huge file in its place. The name is opened without
// following a link and without waiting for a pipe's writer, only a regular
// file is read, and never more than a stated limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "base/error.hpp"
#include "base/json.hpp"

namespace corvex::state_file {

struct WriteOptions {
    // Applied with fchmod, so the umask cannot widen or narrow it.
    mode_t mode = 0600;
};

// Writes `bytes` to `path` atomically. The parent folder must exist.
// On failure the temporary is removed and the old file is left as it was.
[[nodiscard]] Status write_atomic(const std::filesystem::path& path, std::string_view bytes,
                                  WriteOptions options = {});

// Serialises `doc` (indented by two spaces, with a final line feed) and writes it atomically.
[[nodiscard]] Status write_json(const std::filesystem::path& path, const Json& doc,
                                WriteOptions options = {});

enum class ReadState { Missing, Loaded, Damaged };

struct Loaded {
    ReadState state = ReadState::Missing;
    // The document when state is Loaded; otherwise empty.
    std::optional<Json> doc;
    // Where a damaged file was moved to.
    std::filesystem::path moved_to;
};

// The most a state file may hold when its store states no limit of its own.
inline constexpr std::uintmax_t kDefaultMaxBytes = 16u << 20;

struct ReadOptions {
    // A file larger than this counts as damaged.
    std::uintmax_t max_bytes = kDefaultMaxBytes;
    // Move an unparsable or oversized file aside as "<name>.damaged".
    bool move_damaged = true;
};

// Reads and parses a JSON state file (through `parse_json`, so with its
// nesting limit). A missing file is not an error; an unparsable or oversized
// one is moved aside and reported as Damaged. Errors are for files that exist
// but are not read: a link, a pipe or anything else that is not a regular
// file, and read failures.
[[nodiscard]] Result<Loaded> read_json(const std::filesystem::path& path, ReadOptions options = {});

// Reads `fd` to its end. Fails with the errno of a failed read, or EFBIG as
// soon as more than `max_bytes` (0: no limit) have arrived.
[[nodiscard]] std::expected<std::string, int> read_all(int fd, std::uintmax_t max_bytes = 0);

// Whether a link at the file's own name is read through. Only files the
// person names (a configuration file given on the command line) follow one.
enum class Links { Refuse, Follow };

// Why a file was not read, for stores that treat an oversized file (which
// may be moved aside) unlike a link or pipe put in its place (left alone).
struct Unread {
    enum class Why { TooLarge, NotAFile, Failed };
    Why why = Why::Failed;
    Error error;
    // The system's error: of a failed call, ELOOP for a link; 0 for a pipe,
    // device or socket, which no call refused.
    int os_error = 0;
};

// As `read_bytes`, with the reason of a refusal.
[[nodiscard]] std::expected<std::optional<std::string>, Unread> read_file(const std::filesystem::path& path,
                                                                        std::uintmax_t max_bytes,
                                                                        Links links = Links::Refuse);

// Reads a whole file; a missing file gives std::nullopt. The name is opened
// with O_NOFOLLOW (unless `links` is Follow) and O_NONBLOCK, checked with
// fstat to be a regular file and read up to `max_bytes`. Errors: "<name> is
// a link, so it was not read.", "<name> is not a regular file, so it was not
// read.", "<name> is larger than <size>." and the system's failures.
[[nodiscard]] Result<std::optional<std::string>> read_bytes(const std::filesystem::path& path,
                                                            std::uintmax_t max_bytes = kDefaultMaxBytes,
                                                            Links links = Links::Refuse);

// The one name of a state file's temporary: ".<name>.tmp-<pid>-<n>" beside
// `target`, n counting up for the whole process, so no two saves share one.
// Every store that writes its own state file names its temporary so, and the
// start-up sweep below finds what an interrupted save left.
std::filesystem::path temporary_path(const std::filesystem::path& target);

// Whether a name in the data folder is a temporary an interrupted save may
// have left: the name above, the confined writes' ".<name>.<pid>.tmp", the
// turn review's ".<name>.cloud-<32 hex digits>", or what earlier versions of
// the token ledger and of keys.json left behind
// ("token-ledger.json.<pid>.tmp", "keys.json.tmp").
bool is_temporary(std::string_view name);

// Removes the temporaries that interrupted saves left in `dir` and in every
// folder below it (links are not followed; npm's "node_modules" trees and
// folders deeper than eight levels are passed over): regular files named
// as `is_temporary` says that were last changed more than `age` ago, so a
// save in progress elsewhere is never touched. Answers how many were
// removed; failures are skipped.
std::size_t remove_stale_temporaries(const std::filesystem::path& dir,
                                     std::chrono::seconds age = std::chrono::seconds(60));

// A store's file as a load found it. A file that is there but could not be
// read is never mistaken for a missing one: a fresh document saved over it
// would lose what the person kept there.
enum class Found {
    Missing,   // no file, or an empty one: nothing to keep
    Good,      // read, UTF-8, and passed the store's check
    SetAside,  // damaged (too large, not UTF-8, failing the check) and moved aside
    Unread,    // there, but not read (no access, a pipe, a link) or not movable: left as it is
};

struct Stored {
    Found found = Found::Missing;
    // Good: the bytes as stored.
    std::string text;
    // SetAside: where the file went.
    std::filesystem::path moved_to;
    // SetAside and Unread: a sentence for the person that names the file.
    std::string note;
};

// Who reads: the page, which tells the person, or the native side for its
// own use, whose set-aside files the next page load names instead.
enum class Reader { Page, Inside };

struct StoreOptions {
    // More than this is damaged.
    std::uintmax_t max_bytes = kDefaultMaxBytes;
    // Whether UTF-8 text is a good document of the store: nothing or the
    // reason it is not (the validator's sentence).
    std::function<Status(std::string_view)> check;
    Reader reader = Reader::Page;
    // How sentences name the file ("logbook/state.json"); its file name when empty.
    std::string name;
};

// Loads a store of the page's or the native side's own. A damaged file is
// moved aside ("<name>.damaged", see `move_aside`); one that cannot be read,
// or cannot be moved, stays and is remembered for the rest of the process, so
// that `save_store` refuses to replace it while it is there. A file a save or
// an inside read set aside is reported to the next page load that finds the
// name missing, so the person hears of it once.
Stored load_store(const std::filesystem::path& path, const StoreOptions& options);

// Writes `bytes` as `path` (temporary sibling, synced, renamed), unless the
// file there cannot be read (no access, a pipe, a link) or the last load of
// this process left it unread: then the sentence "<name> was not replaced:
// it could not be read ..." and the file stays as it is. When no load of
// this process looked at the file yet, a regular file there that is
// damaged is set aside first, never replaced unseen.
[[nodiscard]] Status save_store(const std::filesystem::path& path, std::string_view bytes,
                                const StoreOptions& options, WriteOptions write = {});

// How many damaged copies of one file are kept.
inline constexpr std::size_t kKeptDamaged = 5;

// Moves `path` aside under the first free name of "<path>.damaged",
// "<path>.damaged-2", ... "<path>.damaged-5", never over an earlier copy, so
// the numbers follow the order of damage; when all are taken, the oldest
// (".damaged") is dropped and the others move down one name.
[[nodiscard]] Result<std::filesystem::path> move_aside(const std::filesystem::path& path);

}  // namespace corvex::state_file
