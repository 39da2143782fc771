#include "remote/transcripts.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>

#include "base/state_file.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "hostfs/hostfs.hpp"
#include "hostfs/link.hpp"
#include "platform/platform.hpp"

namespace corvex::remote {
namespace {

std::string slug(std::string_view cwd) {
    std::string out;
    std::size_t pos = 0;
    while (pos < cwd.size()) {
        const unsigned char c = static_cast<unsigned char>(cwd[pos]);
        std::size_t len = 1;
        if (c >= 0xF0) len = 4; else if (c >= 0xE0) len = 3; else if (c >= 0xC0) len = 2;
        out.push_back(len == 1 && text::is_ascii_alnum(cwd[pos]) ? cwd[pos] : '-');
        pos += len;
    }
    return out;
}

}  // namespace

bool session_ok(std::string_view id) {
    if (id.empty() || id.size() > 64) return false;
    for (char c : id)
        if (!(text::is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-')) return false;
    return true;
}

std::optional<fs::path> transcript_mirror(std::string_view host, std::string_view cwd, std::string_view id) {
    if (!alias_ok(host) || !session_ok(id)) return std::nullopt;
    const fs::path path = platform::app_data_dir() / "remote" / std::string(host) / "projects" / slug(cwd) /
                          (std::string(id) + ".jsonl");
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return path;
}

namespace {

std::mutex g_tr_found_mutex;
std::map<std::string, std::string> g_tr_found;  // alias U+0001 id -> host path
std::mutex g_tr_gates_mutex;
std::map<std::string, std::shared_ptr<std::mutex>> g_tr_gates;  // mirror path -> its own lock

std::shared_ptr<std::mutex> tr_gate(const std::string& key) {
    std::lock_guard lock(g_tr_gates_mutex);
    auto& gate = g_tr_gates[key];
    if (!gate) gate = std::make_shared<std::mutex>();
    return gate;
}

fs::path tr_folder(std::string_view host, std::string_view cwd) {
    return platform::app_data_dir() / "remote" / std::string(host) / "projects" / slug(cwd);
}

std::optional<std::string> tr_read(const fs::path& p) {
    auto got = state_file::read_bytes(p, 64);
    if (!got || !*got) return std::nullopt;
    return **got;
}

std::optional<std::uint64_t> tr_number(const fs::path& p) {
    auto text = tr_read(p);
    if (!text) return std::nullopt;
    return text::parse_u64(text::trim_ascii(*text));
}

std::optional<std::int64_t> tr_signed(const fs::path& p) {
    auto text = tr_read(p);
    if (!text) return std::nullopt;
    std::string_view t = text::trim_ascii(*text);
    const bool neg = t.starts_with('-');
    if (neg) t.remove_prefix(1);
    auto v = text::parse_u64(t);
    if (!v || *v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return neg ? -static_cast<std::int64_t>(*v) : static_cast<std::int64_t>(*v);
}

Status tr_write(const fs::path& p, std::string_view bytes, bool append) {
    std::ofstream f(p, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
    if (!f) return fail(os_error_text(errno));
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    f.flush();
    if (!f) return fail(os_error_text(errno));
    return {};
}

// The last `n` bytes of the local mirror.
std::optional<std::string> tr_tail(const fs::path& p, std::uint64_t n) {
    std::ifstream f(p, std::ios::binary | std::ios::ate);
    if (!f) return std::nullopt;
    const auto size = static_cast<std::uint64_t>(f.tellg());
    if (size < n) return std::nullopt;
    f.seekg(static_cast<std::streamoff>(size - n));
    std::string out(n, '\0');
    f.read(out.data(), static_cast<std::streamsize>(n));
    if (!f) return std::nullopt;
    return out;
}

// How many bytes before the offset are read again to check that the host
// file still continues the mirror.
constexpr std::uint64_t kSeam = 64;

}  // namespace

HostFiles host_files(std::string_view alias) {
    const std::string host(alias);
    auto place = hostfs::At::of(host);
    if (!place || place->here()) {
        const std::string bad = "invalid host";
        HostFiles f;
        f.home = [bad]() -> std::expected<std::string, std::string> { return std::unexpected(bad); };
        f.stat = [bad](const std::string&) -> std::expected<std::optional<HostFiles::Meta>, std::string> {
            return std::unexpected(bad);
        };
        f.list_dirs = [bad](const std::string&) -> std::expected<std::vector<std::string>, std::string> {
            return std::unexpected(bad);
        };
        f.stat_many = [bad](const std::vector<std::string>&)
            -> std::expected<std::vector<std::optional<HostFiles::Meta>>, std::string> { return std::unexpected(bad); };
        f.read = [bad](const std::string&, std::uint64_t, std::uint64_t) -> std::expected<std::string, std::string> {
            return std::unexpected(bad);
        };
        return f;
    }
    const hostfs::At at = *place;
    const auto meta_of = [](const hostfs::Meta& m) -> std::optional<HostFiles::Meta> {
        if (!m.exists) return std::nullopt;
        return HostFiles::Meta{m.size, static_cast<std::int64_t>(m.mtime_ms), m.dir};
    };
    HostFiles f;
    f.home = [host]() -> std::expected<std::string, std::string> {
        if (auto home = hostfs::home(host)) return *home;
        const auto shown = hostfs::link(host);
        return std::unexpected("offline: " + host + " is not reachable" +
                               (shown.error ? " (" + *shown.error + ")" : std::string()));
    };
    f.stat = [at, meta_of](const std::string& path) -> std::expected<std::optional<HostFiles::Meta>, std::string> {
        auto got = at.try_stat_many({path});
        if (!got) return std::unexpected(got.error().message);
        if (got->empty()) return std::nullopt;
        return meta_of(got->front());
    };
    f.list_dirs = [at](const std::string& path) -> std::expected<std::vector<std::string>, std::string> {
        auto entries = at.list(path);
        if (!entries) return std::unexpected(entries.error().message);
        std::vector<std::string> names;
        for (auto& e : *entries)
            if (e.dir) names.push_back(std::move(e.name));
        return names;
    };
    f.stat_many = [at, meta_of](const std::vector<std::string>& paths)
        -> std::expected<std::vector<std::optional<HostFiles::Meta>>, std::string> {
        std::vector<fs::path> asked(paths.begin(), paths.end());
        auto got = at.try_stat_many(asked);
        if (!got) return std::unexpected(got.error().message);
        std::vector<std::optional<HostFiles::Meta>> out;
        out.reserve(got->size());
        for (const auto& m : *got) out.push_back(meta_of(m));
        return out;
    };
    f.read = [host](const std::string& path, std::uint64_t off,
                    std::uint64_t max) -> std::expected<std::string, std::string> {
        auto reply = hostfs::call(
            host, Json{{"op", "read"}, {"path", path}, {"off", off}, {"max", max}, {"partial", true}}, {}, false);
        if (!reply) return std::unexpected(reply.error());
        return std::move(reply->body);
    };
    return f;
}

std::expected<std::optional<std::string>, std::string> find_transcript(const HostFiles& files, std::string_view alias,
                                                                       std::string_view cwd, std::string_view id) {
    const std::string key = std::string(alias) + '\x01' + std::string(id);
    std::optional<std::string> known;
    {
        std::lock_guard lock(g_tr_found_mutex);
        if (auto it = g_tr_found.find(key); it != g_tr_found.end()) known = it->second;
    }
    if (known) {
        if (auto m = files.stat(*known); m && *m) return known;
    }
    auto home = files.home();
    if (!home) return std::unexpected("offline: " + std::string(alias) + " is not reachable");
    const std::string projects = *home + "/.claude/projects";
    const std::string name = std::string(id) + ".jsonl";
    std::optional<std::string> found;
    const std::string first = projects + "/" + slug(cwd) + "/" + name;
    // A host that cannot be asked is not a host without the transcript: the
    // caller falls back to its copy or says the host is offline.
    const auto unreachable = [](const std::string& err) { return err.starts_with("offline:"); };
    if (auto m = files.stat(first); m && *m) {
        found = first;
    } else if (!m && unreachable(m.error())) {
        return std::unexpected(m.error());
    } else {
        std::vector<std::string> candidates;
        if (auto dirs = files.list_dirs(projects)) {
            for (const auto& d : *dirs) candidates.push_back(projects + "/" + d + "/" + name);
        } else if (unreachable(dirs.error())) {
            return std::unexpected(dirs.error());
        }
        if (!candidates.empty()) {
            auto metas = files.stat_many(candidates);
            if (!metas && unreachable(metas.error())) return std::unexpected(metas.error());
            if (metas) {
                for (std::size_t i = 0; i < candidates.size() && i < metas->size(); ++i) {
                    if ((*metas)[i]) {
                        found = candidates[i];
                        break;
                    }
                }
            }
        }
    }
    if (!found) return std::nullopt;
    std::lock_guard lock(g_tr_found_mutex);
    g_tr_found[key] = *found;
    return found;
}

Result<std::optional<fs::path>> sync_with(const HostFiles& files, std::string_view host, std::string_view cwd,
                                          std::string_view id) {
    if (!alias_ok(host) || !session_ok(id)) return fail("invalid host or session");
    const fs::path folder = tr_folder(host, cwd);
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(ec.message());
    const fs::path mirror = folder / (std::string(id) + ".jsonl");
    const fs::path off_file = folder / (std::string(id) + ".off");
    const fs::path mtime_file = folder / (std::string(id) + ".mtime");
    const fs::path marker = folder / (std::string(id) + ".v3");
    auto gate = tr_gate(mirror.string());
    std::lock_guard held(*gate);

    auto offline = [&](const std::string& err) -> Result<std::optional<fs::path>> {
        if (err.starts_with("offline:") && fs::exists(mirror)) return std::optional<fs::path>(mirror);
        return fail(err);
    };

    std::uint64_t o = tr_number(off_file).value_or(0);
    if (!fs::exists(mirror) || !fs::exists(marker)) {
        fs::remove(mirror, ec);
        if (auto w = tr_write(marker, "", false); !w) return std::unexpected(w.error());
        o = 0;
    }
    auto where = find_transcript(files, host, cwd, id);
    if (!where) return offline(where.error());
    if (!*where) return std::optional<fs::path>();
    auto meta = files.stat(**where);
    if (!meta) return offline(meta.error());
    if (!*meta) return std::optional<fs::path>();
    const std::uint64_t s = (*meta)->size;
    const std::int64_t mtime = (*meta)->mtime;

    auto start_of = [&](std::uint64_t from) { return from == 0 && s > kMirrorStart ? s - kMirrorStart : from; };
    std::uint64_t f = start_of(s < o ? 0 : o);
    if (s == f && o == f && tr_signed(mtime_file) == mtime) return std::optional<fs::path>(mirror);

    std::string body;
    if (f == o && o > 0) {
        // Continuing: the host's bytes before the offset must still be the
        // mirror's end, or the file was replaced by one at least as long.
        const std::uint64_t k = std::min(kSeam, o);
        auto got = files.read(**where, o - k, std::min(kMirrorRead, s - o + k));
        if (!got) return offline(got.error());
        auto mine = tr_tail(mirror, k);
        if (mine && got->size() >= k && std::string_view(*got).substr(0, k) == *mine) {
            body = got->substr(k);
        } else {
            o = 0;
            f = start_of(0);
        }
    }
    if (f != o || o == 0) {
        if (s == f && f == 0) {
            body.clear();
        } else {
            auto got = files.read(**where, f, kMirrorRead);
            if (!got) return offline(got.error());
            body = std::move(*got);
        }
    }

    std::uint64_t w = 0;
    std::string_view cut(body);
    if (f == o) {
        w = o;
    } else if (f > 0) {
        const auto nl = cut.find('\n');
        const std::size_t dropped = nl == std::string_view::npos ? cut.size() : nl + 1;
        cut.remove_prefix(dropped);
        w = f + dropped;
    }
    const auto last = cut.rfind('\n');
    cut = last == std::string_view::npos ? std::string_view{} : cut.substr(0, last + 1);

    if (auto r = tr_write(mirror, cut, f == o && o > 0); !r) return std::unexpected(r.error());
    if (auto r = tr_write(off_file, std::to_string(w + cut.size()), false); !r) return std::unexpected(r.error());
    if (auto r = tr_write(mtime_file, std::to_string(mtime), false); !r) return std::unexpected(r.error());

    const auto len = fs::file_size(mirror, ec);
    const std::uint64_t l = ec ? 0 : len;
    if (s < w + cut.size() || s < l) {
        fs::remove(mirror, ec);
        fs::remove(off_file, ec);
    }
    return std::optional<fs::path>(mirror);
}

Result<std::optional<fs::path>> sync_transcript(std::string_view host, std::string_view cwd, std::string_view id) {
    if (!alias_ok(host) || !session_ok(id)) return fail("invalid host or session");
    return sync_with(host_files(host), host, cwd, id);
}

bool transcript_exists(std::string_view host, std::string_view cwd, std::string_view id) {
    if (!alias_ok(host) || !session_ok(id)) return false;
    auto where = find_transcript(host_files(host), host, cwd, id);
    return where && *where;
}

namespace testing {
void forget_found() {
    std::lock_guard lock(g_tr_found_mutex);
    g_tr_found.clear();
}
}  // namespace testing

}  // namespace corvex::remote
