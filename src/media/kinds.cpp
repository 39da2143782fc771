/*
 * Sorts files by name, reads the head of a text file, and keeps two tables shared by the whole
 * process: paths noted per session and page counts of PDFs. Kinds and media types go by the name
 * and do not look at content; read_head() does look, and marks data with zero bytes or broken
 * UTF-8 as binary. A table whose lock yields nothing is treated as having no entry. note() stores
 * paths in the form canon() gives, so noted() must be asked with that same form.
 */
#include "media/kinds.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <tuple>

#include "base/poison_lock.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "platform/platform.hpp"

namespace corvex::media {
namespace {

// Takes what follows the last dot, in lower case: "A.PNG" gives "png". In a whole path the dot may
// sit in a folder name; "/a.b/x" gives "b/x", which matches no known extension.
std::string extension(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return {};
    return text::lower_ascii(name.substr(dot + 1));
}

constexpr std::size_t kNotedMax = 4096;

using NotedMap = std::map<std::string, std::set<std::string>, std::less<>>;
Poisonable<NotedMap>& noted_files() {
    static Poisonable<NotedMap> map;
    return map;
}

constexpr std::array<std::string_view, 60> kTextExtensions = {
    "c",      "h",       "r",        "md",     "js",    "ts",    "rs",    "py",    "rb",     "go",
    "kt",     "cc",      "cs",       "sh",     "pl",    "txt",   "mdx",   "rst",   "log",    "csv",
    "tsv",    "yml",     "ini",      "cfg",    "xml",   "htm",   "css",   "mjs",   "cjs",    "jsx",
    "tsx",    "cpp",     "hpp",      "php",    "zsh",   "sql",   "lua",   "vue",   "text",   "adoc",
    "json",   "yaml",    "toml",     "conf",   "html",  "scss",  "java",  "bash",  "fish",   "diff",
    "dart",   "jsonl",   "swift",    "proto",  "patch", "scala", "ndjson", "svelte", "graphql", "markdown"};

constexpr std::size_t kHeadMax = 32768;
constexpr std::size_t kHeadLines = 200;

// Filled by a PDF reader, when the system has one; only read here.
using PageMemo = std::map<std::tuple<std::string, std::uint64_t, Nanos>, std::pair<std::uint32_t, double>>;
Poisonable<PageMemo>& page_memo() {
    static Poisonable<PageMemo> memo;
    return memo;
}

// Whether the only fault of `bytes` is a character cut off by the end of
// the read; `valid_len` is then the length before that character.
bool cut_at_end(std::string_view bytes, std::size_t& valid_len) {
    // The cut character's lead lies within the last three bytes.
    for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
        const std::size_t start = bytes.size() - back;
        const auto lead = static_cast<unsigned char>(bytes[start]);
        // A continuation byte, so the lead is further back. When the read ends in E2 82, the start
        // of a three-byte character, the second step finds E2.
        if ((lead & 0xC0) == 0x80) continue;
        const std::size_t need = (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 0;
        // `need` is 0 for ASCII and for bytes that cannot lead, so those fail here, as does a
        // complete character: the fault then lies elsewhere. The bytes before the lead must be
        // valid on their own.
        if (need <= back || !utf8::valid(bytes.substr(0, start))) return false;
        // Complete the character with the smallest continuations its lead
        // allows: it decodes exactly when the bytes there could begin one.
        std::string probe(bytes.substr(start));
        // After E0 the next byte must be at least A0, and after F0 at least 90, since smaller ones
        // would be overlong forms. A lone E0 is thus probed as E0 A0 80.
        const char low = static_cast<char>(lead == 0xE0 ? 0xA0 : lead == 0xF0 ? 0x90 : 0x80);
        while (probe.size() < need) probe.push_back(probe.size() == 1 ? low : static_cast<char>(0x80));
        if (!utf8::valid(probe)) return false;
        valid_len = start;
        return true;
    }
    return false;
}

}  // namespace

// An empty answer is what makes the resolvers refuse a file as not media, so an extension added
// here widens what `media_info` accepts. The views are of literals and stay valid.
std::optional<std::string_view> kind_of(std::string_view name) {
    const std::string ext = extension(name);
    if (ext == "png" || ext == "jpg" || ext == "jpeg" || ext == "gif" || ext == "webp" || ext == "heic" ||
        ext == "heif")
        return "image";
    if (ext == "svg") return "svg";
    if (ext == "pdf") return "pdf";
    return std::nullopt;
}

// Knows the same extensions as kind_of(), and the two must be kept in step: one added only there
// would get the general type at the end.
std::string_view mime_of(std::string_view name) {
    const std::string ext = extension(name);
    if (ext == "png") return "image/png";
    if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
    if (ext == "gif") return "image/gif";
    if (ext == "webp") return "image/webp";
    if (ext == "heic") return "image/heic";
    if (ext == "heif") return "image/heif";
    if (ext == "svg") return "image/svg+xml";
    if (ext == "pdf") return "application/pdf";
    return "application/octet-stream";
}

// Media kinds come first, then text by extension, then a few whole names without one. "Dockerfile"
// is text, but "readme.xyz" is "file", as the whole name is compared.
std::string_view file_kind(std::string_view path) {
    if (auto kind = kind_of(path)) return *kind;
    const std::size_t slash = path.rfind('/');
    const std::string name = text::lower_ascii(slash == std::string_view::npos ? path : path.substr(slash + 1));
    if (const std::size_t dot = name.rfind('.'); dot != std::string::npos) {
        const std::string_view ext = std::string_view(name).substr(dot + 1);
        for (std::string_view known : kTextExtensions)
            if (!known.empty() && known == ext) return "text";
    }
    if (name == "readme" || name == "license" || name == "makefile" || name == "changelog" || name == "dockerfile")
        return "text";
    return "file";
}

std::expected<void, std::string> read_head(const std::filesystem::path& path, std::uint64_t size, Excerpt& excerpt) {
    // O_NOFOLLOW refuses a link as the last component, and O_NONBLOCK keeps the open from waiting
    // on a pipe that has no writer. Such a pipe is then turned away by the regular file check.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) return std::unexpected(std::string(std::strerror(errno)));
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(std::string(std::strerror(errno)));
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::string(std::strerror(EINVAL)));
    return read_head(fd.get(), size, excerpt);
}

