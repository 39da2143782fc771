// Local mirrors of host files, for callers that need a real local file.
//
// Layout under the mirror folder:
//   <alias>/<key>/c/<name>          the whole-file copy
//   <alias>/<key>/.stamp            "<size> <mtime_ms>" of the host file it holds
//   <alias>/<key>/.part-<pid>-<tok> a copy being written
//   <alias>/tail/<key>.jsonl        the tail copy of a growing file
// The copy lives one folder below its stamp so that a host file named
// ".stamp" or ".part-..." can never land on them. Folders are 0700 and copies
// 0600: they may hold a host's secrets.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "base/fd_io.hpp"
#include "base/nul_text.hpp"
#include "base/random_token.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "hostfs/hostfs.hpp"

#include "base/hash.hpp"
#include "hostfs/link.hpp"
#include "platform/nofollow.hpp"

namespace corvex::hostfs {
namespace {

std::mutex g_mirror_mutex;
std::optional<fs::path> g_mirror;  // guarded by g_mirror_mutex
std::mutex g_tail_mutex;            // one tail update at a time

std::string mirror_refusal(const nofollow::Refused& refused) {
    if (refused.kind == nofollow::Refused::Kind::Io) return os_error_text(refused.os_error);
    return nofollow::Refused::sentence(refused, {}, "The mirror copy");
}

bool mirror_regular(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The part file beside the copy's folder, renamed over the copy, then the stamp.
Status mirror_store(const fs::path& root, const std::string& alias, const std::string& key, const std::string& name,
                    std::string_view content, const std::string& stamp) {
    TRY_VOID(nofollow::make_folders(root / alias / key / "c", 0700));
    const std::string part = fmt::format(".part-{}-{}", ::getpid(), random_token());
    const std::string parents[] = {alias, key};
    if (auto wrote = nofollow::write_beneath(root, parents, part, content, {.mode = 0600, .folder_mode = 0700});
        !wrote)
        return fail(mirror_refusal(wrote.error()));
    const fs::path folder = root / alias / key;
    if (::rename((folder / part).c_str(), (folder / "c" / name).c_str()) != 0) return fail(os_error_text(errno));
    if (auto wrote = nofollow::write_beneath(root, parents, ".stamp", stamp,
                                             {.mode = 0600, .folder_mode = 0700, .replace = nofollow::Replace::Yes});
        !wrote)
        return fail(mirror_refusal(wrote.error()));
    return {};
}

}  // namespace

void init(const fs::path& data_folder) {
    std::lock_guard lock(g_mirror_mutex);
    if (!g_mirror) g_mirror = data_folder / "remote" / "files";
}

fs::path mirror_folder() {
    std::lock_guard lock(g_mirror_mutex);
    if (g_mirror) return *g_mirror;
    return fs::temp_directory_path() / "cloud-remote-files";
}

std::string mirror_key(std::string_view path) { return hash(path); }

Result<fs::path> At::local_copy(const fs::path& path, std::uint64_t max) const {
    TRY_VOID(nul_free(path.native(), "path"));
    if (here()) return path;
    const fs::path root = mirror_folder();
    const std::string name = utf8::lossy(path.filename().native());
    if (name.empty() || name == "." || name == "..") return fail("not a file");
    const std::string& alias = *m_alias;
    const std::string key = mirror_key(path.native());
    const fs::path folder = root / alias / key;
    const fs::path copy = folder / "c" / name;
    const Meta meta = stat(path);
    const std::string parents[] = {alias, key};
    auto had = nofollow::read_beneath(root, parents, ".stamp", 64);
    if (meta.exists) {
        const std::string wanted = fmt::format("{} {}", meta.size, meta.mtime_ms);
        if (had && *had == wanted && mirror_regular(copy)) return copy;
        TRY(auto bytes, read(path, max));
        if (bytes.too_large()) return fail("too large");
        TRY_VOID(mirror_store(root, alias, key, name, *bytes.content, wanted));
        return copy;
    }
    if (had && mirror_regular(copy)) return copy;
    return fail("missing");
}

Result<fs::path> At::local_tail(const fs::path& path) const {
    TRY_VOID(nul_free(path.native(), "path"));
    if (here()) return path;
    std::lock_guard lock(g_tail_mutex);
    const std::string& alias = *m_alias;
    const fs::path folder = mirror_folder() / alias / "tail";
    TRY_VOID(nofollow::make_folders(folder, 0700));
    const fs::path tail = folder / (mirror_key(path.native()) + ".jsonl");
    std::uint64_t held = 0;
    struct stat st {};
    const bool present = ::lstat(tail.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    if (present) held = static_cast<std::uint64_t>(st.st_size);
    const auto ask = [&](std::uint64_t off) {
        return call(alias,
                    Json{{"op", "read"}, {"path", path.string()}, {"off", off}, {"max", kTailStep}, {"partial", true}},
                    {}, false);
    };
    auto reply = ask(held);
    if (!reply) {
        if (is_offline(reply.error()) && present) return tail;
        return fail(std::move(reply).error());
    }
    const std::uint64_t size = json_u64(reply->head, "size");
    int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
    std::string body;
    if (size >= held) {
        flags |= O_APPEND;
        body = std::move(reply->body);
    } else {
        // Cut or replaced by a shorter file: start again from its beginning.
        auto again = ask(0);
        if (!again) return fail(std::move(again).error());
        flags |= O_TRUNC;
        body = std::move(again->body);
    }
    UniqueFd fd(::open(tail.c_str(), flags, 0600));
    if (!fd) return fail(os_error_text(errno));
    if (auto wrote = fd_io::write_all(fd.get(), body); !wrote) return fail(os_error_text(wrote.error()));
    return tail;
}

namespace testing {

void reset_mirror() {
    std::lock_guard lock(g_mirror_mutex);
    g_mirror.reset();
}

}  // namespace testing

}  // namespace corvex::hostfs
