/*
 * Replaces text files through a temporary and a rename, so a reader meets the old or the new
 * content and no mixture, and asks ssh how it would resolve a name. An edit calls real_file first,
 * then lock_file on its result, then read_text and write_atomic while the lock is held. That order
 * matters: the lock is keyed by the path it gets, and a rename over an unresolved link would
 * replace the link itself. The locks live in one table shared by the threads of this process.
 * Separately, resolve runs ssh, has parse_g read the output and fills gaps from the target.
 */
#include "remote_setup/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>

#include "base/fd_io.hpp"
#include "base/state_file.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "platform/off_main.hpp"
#include "remote/runner.hpp"
#include "remote/ssh_config.hpp"

namespace corvex::remote_setup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string files_errno_text(int err) { return std::string(std::strerror(err)); }

bool files_exists(const fs::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0;
}

// Writes all of `bytes` to `fd`; errno on failure.
int files_write_all(int fd, std::string_view bytes) {
    auto w = fd_io::write_all(fd, bytes);
    return w ? 0 : w.error();
}

// A new file of our own beside `path`: ".<name>.cloud-tmp-<pid>-<n>".
std::expected<std::pair<UniqueFd, fs::path>, int> files_temporary(const fs::path& path, mode_t mode) {
    // The pid separates processes and the atomic counter separates threads and calls within one
    // process.
    static std::atomic<unsigned> counter{0};
    const std::string name = path.filename().string();
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path tmp = path.parent_path() /
                       ("." + name + ".cloud-tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        // O_EXCL refuses a name that exists, even as a dangling link, and just that failure
        // (EEXIST) moves on to the next number. The umask can strip bits from the mode given here,
        // so fchmod sets it again.
        int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0) {
            ::fchmod(fd, mode);
            return std::pair{UniqueFd(fd), tmp};
        }
        if (errno != EEXIST) return std::unexpected(errno);
    }
    return std::unexpected(EEXIST);
}

std::mutex g_locks_mutex;
// lock_file keeps using a mutex after releasing the table's own lock, so an entry must not be
// erased or moved; the unique_ptr keeps its address fixed.
std::map<fs::path, std::unique_ptr<std::mutex>> g_locks;  // guarded by g_locks_mutex; never shrinks

}  // namespace

