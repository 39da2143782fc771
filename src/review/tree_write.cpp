#include "review/tree_write.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/fd_io.hpp"
#include "base/random_token.hpp"
#include "base/unique_fd.hpp"

namespace corvex::review::tree_write {
namespace {

constexpr std::size_t kOid = 20;
using Oid = std::array<unsigned char, kOid>;

// Git's modes for what an index entry can be: a file, an executable file, a
// link and another repository's commit.
constexpr std::uint32_t kFile = 0100644;
constexpr std::uint32_t kExec = 0100755;
constexpr std::uint32_t kLink = 0120000;
constexpr std::uint32_t kCommit = 0160000;
// Deeper folders are left to git rather than to this recursion.
constexpr int kMaxDepth = 512;

std::uint32_t be32(const unsigned char* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}
std::uint16_t be16(const unsigned char* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

std::string hex(const unsigned char* oid) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(2 * kOid, '0');
    for (std::size_t i = 0; i < kOid; ++i) {
        out[2 * i] = digits[oid[i] >> 4];
        out[2 * i + 1] = digits[oid[i] & 15];
    }
    return out;
}

std::optional<std::string> read_all(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;  // shorter than its size said: changing under us
        got += static_cast<std::size_t>(n);
    }
    return bytes;
}

struct Entry {
    std::string_view path;
    std::uint32_t mode;
    const unsigned char* oid;
};

// A folder of the index's cached trees: its tree id is valid when `entries`
// (the index entries it covers) is not negative.
struct Cached {
    long entries = -1;
    const unsigned char* oid = nullptr;
    std::map<std::string_view, Cached> subs;
};

// One folder of the cached-tree extension and the folders under it.
bool parse_cached(std::string_view& data, Cached& node, int depth) {
    if (depth > kMaxDepth) return false;
    const std::size_t nul = data.find('\0');
    if (nul == std::string_view::npos) return false;
    data.remove_prefix(nul + 1);
    auto number = [&](char end, long& out) {
        bool negative = false;
        if (!data.empty() && data.front() == '-') {
            negative = true;
            data.remove_prefix(1);
        }
        std::size_t i = 0;
        long v = 0;
        while (i < data.size() && data[i] >= '0' && data[i] <= '9' && i < 10) v = v * 10 + (data[i++] - '0');
        if (i == 0 || i >= data.size() || data[i] != end) return false;
        data.remove_prefix(i + 1);
        out = negative ? -v : v;
        return true;
    };
    long subtrees = 0;
    if (!number(' ', node.entries) || !number('\n', subtrees) || subtrees < 0) return false;
    if (node.entries >= 0) {
        if (data.size() < kOid) return false;
        node.oid = reinterpret_cast<const unsigned char*>(data.data());
        data.remove_prefix(kOid);
    }
    for (long i = 0; i < subtrees; ++i) {
        const std::string_view rest = data;
        const std::size_t end = rest.find('\0');
        if (end == std::string_view::npos || end == 0) return false;
        Cached child;
        if (!parse_cached(data, child, depth + 1)) return false;
        if (!node.subs.emplace(rest.substr(0, end), std::move(child)).second) return false;
    }
    return true;
}

// The entries and cached trees of an index of version 2 or 3, or none when
// it holds anything write-tree would refuse or this reader leaves to git.
bool parse_index(std::string_view bytes, std::vector<Entry>& entries, Cached& root, bool& has_cached) {
    const auto* u = reinterpret_cast<const unsigned char*>(bytes.data());
    if (bytes.size() < 12 + kOid || bytes.substr(0, 4) != "DIRC") return false;
    const std::uint32_t version = be32(u + 4);
    if (version != 2 && version != 3) return false;
    const std::uint32_t count = be32(u + 8);
    const std::size_t end = bytes.size() - kOid;
    if (count > end / 62) return false;
    entries.reserve(count);
    std::size_t pos = 12;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (end - pos < 62) return false;
        const unsigned char* e = u + pos;
        const std::uint32_t mode = be32(e + 24);
        const std::uint16_t flags = be16(e + 60);
        std::size_t head = 62;
        if (flags & 0x4000) {
            if (version < 3 || end - pos < 64) return false;
            // Skip-worktree entries go in as they are; entries only intended
            // to be added, and flags unknown here, are left to git.
            if (be16(e + 62) & ~0x4000) return false;
            head = 64;
        }
        if (flags & 0x3000) return false;  // a conflict: write-tree refuses it
        std::size_t len = flags & 0xfff;
        const std::size_t name = pos + head;
        if (len == 0xfff) {
            const std::size_t nul = bytes.find('\0', name);
            if (nul == std::string_view::npos || nul >= end) return false;
            len = nul - name;
        } else if (end - name <= len || bytes[name + len] != '\0') {
            return false;
        }
        if (mode != kFile && mode != kExec && mode != kLink && mode != kCommit) return false;
        const std::string_view path = bytes.substr(name, len);
        if (path.empty() || path.front() == '/' || path.back() == '/' || path.find("//") != std::string_view::npos)
            return false;
        if (!entries.empty() && !(entries.back().path < path)) return false;
        entries.push_back(Entry{path, mode, e + 40});
        const std::size_t size = (head + len + 8) & ~std::size_t(7);
        if (end - pos < size) return false;
        pos += size;
    }
    while (pos < end) {
        if (end - pos < 8) return false;
        const std::string_view sig = bytes.substr(pos, 4);
        const std::uint32_t size = be32(u + pos + 4);
        if (end - pos - 8 < size) return false;
        std::string_view data = bytes.substr(pos + 8, size);
        if (sig == "TREE") {
            if (!data.empty()) {
                if (!parse_cached(data, root, 0) || !data.empty()) return false;
                has_cached = true;
            }
        } else if (sig[0] < 'A' || sig[0] > 'Z') {
            return false;  // an extension git requires understood (split or sparse index)
        }
        pos += 8 + size;
    }
    return true;
}

