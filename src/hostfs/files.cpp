// Reading and writing whole files at a place, and the read cache of host
// files that lets an unchanged file answer without its bytes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <limits>
#include <map>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "base/fd_io.hpp"
#include "base/nul_text.hpp"
#include "base/state_file.hpp"
#include "base/unique_fd.hpp"
#include "hostfs/hostfs.hpp"
#include "hostfs/link.hpp"
#include "platform/nofollow.hpp"

namespace corvex::hostfs {
namespace {

// The read cache of host files: one per process, behind one lock that is
// never held across a request or a copy of content.
struct Files {
    // One cached file. The size and mtime_ms are those the host reported with the content and go
    // back to it as the condition of the next read. The content is shared and const, so an Item
    // can be copied out under the lock without copying bytes, and it outlives its own eviction.
    struct Item {
        std::shared_ptr<const std::string> content;
        std::uint64_t size = 0;
        std::uint64_t mtime_ms = 0;
        std::uint64_t used = 0;
    };
    std::mutex mutex;
    // The key is the host alias and the path as the caller spelled it, not the resolved one, so
    // two spellings of one file are two entries and forget must be given the same spelling as
    // read.
    std::map<std::pair<std::string, std::string>, Item> entries;
    // Sum of content->size() over all entries, which is what the eviction loop in At::read
    // measures. Whoever adds or removes an entry must adjust it under the same lock.
    std::uint64_t total = 0;
    // A counter raised on each use, not a clock; a smaller value in Item::used means the entry was
    // used longer ago.
    std::uint64_t tick = 0;

    // The caller must hold the mutex. The length is read before the erase because the erase may
    // free the content, and the subtraction stops at zero so that total cannot wrap round to a
    // huge number.
    void drop_locked(std::map<std::pair<std::string, std::string>, Item>::iterator it) {
        const std::uint64_t len = it->second.content->size();
        total = total > len ? total - len : 0;
        entries.erase(it);
    }
};

Files& files() {
    static Files instance;
    return instance;
}

std::atomic<std::uint64_t> g_write_seq{0};

// Builds the Meta for a file the host has just read or written, so exists and file are set without
// asking. If the reply names no real path, the path as asked stands in.
Meta files_host_meta(const Json& head, const fs::path& path) {
    Meta m;
    const auto real = head.find("real");
    m.real = real != head.end() && real->is_string() ? real->get<std::string>() : path.string();
    m.size = json_u64(head, "size");
    m.mtime_ms = json_u64(head, "mtime_ms");
    m.exists = true;
    m.file = true;
    return m;
}

// "notes.txt" -> "notes.cloud-tmp-<pid>-<n>"; "Makefile" -> "Makefile.cloud-tmp-<pid>-<n>".
// The counter keeps two writes of one folder apart, also those whose names
// differ only in their extension.
fs::path files_temp_name(const fs::path& path, std::uint64_t n) {
    const std::string stem = path.has_extension() ? path.stem().string() : path.filename().string();
    // The temporary file lies in the target's own folder, so the later rename stays within one
    // file system and can replace the target in one step.
    return path.parent_path() / fmt::format("{}.cloud-tmp-{}-{}", stem, ::getpid(), n);
}

// Writes a temporary file beside the target and renames it over the path, so a reader sees either
// the old content or the whole new one. If the path is a symbolic link, the rename replaces the
// link and not the file it points to.
Result<Meta> files_write_here(const fs::path& path, std::string_view bytes,
                              const std::optional<fs::path>& permissions_from, bool make_folders) {
    if (make_folders && path.has_parent_path()) TRY_VOID(nofollow::make_folders(path.parent_path()));
    // Without a source of permissions, or when that source cannot be examined, the file ends up
    // private to its owner. The mask strips the file type: 0100644 becomes 0644.
    mode_t mode = 0600;
    if (permissions_from) {
        struct stat st {};
        if (::stat(permissions_from->c_str(), &st) == 0) mode = st.st_mode & 07777;
    }
    fs::path temp;
    UniqueFd fd;
    // A name that is already taken only costs another try with the next counter value, up to 16
    // times; any other error ends the write at once.
    for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
        temp = files_temp_name(path, g_write_seq.fetch_add(1));
        // Created as 0600 whatever the final mode, so the content is not open to others while it
        // is being written. The wanted mode is set afterwards by fchmod, whose failure does not
        // fail the write.
        fd = UniqueFd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd && errno != EEXIST) return fail(os_error_text(errno));
    }
    if (!fd) return fail(os_error_text(EEXIST));
    // The error number comes in by value, because closing and unlinking may overwrite errno before
    // the message is made.
    const auto drop = [&](int err) -> Result<Meta> {
        fd.reset();
        ::unlink(temp.c_str());
        return fail(os_error_text(err));
    };
    if (auto wrote = fd_io::write_all(fd.get(), bytes); !wrote) return drop(wrote.error());
    (void)::fchmod(fd.get(), mode);
    // On disk before the name moves, so a crash never leaves an empty file
    // in place of the old one.
    if (::fsync(fd.get()) != 0) return drop(errno);
    fd.reset();
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        return fail(os_error_text(err));
    }
    return local_meta(path);
}

