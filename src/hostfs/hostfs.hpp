// Where file, git and companion operations run: this computer, or a host (an
// SSH machine running the host file service) named by its alias.
//
// Callers never branch on where a folder lies: they make a place with
// `At::of` and call its operations. On this computer they use the file system
// and git directly; on a host each is one request of the host file service
// (`hostfs::call`, link.hpp), whose reply is turned into the same types.
// Host reads go through one process-wide cache (`Files`): a file the host
// reports unchanged (same size and time) does not cross the link again, and
// the cached bytes are shared with every reader, never copied.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace corvex::hostfs {

namespace fs = std::filesystem;

struct Reply;

// What a program run at a place printed; a non-zero exit is an answer.
struct Ran {
    std::string out;  // standard output, as bytes
    std::string err;  // standard error, trimmed
    int code = -1;    // exit code; a run stopped at its limits is -9
};

// The companion's answer as text: the output decoded leniently, whether it
// exited 0, and its error output.
struct CvText {
    std::string text;
    bool ok = false;
    std::string err;
};

// What a place reports about a path (links followed). A path that cannot be
// examined has `exists`, `dir` and `file` false and `size` 0.
struct Meta {
    std::string real;  // the canonical path; empty when it cannot be worked out
    std::uint64_t size = 0;
    std::uint64_t mtime_ms = 0;
    std::uint32_t mode = 0;  // the permission bits
    bool exists = false;
    bool dir = false;
    bool file = false;
};

// One entry of a folder listing; `link` is the entry itself, the other flags
// what it leads to.
struct Entry {
    std::string name;
    bool dir = false;
    bool file = false;
    bool link = false;
    std::uint64_t size = 0;
    std::uint64_t mtime_ms = 0;
};

// What a read at a place gives: the file's metadata and its bytes, shared by
// reference with the cache and every other reader; `content` is null when the
// file is larger than the limit asked for (`too_large()`).
struct Bytes {
    Meta meta;
    std::shared_ptr<const std::string> content;
    bool too_large() const { return !content; }
};

// How long one git run may take on this computer, and the most standard
// output it may give: the host service's bounds. A run stopped there is a
// `Ran` with code -9.
inline constexpr std::chrono::seconds kGitLimit{120};
inline constexpr std::uint64_t kGitOutputMax = std::uint64_t{32} << 20;
// The size limit of a host file's local copy that `open_link` and
// `review_open_external` open.
inline constexpr std::uint64_t kOpenCopyMax = std::uint64_t{512} << 20;
// The read cache's ceiling; least recently used content leaves first.
inline constexpr std::uint64_t kFilesMax = std::uint64_t{192} << 20;
// The most one tail step fetches.
inline constexpr std::uint64_t kTailStep = std::uint64_t{32} << 20;

// The error of `At::create` when the name is taken.
inline constexpr std::string_view kAlreadyThere = "already there";

class At {
public:
    // None, blank after trimming white space, or "local": this computer.
    // Otherwise the trimmed text is the alias when it is 1 to 128 bytes of
    // ASCII letters, digits, "-", ".", "_" and "@" not starting with "-";
    // anything else fails with "invalid host".
    [[nodiscard]] static Result<At> of(const std::optional<std::string>& host);

    bool here() const { return !m_alias; }
    // The host's alias; none for this computer.
    const std::optional<std::string>& alias() const { return m_alias; }
    bool operator==(const At&) const = default;

    // "Files on <alias> cannot be read yet: the host file service is not available."
    std::string unavailable() const;

    // Runs git with `args` in `folder` and waits for it: GIT_OPTIONAL_LOCKS=0,
    // GIT_TERMINAL_PROMPT=0, GIT_INDEX_FILE=`index` when given (else unset,
    // as are GIT_DIR and GIT_WORK_TREE), stdin `input` (empty when none). Here within
    // `git_limit()` and `kGitOutputMax` (the whole group ended at either; the
    // run is then a `Ran` with code -9). On a host a read-only run (no index;
    // not add, write-tree or hash-object) is served from the memo while the
    // host is offline. Errors: "git: " and the start failure; the host's.
    [[nodiscard]] Result<Ran> git(const fs::path& folder, const std::vector<std::string>& args,
                                  const std::optional<fs::path>& index = std::nullopt,
                                  std::optional<std::string> input = std::nullopt) const;

    // `git` here with GIT_INDEX_FILE=`index` and standard input read from
    // `input_fd` (the reading end of a pipe, say), which is taken over and
    // closed. On a host: "git: standard input from a descriptor runs only on
    // this computer".
    [[nodiscard]] Result<Ran> git_fed(const fs::path& folder, const std::vector<std::string>& args,
                                      const fs::path& index, int input_fd) const;