// Git's order of a tree's names: a folder sorts as its name with a slash.
bool tree_order(std::string_view a, bool a_dir, std::string_view b, bool b_dir) {
    const std::size_t n = std::min(a.size(), b.size());
    const int c = std::memcmp(a.data(), b.data(), n);
    if (c != 0) return c < 0;
    const int ca = a.size() > n ? static_cast<unsigned char>(a[n]) : (a_dir ? '/' : 0);
    const int cb = b.size() > n ? static_cast<unsigned char>(b[n]) : (b_dir ? '/' : 0);
    return ca < cb;
}

// The packs' indexes of the store, for looking up whether an object is there.
class Packs {
public:
    Packs() = default;
    Packs(const Packs&) = delete;
    Packs& operator=(const Packs&) = delete;
    ~Packs() {
        for (auto& m : m_maps) ::munmap(m.base, m.size);
    }

    bool load(const fs::path& objects) {
        const fs::path dir = objects / "pack";
        DIR* d = ::opendir(dir.c_str());
        if (!d) return errno == ENOENT;
        bool ok = true;
        while (dirent* ent = ::readdir(d)) {
            const std::string_view name = ent->d_name;
            if (name.size() <= 4 || name.substr(name.size() - 4) != ".idx") continue;
            const fs::path idx = dir / std::string(name);
            fs::path pack = idx;
            pack.replace_extension(".pack");
            struct stat ps {};
            // Git leaves out an index whose pack is gone.
            if (::stat(pack.c_str(), &ps) != 0 || !S_ISREG(ps.st_mode)) continue;
            if (!add(idx, pack)) {
                ok = false;
                break;
            }
        }
        ::closedir(d);
        return ok;
    }

    // The pack file holding the object, or none.
    const fs::path* find(const unsigned char* oid) const {
        for (const auto& m : m_maps) {
            const auto* base = static_cast<const unsigned char*>(m.base);
            const unsigned char* fan = base + 8;
            const std::uint32_t lo0 = oid[0] == 0 ? 0 : be32(fan + 4 * (oid[0] - 1));
            std::uint32_t lo = lo0;
            std::uint32_t hi = be32(fan + 4 * oid[0]);
            const unsigned char* names = base + 8 + 1024;
            while (lo < hi) {
                const std::uint32_t mid = lo + (hi - lo) / 2;
                const int c = std::memcmp(names + std::size_t(mid) * kOid, oid, kOid);
                if (c == 0) return &m.pack;
                if (c < 0)
                    lo = mid + 1;
                else
                    hi = mid;
            }
        }
        return nullptr;
    }

private:
    struct Map {
        void* base;
        std::size_t size;
        fs::path pack;
    };

