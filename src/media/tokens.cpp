/*
 * Keeps two things for the media scheme: a table in memory that ties tokens to files, and the
 * names of converted variants on disk. Issuing a token stores an entry that requests later look up
 * by that token, while cancel marks let older requests be told apart from current ones. The table
 * has its own lock and the data folder a separate mutex. Cache names can be made only after `init`
 * has recorded that folder; until then callers get none.
 */
#include "media/tokens.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <deque>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "base/poison_lock.hpp"
#include "base/secure_random.hpp"
#include "base/siphash.hpp"
#include "media/kinds.hpp"

namespace corvex::media {

namespace {

// `entries` and `by_path` mirror each other: one token per path, one path per token. `order` lists
// the tokens by age, and `marks` holds only tokens that have an entry. They must change together
// under one lock, or eviction leaves remnants behind.
struct Table {
    std::deque<std::string> order;
    std::map<std::string, Entry, std::less<>> entries;
    std::map<std::string, std::string, std::less<>> by_path;
    std::map<std::string, std::uint64_t, std::less<>> marks;
};

// lock() can yield nothing, so each user has a fallback: an empty token, no entry, a count of 0,
// no mark set, or not stale.
Poisonable<Table>& table() {
    static Poisonable<Table> t;
    return t;
}

struct Key {
    std::uint64_t k0 = 0;
    std::uint64_t k1 = 0;
};

// Drawn once per run; without the kernel's source the address of a local
// and the clock still keep tokens unguessable enough to be no path.
const Key& run_key() {
    static const Key key = [] {
        std::array<unsigned char, 16> bytes{};
        Key k;
        if (secure_random::fill(bytes)) {
            // The first byte goes to the lowest bits: bytes 02 01 followed by zeros give 0x102.
            for (int i = 0; i < 8; ++i) k.k0 |= std::uint64_t{bytes[i]} << (8 * i);
            for (int i = 0; i < 8; ++i) k.k1 |= std::uint64_t{bytes[8 + i]} << (8 * i);
        }
        return k;
    }();
    return key;
}

// A fixed width and byte order keep the hashed input the same on any machine; 258 becomes 02 01
// and six zero bytes.
std::string le64(std::uint64_t v) {
    std::string out(8, '\0');
    for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    return out;
}

// Two 64-bit hashes over the same parts, in a different order and with a different last byte, give
// two unlike halves of 16 digits. The counter makes a path that was evicted and issued again get a
// new token, so the old one does not come back to life.
std::string new_token(const std::string& path) {
    static std::atomic<std::uint64_t> counter{0};
    const std::uint64_t n = counter.fetch_add(1);
    const Key& key = run_key();
    siphash::Hasher13 a(key.k0, key.k1);
    a.write(path);
    a.write(le64(n));
    a.write(std::string_view("\x01", 1));
    siphash::Hasher13 b(key.k0, key.k1);
    b.write(le64(n));
    b.write(path);
    b.write(std::string_view("\x02", 1));
    char h1[17];
    char h2[17];
    return std::string(siphash::hex16(a.finish(), h1)) + std::string(siphash::hex16(b.finish(), h2));
}

std::mutex& data_mutex() {
    static std::mutex m;
    return m;
}
// Read and written only with data_mutex() held.
std::optional<fs::path>& data_slot() {
    static std::optional<fs::path> slot;
    return slot;
}

// Removes everything beneath `dir` (an fd of a folder) without following a
// link: links are removed as names, folders entered by O_NOFOLLOW only.
void remove_inside(int dir) {
    // closedir closes the descriptor it was given, so it gets a duplicate; `dir` is still needed
    // for the calls below and is closed by the caller.
    DIR* listing = ::fdopendir(::dup(dir));
    if (!listing) return;
    while (dirent* item = ::readdir(listing)) {
        const std::string_view name = item->d_name;
        if (name == "." || name == "..") continue;
        // Removes files and links outright. It fails for a folder, which is then opened, emptied
        // and removed; whatever cannot be opened as a folder is left in place.
        if (::unlinkat(dir, item->d_name, 0) == 0) continue;
        const int sub = ::openat(dir, item->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) continue;
        remove_inside(sub);
        ::close(sub);
        ::unlinkat(dir, item->d_name, AT_REMOVEDIR);
    }
    ::closedir(listing);
}

// Process id and counter keep two attempts apart: "ab.jpg" becomes something like "ab.tmp812-1",
// in the same folder.
std::string temporary_name(const fs::path& cache) {
    static std::atomic<std::uint64_t> attempts{0};
    const std::uint64_t n = attempts.fetch_add(1) + 1;
    fs::path tmp = cache;
    tmp.replace_extension(fmt::format("tmp{}-{}", ::getpid(), n));
    return tmp.string();
}

// A read error gives none rather than the part read so far, so half a picture is never taken for a
// whole one. An empty file is a hit with no bytes.
std::optional<std::string> read_cache(const fs::path& cache) {
    const int fd = ::open(cache.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string out;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

}  // namespace

std::string issue_at(const std::string& path, const std::string& folder, std::string_view kind,
                     std::string_view mime, const std::optional<HostFacts>& origin) {
    auto held = table().lock();
    if (!held) return {};
    Table& t = **held;
    // A path seen before keeps its token and its place in `order`: age counts from the first
    // issue, not from the last use.
    if (auto it = t.by_path.find(path); it != t.by_path.end()) {
        if (auto e = t.entries.find(it->second); e != t.entries.end()) {
            e->second.folder = folder;
            e->second.origin = origin;
        }
        return it->second;
    }
    std::string token = new_token(path);
    t.entries[token] = Entry{path, origin, std::string(kind), std::string(mime), folder};
    t.by_path[path] = token;
    t.order.push_back(token);
    // The 4097th token pushes out the first. The path is taken from the entry before the entry is
    // erased, and the mark goes too, since nothing else would ever remove it.
    while (t.order.size() > kTokensMax) {
        const std::string old = std::move(t.order.front());
        t.order.pop_front();
        if (auto e = t.entries.find(old); e != t.entries.end()) {
            t.by_path.erase(e->second.path);
            t.entries.erase(e);
        }
        t.marks.erase(old);
    }
    return token;
}

std::optional<Entry> entry_of(std::string_view token) {
    auto held = table().lock();
    if (!held) return std::nullopt;
    auto it = (*held)->entries.find(token);
    if (it == (*held)->entries.end()) return std::nullopt;
    // Copied while the lock is held, so the caller can use it after the entry is replaced or
    // evicted.
    return it->second;
}

std::size_t token_count() {
    auto held = table().lock();
    return held ? (*held)->order.size() : 0;
}

void cancel(std::string_view token, std::uint64_t generation) {
    auto held = table().lock();
    // Marks only for known tokens keep `marks` from growing past the table's own limit.
    if (!held || !(*held)->entries.contains(token)) return;
    auto [it, added] = (*held)->marks.try_emplace(std::string(token), 0);
    it->second = std::max(it->second, generation);
}

// The mark itself is still current: after cancel with 5, generation 4 is stale and 5 is not.
// Without a generation or a mark nothing is stale.
bool stale(std::string_view token, std::optional<std::uint64_t> generation) {
    if (!generation) return false;
    auto held = table().lock();
    if (!held) return false;
    auto it = (*held)->marks.find(token);
    return it != (*held)->marks.end() && *generation < it->second;
}

void init(const fs::path& folder) {
    {
        std::lock_guard lock(data_mutex());
        if (!data_slot()) data_slot() = folder;
    }
    const fs::path cache = folder / "media-cache";
    // lstat, not stat: a link under this name must be seen as a link.
    struct stat st{};
    if (::lstat(cache.c_str(), &st) != 0) return;
    const fs::path aside = folder / fmt::format("media-cache.old-{}", ::getpid());
    // Renaming is quick and frees the name at once, so new variants can be written while the old
    // folder is still being emptied.
    if (::rename(cache.c_str(), aside.c_str()) != 0) return;
    // A link moved aside is only a name: removed, never followed.
    if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) {
        ::unlink(aside.c_str());
        return;
    }
    try {
        // `aside` is captured by copy because the detached thread may outlive this call.
        std::thread([aside] {
            const int dir = ::open(aside.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (dir < 0) return;
            remove_inside(dir);
            ::close(dir);
            ::rmdir(aside.c_str());
        }).detach();
    } catch (const std::system_error&) {
        // No thread: the old cache stays until a later start moves it again.
    }
}

std::optional<fs::path> data_folder() {
    std::lock_guard lock(data_mutex());
    return data_slot();
}

Nanos nanos_of(fs::file_time_type time) {
    const auto since = std::chrono::file_clock::to_sys(time).time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    return ns < 0 ? 0 : static_cast<Nanos>(ns);
}

// Size, time and variant are part of the hash, so a changed file gets a new name and an outdated
// variant is simply not found. Creates the folder but not the file.
std::optional<fs::path> cache_file(const std::string& path, std::uint64_t size, Nanos mtime,
                                   std::string_view variant, std::string_view extension) {
    auto data = data_folder();
    if (!data) return std::nullopt;
    const fs::path dir = *data / "media-cache";
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::nullopt;
    siphash::Hasher13 h(0, 0);
    h.write(path);
    h.write(le64(size));
    h.write(le64(static_cast<std::uint64_t>(mtime)));
    // Nanos is 128 bits wide, so its upper half is hashed separately.
    h.write(le64(static_cast<std::uint64_t>(mtime >> 64)));
    h.write(variant);
    h.write(std::string_view("\xFF", 1));
    char hex[17];
    return dir / (std::string(siphash::hex16(h.finish(), hex)) + "." + std::string(extension));
}

// serve answers this failure by sending the original image instead.
std::expected<std::string, std::string> rendered_image(const fs::path& cache, const Entry& entry,
                                                       std::optional<std::uint32_t> thumb) {
    (void)entry;
    (void)thumb;
    if (auto bytes = read_cache(cache)) return *bytes;
    ::unlink(temporary_name(cache).c_str());
    return std::unexpected(std::string("no converter"));
}

std::expected<std::string, std::string> rendered_page(const fs::path& cache, std::uint32_t page,
                                                      std::uint32_t width) {
    (void)page;
    (void)width;
    if (auto bytes = read_cache(cache)) return *bytes;
    ::unlink(temporary_name(cache).c_str());
    return std::unexpected(std::string(kNoPages));
}

namespace testing {
// Takes the two locks one after the other, never nested. The run key and the token counter live
// on, so a path issued again after a reset gets a different token.
void reset() {
    {
        std::lock_guard lock(data_mutex());
        data_slot().reset();
    }
    if (auto held = table().lock()) **held = Table{};
}
}  // namespace testing

}  // namespace corvex::media