    // Copies the file `from` over `to`.
    [[nodiscard]] Status copy(const fs::path& from, const fs::path& to) const;

    // Never fails: what cannot be asked reads as nothing there.
    [[nodiscard]] Meta stat(const fs::path& path) const;
    bool is_dir(const fs::path& path) const { return stat(path).dir; }
    bool is_file(const fs::path& path) const { return stat(path).file; }
    // One Meta per path, in order, in one round trip (a host looks at the
    // first 5,000); a host that cannot be asked gives defaults.
    [[nodiscard]] std::vector<Meta> stat_many(const std::vector<fs::path>& paths) const;
    // The same; a host that cannot be asked gives its error.
    [[nodiscard]] Result<std::vector<Meta>> try_stat_many(const std::vector<fs::path>& paths) const;
    // Succeeds for an existing folder: "folder not found" here, "folder not
    // found on the host", or "host unreachable: <alias> (<why>)".
    [[nodiscard]] Status folder(const fs::path& path) const;

    [[nodiscard]] Result<std::vector<Entry>> list(const fs::path& folder) const;

    // The file's content when it is at most `max` bytes, else `too_large()`.
    // On a host the cache answers an unchanged file, and an offline host a
    // file read before. Errors: "missing", "not a file", the host's.
    [[nodiscard]] Result<Bytes> read(const fs::path& path, std::uint64_t max) const;

    // The whole file as the caller's own copy (a link at the name is
    // followed), at most `limit` bytes. Errors: exactly "missing" (nothing
    // there), "not a file", "too large", else the system's or host's text.
    [[nodiscard]] Result<std::string> read_all(const fs::path& path,
                                               std::optional<std::uint64_t> limit = std::nullopt) const;

    // Replaces the whole file: here through a new temporary file beside it
    // ("<stem>.cloud-tmp-<pid>-<n>", made exclusively, never through a link),
    // flushed to disk, then renamed over it; the new file takes the
    // permissions of `permissions_from` when given (0600 otherwise);
    // `make_folders` creates missing folders (0700). Answers the written
    // file's metadata.
    [[nodiscard]] Result<Meta> write(const fs::path& path, std::string_view bytes,
                                     const std::optional<fs::path>& permissions_from, bool make_folders) const;

    // Makes a new file and never replaces one: here and on a host the name
    // is created with O_EXCL|O_NOFOLLOW (on a host after the service's
    // confined walk to its folder), with exactly `mode`, flushed to disk and
    // removed again when writing fails. Anything already at the name, a link
    // included, fails with `kAlreadyThere`.
    [[nodiscard]] Result<Meta> create(const fs::path& path, std::string_view bytes, std::uint32_t mode,
                                      bool make_folders) const;

    // Removes one file (never a folder).
    [[nodiscard]] Status remove(const fs::path& path) const;

    // A local file with the file's content: the path itself here; on a host a
    // copy in the mirror, fetched again only when the host file's size or
    // time changed, and kept serving while the host is offline.
    [[nodiscard]] Result<fs::path> local_copy(const fs::path& path, std::uint64_t max) const;
    // A local file holding a growing file's bytes so far: the path itself
    // here; on a host an append-only copy brought up to date by at most
    // `kTailStep` bytes per call.
    [[nodiscard]] Result<fs::path> local_tail(const fs::path& path) const;

    // Runs the companion's command line ("cor-vex" and `args`) in a host
    // folder with `stdin`. This computer's companion is called by its own
    // module: "local Corvex is called by its own module".
    [[nodiscard]] Result<Ran> corvex(const fs::path& folder, const std::vector<std::string>& args,
                                     std::string_view stdin_bytes = {}) const;
    [[nodiscard]] Result<CvText> corvex_text(const fs::path& folder, const std::vector<std::string>& args) const;
    // With extra environment variables (the host takes only
    // COR_VEX_SESSION_ID); never memoised.
    [[nodiscard]] Result<CvText> corvex_env_text(const fs::path& folder, const std::vector<std::string>& args,
                                                 const std::vector<std::pair<std::string, std::string>>& env) const;
    // A forge command line (gh, glab, tea) in a host folder.
    [[nodiscard]] Result<Ran> forge(const fs::path& folder, const std::vector<std::string>& argv) const;
    // The team stop's freeze file of a host: set from `document`; answers the
    // freeze the host holds afterwards (none without a Landing state folder).
    [[nodiscard]] Result<std::optional<Json>> freeze(std::string_view document) const;
    [[nodiscard]] Status thaw() const;
    // Adds (`add`) or removes an Orchestrator session in the list of the
    // host companion's instance: the service's whole reply, whose head holds
    // "absent" (why the host cannot) or the companion's "status", its answer
    // as the body. The name goes along with removals too.
    [[nodiscard]] Result<Reply> queens(bool add, const std::string& session_id, const std::string& name) const;
    // The bus list of each root in one request: per root its document or
    // why it has none.
    [[nodiscard]] Result<std::vector<Result<Json>>> bus_lists(const std::vector<std::string>& roots,
                                                             std::uint32_t limit) const;
    // Merges `target` into the accepted `branch` (head `sha`) on the host and
    // pushes it; waits up to 600 s. Answers the host's whole reply head.
    [[nodiscard]] Result<Json> mr_update(const fs::path& folder, const std::string& branch, const std::string& target,
                                         const std::string& sha) const;

private:
    explicit At(std::optional<std::string> alias) : m_alias(std::move(alias)) {}
    std::optional<std::string> m_alias;
};