    // Version 2 indexes only; anything else leaves the snapshot to git.
    bool add(const fs::path& idx, const fs::path& pack) {
        UniqueFd fd(::open(idx.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd) return false;
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0 || st.st_size < 8 + 1024 + 2 * static_cast<off_t>(kOid)) return false;
        const auto size = static_cast<std::size_t>(st.st_size);
        void* base = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
        if (base == MAP_FAILED) return false;
        m_maps.push_back(Map{base, size, pack});
        const auto* u = static_cast<const unsigned char*>(base);
        if (std::memcmp(u, "\377tOc", 4) != 0 || be32(u + 4) != 2) return false;
        std::uint32_t last = 0;
        for (int i = 0; i < 256; ++i) {
            const std::uint32_t v = be32(u + 8 + 4 * i);
            if (v < last) return false;
            last = v;
        }
        // Names, checksums and offsets must all lie inside the file.
        return (size - 8 - 1024 - 2 * kOid) / (kOid + 8) >= last;
    }

    std::vector<Map> m_maps;
};

fs::path loose_path(const fs::path& objects, const std::string& id) {
    return objects / id.substr(0, 2) / id.substr(2);
}

bool loose_here(const fs::path& objects, const unsigned char* oid) {
    struct stat st {};
    return ::stat(loose_path(objects, hex(oid)).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A new loose object, as git writes one: compressed, read-only, put in place
// under its name in one step.
bool write_loose(const fs::path& objects, const std::string& id, std::string_view object) {
    const fs::path dir = objects / id.substr(0, 2);
    if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) return false;
    uLongf room = compressBound(static_cast<uLong>(object.size()));
    std::string packed(room, '\0');
    if (compress2(reinterpret_cast<Bytef*>(packed.data()), &room, reinterpret_cast<const Bytef*>(object.data()),
                  static_cast<uLong>(object.size()), Z_BEST_SPEED) != Z_OK)
        return false;
    packed.resize(room);
    const fs::path temp = dir / ("tmp_obj_" + random_token());
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444));
    if (!fd) return false;
    const bool written = fd_io::write_all(fd.get(), packed, fd_io::Sink::File).has_value();
    const bool closed = ::close(fd.release()) == 0;
    const fs::path final_path = loose_path(objects, id);
    bool placed = false;
    if (written && closed) {
        if (::link(temp.c_str(), final_path.c_str()) == 0 || errno == EEXIST)
            placed = true;
        else
            placed = ::rename(temp.c_str(), final_path.c_str()) == 0;
    }
    ::unlink(temp.c_str());
    return placed;
}

class Builder {
public:
    explicit Builder(const std::vector<Entry>& entries) : m_entries(entries) {}

