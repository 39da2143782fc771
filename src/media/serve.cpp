// The "cloudmedia" scheme's handler: a token names a file a media command
// allowed; the file is looked at again, through one descriptor, for every
// request.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "base/unique_fd.hpp"
#include "media/cloudmedia.hpp"
#include "media/serve.hpp"
#include "media/tokens.hpp"
#include "media/withheld.hpp"

namespace corvex::media {

namespace {

// The digits are checked first because from_chars alone would accept a leading "-" for signed
// types and stop quietly at a letter. "+5" gives 5; "++5", "-1" and "5x" give none, and so does
// 4294967296 for a 32-bit T, where from_chars reports overflow.
template <typename T>
std::optional<T> number(std::string_view value) {
    if (value.starts_with('+')) value.remove_prefix(1);
    if (value.empty()) return std::nullopt;
    for (char c : value)
        if (c < '0' || c > '9') return std::nullopt;
    T out{};
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), out);
    if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
    return out;
}

std::string_view reason_of(int status) {
    switch (status) {
    case 200: return "OK";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 410: return "Gone";
    case 422: return "Unprocessable Content";
    default: return "";
    }
}

Response empty(int status) { return reply(status, "text/plain", {}); }

// The whole of what `fd` holds, `size` bytes as its facts said, read into
// one buffer of that size; a file grown since is read on, up to one byte
// past `limit`, so the caller sees it went over.
std::expected<std::string, std::string> read_fd(int fd, std::uint64_t size, std::uint64_t limit) {
    // Never allocates more than `limit` up front, whatever size is passed in.
    std::string out(static_cast<std::size_t>(std::min(size, limit)), '\0');
    std::size_t got = 0;
    // `got` is captured by reference, so each read starts where the last one ended. pread leaves
    // the descriptor's own offset alone.
    auto read_into = [&](char* at, std::size_t n) -> ssize_t {
        for (;;) {
            const ssize_t r = ::pread(fd, at, n, static_cast<off_t>(got));
            if (r < 0 && errno == EINTR) continue;
            return r;
        }
    };
    while (got < out.size()) {
        const ssize_t n = read_into(out.data() + got, out.size() - got);
        if (n < 0) return std::unexpected(std::string(std::strerror(errno)));
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    // The end came before the expected size, so the file shrank; what was read is the whole of it
    // and there is no growth to look for.
    if (got < out.size()) {
        out.resize(got);
        return out;
    }
    // At the size the facts gave: one more read tells whether it grew.
    char more[65536];
    // Runs on at exactly `limit` too: only a read beyond it can tell a file that ends there from
    // one that goes on.
    while (got <= limit) {
        const ssize_t n = read_into(more, sizeof more);
        if (n < 0) return std::unexpected(std::string(std::strerror(errno)));
        if (n == 0) break;
        out.append(more, static_cast<std::size_t>(n));
        got += static_cast<std::size_t>(n);
    }
    return out;
}

}  // namespace

// Pieces without "=" and unknown names are passed over. When a name repeats, the last one counts
// even if it is bad: "w=300&w=x" leaves `w` absent. Values are not percent-decoded.
Query read_query(std::string_view query) {
    Query q;
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        std::string_view piece = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        const std::size_t eq = piece.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view name = piece.substr(0, eq);
        const std::string_view value = piece.substr(eq + 1);
        if (name == "g") q.g = number<std::uint64_t>(value);
        else if (name == "thumb") q.thumb = number<std::uint32_t>(value);
        else if (name == "page") q.page = number<std::uint32_t>(value);
        else if (name == "w") q.w = number<std::uint32_t>(value);
    }
    return q;
}