// The metadata of a path on this computer (links followed); the default
// Meta when it cannot be read.
Meta local_meta(const fs::path& path);
// One stat item of the host service.
Meta meta_of(const Json& item);
// A good reply of a host run: `code` from an integer head "code" (else -1),
// `err` the trimmed "stderr", `out` the body.
Ran ran_of(const Reply& reply);

// A reply's non-negative integer field, else 0.
std::uint64_t json_u64(const Json& head, const char* key);

// Drops the cached content of a host path (after a write, a removal, a
// failed read, an editor's save).
void forget(const std::string& alias, const std::string& path);

// The mirror folder: `data_folder`/remote/files once set (the first call
// wins); the system's temporary folder/cloud-remote-files before that.
void init(const fs::path& data_folder);
fs::path mirror_folder();
// The key of a host path in the mirror: FNV-1a 64 of its bytes, 16 hex digits.
std::string mirror_key(std::string_view path);

namespace testing {
// The read cache's entry count and total bytes.
std::pair<std::size_t, std::uint64_t> files_size();
// Empties the read cache and forgets the mirror folder (`reset_mirror`).
void reset_places();
void reset_mirror();
}  // namespace testing

// The home folder of a host as its file service reported it (connecting when
// it is not known yet); none while it cannot be reached. Defined with the
// connection (link.cpp).
std::optional<std::string> home(const std::string& host);

// The time limit of git runs (`kGitLimit` unless a test changed it).
std::chrono::nanoseconds git_limit();
void set_git_limit(std::chrono::nanoseconds limit);

// The companion's argument vectors for a host (after "cor-vex"), one builder
// per form the host service offers; pure, values stay one word each.
namespace cv {
using Words = std::vector<std::string>;
using Extra = std::optional<std::pair<std::string, std::string>>;
Words agent_list();
Words tasks_list(bool cloud);
Words tasks_list_local();
Words tasks_show(std::uint64_t number);
Words tasks_propose(bool cloud, const std::string& title, const std::string& goal, const std::string& acceptance);
Words task(const std::string& verb, std::uint64_t number, const Words& flags, const Extra& extra);
Words bus_post(const Words& to, const std::string& message, const std::optional<std::string>& thread,
               const std::optional<std::string>& category, const std::string& project_root);
Words bus_post_as(const std::string& agent, const Words& to, const std::string& message,
                  const std::optional<std::string>& thread, const std::optional<std::string>& category,
                  const std::string& project_root);
Words bus_list(std::uint64_t limit);
Words bus_list_project(std::uint64_t limit, const std::string& project_root);
Words presence_list();
Words cloud_presence();
Words cloud_status();
Words cloud_status_local_read();
Words cloud_status_text();
Words cloud_link_bring(const std::string& vault, const std::string& project_root);
Words knowledge_list(std::uint64_t limit);
Words knowledge_list_in(std::uint64_t limit, const std::string& category, const std::optional<std::string>& query);
Words knowledge_related(const std::string& id, std::uint8_t depth);
Words knowledge_export();
Words activity_list(const std::string& session, std::uint64_t limit);
// "call", `tool`, "--project-root", `root`, "--json", `arguments` as compact JSON.
Words call(std::string_view tool, const std::string& root, const Json& arguments);
Words client_help();
Words fs_write(const std::string& session, const std::string& agent, const std::string& project_root,
               const std::string& path);
Words docs_list(bool cloud);
Words docs_show(bool cloud, const std::string& id);
}  // namespace cv

}  // namespace corvex::hostfs
