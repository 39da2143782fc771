/*
 * Opens, measures and reads files through one held descriptor, so that the checks and the bytes
 * concern the same file even if its name is replaced meanwhile. `OpenFile::open` makes the checks,
 * `facts` and `read_at` rely on them, and `read_limited` chains the three under a size limit.
 */
#include "session_data/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>

#include <fmt/format.h>

namespace corvex::session_data {

Nanos nanos(std::int64_t seconds, std::int64_t nsec) {
    if (seconds < 0) return 0;
    // Widened before multiplying, so the product is formed in 128 bits.
    return static_cast<Nanos>(seconds) * 1'000'000'000u + static_cast<Nanos>(nsec);
}

std::string decimal(Nanos value) {
    // The loop below would leave zero as an empty string.
    if (value == 0) return "0";
    std::string out;
    while (value > 0) {
        // Digits come out lowest first: 120 is collected as "021" and then reversed.
        out.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
        value /= 10;
    }
    std::reverse(out.begin(), out.end());
    return out;
}

namespace {

FileFacts facts_from(const struct stat& st) {
    return FileFacts{static_cast<std::uint64_t>(st.st_size), nanos(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)};
}

}  // namespace

Result<OpenFile> OpenFile::open(const fs::path& path) {
    // O_NONBLOCK keeps the open from waiting for a writer on a pipe; the regular-file check below
    // then turns the pipe away.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // Saved at once, since building the message could change `errno`.
        const int err = errno;
        if (err == ELOOP) return fail(fmt::format("{} is a link, so it was not read.", path.string()));
        return std::unexpected(Error::sys(fmt::format("{} could not be opened.", path.string()), err, path.string()));
    }
    // Owns the descriptor from here on, so the early returns below close it.
    UniqueFd held(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(Error::from_errno(errno, "fstat " + path.string()));
    if (!S_ISREG(st.st_mode)) return fail(fmt::format("{} is not a regular file, so it was not read.", path.string()));
    return OpenFile(std::move(held));
}

Result<FileFacts> OpenFile::facts() const {
    struct stat st {};
    if (::fstat(m_fd.get(), &st) != 0) return std::unexpected(Error::from_errno(errno, "fstat"));
    return facts_from(st);
}

Result<std::string> OpenFile::read_at(std::uint64_t offset, std::uint64_t length) const {
    // The bytes are read straight into the string: filling it first would
    // touch every page of a large window once more.
    std::string out;
    // The callback can only return a length, so the error number leaves through this variable.
    int failed = 0;
    out.resize_and_overwrite(static_cast<std::size_t>(length), [&](char* buffer, std::size_t size) {
        std::size_t got = 0;
        while (got < size) {
            // `pread` may deliver less than asked, so the loop continues from `got` until the
            // window is full or the file ends.
            const ssize_t n = ::pread(m_fd.get(), buffer + got, size - got, static_cast<off_t>(offset + got));
            if (n < 0) {
                if (errno == EINTR) continue;
                failed = errno;
                return std::size_t{0};
            }
            if (n == 0) break;
            got += static_cast<std::size_t>(n);
        }
        return got;
    });
    if (failed != 0) return std::unexpected(Error::from_errno(failed, "pread"));
    return out;
}

std::optional<FileFacts> facts_of(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return facts_from(st);
}

Result<std::optional<std::string>> read_limited(const fs::path& path, std::uint64_t limit) {
    auto file = OpenFile::open(path);
    if (!file) {
        struct stat st {};
        // Only a name that does not exist counts as missing. A dangling link still exists for
        // `lstat`, so it stays an error.
        if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return std::optional<std::string>{};
        return std::unexpected(std::move(file).error());
    }
    TRY(auto facts, file->facts());
    if (facts.size > limit) return fail("too large");
    // One byte more than the limit shows a file that grew since it was measured.
    TRY(auto bytes, file->read_at(0, std::min(limit + 1, facts.size + 65536)));
    // With a limit of 100 and 40 bytes measured, 101 bytes are requested; a file that has grown to
    // 150 returns 101 and fails here.
    if (bytes.size() > limit) return fail("too large");
    return std::optional<std::string>(std::move(bytes));
}

}  // namespace corvex::session_data
