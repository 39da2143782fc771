// The turn review's store: the "review" folder in the data folder, one
// record per session ("<id>.json", compact JSON), the "undo" folder with the
// undo records of rejects, and the two file writers the review uses.
//
// Records are replaced whole by a rename, so a reader without the lock sees
// the old record or the new one. A record that does not parse or is larger
// than `kMaxRecordBytes` is moved aside as "<id>.json.damaged" (not
// overwritten by the next save) and reads as a fresh record.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace corvex::command {
class Host;
}  // namespace corvex::command

namespace corvex::review {

namespace fs = std::filesystem;

// One agent turn of a session.
struct Turn {
    std::uint32_t n = 0;
    std::string start;               // the tree the changes are measured from
    std::optional<std::string> end;  // none while the turn is open
    std::uint64_t started = 0;       // ms since 1970
    std::optional<std::uint64_t> ended;
    std::optional<std::uint32_t> files;    // changed files the agent touched
    std::optional<std::uint32_t> add;      // their added lines
    std::optional<std::uint32_t> del;      // their deleted lines
    std::optional<std::uint32_t> outside;  // changed files the agent did not touch
    std::vector<std::string> touched;      // worktree-relative, no repeats, at most 2000
    bool uncertain = false;
    bool operator==(const Turn&) const = default;

    Json to_json() const;
    static std::expected<Turn, std::string> from_json(const Json& v);
};

// A session's record.
struct Index {
    std::string id;
    std::string root;                 // the worktree's top folder; empty in a fresh record
    std::optional<std::string> host;  // none: this computer
    std::vector<Turn> turns;          // oldest first, at most 40
    std::optional<std::string> base;  // end tree of the latest closed turn
    std::uint32_t next = 0;
    std::vector<std::string> loose;  // touched while no turn was open, at most 2000
    bool operator==(const Index&) const = default;

    Json to_json() const;
    static std::expected<Index, std::string> from_json(const Json& v);
    static Index fresh(std::string id);
};

// The undo record of one reject. Beside the five keys of the record, the
// worktree's top folder, the path below it and the file's permission bits
// before the reject are kept, so the undo writes beneath the worktree without
// following a link and re-creates the file with its mode.
struct Undo {
    std::string abs;
    std::optional<std::string> host;
    bool prev = false;
    bool now = false;
    std::uint64_t at = 0;
    std::optional<std::string> root;
    std::optional<std::string> path;
    std::optional<std::uint32_t> mode;
    bool operator==(const Undo&) const = default;

    Json to_json() const;
    static std::expected<Undo, std::string> from_json(const Json& v);
};

// One changed file of a turn (only ever answered, never stored).
struct FileChange {
    std::string path;
    std::string status;
    std::uint32_t add = 0;
    std::uint32_t del = 0;
    bool binary = false;
    bool special = false;
    bool own = false;
    bool operator==(const FileChange&) const = default;

    Json to_json() const;
};

// The most a record file may hold: 40 turns and the loose list with 2,000
// paths each fit while the paths average under about 750 bytes. A save past
// it is refused (the record on disk stays); a larger file is moved aside.
inline constexpr std::uintmax_t kMaxRecordBytes = 64u << 20;

// Reads one record's text by the reading rules: unknown keys skipped; a
// wrong type, a missing required key, a key given twice or text that is not
// one JSON value makes the document unreadable (the error says why).
std::expected<Index, std::string> parse_index(std::string_view text);
std::expected<Undo, std::string> parse_undo(std::string_view text);

// Compact JSON (invalid UTF-8 replaced).
std::string compact(const Json& v);

// The one lock under which every change of a record, every reject and every
// undo runs (taken before the lock of `shells`).
std::mutex& store_lock();

// Sets the store up in "review" of the application's data folder, with its
// "undo" folder (0700). Without a data folder nothing changes and a later
// call tries again; another data folder moves the store there.
void init(const command::Host& app);
void init_at(const std::optional<fs::path>& data_dir);

// The review folder, or "review store not ready".
[[nodiscard]] Result<fs::path> dir();

// The id when it is 1 to 128 ASCII letters, digits, "-" or "_"; else "bad session id".
[[nodiscard]] Result<std::string> safe_id(std::string_view id);
// "<review folder>/<id>.json". Errors: "review store not ready", "bad session id".
[[nodiscard]] Result<fs::path> index_path(std::string_view id);
// The session's record; a fresh one when there is none or it cannot be read
// (an unparsable one is moved aside). Errors: those of `index_path`.
[[nodiscard]] Result<Index> load(std::string_view id);
[[nodiscard]] Status save(const Index& index);

// The "undo" folder (made 0700 with missing parents).
[[nodiscard]] Result<fs::path> undo_dir();

// Makes `bytes` the whole content of `path` in one step, through
// "." + name + ".cloud-" + token beside it; the new file takes the
// permissions of `permissions_from` when that file exists.
[[nodiscard]] Status write_atomic(const fs::path& path, std::string_view bytes,
                                  const std::optional<fs::path>& permissions_from = std::nullopt);

// Writes an undo file: created new (never through a link or over a file),
// 0600, since it may hold a rejected file's secrets. A partly written file
// stays.
[[nodiscard]] Status private_file(const fs::path& path, std::string_view bytes);

// Milliseconds since 1970; 0 when the clock reads earlier.
std::uint64_t now_ms();

namespace testing {
// Forgets the store's folder, so that tests in one process can each set one.
void reset_dir();
}  // namespace testing

}  // namespace corvex::review
