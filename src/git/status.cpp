/*
 * Turns git's status records into entries, either as JSON values or straight as JSON text. Both
 * forms share one StatusWalker, which tells headers from file records, pairs a rename with the
 * record after it and hands each file to a callback. `walk` feeds it a whole buffer;
 * StatusTextReader feeds it pieces, holding back an unfinished record until its NUL comes. A key
 * added to or dropped from the value builders must be changed in `put_record` too, or the two
 * forms no longer agree.
 */
#include "git/status.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "base/utf8.hpp"

namespace corvex::git {

namespace {

// At most 11 fields of a record, held in place: a record is split once per
// changed file, so no allocation is made for it.
struct Fields {
    std::array<std::string_view, 11> at{};
    size_t count = 0;
    size_t size() const { return count; }
    std::string_view operator[](size_t i) const { return at[i]; }
};

// `s` split at single spaces into at most `n` (up to 11) fields, the last
// keeping the rest.
Fields fields(std::string_view s, size_t n) {
    Fields out;
    // Stops one short of `n`, so spaces in the last field survive: "a b c d" with n = 3 gives "a",
    // "b" and "c d". That is how a path with spaces stays whole.
    while (out.count + 1 < n) {
        const auto sp = s.find(' ');
        if (sp == std::string_view::npos) break;
        out.at[out.count++] = s.substr(0, sp);
        s.remove_prefix(sp + 1);
    }
    // Stored even when empty. A record with too few spaces ends with a count below `n`, which is
    // what the callers test before they index.
    out.at[out.count++] = s;
    return out;
}

// The record as text: itself when it is UTF-8 (the common case), else a
// copy with invalid bytes replaced.
std::string_view text_of(std::string_view raw, std::string& scratch) {
    // The answer points into `raw` or into `scratch`, so it holds only while both stay unchanged.
    if (utf8::valid(raw)) return raw;
    scratch = utf8::lossy(raw);
    return scratch;
}

// The character at index `i`, or "." (git's mark for unchanged) when `xy` is too short: "M" gives
// "M" at 0 and "." at 1.
std::string one_char(std::string_view xy, size_t i) {
    // Characters, not bytes: a stray multi-byte character stays whole.
    size_t pos = 0;
    for (size_t k = 0; k < i; ++k) {
        if (pos >= xy.size() || !utf8::next(xy, pos)) return ".";
    }
    const size_t start = pos;
    if (pos >= xy.size() || !utf8::next(xy, pos)) return ".";
    return std::string(xy.substr(start, pos - start));
}

void header(Json& branch, std::string_view rest) {
    // Without a space, `substr(0, npos)` takes all of `rest` as the key and the value is empty. A
    // key not listed here changes nothing.
    const auto sp = rest.find(' ');
    const std::string_view key = rest.substr(0, sp);
    const std::string_view value = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
    if (key == "branch.oid") branch["oid"] = std::string(value);
    else if (key == "branch.head") branch["head"] = std::string(value);
    else if (key == "branch.upstream") branch["upstream"] = std::string(value);
    else if (key == "branch.ab") {
        // Reads signed counts in any order: "+3 -1" sets ahead to 3 and behind to 1. A token that
        // does not parse leaves the earlier count.
        size_t i = 0;
        while (i < value.size()) {
            while (i < value.size() && text::is_ascii_space(value[i])) ++i;
            size_t start = i;
            while (i < value.size() && !text::is_ascii_space(value[i])) ++i;
            const std::string_view token = value.substr(start, i - start);
            // Trailing white space yields an empty token, on which `substr(1)` would throw.
            if (token.size() < 2) continue;
            if (auto n = text::parse_u64(token.substr(1))) {
                if (token.front() == '+') branch["ahead"] = *n;
                else if (token.front() == '-') branch["behind"] = *n;
            }
        }
    }
}

Json untracked_entry(std::string_view path) {
    Json e = Json::object();
    e["path"] = std::string(path);
    e["orig"] = nullptr;
    e["x"] = "?";
    e["y"] = "?";
    e["staged"] = false;
    e["unstaged"] = true;
    e["untracked"] = true;
    e["conflict"] = false;
    e["submodule"] = false;
    // A trailing slash means git named a directory instead of a file in it.
    e["nest"] = path.ends_with('/');
    return e;
}

Json unmerged_entry(std::string_view path, std::string_view sub) {
    Json e = Json::object();
    e["path"] = std::string(path);
    e["orig"] = nullptr;
    // Both sides read "U" whatever pair git gave; the walker does not pass that pair on.
    e["x"] = "U";
    e["y"] = "U";
    e["staged"] = false;
    e["unstaged"] = true;
    e["untracked"] = false;
    e["conflict"] = true;
    e["submodule"] = sub.starts_with('S');
    e["nest"] = false;
    return e;
}

}  // namespace

Json entry(std::string_view xy, std::string_view submodule, std::string_view path,
           const std::optional<std::string_view>& orig) {
    const std::string x = one_char(xy, 0);
    const std::string y = one_char(xy, 1);
    Json e = Json::object();
    e["submodule"] = submodule.starts_with('S');
    e["nest"] = false;
    e["path"] = std::string(path);
    e["orig"] = orig ? Json(std::string(*orig)) : Json(nullptr);
    e["x"] = x;
    e["y"] = y;
    // The first character is the index side and the second the working tree side, so "M." is
    // staged only and "MM" is both.
    e["staged"] = x != ".";
    e["unstaged"] = y != ".";
    e["untracked"] = false;
    e["conflict"] = false;
    return e;
}

// One changed, unmerged or untracked file of the output.
struct Record {
    char kind;  // '1' ordinary or renamed/copied, '?' untracked, 'u' unmerged
    // These views borrow from the input or from buffers of the walker, and hold only during the
    // callback. A receiver must copy what it keeps.
    std::string_view xy;
    std::string_view submodule;
    std::string_view path;
    std::optional<std::string_view> orig;
};

// Takes the records one at a time in git's order: headers into `branch`,
// each file record to `file`. A renamed or copied record waits for the next
// one, its original path; `end` gives one that never got it.
template <class File>
class StatusWalker {
public:
    // `branch` is kept by reference, and so is the callback when `File` is a reference type; both
    // must outlive the walker.
    StatusWalker(Json& branch, File file) : m_branch(branch), m_file(std::forward<File>(file)) {}

