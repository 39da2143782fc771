// Where file, git and companion operations run: this computer, or a host (an
// SSH machine running the host file service) named by its alias.
//
// This computer's side is built here. A place on a host does not use the host
// file service's connection (link.hpp) yet: there every operation answers
// `unavailable()` (a read, a write, git) or reports nothing there (`stat`).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace corvex::hostfs {

namespace fs = std::filesystem;

// What a program run at a place printed; a non-zero exit is an answer.
struct Ran {
    std::string out;  // standard output, as bytes
    std::string err;  // standard error, trimmed
    int code = -1;    // exit code; -1 when the process has none (a signal)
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

// How long one git run may take unless the caller says otherwise.
inline constexpr std::chrono::seconds kGitLimit{60};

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

    // Runs git with `args` in `folder` and waits for it (within `git_limit()`):
    // GIT_OPTIONAL_LOCKS=0, GIT_TERMINAL_PROMPT=0, GIT_INDEX_FILE=`index` when
    // given (else unset, as are GIT_DIR and GIT_WORK_TREE), stdin empty.
    // Errors: "git: " and the start failure, the time limit.
    [[nodiscard]] Result<Ran> git(const fs::path& folder, const std::vector<std::string>& args,
                                  const std::optional<fs::path>& index = std::nullopt) const;

    // Copies the file `from` over `to`.
    [[nodiscard]] Status copy(const fs::path& from, const fs::path& to) const;

    [[nodiscard]] Meta stat(const fs::path& path) const;
    // One Meta per path, in order.
    [[nodiscard]] std::vector<Meta> stat_many(const std::vector<fs::path>& paths) const;

    [[nodiscard]] Result<std::vector<Entry>> list(const fs::path& folder) const;

    // The whole file (a link at the name is followed), at most `limit` bytes.
    // Errors: exactly "missing" (nothing there), "not a file", "too large",
    // else the system's text.
    [[nodiscard]] Result<std::string> read_all(const fs::path& path,
                                               std::optional<std::uint64_t> limit = std::nullopt) const;

    // Writes the whole file through a temporary file beside it renamed over
    // it; the new file takes the permissions of `permissions_from` when given
    // (0600 otherwise); `make_folders` creates missing folders (0700).
    [[nodiscard]] Status write(const fs::path& path, std::string_view bytes,
                               const std::optional<fs::path>& permissions_from, bool make_folders) const;

    // Removes one file (never a folder).
    [[nodiscard]] Status remove(const fs::path& path) const;

    // Runs the companion's command line on the host. This computer's
    // companion is called by its own module: "local Corvex is called by its
    // own module".
    [[nodiscard]] Result<Ran> corvex(const fs::path& folder, const std::vector<std::string>& args) const;

private:
    explicit At(std::optional<std::string> alias) : m_alias(std::move(alias)) {}
    std::optional<std::string> m_alias;
};

// The home folder of a host as its file service reported it (connecting when
// it is not known yet); none while it cannot be reached. Defined with the
// connection (link.cpp).
std::optional<std::string> home(const std::string& host);

// The time limit of git runs (`kGitLimit` unless a test changed it).
std::chrono::nanoseconds git_limit();
void set_git_limit(std::chrono::nanoseconds limit);

namespace cv {
// The companion's arguments for a tool call: "call", `tool`, "--project-root",
// `root`, "--json", `arguments` as compact JSON.
std::vector<std::string> call(std::string_view tool, const std::string& root, const Json& arguments);
}  // namespace cv

}  // namespace corvex::hostfs
