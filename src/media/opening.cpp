/*
 * Hands a path to the desktop, which opens it or shows it in the file manager. For a host file's
 * local copy the leading bytes decide, not the name: they are read from the file and compared with
 * a few known signatures, and without a match the desktop is not asked to open it. A path opened
 * by mode skips that check.
 */
#include "media/opening.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "base/unique_fd.hpp"

namespace corvex::media {
namespace {

// Up to 16 bytes from the start of the regular file at `path`, opened
// without following a link at the name and without waiting on a pipe; none
// when it cannot be opened or read.
std::optional<std::string> first_bytes(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::string out(16, '\0');
    std::size_t got = 0;
    // One pread may give fewer bytes than asked, so it repeats until 16 are there or the file
    // ends; a 5-byte file yields 5 bytes, without zero padding.
    while (got < out.size()) {
        const ssize_t n = ::pread(fd.get(), out.data() + got, out.size() - got, static_cast<off_t>(got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return out;
}

bool signature_ok(std::string_view b) {
    auto starts = [&](std::string_view sig) { return b.size() >= sig.size() && b.substr(0, sig.size()) == sig; };
    if (starts(std::string_view("\x89PNG\r\n\x1a\n", 8))) return true;
    if (starts("\xff\xd8\xff")) return true;
    if (starts("GIF87a") || starts("GIF89a")) return true;
    // Bytes 4 to 7 hold a length that varies from file to file, so they are skipped.
    if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return true;
    return starts("%PDF-");
}

}  // namespace

Status open_host_copy(const std::filesystem::path& path, bool reveal, platform::Desktop& desktop) {
    // Comes before the check: a copy of any type can be revealed.
    if (reveal) return desktop.reveal(path);
    const auto head = first_bytes(path);
    if (!head || !signature_ok(*head)) return fail(std::string(kHostCopyRefused));
    return desktop.open(path);
}

Status open_path(const std::filesystem::path& path, std::uint32_t mode, platform::Desktop& desktop) {
    switch (mode) {
    case 0:
    case 1:
        return desktop.open(path);
    case 2:
        return desktop.reveal(path);
    default:
        return desktop.open_as_text(path);
    }
}

}  // namespace corvex::media