    void record(std::string_view raw) {
        // Tested before anything else, because the record after a rename is a bare path: a file
        // named "1 x" or "# notes" must not be read as a record or header.
        if (m_rename) {
            const std::string orig = utf8::lossy(raw);
            auto f = fields(*m_rename, 10);
            // Passed on as kind '1', so receivers treat a rename as an ordinary change that has an
            // `orig`.
            if (f.size() == 10) m_file(Record{'1', f[1], f[2], f[9], std::string_view(orig)});
            // Only now, since the fields just handed over point into this string.
            m_rename.reset();
            return;
        }
        const std::string_view r = text_of(raw, m_scratch);
        if (r.starts_with("# ")) {
            header(m_branch, r.substr(2));
            return;
        }
        const std::string_view word = r.substr(0, r.find(' '));
        // Also drops the empty piece that follows the last NUL.
        if (word.size() != 1) return;
        switch (word.front()) {
        case '1': {
            // Eight fields come before the path, so it is at index 8. A rename has a score field
            // as well, which moves its path to index 9.
            auto f = fields(r, 9);
            if (f.size() == 9) m_file(Record{'1', f[1], f[2], f[8], std::nullopt});
            break;
        }
        case '2':
            // Copied, because the bytes behind `r` may be gone or overwritten when the next record
            // arrives.
            m_rename = std::string(r);
            break;
        case '?':
            if (r.starts_with("? ")) m_file(Record{'?', {}, {}, r.substr(2), std::nullopt});
            break;
        case 'u': {
            // An unmerged record lists three stages of modes and hashes, which puts its path at
            // index 10.
            auto f = fields(r, 11);
            if (f.size() == 11) m_file(Record{'u', {}, f[2], f[10], std::nullopt});
            break;
        }
        default:
            break;
        }
    }

