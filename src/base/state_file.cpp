#include "base/state_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/unique_fd.hpp"
#include "base/json_parse.hpp"

namespace corvex::state_file {
namespace fs = std::filesystem;

namespace {

std::atomic<unsigned> g_counter{0};

Status write_all(int fd, std::string_view bytes, const fs::path& path) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(Error::sys(fmt::format("Could not write {}.", path.filename().string()), errno,
                                   path.string()));
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

}  // namespace

Status write_atomic(const fs::path& path, std::string_view bytes, WriteOptions options) {
    const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
    const std::string name = path.filename().string();
    const fs::path tmp =
        dir / fmt::format(".{}.tmp-{}-{}", name, ::getpid(), g_counter.fetch_add(1));

    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       options.mode));
    if (!fd) {
        return fail(Error::sys(fmt::format("Could not save {}.", name), errno, tmp.string()));
    }
    auto cleanup = [&] { ::unlink(tmp.c_str()); };
    if (::fchmod(fd.get(), options.mode) != 0) {
        int err = errno;
        cleanup();
        return fail(Error::sys(fmt::format("Could not save {}.", name), err, tmp.string()));
    }
    if (auto st = write_all(fd.get(), bytes, tmp); !st) {
        cleanup();
        return st;
    }
    if (::fsync(fd.get()) != 0) {
        int err = errno;
        cleanup();
        return fail(Error::sys(fmt::format("Could not save {}.", name), err, tmp.string()));
    }
    if (::close(fd.release()) != 0) {
        int err = errno;
        cleanup();
        return fail(Error::sys(fmt::format("Could not save {}.", name), err, tmp.string()));
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        cleanup();
        return fail(Error::sys(fmt::format("Could not save {}.", name), err, path.string()));
    }
    // Make the rename itself durable; failure here loses nothing already written.
    UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dfd) ::fsync(dfd.get());
    return {};
}

Status write_json(const fs::path& path, const Json& doc, WriteOptions options) {
    std::string text = doc.dump(2);
    text.push_back('\n');
    return write_atomic(path, text, options);
}

std::expected<std::string, int> read_all(int fd, std::uintmax_t max_bytes) {
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        if (n == 0) return out;
        out.append(buf, static_cast<size_t>(n));
        if (max_bytes != 0 && out.size() > max_bytes) return std::unexpected(EFBIG);
    }
}

Result<std::optional<std::string>> read_bytes(const fs::path& path, std::uintmax_t max_bytes) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) return std::optional<std::string>{};
        return fail(Error::sys(fmt::format("Could not read {}.", path.filename().string()), errno,
                               path.string()));
    }
    auto out = read_all(fd.get(), max_bytes);
    if (!out && out.error() == EFBIG) {
        return fail(fmt::format("{} is larger than {} bytes.", path.filename().string(), max_bytes),
                    path.string());
    }
    if (!out) {
        return fail(Error::sys(fmt::format("Could not read {}.", path.filename().string()), out.error(),
                               path.string()));
    }
    return std::optional<std::string>(std::move(*out));
}

Result<fs::path> move_aside(const fs::path& path) {
    fs::path target = path;
    target += ".damaged";
    if (::rename(path.c_str(), target.c_str()) != 0) {
        return fail(Error::sys(fmt::format("Could not move the damaged {} aside.",
                                           path.filename().string()),
                               errno, path.string()));
    }
    return target;
}

Result<Loaded> read_json(const fs::path& path, ReadOptions options) {
    Loaded out;
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return out;
        return fail(Error::sys(fmt::format("Could not read {}.", path.filename().string()), errno,
                               path.string()));
    }
    bool damaged = options.max_bytes != 0 && static_cast<std::uintmax_t>(st.st_size) > options.max_bytes;
    std::optional<Json> doc;
    if (!damaged) {
        TRY(auto bytes, read_bytes(path));
        if (!bytes) return out;  // removed between stat and open
        auto parsed = parse_json(*bytes);
        damaged = !parsed;
        if (parsed) doc = std::move(*parsed);
    }
    if (damaged) {
        out.state = ReadState::Damaged;
        if (options.move_damaged) {
            TRY(out.moved_to, move_aside(path));
        }
        return out;
    }
    out.state = ReadState::Loaded;
    out.doc = std::move(doc);
    return out;
}

}  // namespace corvex::state_file
