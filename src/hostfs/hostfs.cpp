#include "hostfs/hostfs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "base/state_file.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "hooks/hooks.hpp"
#include "platform/nofollow.hpp"
#include "platform/off_main.hpp"
#include "platform/process.hpp"

namespace corvex::hostfs {
namespace {

std::atomic<std::int64_t> g_git_limit_ns{std::chrono::nanoseconds(kGitLimit).count()};

std::string hostfs_os_text(int err) { return std::error_code(err, std::generic_category()).message(); }

std::uint64_t hostfs_ms(const struct timespec& t) {
    if (t.tv_sec < 0) return 0;
    return static_cast<std::uint64_t>(t.tv_sec) * 1000 + static_cast<std::uint64_t>(t.tv_nsec) / 1'000'000;
}

Meta hostfs_meta(const fs::path& path) {
    Meta m;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return m;
    m.exists = true;
    m.dir = S_ISDIR(st.st_mode);
    m.file = S_ISREG(st.st_mode);
    m.size = m.file || m.dir ? static_cast<std::uint64_t>(st.st_size) : 0;
    m.mtime_ms = hostfs_ms(st.st_mtim);
    m.mode = st.st_mode & 07777;
    std::error_code ec;
    const fs::path real = fs::canonical(path, ec);
    if (!ec) m.real = real.string();
    return m;
}

}  // namespace

Result<At> At::of(const std::optional<std::string>& host) {
    if (!host) return At(std::nullopt);
    const std::string_view alias = utf8::valid(*host) ? utf8::trim(*host) : std::string_view(*host);
    if (alias.empty() || alias == "local") return At(std::nullopt);
    const bool ok = alias.size() <= 128 && alias.front() != '-' &&
                    std::all_of(alias.begin(), alias.end(), [](char c) {
                        return text::is_ascii_alnum(c) || c == '-' || c == '.' || c == '_' || c == '@';
                    });
    if (!ok) return fail("invalid host");
    return At(std::string(alias));
}

std::string At::unavailable() const {
    return fmt::format("Files on {} cannot be read yet: the host file service is not available.",
                       m_alias.value_or(""));
}

std::chrono::nanoseconds git_limit() { return std::chrono::nanoseconds(g_git_limit_ns.load()); }
void set_git_limit(std::chrono::nanoseconds limit) { g_git_limit_ns.store(limit.count()); }

Result<Ran> At::git(const fs::path& folder, const std::vector<std::string>& args,
                    const std::optional<fs::path>& index) const {
    if (!here()) return fail(unavailable());
    process::Command command("git", args);
    command.cwd = folder;
    command.out = process::Stdio::pipe();
    command.err = process::Stdio::pipe();
    command.set_env("GIT_OPTIONAL_LOCKS", "0");
    command.set_env("GIT_TERMINAL_PROMPT", "0");
    command.unset_env("GIT_DIR");
    command.unset_env("GIT_WORK_TREE");
    if (index)
        command.set_env("GIT_INDEX_FILE", index->string());
    else
        command.unset_env("GIT_INDEX_FILE");
    command.die_with_parent = true;
    auto ran = off_main::output_within(std::move(command), git_limit());
    if (!ran) {
        if (ran.error().message.starts_with("timed out")) return fail(std::move(ran).error());
        return fail("git: " + ran.error().message, ran.error().detail);
    }
    return Ran{std::move(ran->out), text::trimmed_ascii(utf8::lossy(ran->err)), ran->status.code};
}

Status At::copy(const fs::path& from, const fs::path& to) const {
    if (!here()) return fail(unavailable());
    std::error_code ec;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (ec) return fail(ec.message());
    return {};
}

Meta At::stat(const fs::path& path) const {
    if (!here()) return {};
    return hostfs_meta(path);
}

std::vector<Meta> At::stat_many(const std::vector<fs::path>& paths) const {
    std::vector<Meta> out;
    out.reserve(paths.size());
    for (const auto& p : paths) out.push_back(stat(p));
    return out;
}

Result<std::vector<Entry>> At::list(const fs::path& folder) const {
    if (!here()) return fail(unavailable());
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return fail(ec.message());
    std::vector<Entry> out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        Entry e;
        e.name = it->path().filename().string();
        struct stat own {};
        if (::lstat(it->path().c_str(), &own) == 0) e.link = S_ISLNK(own.st_mode);
        const Meta m = hostfs_meta(it->path());
        e.dir = m.dir;
        e.file = m.file;
        e.size = m.size;
        e.mtime_ms = m.mtime_ms;
        out.push_back(std::move(e));
    }
    if (ec) return fail(ec.message());
    return out;
}

Result<std::string> At::read_all(const fs::path& path, std::optional<std::uint64_t> limit) const {
    if (!here()) return fail(unavailable());
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
        if (errno == ENOENT || errno == ENOTDIR) return fail("missing");
        return fail(hostfs_os_text(errno));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(hostfs_os_text(errno));
    if (!S_ISREG(st.st_mode)) return fail("not a file");
    if (limit && static_cast<std::uint64_t>(st.st_size) > *limit) return fail("too large");
    auto bytes = state_file::read_all(fd.get(), limit ? *limit : 0);
    if (!bytes) return fail(bytes.error() == EFBIG ? "too large" : hostfs_os_text(bytes.error()));
    return std::move(*bytes);
}

Status At::write(const fs::path& path, std::string_view bytes, const std::optional<fs::path>& permissions_from,
                 bool make_folders) const {
    if (!here()) return fail(unavailable());
    if (make_folders && path.has_parent_path()) TRY_VOID(nofollow::make_folders(path.parent_path()));
    mode_t mode = 0600;
    if (permissions_from) {
        struct stat st {};
        if (::stat(permissions_from->c_str(), &st) == 0) mode = st.st_mode & 07777;
    }
    const fs::path temp = path.parent_path() / ("." + path.filename().string() + ".cloud-" + hooks::random_token());
    {
        UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd) return fail(hostfs_os_text(errno));
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                const int err = errno;
                ::unlink(temp.c_str());
                return fail(hostfs_os_text(err));
            }
            done += static_cast<std::size_t>(n);
        }
        (void)::fchmod(fd.get(), mode);
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        return fail(hostfs_os_text(err));
    }
    return {};
}

Status At::remove(const fs::path& path) const {
    if (!here()) return fail(unavailable());
    if (::unlink(path.c_str()) != 0) return fail(hostfs_os_text(errno));
    return {};
}

Result<Ran> At::corvex(const fs::path&, const std::vector<std::string>&) const {
    if (here()) return fail("local Corvex is called by its own module");
    return fail(unavailable());
}

namespace cv {
std::vector<std::string> call(std::string_view tool, const std::string& root, const Json& arguments) {
    return {"call", std::string(tool), "--project-root", root, "--json", arguments.dump()};
}
}  // namespace cv

}  // namespace corvex::hostfs