    void end() {
        // A rename is still held here when its record was the last piece, cut before its NUL. The
        // entry then has a null `orig`.
        if (!m_rename) return;
        auto f = fields(*m_rename, 10);
        if (f.size() == 10) m_file(Record{'1', f[1], f[2], f[9], std::nullopt});
        m_rename.reset();
    }

private:
    Json& m_branch;
    File m_file;
    std::optional<std::string> m_rename;
    std::string m_scratch;
};

namespace {

Json initial_branch() {
    Json branch = Json::object();
    branch["head"] = nullptr;
    branch["oid"] = nullptr;
    branch["upstream"] = nullptr;
    branch["ahead"] = 0u;
    branch["behind"] = 0u;
    return branch;
}

// Every NUL-terminated record of `bytes` and then the piece after the last
// NUL (empty for whole output), as the whole output is read.
template <class File>
void walk(std::string_view bytes, Json& branch, File&& file) {
    // `File&` makes the walker call the caller's own object instead of a copy.
    StatusWalker<File&> w(branch, file);
    for (size_t start = 0;;) {
        const auto nul = bytes.find('\0', start);
        if (nul == std::string_view::npos) {
            w.record(bytes.substr(start));
            break;
        }
        w.record(bytes.substr(start, nul - start));
        start = nul + 1;
    }
    w.end();
}

// `s` as a JSON string, escaped as the JSON library writes it.
void put_string(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    // Start of the run not yet copied. Runs go out in one append: for a"b the quote at 1 first
    // flushes "a", then `plain` is 2 and the final append adds "b".
    size_t plain = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        // Unsigned, so that bytes from 0x80 up pass through unchanged; as a negative char they
        // would test below 0x20.
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s.substr(plain, i - plain));
        plain = i + 1;
        switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        default:
            out.append("\\u00");
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    out.append(s.substr(plain));
    out.push_back('"');
}

void put_flag(std::string& out, std::string_view key, bool value) {
    out.append(key);
    out.append(value ? "true" : "false");
}

// The entry object's text, its keys in the order `entry`, `untracked_entry`
// and `unmerged_entry` give them.
void put_record(std::string& out, const Record& r) {
    // This kind begins with `submodule` and `nest`, while the others end with them, as in the
    // functions that build the values.
    if (r.kind == '1') {
        const std::string x = one_char(r.xy, 0);
        const std::string y = one_char(r.xy, 1);
        put_flag(out, "{\"submodule\":", r.submodule.starts_with('S'));
        out.append(",\"nest\":false,\"path\":");
        put_string(out, r.path);
        out.append(",\"orig\":");
        if (r.orig) put_string(out, *r.orig);
        else out.append("null");
        out.append(",\"x\":");
        // Escaped like a path, since a malformed record can put any character here, even a quote.
        put_string(out, x);
        out.append(",\"y\":");
        put_string(out, y);
        put_flag(out, ",\"staged\":", x != ".");
        put_flag(out, ",\"unstaged\":", y != ".");
        out.append(",\"untracked\":false,\"conflict\":false}");
        return;
    }
    const bool untracked = r.kind == '?';
    out.append("{\"path\":");
    put_string(out, r.path);
    out.append(untracked ? ",\"orig\":null,\"x\":\"?\",\"y\":\"?\",\"staged\":false,\"unstaged\":true,"
                           "\"untracked\":true,\"conflict\":false,\"submodule\":false"
                         : ",\"orig\":null,\"x\":\"U\",\"y\":\"U\",\"staged\":false,\"unstaged\":true,"
                           "\"untracked\":false,\"conflict\":true");
    if (!untracked) put_flag(out, ",\"submodule\":", r.submodule.starts_with('S'));
    // An unmerged path is never a nest, even with a trailing slash.
    put_flag(out, ",\"nest\":", untracked && r.path.ends_with('/'));
    out.push_back('}');
}

}  // namespace

StatusEntries status_entries(std::string_view bytes) {
    StatusEntries out;
    out.branch = initial_branch();
    out.files = Json::array();
    walk(bytes, out.branch, [&](const Record& r) {
        if (r.kind == '1') out.files.push_back(entry(r.xy, r.submodule, r.path, r.orig));
        else if (r.kind == '?') out.files.push_back(untracked_entry(r.path));
        else out.files.push_back(unmerged_entry(r.path, r.submodule));
    });
    return out;
}

void StatusTextReader::Sink::operator()(const Record& r) const {
    // The constructor has already written "[", so a size above 1 means an entry stands before this
    // one and a comma is due.
    if (files->size() > 1) files->push_back(',');
    put_record(*files, r);
}

struct StatusTextReader::Walk : StatusWalker<Sink> {
    using StatusWalker<Sink>::StatusWalker;
};

StatusTextReader::StatusTextReader() {
    m_out.branch = initial_branch();
    m_out.files.push_back('[');
    // The walker keeps the addresses of `m_out.branch` and `m_out.files`, so the reader must stay
    // where it was built; its deleted copy operations also rule out moves.
    m_walk = std::make_unique<Walk>(m_out.branch, Sink{&m_out.files});
}

// Defined here because deleting through the unique_ptr needs the complete Walk.
StatusTextReader::~StatusTextReader() = default;

void StatusTextReader::feed(std::string_view piece) {
    // About 190 bytes of keys and values around each path of ~120: room for
    // twice the piece, made in doubling steps as the pieces come.
    std::string& files = m_out.files;
    // With only "[" written and a 65,536-byte piece, this asks for 1 + 131,072 + 4,096 = 135,169
    // bytes. Later growth at least doubles the capacity, so copying stays rare.
    if (files.capacity() - files.size() < piece.size() * 2)
        files.reserve(std::max(files.capacity() * 2, files.size() + piece.size() * 2 + 4096));
    for (;;) {
        const auto nul = piece.find('\0');
        if (nul == std::string_view::npos) break;
        // A record lying wholly in this piece is read in place, without a copy.
        if (m_carry.empty()) {
            m_walk->record(piece.substr(0, nul));
        } else {
            m_carry.append(piece.substr(0, nul));
            m_walk->record(m_carry);
            // Cleared after the call, as the record's views may point into it.
            m_carry.clear();
        }
        piece.remove_prefix(nul + 1);
    }
    // Keeps raw bytes; decoding waits for the whole record, so a character split between pieces is
    // joined first.
    m_carry.append(piece);
}

StatusText StatusTextReader::finish() && {
    // Empty when the output ended in a NUL, and then skipped like the last piece in `walk`.
    m_walk->record(m_carry);
    m_walk->end();
    // After `end`, which may still write an entry.
    m_out.files.push_back(']');
    return std::move(m_out);
}

StatusText status_text(std::string_view bytes) {
    StatusTextReader reader;
    reader.feed(bytes);
    return std::move(reader).finish();
}

}  // namespace corvex::git