std::expected<void, std::string> read_head(int fd, std::uint64_t size, Excerpt& excerpt) {
    // The caller's `size` bounds the read, so bytes added since the file was measured are not
    // seen. An empty file skips the loop and gives an empty text.
    std::string bytes(static_cast<std::size_t>(std::min<std::uint64_t>(size, kHeadMax)), '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        // Reads at a given offset, so the descriptor's own position is neither used nor moved.
        // Short reads are continued; an end reached early means the file has shrunk.
        const ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(std::string(std::strerror(errno)));
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    if (bytes.find('\0') != std::string::npos) {
        excerpt.binary = true;
        return {};
    }
    std::string_view text = bytes;
    if (!utf8::valid(bytes)) {
        std::size_t valid_len = 0;
        // Broken UTF-8 is forgiven only where the read stopped short of the file's end and split a
        // character. With the whole file read there is no such excuse, and it is binary.
        if (got >= size || !cut_at_end(bytes, valid_len)) {
            excerpt.binary = true;
            return {};
        }
        text = text.substr(0, valid_len);
    }
    std::size_t feeds = 0;
    std::size_t cut = std::string_view::npos;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The text ends before the 200th line feed, which leaves 200 lines.
        if (text[i] == '\n' && ++feeds == kHeadLines) {
            cut = i;
            break;
        }
    }
    if (cut != std::string_view::npos) {
        text = text.substr(0, cut);
        excerpt.truncated = true;
    } else if (got < size) {
        // Drops the last, probably partial line. A single line longer than the read has no line
        // feed and is kept as far as it was read.
        const std::size_t last = text.rfind('\n');
        if (last != std::string_view::npos) text = text.substr(0, last);
        excerpt.truncated = true;
    } else {
        excerpt.truncated = false;
    }
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
    // Binary data returns before this point, so its text stays unset, while an empty file has a
    // text of "".
    excerpt.text = std::string(text);
    return {};
}

std::expected<std::pair<std::uint32_t, double>, std::string> pdf_count(const std::filesystem::path& path,
                                                                       std::uint64_t size,
                                                                       Nanos modified) {
    {
        // Size and time are part of the key, so a changed PDF does not get its old count. A miss
        // gives the sentence that info_at() puts in `note`.
        auto memo = page_memo().lock();
        if (memo) {
            auto it = (*memo)->find(std::make_tuple(path.string(), size, modified));
            if (it != (*memo)->end()) return it->second;
        }
    }
    return std::unexpected(std::string(kNoPages));
}

// Works on text alone: links and ".." stay as they are. With HOME "/home/u", "~/a.png" gives
// "/home/u/a.png"; a relative name is put under `base`.
std::filesystem::path absolute(const std::filesystem::path& base, std::string_view name) {
    if (name.starts_with("~/")) {
        // HOME, then USERPROFILE: the home of a transcript written elsewhere.
        std::optional<std::string> home = platform::env_text("HOME");
        if (!home || home->empty()) home = platform::env_text("USERPROFILE");
        if (home && home->empty()) home.reset();
        if (!home) return std::filesystem::path(std::string(name.substr(2)));
        return std::filesystem::path(*home) / std::string(name.substr(2));
    }
    if (name.starts_with('/')) return std::filesystem::path(std::string(name));
    return base / std::string(name);
}

std::optional<std::string> canon(std::string_view path) {
    // A C string ends at its first zero byte, so a name holding one would resolve as a different,
    // shorter name.
    if (path.empty() || path.find('\0') != std::string_view::npos) return std::nullopt;
    // With a null buffer realpath() allocates the result, which must go back through free(). It
    // fails for a path that does not exist, so the result names something that was there.
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(std::string(path).c_str(), nullptr), &std::free);
    if (!real) return std::nullopt;
    return std::string(real.get());
}

void note(std::string_view session, std::string_view path) {
    if (session.empty()) return;
    // Resolved before the lock is taken, so slow file system work does not hold up other threads.
    auto real = canon(path);
    if (!real) return;
    auto map = noted_files().lock();
    if (!map) return;
    auto it = (*map)->find(session);
    if (it == (*map)->end()) it = (*map)->emplace(std::string(session), std::set<std::string>{}).first;
    // A full set is emptied before the insert, so it holds at most 4096 paths. The earlier files
    // must then be noted again before noted() finds them.
    if (it->second.size() >= kNotedMax) it->second.clear();
    it->second.insert(std::move(*real));
}

// Each doubtful case, an empty session or a lock that yields nothing, answers false, so the file
// needs another rule to be shown.
bool noted(std::string_view session, std::string_view path) {
    if (session.empty()) return false;
    auto map = noted_files().lock();
    if (!map) return false;
    auto it = (*map)->find(session);
    return it != (*map)->end() && it->second.contains(std::string(path));
}

}  // namespace corvex::media