    // The tree of entries [b, e), all under the folder `prefix` (with its
    // slash) of `prefix_len` bytes; `cached` the folder's cached tree if any.
    bool build(std::size_t b, std::size_t e, std::size_t prefix_len, const Cached* cached, Oid& out, int depth) {
        if (depth > kMaxDepth) return false;
        if (cached && cached->entries >= 0) {
            // Valid only for exactly the entries it covers.
            if (static_cast<std::size_t>(cached->entries) != e - b) return false;
            std::memcpy(out.data(), cached->oid, kOid);
            m_reused.push_back(out);
            return true;
        }
        std::string body;
        std::string_view last;
        bool last_dir = false;
        std::size_t i = b;
        while (i < e) {
            const std::string_view rest = m_entries[i].path.substr(prefix_len);
            const std::size_t slash = rest.find('/');
            const bool dir = slash != std::string_view::npos;
            const std::string_view name = dir ? rest.substr(0, slash) : rest;
            if (name.empty()) return false;
            if (!last.empty() && !tree_order(last, last_dir, name, dir)) return false;
            last = name;
            last_dir = dir;
            if (dir) {
                const std::string_view folder = m_entries[i].path.substr(0, prefix_len + slash + 1);
                std::size_t j = i + 1;
                while (j < e && m_entries[j].path.substr(0, folder.size()) == folder) ++j;
                const Cached* sub = nullptr;
                if (cached)
                    if (auto it = cached->subs.find(name); it != cached->subs.end()) sub = &it->second;
                Oid child{};
                if (!build(i, j, folder.size(), sub, child, depth + 1)) return false;
                body.append("40000 ").append(name).push_back('\0');
                body.append(reinterpret_cast<const char*>(child.data()), kOid);
                i = j;
                continue;
            }
            const Entry& entry = m_entries[i];
            if (std::all_of(entry.oid, entry.oid + kOid, [](unsigned char c) { return c == 0; })) return false;
            const char* mode = entry.mode == kFile ? "100644 " : entry.mode == kExec ? "100755 "
                                                             : entry.mode == kLink   ? "120000 "
                                                                                     : "160000 ";
            body.append(mode).append(name).push_back('\0');
            body.append(reinterpret_cast<const char*>(entry.oid), kOid);
            // Another repository's commit is not looked for here, as git does not.
            if (entry.mode != kCommit) m_named.push_back(entry.oid);
            ++i;
        }
        std::string object = "tree " + std::to_string(body.size());
        object.push_back('\0');
        object += body;
        unsigned int len = 0;
        if (EVP_Digest(object.data(), object.size(), out.data(), &len, EVP_sha1(), nullptr) != 1 || len != kOid)
            return false;
        m_trees.push_back(Tree{out, std::move(object)});
        return true;
    }

    struct Tree {
        Oid id;
        std::string object;
    };
    std::vector<Tree> m_trees;                   // written here, leaves first
    std::vector<Oid> m_reused;                   // cached trees named by written ones
    std::vector<const unsigned char*> m_named;   // blobs the written trees name

private:
    const std::vector<Entry>& m_entries;
};

}  // namespace

std::optional<std::string> write_trees(const fs::path& index, const fs::path& objects) {
    // Objects that may lie in another store are left to git.
    if (::getenv("GIT_ALTERNATE_OBJECT_DIRECTORIES")) return std::nullopt;
    struct stat st {};
    if (::lstat((objects / "info" / "alternates").c_str(), &st) == 0 || errno != ENOENT) return std::nullopt;

    const auto bytes = read_all(index);
    if (!bytes) return std::nullopt;
    std::vector<Entry> entries;
    Cached root;
    bool has_cached = false;
    if (!parse_index(*bytes, entries, root, has_cached)) return std::nullopt;

    Builder builder(entries);
    Oid top{};
    if (!builder.build(0, entries.size(), 0, has_cached ? &root : nullptr, top, 0)) return std::nullopt;
    // A whole valid cache: write-tree prints it as it stands.
    if (builder.m_trees.empty()) return hex(top.data());

    // Every object the new trees name must be there, as write-tree checks
    // before it writes a tree.
    Packs packs;
    if (!packs.load(objects)) return std::nullopt;
    auto present = [&](const unsigned char* oid) { return packs.find(oid) || loose_here(objects, oid); };
    for (const unsigned char* oid : builder.m_named)
        if (!present(oid)) return std::nullopt;
    for (const Oid& oid : builder.m_reused)
        if (!present(oid.data())) return std::nullopt;

    // Each tree is written unless the store has it; one it has is freshened
    // (its file's time set to now), as git does, so that a cleanup of
    // unreferenced objects keeps it as long as it keeps a new one.
    std::unordered_set<std::string> done;
    for (const auto& tree : builder.m_trees) {
        const std::string id = hex(tree.id.data());
        if (!done.insert(id).second) continue;
        if (::utimensat(AT_FDCWD, loose_path(objects, id).c_str(), nullptr, 0) == 0) continue;
        if (const fs::path* pack = packs.find(tree.id.data()); pack && ::utimensat(AT_FDCWD, pack->c_str(), nullptr, 0) == 0)
            continue;
        if (!write_loose(objects, id, tree.object)) return std::nullopt;
    }
    return hex(top.data());
}

}  // namespace corvex::review::tree_write