// A file over max is not an error: it answers with its Meta and a null content, so callers must
// test for that before using the bytes.
Result<Bytes> files_read_here(const fs::path& path, std::uint64_t max) {
    const Meta meta = local_meta(path);
    if (!meta.file) return fail(meta.exists ? "not a file" : "missing");
    if (meta.size > max) return Bytes{meta, nullptr};
    // The path may have changed since local_meta looked at it. O_NONBLOCK keeps the open from
    // waiting if a FIFO now stands there, and fstat then checks the opened descriptor itself.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
        if (errno == ENOENT || errno == ENOTDIR) return fail("missing");
        return fail(os_error_text(errno));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(os_error_text(errno));
    if (!S_ISREG(st.st_mode)) return fail("not a file");
    auto bytes = state_file::read_all(fd.get(), 0);
    if (!bytes) return fail(os_error_text(bytes.error()));
    return Bytes{meta, std::make_shared<const std::string>(std::move(*bytes))};
}

}  // namespace

// Does nothing when the file is not cached. Afterwards the next read sends no condition, so the
// host has to answer with the bytes.
void forget(const std::string& alias, const std::string& path) {
    Files& f = files();
    std::lock_guard lock(f.mutex);
    if (const auto it = f.entries.find({alias, path}); it != f.entries.end()) f.drop_locked(it);
}

// For a host, a cached copy turns the request into a conditional one, and the host may answer
// "unchanged" instead of sending the bytes. New content replaces the entry, and the least recently
// used entries then make room.
Result<Bytes> At::read(const fs::path& path, std::uint64_t max) const {
    TRY_VOID(nul_free(path.native(), "path"));
    if (here()) return files_read_here(path, max);
    const std::string& alias = *m_alias;
    const std::string key_path = path.string();
    Files& f = files();
    std::optional<Files::Item> cached;
    {
        // Copies the entry out and lets go of the lock before the request. The copy holds its own
        // share of the content, so another thread may evict the entry meanwhile.
        std::lock_guard lock(f.mutex);
        if (const auto it = f.entries.find({alias, key_path}); it != f.entries.end()) cached = it->second;
    }
    Json request{{"op", "read"}, {"path", key_path}, {"max", max}};
    if (cached) {
        request["if_size"] = cached->size;
        request["if_mtime"] = cached->mtime_ms;
    }
    auto reply = call(alias, request, {}, false);
    if (!reply) {
        // An offline host is answered from the cache if there is a copy, with the Meta rebuilt
        // from the stored size and time. Without a copy the offline error goes to the caller.
        if (is_offline(reply.error())) {
            if (!cached) return fail(std::move(reply).error());
            Meta m;
            m.real = key_path;
            m.size = cached->size;
            m.mtime_ms = cached->mtime_ms;
            m.exists = true;
            m.file = true;
            return Bytes{m, cached->content};
        }
        // Any other error drops the entry, so a file the host can no longer read is not served
        // from the cache once the host goes offline.
        forget(alias, key_path);
        return fail(std::move(reply).error());
    }
    const Meta meta = files_host_meta(reply->head, path);
    const auto too = reply->head.find("too_large");
    if (meta.size > max || (too != reply->head.end() && too->is_boolean() && too->get<bool>()))
        return Bytes{meta, nullptr};
    const auto same = reply->head.find("unchanged");
    // "unchanged" counts only if a copy was held when the request was made. The entry is looked up
    // again since it may have gone meanwhile; the answer uses the copy taken earlier either way.
    if (cached && same != reply->head.end() && same->is_boolean() && same->get<bool>()) {
        std::lock_guard lock(f.mutex);
        ++f.tick;
        if (const auto it = f.entries.find({alias, key_path}); it != f.entries.end()) it->second.used = f.tick;
        return Bytes{meta, cached->content};
    }
    auto content = std::make_shared<const std::string>(std::move(reply->body));
    std::lock_guard lock(f.mutex);
    const std::uint64_t tick = ++f.tick;
    // Another read may have stored this key during the request. Overwriting it in place would
    // leave its length in total, so it is dropped first.
    if (const auto it = f.entries.find({alias, key_path}); it != f.entries.end()) f.drop_locked(it);
    f.entries[{alias, key_path}] = Files::Item{content, meta.size, meta.mtime_ms, tick};
    f.total += content->size();
    // Evicts the entry with the smallest tick until the sum fits. With a cap of 100 and sizes 60,
    // 30 and a new 40, the sum is 130; dropping the oldest, 60, leaves 70. The new entry has the
    // highest tick and is not chosen while others remain, and a single file above the cap stays
    // cached alone.
    while (f.total > kFilesMax && f.entries.size() > 1) {
        auto oldest = f.entries.begin();
        for (auto it = f.entries.begin(); it != f.entries.end(); ++it)
            if (it->second.used < oldest->second.used) oldest = it;
        f.drop_locked(oldest);
    }
    return Bytes{meta, std::move(content)};
}