UriParts split_uri(std::string_view uri) {
    UriParts parts;
    // The fragment goes first, so that a "?" inside it is not taken for the start of the query.
    if (const std::size_t hash = uri.find('#'); hash != std::string_view::npos) uri = uri.substr(0, hash);
    if (const std::size_t q = uri.find('?'); q != std::string_view::npos) {
        parts.query = uri.substr(q + 1);
        uri = uri.substr(0, q);
    }
    // A colon ends a scheme only when no "/" comes before it; "/a:b" stays whole.
    if (const std::size_t colon = uri.find(':'); colon != std::string_view::npos &&
                                                  uri.find('/') > colon)
        uri.remove_prefix(colon + 1);
    if (uri.starts_with("//")) {
        uri.remove_prefix(2);
        const std::size_t slash = uri.find('/');
        uri = slash == std::string_view::npos ? std::string_view() : uri.substr(slash);
    }
    parts.path = uri.empty() ? std::string_view("/") : uri;
    return parts;
}

// Each folder is opened relative to the one before, so renaming a parent during the walk cannot
// redirect it. O_NOFOLLOW on a full path would guard only its last name, hence one openat per
// name.
std::expected<UniqueFd, int> open_nofollow(const std::string& path) {
    if (!path.starts_with('/')) return std::unexpected(EINVAL);
    UniqueFd dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return std::unexpected(errno);
    std::string_view rest = std::string_view(path).substr(1);
    for (;;) {
        while (rest.starts_with('/')) rest.remove_prefix(1);
        const std::size_t slash = rest.find('/');
        const std::string name(rest.substr(0, slash));
        // An empty name here means the path was "/" or ended in a slash. "." and ".." are refused,
        // not resolved, so callers must pass a path already made canonical.
        if (name.empty() || name == "." || name == "..") return std::unexpected(EINVAL);
        if (slash == std::string_view::npos) {
            // The name is looked at before it is opened for reading, so that
            // a device or pipe put there is never opened at all; O_NONBLOCK
            // still guards the moment between the two opens, and the second
            // must reach the same file as the first.
            UniqueFd at(::openat(dir.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
            if (!at) return std::unexpected(errno);
            struct stat seen{};
            if (::fstat(at.get(), &seen) != 0) return std::unexpected(errno);
            // O_PATH with O_NOFOLLOW opens a link itself instead of failing, so the link shows up
            // in the mode and is turned into ELOOP here.
            if (!S_ISREG(seen.st_mode)) return std::unexpected(S_ISLNK(seen.st_mode) ? ELOOP : EINVAL);
            UniqueFd file(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
            if (!file) return std::unexpected(errno);
            struct stat opened{};
            if (::fstat(file.get(), &opened) != 0) return std::unexpected(errno);
            if (opened.st_dev != seen.st_dev || opened.st_ino != seen.st_ino) return std::unexpected(ENOENT);
            return file;
        }
        // O_DIRECTORY with O_NOFOLLOW makes a link in a folder's place fail, even one that leads
        // to a folder.
        UniqueFd next(::openat(dir.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) return std::unexpected(errno);
        dir = std::move(next);
        rest = rest.substr(slash + 1);
    }
}

// A 200 may be kept for a year without asking again; any other status is not stored, so a request
// refused now can succeed later. nosniff holds the browser to the type given here.
Response reply(int status, std::string_view type, std::string body) {
    Response r;
    r.status = status;
    r.reason = std::string(reason_of(status));
    r.content_type = std::string(type);
    r.headers = {{"Content-Type", std::string(type)},
                 {"X-Content-Type-Options", "nosniff"},
                 {"Content-Security-Policy", CONTENT_SECURITY_POLICY},
                 {"Cache-Control", status == 200 ? "private, max-age=31536000, immutable" : "no-store"}};
    r.body = std::move(body);
    return r;
}

// Answers in a fixed order: 404 for an unknown token or a file that cannot be opened or is too
// large, 403 when it is withheld, 410 when the request is stale, and only then content. Facts and
// plain bytes come from the one descriptor opened here, so replacing the file under its name
// midway does not mix two files.
Response serve(const Request& request) {
    const UriParts parts = split_uri(request.uri);
    std::string_view token = parts.path;
    while (token.starts_with('/')) token.remove_prefix(1);
    auto entry = entry_of(token);
    if (!entry) return empty(404);

    auto fd = open_nofollow(entry->path);
    if (!fd) return empty(404);
    struct stat st{};
    if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return empty(404);
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    const std::uint64_t limit = entry->kind == "pdf" ? kPdfMax : kImageMax;
    // A file of exactly the limit still passes. Drawings share the limit of images.
    if (size > limit) return empty(404);
    // Times before 1970 become 0, as in nanos_of; a negative value cast to the unsigned Nanos
    // would wrap to a huge one.
    const Nanos mtime = st.st_mtim.tv_sec < 0
                            ? 0
                            : static_cast<Nanos>(st.st_mtim.tv_sec) * 1'000'000'000u +
                                  static_cast<Nanos>(st.st_mtim.tv_nsec);

    // A value here means refused. Its text is dropped and the answer is a bare 403.
    std::optional<std::string> verdict;
    // A host file is judged by its path, size and time on the host, not by those of the local copy
    // that is served. When no At can be had for its alias, it counts as withheld.
    if (entry->origin) {
        auto at = hostfs::At::of(entry->origin->alias);
        verdict = at ? withheld_at(*at, entry->folder, entry->origin->path, entry->origin->size, entry->origin->mtime)
                     : std::optional<std::string>(std::string(kUnreachable));
    } else {
        verdict = withheld_at(hostfs::At::of(std::nullopt).value(), entry->folder, entry->path, size, mtime);
    }
    if (verdict) return empty(403);

    const Query q = read_query(parts.query);
    if (stale(token, q.g)) return empty(410);

    if (entry->kind == "pdf") {
        const std::uint32_t page = q.page.value_or(0);
        // Clamped before it goes into the cache name, so "w=50" and "w=120" share the variant
        // "w120". Without `w` the first page is "p0w1200".
        const std::uint32_t width = q.w ? std::clamp<std::uint32_t>(*q.w, 120, 2400) : 1200;
        auto cache = cache_file(entry->path, size, mtime, fmt::format("p{}w{}", page, width), "png");
        if (!cache) return reply(422, "text/plain", "no cache");
        auto bytes = rendered_page(*cache, page, width);
        if (bytes) return reply(200, "image/png", std::move(*bytes));
        if (bytes.error() == "cancelled") return empty(410);
        // A PDF has no fallback: the renderer's message becomes the body of the 422.
        return reply(422, "text/plain", bytes.error());
    }
    if (entry->kind == "image") {
        const bool heic = entry->mime == "image/heic" || entry->mime == "image/heif";
        const std::optional<std::uint32_t> width =
            q.thumb ? std::optional<std::uint32_t>(std::clamp<std::uint32_t>(*q.thumb, 64, 1600)) : std::nullopt;
        // A small image is sent as it is even when a thumbnail was asked for: with "thumb=300" a 3
        // MB JPEG becomes variant "t300", a 500 KB one goes out unchanged. HEIC takes the
        // converted path at any size, as "full" when no width is given.
        const bool thumb_wanted = width && (size > kThumbOver || heic);
        if (thumb_wanted || heic) {
            const std::string variant = thumb_wanted ? fmt::format("t{}", *width) : std::string("full");
            // Without a cache file or a converted variant, control falls through to the original
            // bytes under their own type; only "cancelled" ends the request here.
            if (auto cache = cache_file(entry->path, size, mtime, variant, "jpg")) {
                auto bytes = rendered_image(*cache, *entry, thumb_wanted ? width : std::nullopt);
                if (bytes) return reply(200, "image/jpeg", std::move(*bytes));
                if (bytes.error() == "cancelled") return empty(410);
            }
        }
    }
    auto bytes = read_fd(fd->get(), size, limit);
    if (!bytes) return reply(422, "text/plain", bytes.error());
    // Grown past its limit since it was looked at: as if too large then.
    if (bytes->size() > limit) return empty(404);
    return reply(200, entry->mime, std::move(*bytes));
}

}  // namespace corvex::media