std::expected<std::optional<fs::path>, std::string> write_atomic(const fs::path& path, std::string_view text,
                                                                 bool backup) {
    const std::string name = path.filename().string();
    struct stat st{};
    const bool existed = ::stat(path.c_str(), &st) == 0;
    // The mask drops the file type and keeps the permission bits: 0100644 becomes 0644.
    const mode_t mode = existed ? (st.st_mode & 07777) : 0600;
    std::optional<fs::path> copy;
    if (backup && existed) {
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        const long long secs = std::max<long long>(0, std::chrono::duration_cast<std::chrono::seconds>(now).count());
        const std::string stem = name + ".cloud-bak-" + std::to_string(secs);
        fs::path b = path.parent_path() / stem;
        // files_exists follows links and reports a dangling one as absent, hence the extra link
        // test. If "x.cloud-bak-100" is taken, the next name tried is "x.cloud-bak-100-2".
        for (int n = 2; files_exists(b) || fs::is_symlink(b); ++n) b = path.parent_path() / (stem + "-" + std::to_string(n));
        auto old = state_file::read_file(path, std::uintmax_t{1} << 30, state_file::Links::Follow);
        int err = 0;
        // The file may have vanished since the stat, which counts as ENOENT. An error without a
        // system code becomes EIO, because a zero here would pass for a finished backup.
        if (!old || !*old) {
            err = old ? ENOENT : (old.error().os_error ? old.error().os_error : EIO);
        } else {
            UniqueFd fd(::open(b.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
            if (!fd.valid()) {
                err = errno;
            } else {
                ::fchmod(fd.get(), mode);
                err = files_write_all(fd.get(), **old);
                if (!err && ::fsync(fd.get()) != 0) err = errno;
                // A partial copy must not stay behind looking like a usable backup.
                if (err) ::unlink(b.c_str());
            }
        }
        if (err) {
            return std::unexpected("No backup of " + name + " could be made (" + files_errno_text(err) +
                                   "); nothing was changed.");
        }
        copy = b;
    }
    // The temporary shares the directory of the target because rename cannot cross file systems.
    auto tmp = files_temporary(path, mode);
    if (!tmp) return std::unexpected(files_errno_text(tmp.error()));
    auto& [fd, tmp_path] = *tmp;
    int err = files_write_all(fd.get(), text);
    // Flushing before the rename keeps a crash from leaving the real name on data that did not
    // reach the disk.
    if (!err && ::fsync(fd.get()) != 0) err = errno;
    fd.reset();
    if (!err && ::rename(tmp_path.c_str(), path.c_str()) != 0) err = errno;
    if (err) {
        ::unlink(tmp_path.c_str());
        return std::unexpected(files_errno_text(err));
    }
    return copy;
}

// Resolves links in the last path component. A missing file ends the loop, so a dangling link
// yields the path it points to, which can then be created.
fs::path real_file(const fs::path& path) {
    fs::path p = path;
    for (int i = 0; i < 16; ++i) {
        struct stat st{};
        if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
        std::error_code ec;
        fs::path target = fs::read_symlink(p, ec);
        if (ec) break;
        // A relative target counts from the link's own directory: "/h/.ssh/config" pointing to
        // "../dot/config" becomes "/h/.ssh/../dot/config". lock_file normalizes such paths itself.
        p = target.is_absolute() ? target : p.parent_path() / target;
    }
    return p;
}

std::unique_lock<std::mutex> lock_file(const fs::path& real) {
    std::mutex* m;
    {
        std::lock_guard lock(g_locks_mutex);
        auto& slot = g_locks[real.lexically_normal()];
        if (!slot) slot = std::make_unique<std::mutex>();
        m = slot.get();
    }
    // The table lock is already released here, so waiting for one file does not hold up others. A
    // thread that already holds this file's lock must not ask for it again.
    return std::unique_lock(*m);
}

std::expected<std::optional<std::string>, std::string> read_text(const fs::path& path) {
    auto bytes = state_file::read_file(path, std::uintmax_t{16} << 20, state_file::Links::Follow);
    if (!bytes) return std::unexpected(bytes.error().error.message);
    if (!*bytes) return std::optional<std::string>{};
    if (!utf8::valid(**bytes)) {
        return std::unexpected(path.string() + " is not UTF-8 text, so the app leaves it alone.");
    }
    return std::move(*bytes);
}

Json Resolved::to_json() const {
    Json j = Json::object();
    j["hostname"] = hostname;
    j["port"] = port;
    j["user"] = user;
    j["identity_files"] = identity_files;
    j["forward_agent"] = forward_agent;
    j["in_config"] = in_config;
    return j;
}

// Expects one "key value" pair per line with keys in lower case. Repeated identityfile lines add
// up in order; for the other keys the last line wins.
Resolved parse_g(std::string_view text) {
    Resolved r;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        auto blank = line.find(' ');
        std::string_view key = line.substr(0, blank);
        std::string_view value = blank == std::string_view::npos ? std::string_view() : utf8::trim(line.substr(blank + 1));
        if (key == "hostname") {
            r.hostname = std::string(value);
        } else if (key == "user") {
            r.user = std::string(value);
        } else if (key == "port") {
            auto p = text::parse_u64(value);
            // A port that is no number or exceeds 65535 falls back to 22.
            r.port = p && *p <= 65535 ? static_cast<std::uint16_t>(*p) : 22;
        } else if (key == "identityfile") {
            r.identity_files.push_back(expand(value));
        } else if (key == "forwardagent") {
            r.forward_agent = value == "yes";
        }
    }
    return r;
}

Resolved resolve(const Target& target) {
    process::Command c(remote::ssh_path());
    if (target.port) c.arg("-p").arg(std::to_string(*target.port));
    // The "--" keeps a destination that begins with a dash from being read as an option.
    c.arg("-G").arg("--").arg(target.dest);
    auto out = off_main::output_within(std::move(c), 10s, {.out_limit = 1u << 20, .input = std::nullopt});
    // A failed run or oversized output is parsed as empty text, which leaves the defaults: port
    // 22, no identity files and no agent forwarding. The hostname is then filled in below.
    Resolved r = parse_g(out && !out->out_too_large ? utf8::lossy(out->out) : std::string());
    if (r.hostname.empty()) r.hostname = target.host;
    if (!target.user) {
        for (const auto& a : remote::ssh_config_aliases()) r.in_config = r.in_config || a == target.dest;
    }
    return r;
}

}  // namespace corvex::remote_setup