Result<std::string> At::read_all(const fs::path& path, std::optional<std::uint64_t> limit) const {
    TRY(auto bytes, read(path, limit.value_or(std::numeric_limits<std::uint64_t>::max())));
    if (bytes.too_large()) return fail("too large");
    return std::string(*bytes.content);
}

Result<Meta> At::write(const fs::path& path, std::string_view bytes, const std::optional<fs::path>& permissions_from,
                       bool make_folders) const {
    TRY_VOID(nul_free(path.native(), "path"));
    if (permissions_from) TRY_VOID(nul_free(permissions_from->native(), "path"));
    if (here()) return files_write_here(path, bytes, permissions_from, make_folders);
    const Json request{{"op", "write"},
                       {"path", path.string()},
                       {"mode_from", permissions_from ? Json(permissions_from->string()) : Json(nullptr)},
                       {"mkdirs", make_folders}};
    auto reply = call(*m_alias, request, bytes, false);
    if (!reply) return fail(std::move(reply).error());
    // Without this, an offline host would later be answered with the content from before the
    // write.
    forget(*m_alias, path.string());
    return files_host_meta(reply->head, path);
}

// Makes a new file and never replaces one: O_EXCL lets the open fail if the name exists, which is
// reported as kAlreadyThere. The bytes go straight to the final name, so unlike write a reader may
// see the file half filled.
Result<Meta> At::create(const fs::path& path, std::string_view bytes, std::uint32_t mode, bool make_folders) const {
    TRY_VOID(nul_free(path.native(), "path"));
    if (!here()) {
        const Json request{{"op", "create"}, {"path", path.string()}, {"mode", mode & 0777}, {"mkdirs", make_folders}};
        auto reply = call(*m_alias, request, bytes, false);
        // Runs before the reply is checked, because a lost reply does not tell whether the host
        // made the file.
        forget(*m_alias, path.string());
        if (!reply) return fail(std::move(reply).error());
        return files_host_meta(reply->head, path);
    }
    if (make_folders && path.has_parent_path()) TRY_VOID(nofollow::make_folders(path.parent_path(), 0755));
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0777));
    if (!fd) {
        if (errno == EEXIST) return fail(std::string(kAlreadyThere));
        return fail(os_error_text(errno));
    }
    // Reached only after the exclusive open succeeded, so the unlink removes the file made here
    // and not one that stood there before.
    const auto drop = [&](int err) -> Result<Meta> {
        fd.reset();
        ::unlink(path.c_str());
        return fail(os_error_text(err));
    };
    // The open cuts the mode by the process umask, fchmod does not: 0666 under umask 022 is
    // created as 0644 and set back to 0666 here.
    if (::fchmod(fd.get(), mode & 0777) != 0) return drop(errno);
    if (auto wrote = fd_io::write_all(fd.get(), bytes); !wrote) return drop(wrote.error());
    if (::fsync(fd.get()) != 0) return drop(errno);
    return local_meta(path);
}

namespace testing {

std::pair<std::size_t, std::uint64_t> files_size() {
    Files& f = files();
    std::lock_guard lock(f.mutex);
    return {f.entries.size(), f.total};
}

void reset_places() {
    {
        // The inner block releases this lock before reset_mirror runs. Clearing the map bypasses
        // drop_locked, so total is set to zero by hand.
        Files& f = files();
        std::lock_guard lock(f.mutex);
        f.entries.clear();
        f.total = 0;
    }
    reset_mirror();
}

}  // namespace testing

}  // namespace corvex::hostfs
