/*
 * Walks from a root folder to a file one open folder at a time, and writes, removes or reads the
 * file relative to the last folder held. `write_beneath`, `remove_beneath` and `read_beneath`
 * share this walk through `plain_component` and `open_level`, but differ in what a missing level
 * means: it is made, gives false, or is Missing. `make_root`, `make_folders` and `private_folder`
 * work on whole paths instead and prepare folders. Errors travel as errno values, so errno is read
 * before another system call can change it.
 */
#include "platform/nofollow.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "base/fd_io.hpp"
#include "base/nul_text.hpp"
#include "base/unique_fd.hpp"

namespace corvex::nofollow {

namespace fs = std::filesystem;

namespace {

// Keeps each step to exactly one level. A "/" would let one `openat` cross several folders while
// O_NOFOLLOW guards only the last, ".." would climb out, and a NUL would cut the name short.
bool plain_component(std::string_view s) {
    return !s.empty() && s != "." && s != ".." && s.find('/') == std::string_view::npos &&
           s.find('\0') == std::string_view::npos;
}

// Opens one folder level beneath `dir` without following a link there.
// O_PATH: the folder is only a handle for the next step, so it needs no read right.
int open_level(int dir, const std::string& name) {
    return ::openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Both codes are needed, since a link opened with O_DIRECTORY and O_NOFOLLOW may be reported as
// either one.
bool is_link_or_not_folder(int err) { return err == ELOOP || err == ENOTDIR; }

// Mode, content, sync and close of a freshly created file.
std::expected<void, Refused> fill(UniqueFd fd, std::string_view contents, mode_t mode) {
    // The mode given at creation passes through the umask: 0666 under umask 022 makes a 0644 file,
    // and this sets it back to 0666.
    if (::fchmod(fd.get(), mode) != 0) return std::unexpected(Refused::io(errno));
    if (auto w = fd_io::write_all(fd.get(), contents); !w) return std::unexpected(Refused::io(w.error()));
    if (::fsync(fd.get()) != 0) return std::unexpected(Refused::io(errno));
    // Closed by hand because a write error can surface as late as here and the destructor could
    // not report it. `release` gives up ownership first, so the descriptor is not closed twice.
    if (::close(fd.release()) != 0) return std::unexpected(Refused::io(errno));
    return {};
}

}  // namespace

// EWOULDBLOCK needs no case of its own, having the value of EAGAIN on Linux. An errno not listed
// becomes "Uncategorized".
std::string error_kind_name(int err) {
    switch (err) {
    case ENOENT: return "NotFound";
    case EACCES:
    case EPERM: return "PermissionDenied";
    case EEXIST: return "AlreadyExists";
    case EAGAIN: return "WouldBlock";
    case ENOTDIR: return "NotADirectory";
    case EISDIR: return "IsADirectory";
    case ENOTEMPTY: return "DirectoryNotEmpty";
    case EROFS: return "ReadOnlyFilesystem";
    case ELOOP: return "FilesystemLoop";
    case ESTALE: return "StaleNetworkFileHandle";
    case EINVAL: return "InvalidInput";
    case ETIMEDOUT: return "TimedOut";
    case ENOSPC: return "StorageFull";
    case ESPIPE: return "NotSeekable";
    case EDQUOT: return "FilesystemQuotaExceeded";
    case EFBIG: return "FileTooLarge";
    case EBUSY: return "ResourceBusy";
    case ETXTBSY: return "ExecutableFileBusy";
    case EDEADLK: return "Deadlock";
    case EXDEV: return "CrossesDevices";
    case EMLINK: return "TooManyLinks";
    case ENAMETOOLONG: return "InvalidFilename";
    case E2BIG: return "ArgumentListTooLong";
    case EINTR: return "Interrupted";
    case ENOSYS: return "Unsupported";
    case ENOMEM: return "OutOfMemory";
    case EPIPE: return "BrokenPipe";
    case ECONNREFUSED: return "ConnectionRefused";
    case ECONNRESET: return "ConnectionReset";
    case ENOTCONN: return "NotConnected";
    default: return "Uncategorized";
    }
}

std::string Refused::sentence(const Refused& refused, std::span<const std::string> parents, std::string_view label) {
    switch (refused.kind) {
    case Kind::Component: {
        std::string joined;
        // For parents "a", "b", "c" and index 1 this names "a/b". The second bound keeps an index
        // past the list from reading beyond it.
        for (size_t i = 0; i <= refused.index && i < parents.size(); ++i) {
            if (i) joined += "/";
            joined += parents[i];
        }
        return fmt::format("{} is a link or not a folder, so {} is not written there.", joined, label);
    }
    case Kind::Exists: return fmt::format("{} is already there.", label);
    case Kind::NameTaken: return fmt::format("A link or a folder has the name of {}.", label);
    case Kind::Io: break;
    }
    return fmt::format("{} could not be written ({}).", label, error_kind_name(refused.os_error));
}

std::expected<void, Refused> write_beneath(const fs::path& root, std::span<const std::string> parents,
                                           std::string_view name_view, std::string_view contents,
                                           const WriteOptions& options) {
    const std::string name(name_view);
    fs::path reached = root;
    // A root the system would cut at a NUL is no folder of ours.
    if (root.native().find('\0') != std::string::npos) return std::unexpected(Refused::io(EINVAL));
    // Links are followed for the root alone; from here on each step is relative to an open folder,
    // so renaming a folder already reached does not redirect the write.
    UniqueFd dir(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return std::unexpected(Refused::io(errno));
    for (size_t i = 0; i < parents.size(); ++i) {
        // Runs before this parent is opened or made, so a refusal at step i leaves that level
        // untouched.
        if (options.check) {
            if (auto refusal = options.check(i, reached)) return std::unexpected(*refusal);
        }
        const std::string& part = parents[i];
        if (!plain_component(part)) return std::unexpected(Refused::component(i));
        reached /= part;
        int fd = open_level(dir.get(), part);
        if (fd < 0 && is_link_or_not_folder(errno)) return std::unexpected(Refused::component(i));
        if (fd < 0) {
            // Missing (or unreadable): make this one level, then open what is there now.
            // EEXIST: another writer made it meanwhile, which is as good.
            if (::mkdirat(dir.get(), part.c_str(), options.folder_mode) != 0 && errno != EEXIST) {
                return std::unexpected(Refused::io(errno));
            }
            // Opened again with the same flags even after a successful `mkdirat`, because a link
            // may have taken the name in between. If the first open failed for another reason,
            // such as missing rights, that error shows up here.
            fd = open_level(dir.get(), part);
            if (fd < 0 && is_link_or_not_folder(errno)) return std::unexpected(Refused::component(i));
            if (fd < 0) return std::unexpected(Refused::io(errno));
        }
        // Closes the folder above and keeps the new one as the base for the next level.
        dir.reset(fd);
    }
    if (options.check) {
        if (auto refusal = options.check(parents.size(), reached)) return std::unexpected(*refusal);
    }
    if (!plain_component(name)) return std::unexpected(Refused::io(EINVAL));

    constexpr int kCreate = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    if (options.replace == Replace::No) {
        // O_EXCL makes the test for an existing name and the creation a single step, so two
        // writers cannot both succeed.
        UniqueFd fd(::openat(dir.get(), name.c_str(), kCreate, options.mode));
        if (!fd) return std::unexpected(errno == EEXIST ? Refused::exists() : Refused::io(errno));
        // The unlink is reached only after this call created the file, so it does not remove one
        // that was there before.
        if (auto done = fill(std::move(fd), contents, options.mode); !done) {
            ::unlinkat(dir.get(), name.c_str(), 0);
            return done;
        }
        return {};
    }

    // For "notes.txt" in process 4321 this is ".notes.txt.4321.tmp". It lies in the target's own
    // folder because a rename works only within one file system. If the name is already taken, the
    // write ends as Io with EEXIST and leaves that file alone.
    const std::string tmp = fmt::format(".{}.{}.tmp", name, ::getpid());
    UniqueFd fd(::openat(dir.get(), tmp.c_str(), kCreate, options.mode));
    if (!fd) return std::unexpected(Refused::io(errno));
    auto done = fill(std::move(fd), contents, options.mode);
    // Renamed only after `fill` has synced and closed the file, so the name leads to the old
    // contents or the complete new ones, never to a half-written file.
    if (done && ::renameat(dir.get(), tmp.c_str(), dir.get(), name.c_str()) != 0) {
        done = std::unexpected(Refused::io(errno));
    }
    if (!done) ::unlinkat(dir.get(), tmp.c_str(), 0);
    return done;
}

std::expected<bool, Refused> remove_beneath(const fs::path& root, std::span<const std::string> parents,
                                            std::string_view name_view, std::optional<std::string_view> expected) {
    const std::string name(name_view);
    if (root.native().find('\0') != std::string::npos) return std::unexpected(Refused::io(EINVAL));
    UniqueFd dir(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    // A root that cannot be opened counts as nothing to remove, whatever the errno; the same goes
    // for a parent below that fails for a reason other than being a link or not a folder.
    if (!dir) return false;
    for (size_t i = 0; i < parents.size(); ++i) {
        if (!plain_component(parents[i])) return std::unexpected(Refused::component(i));
        int fd = open_level(dir.get(), parents[i]);
        if (fd < 0) {
            if (is_link_or_not_folder(errno)) return std::unexpected(Refused::component(i));
            return false;
        }
        dir.reset(fd);
    }
    if (!plain_component(name)) return false;
    struct stat st{};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) return std::unexpected(Refused::name_taken());
    if (expected) {
        // Non-blocking, so a pipe put in the file's place cannot stall the read.
        UniqueFd fd(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!fd) return false;
        struct stat opened{};
        // The name may have changed hands since the `fstatat` above, so the type is checked again
        // on the file actually opened.
        if (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) return false;
        std::string have;
        char buf[8192];
        for (;;) {
            ssize_t n = ::read(fd.get(), buf, sizeof buf);
            if (n < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            if (n == 0) break;
            have.append(buf, static_cast<size_t>(n));
            // Stops as soon as the contents cannot match: with 10 bytes expected, a file of
            // several megabytes is given up after the first read of at most 8192.
            if (have.size() > expected->size()) return false;
        }
        if (have != *expected) return false;
    }
    if (::unlinkat(dir.get(), name.c_str(), 0) != 0) return std::unexpected(Refused::io(errno));
    return true;
}

bool there(const fs::path& root, const fs::path& relative) {
    if (!nul_free((root / relative).native(), "path")) return false;
    struct stat st{};
    // Any failure of `lstat` gives false, so a path behind a folder that may not be searched also
    // counts as not there.
    return ::lstat((root / relative).c_str(), &st) == 0;
}

Status make_root(const fs::path& root) {
    TRY_VOID(nul_free(root.native(), "folder"));
    struct stat st{};
    if (::stat(root.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    // For "a/b/" the parent path is "a/b", so this already makes the folder; the `mkdir` below
    // then gets EEXIST and the test after it accepts the result.
    if (root.has_parent_path() && !root.parent_path().empty()) TRY_VOID(make_folders(root.parent_path()));
    if (::mkdir(root.c_str(), 0700) == 0) {
        // mkdir's mode passes through the umask; set it exactly.
        if (::chmod(root.c_str(), 0700) != 0) return fail(Error::from_errno(errno, root.string()));
        return {};
    }
    // Saved because the `stat` on the next line may overwrite errno. That `stat` accepts a folder
    // made by someone else since the first look.
    int err = errno;
    if (err == EEXIST && ::stat(root.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail(Error::from_errno(err, root.string()));
}

Status make_folders(const fs::path& dir, mode_t mode) {
    TRY_VOID(nul_free(dir.native(), "folder"));
    std::vector<fs::path> missing;
    struct stat st{};
    // Collects from the deepest folder upwards: for "/a/b/c" with only "/a" present the list is
    // "/a/b/c", "/a/b". The loop below runs it backwards, so each parent exists before its child.
    for (fs::path p = dir; !p.empty() && ::stat(p.c_str(), &st) != 0; p = p.parent_path()) {
        missing.push_back(p);
        // Ends the climb at the root or at the first part of a relative path, where `parent_path`
        // leads no further.
        if (p == p.root_path() || !p.has_parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), mode) != 0) {
            if (errno == EEXIST) continue;  // made meanwhile by someone else
            return fail(Error::from_errno(errno, it->string()));
        }
        // mkdir's mode passes through the umask; set it exactly.
        if (::chmod(it->c_str(), mode) != 0) return fail(Error::from_errno(errno, it->string()));
    }
    // The EEXIST case above accepts whatever had the name, so the end result is checked here: it
    // must exist and be a folder.
    if (::stat(dir.c_str(), &st) != 0) return fail(Error::from_errno(errno, dir.string()));
    if (!S_ISDIR(st.st_mode)) return fail(Error::from_errno(ENOTDIR, dir.string()));
    return {};
}

Result<UniqueFd> private_folder(const fs::path& dir) {
    TRY_VOID(nul_free(dir.native(), "folder"));
    if (dir.has_parent_path()) TRY_VOID(make_folders(dir.parent_path()));
    // Remembers who made the folder, as that decides below between setting its mode and judging
    // it. EEXIST may still mean a link or a file, which the open then finds out.
    const bool made = ::mkdir(dir.c_str(), 0700) == 0;
    if (!made && errno != EEXIST) return fail(Error::from_errno(errno, dir.string()));
    // O_RDONLY rather than O_PATH, because `fchmod` does not work on an O_PATH descriptor. Owner
    // and mode are then read from this descriptor, so they belong to the folder that is returned.
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        if (errno == ELOOP || errno == ENOTDIR) {
            return fail(fmt::format("The folder {} is a link or not a folder, so nothing is saved there.",
                                    dir.string()));
        }
        return fail(Error::from_errno(errno, dir.string()));
    }
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return fail(Error::from_errno(errno, dir.string()));
    if (st.st_uid != ::geteuid()) {
        return fail(fmt::format("The folder {} belongs to someone else, so nothing is saved there.", dir.string()));
    }
    if (made) {
        if (::fchmod(fd.get(), 0700) != 0) return fail(Error::from_errno(errno, dir.string()));
    } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return fail(fmt::format("Others may write to the folder {}, so nothing is saved there.", dir.string()));
    }
    return fd;
}

std::expected<std::string, ReadRefused> read_beneath(const fs::path& root, std::span<const std::string> parents,
                                                     std::string_view name_view, std::uint64_t limit) {
    auto refused = [](ReadRefused::Kind kind) { return std::unexpected(ReadRefused{kind, 0, 0, 0}); };
    auto io = [](int err) { return std::unexpected(ReadRefused{ReadRefused::Kind::Io, 0, 0, err}); };
    if (root.native().find('\0') != std::string::npos) return io(EINVAL);
    UniqueFd dir(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return errno == ENOENT ? refused(ReadRefused::Kind::Missing) : io(errno);
    for (size_t i = 0; i < parents.size(); ++i) {
        const std::string& part = parents[i];
        if (!plain_component(part)) return std::unexpected(ReadRefused{ReadRefused::Kind::Component, i, 0, 0});
        int fd = open_level(dir.get(), part);
        if (fd < 0 && is_link_or_not_folder(errno))
            return std::unexpected(ReadRefused{ReadRefused::Kind::Component, i, 0, 0});
        if (fd < 0) return errno == ENOENT ? refused(ReadRefused::Kind::Missing) : io(errno);
        dir.reset(fd);
    }
    const std::string name(name_view);
    if (!plain_component(name)) return refused(ReadRefused::Kind::NotFile);
    UniqueFd fd(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) return refused(ReadRefused::Kind::Missing);
        // ENXIO is what opening a socket file gives, so it counts as something other than a
        // regular file.
        if (errno == ELOOP || errno == ENXIO) return refused(ReadRefused::Kind::NotFile);
        return io(errno);
    }
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return io(errno);
    // A folder or a FIFO can be opened with these flags, so the type has to be tested on the
    // descriptor before reading.
    if (!S_ISREG(st.st_mode)) return refused(ReadRefused::Kind::NotFile);
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > limit) return std::unexpected(ReadRefused{ReadRefused::Kind::TooLarge, 0, size, 0});
    std::string out;
    out.reserve(static_cast<size_t>(size));
    char chunk[65536];
    for (;;) {
        // Never more than one byte past the limit, however much the file grew.
        const std::uint64_t room = limit - out.size();
        // The extra byte tells a full file from one that grew. With limit 100 and 100 bytes read,
        // room is 0 and one byte is asked for: end of file returns the content, another byte makes
        // 101 and gives TooLarge. `room` cannot wrap, since the loop returns once `out` exceeds
        // the limit.
        const size_t want = room >= sizeof chunk ? sizeof chunk : static_cast<size_t>(room) + 1;
        ssize_t got = ::read(fd.get(), chunk, want);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return io(errno);
        if (got == 0) break;
        out.append(chunk, static_cast<size_t>(got));
        // The file grew after it was measured.
        if (out.size() > limit)
            return std::unexpected(ReadRefused{ReadRefused::Kind::TooLarge, 0, static_cast<std::uint64_t>(out.size()), 0});
    }
    return out;
}

}  // namespace corvex::nofollow
