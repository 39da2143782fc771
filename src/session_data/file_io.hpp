// Bounded reads of files that other programs write (transcripts, subagent
// metadata, artifacts): opened without following a link at the name and
// without waiting on a pipe, checked to be regular files, and never read
// beyond a stated limit or window.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/unique_fd.hpp"

namespace corvex::session_data {

namespace fs = std::filesystem;

// Nanoseconds since 1970 (wider than 64 bits, as file times may be).
__extension__ typedef unsigned __int128 Nanos;

// Size and modification time as the file system reports them.
struct FileFacts {
    std::uint64_t size = 0;
    Nanos mtime_ns = 0;  // 0 for a time before 1970
    std::uint64_t mtime_ms() const { return static_cast<std::uint64_t>(mtime_ns / 1'000'000); }
    bool operator==(const FileFacts&) const = default;
};

// One opened regular file.
class OpenFile {
public:
    // Fails with a sentence for a missing file, a link at the name, a pipe or
    // anything else that is no regular file, and the system's failures.
    [[nodiscard]] static Result<OpenFile> open(const fs::path& path);

    [[nodiscard]] Result<FileFacts> facts() const;
    // Up to `length` bytes from `offset` (fewer at the end of the file).
    [[nodiscard]] Result<std::string> read_at(std::uint64_t offset, std::uint64_t length) const;
    int fd() const { return m_fd.get(); }

private:
    explicit OpenFile(UniqueFd fd) : m_fd(std::move(fd)) {}
    UniqueFd m_fd;
};

// The facts of the name itself (a link is not followed); none when it cannot
// be examined.
std::optional<FileFacts> facts_of(const fs::path& path);

// The whole file when it holds at most `limit` bytes: none when the file is
// missing; the error "too large" for a larger file; other failures as
// sentences.
[[nodiscard]] Result<std::optional<std::string>> read_limited(const fs::path& path, std::uint64_t limit);

// The nanoseconds since 1970 of a stat time; 0 before 1970.
Nanos nanos(std::int64_t seconds, std::int64_t nsec);

// Decimal text of an unsigned 128-bit number.
std::string decimal(Nanos value);

}  // namespace corvex::session_data
