/*
 * Takes free text and gives it back with key values, credentials, paths, URLs and mail addresses
 * replaced by bracketed marks. `scrub` drives the passes in a fixed order: the home folder becomes
 * "~", `KeyPass` hides values after key words and scheme words, and `PathPass` splits the result
 * into finished marks and plain parts. Only the plain parts go on to `scrub_words`, which judges
 * them word by word and ends in `redact` for what is left. The two passes walk decoded code
 * points, while the word and URL functions work on UTF-8 bytes, hence the conversions between
 * them. The length limit is applied last.
 */
#include "gateway/scrub.hpp"

#include <algorithm>
#include <array>
#include <unordered_set>
#include <vector>

#include <unicode/uchar.h>

#include "base/utf8.hpp"
#include "platform/platform.hpp"

namespace corvex::support {
namespace {

// Entries must be lower case, because `starts_ci` lowers only the text. The order is harmless
// where one word begins another: on "authorization:" the entry "auth" matches first, finds "o"
// instead of a separator and gives way to the longer entry.
constexpr std::array<std::u32string_view, 18> kKeyWords = {
    U"token", U"secret", U"password", U"passwd", U"pwd", U"apikey", U"api_key", U"api-key", U"auth",
    U"authorization", U"credentials", U"bearer", U"key", U"sig", U"signature", U"session", U"jsessionid", U"sid",
};
constexpr std::array<std::u32string_view, 4> kSchemes = {U"bearer", U"basic", U"token", U"digest"};
constexpr std::u32string_view kRedacted = U"[redacted]";
constexpr std::u32string_view kPath = U"[path]";

// Hosts whose URLs keep their host: the product's web domain, the two public
// forges, loopback, and the web view's own origin host.
constexpr std::array<std::string_view, 5> kTrustedHosts = {"corvex.dev", "github.com", "gitlab.com", "localhost",
                                                           "127.0.0.1"};
// A URL with this scheme or the host below may keep the last segment of its path; see `scrub_url`.
constexpr std::string_view kOwnScheme = "corvex";
constexpr std::string_view kOwnHost = "localhost";

// A single word longer than this (no white space in it) is replaced whole:
// token replacement is quadratic in the worst case, and such a run is never
// readable information.
constexpr std::size_t kLongestWord = 16 * 1024;

bool is_ws(char32_t c) {
    if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0d);
    return u_isUWhiteSpace(static_cast<UChar32>(c));
}
// Outside ASCII, letters of every script and characters with a numeric type such as "½" count too,
// so word boundaries and the "holds something readable" tests also work on text that is not
// English.
bool is_alnum(char32_t c) {
    auto u = static_cast<UChar32>(c);
    if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    return u_hasBinaryProperty(u, UCHAR_ALPHABETIC) || u_getIntPropertyValue(u, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}
bool ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool ascii_alnum(char32_t c) { return ascii_letter(c) || ascii_digit(c); }
char32_t lower(char32_t c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }
bool in(char32_t c, std::u32string_view set) { return set.find(c) != std::u32string_view::npos; }
// `scheme_at` skips these together with white space, so a zero-width character between "Bearer"
// and its credential does not hide the pair.
bool invisible(char32_t c) {
    return c == 0xAD || c == 0x180E || c == 0x200B || c == 0x200C || c == 0x200D || c == 0x2060 || c == 0xFEFF;
}

// The characters from `at` on, ASCII capitals lowered, begin with `word`.
bool starts_ci(std::u32string_view s, std::size_t at, std::u32string_view word) {
    // `at` may equal the text length; the size test then fails for a non-empty word before
    // anything is indexed.
    if (at + word.size() > s.size()) return false;
    for (std::size_t k = 0; k < word.size(); ++k)
        if (lower(s[at + k]) != word[k]) return false;
    return true;
}

// After this step one index is one code point, so the passes can step back or look ahead by one
// without landing inside a UTF-8 sequence.
std::u32string decode(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (auto c = utf8::next(text, pos)) out.push_back(*c);
    return out;
}

std::string encode(std::u32string_view chars) {
    std::string out;
    out.reserve(chars.size());
    for (char32_t c : chars) utf8::append(out, c);
    return out;
}

// Changes no byte count, so a position found in the lowered copy is valid in the original;
// `redact` cuts the original text at such positions.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
}

// First pass: values after secret key words and credentials after
// authorization schemes.
class KeyPass {
public:
    // Holds only a view, so the text must outlive `run`. `m_i` is the next character not yet
    // handled; everything before it is already in `m_out`, as it was or as a mark.
    explicit KeyPass(std::u32string_view s) : m_s(s) { m_out.reserve(s.size()); }

    // Each round moves `m_i` forward: `key_word` returns true only after passing a value, and
    // `scheme` consumes at least one character. The output is moved out at the end, so an instance
    // serves for one run.
    std::u32string run() {
        while (m_i < m_s.size()) {
            if (key_word()) continue;
            scheme();
        }
        return std::move(m_out);
    }

private:
    void copy(std::size_t from, std::size_t to) { m_out.append(m_s.substr(from, to - from)); }

    // The unquoted value at `v` (step e); false when it is empty.
    bool unquoted(std::size_t v) {
        // Trailing punctuation is left for the walk, so "token=abc, next" gives "token=[redacted],
        // next". A value made of nothing but punctuation is hidden whole, since trimming would
        // leave nothing to replace.
        std::size_t end = v;
        while (end < m_s.size() && !ends_key_value(m_s[end])) ++end;
        if (end == v) return false;
        std::size_t kept = end;
        while (kept > v && in(m_s[kept - 1], U".,:!?")) --kept;
        if (kept == v) kept = end;
        copy(m_i, v);
        m_out.append(kRedacted);
        m_i = kept;
        return true;
    }

    // Step 1 at m_i; true when the walk moved on.
    bool key_word() {
        const std::size_t n = m_s.size();
        for (std::u32string_view kw : kKeyWords) {
            if (!starts_ci(m_s, m_i, kw)) continue;
            // Only "sid" needs a boundary on its left; the other key words also match at the end
            // of a longer name, so "mytoken=x" is caught while "xsid=x" is not.
            if (kw == U"sid" && m_i > 0 && (is_alnum(m_s[m_i - 1]) || m_s[m_i - 1] == '_')) continue;
            // Passes the closing quote of a quoted key, as in JSON `"token": "x"`, then white
            // space, the separator and white space again. Without "=" or ":" the word is ordinary
            // text and the next entry is tried.
            std::size_t j = m_i + kw.size();
            if (j < n && (m_s[j] == '\'' || m_s[j] == '"')) ++j;
            while (j < n && is_ws(m_s[j])) ++j;
            if (j >= n || (m_s[j] != '=' && m_s[j] != ':')) continue;
            ++j;
            while (j < n && is_ws(m_s[j])) ++j;
            // `v` is where the value begins. When a scheme word stands there, the value is left to
            // `scheme`, so "Authorization: Bearer abc" becomes "Authorization: Bearer [redacted]"
            // and still shows which scheme was used.
            const std::size_t v = j;
            // The first key word that has a separator decides.
            if (scheme_at(m_s, v)) return false;
            if (v < n && (m_s[v] == '\'' || m_s[v] == '"')) {
                const char32_t q = m_s[v];
                if (scheme_at(m_s, v + 1)) return false;
                // A backslash skips the character after it, so an escaped quote does not end the
                // value. That jump can pass the end of the text, hence the `min`. Without a
                // closing quote the value runs to the end; otherwise the closing quote is left at
                // `m_i` and copied by the walk.
                std::size_t k = v + 1;
                while (k < n && m_s[k] != q) k += m_s[k] == '\\' ? 2 : 1;
                k = std::min(k, n);
                if (k > v + 1) {
                    copy(m_i, v + 1);
                    m_out.append(kRedacted);
                    m_i = k;
                    return true;
                }
                // The quotes are empty here. If a delimiter or the end follows them, there is
                // nothing to hide; otherwise the text glued to them is the value, so `key=""abc`
                // becomes `key=""[redacted]`.
                const std::size_t after = v + 2;
                if (after >= n || ends_key_value(m_s[after]) || in(m_s[after], U",;)]}:'\"")) return false;
                return unquoted(after);
            }
            return unquoted(v);
        }
        return false;
    }

    // The end of the credential of `word` that begins at `start`.
    std::size_t credential_end(std::u32string_view word, std::size_t start) const {
        std::size_t e = start;
        // Digest credentials are a list of parameters with commas, spaces and quotes between them,
        // so the rest of the line is taken. The other schemes have one word, cut at white space,
        // quotes, brackets, "," or ";" and without closing punctuation.
        if (word == U"digest") {
            while (e < m_s.size() && m_s[e] != '\r' && m_s[e] != '\n') ++e;
            return e;
        }
        while (e < m_s.size() && !is_ws(m_s[e]) && !in(m_s[e], U"\"'`<>()[]{},;")) ++e;
        while (e > start && in(m_s[e - 1], U".:!?")) --e;
        return e;
    }

    // Step 2 at m_i.
    void scheme() {
        auto first = scheme_at(m_s, m_i);
        if (!first) {
            m_out.push_back(m_s[m_i++]);
            return;
        }
        // Scheme words may follow one another. In "Bearer Token abc" `words` becomes {0, 7} and
        // `cred` 13, and the output is "Bearer Token [redacted]". The last word decides how the
        // credential ends.
        std::vector<std::size_t> words{m_i};
        std::string last_word = first->first;
        std::size_t cred = first->second;
        while (auto next = scheme_at(m_s, cred)) {
            words.push_back(cred);
            last_word = next->first;
            cred = next->second;
        }
        const std::u32string last32 = decode(last_word);
        const std::size_t cred_end = credential_end(last32, cred);
        bool has_cred = false;
        // A credential without a letter or digit, such as "---", is not hidden; the walk goes on
        // at its first character.
        for (std::size_t k = cred; k < cred_end && !has_cred; ++k) has_cred = is_alnum(m_s[k]);
        if (words.size() <= 9) {
            copy(m_i, cred);
            if (has_cred) {
                m_out.append(kRedacted);
                m_i = cred_end;
            } else {
                m_i = cred;
            }
            return;
        }
        // From the tenth scheme word on, the chain and its credential shrink to one mark. With no
        // credential the walk resumes directly after the last scheme word, so what separates it
        // from the following text is kept.
        copy(m_i, words[9]);
        m_out.append(kRedacted);
        m_i = has_cred ? cred_end : words.back() + last32.size();
    }

    std::u32string_view m_s;
    std::u32string m_out;
    std::size_t m_i = 0;
};

// A part that is not plain is a finished mark, which `scrub` joins unchanged; a plain part still
// has to go through `scrub_words`.
struct Part {
    bool plain = true;
    std::u32string text;
};

// Second pass: quoted paths, URLs and absolute paths. Look-aheads to the next
// quote, bracket or line end come from tables made once, so the pass stays
// linear however many quotes and brackets a line holds.
class PathPass {
public:
    // Tables have n + 1 entries. In the "next" tables n means "none", so a lookup just past the
    // last character is valid. The counts are running sums: the number of hits in [a, b) is `t[b]
    // - t[a]`, which answers "is there a slash between these quotes" without a scan. The text is
    // held as a view and must outlive the pass.
    explicit PathPass(std::u32string_view s) : m_s(s) {
        const std::size_t n = s.size();
        m_next_nl.assign(n + 1, n);
        m_next_close.assign(n + 1, n);
        for (auto& q : m_next_quote) q.assign(n + 1, n);
        m_slashes.assign(n + 1, 0);
        m_alnums.assign(n + 1, 0);
        m_schemes.assign(n + 1, 0);
        for (std::size_t k = n; k-- > 0;) {
            m_next_nl[k] = s[k] == '\n' ? k : m_next_nl[k + 1];
            m_next_close[k] = s[k] == ')' ? k : m_next_close[k + 1];
            for (std::size_t q = 0; q < 3; ++q) m_next_quote[q][k] = s[k] == kQuotes[q] ? k : m_next_quote[q][k + 1];
        }
        for (std::size_t k = 0; k < n; ++k) {
            m_slashes[k + 1] = m_slashes[k] + (s[k] == '/' || s[k] == '\\');
            m_alnums[k + 1] = m_alnums[k] + is_alnum(s[k]);
            m_schemes[k + 1] = m_schemes[k] + (k >= 2 && s[k - 2] == ':' && s[k - 1] == '/' && s[k] == '/');
        }
    }

    std::vector<Part> run() {
        const std::size_t n = m_s.size();
        while (m_i < n) {
            // At most one of the three can match at a position: they need a quote, a letter
            // starting a scheme of two or more characters, or a slash, "~" or drive letter.
            if (quoted_path() || url() || absolute_path()) continue;
            m_plain.push_back(m_s[m_i++]);
        }
        flush();
        return std::move(m_parts);
    }

private:
    static constexpr std::array<char32_t, 3> kQuotes = {'"', '\'', '`'};

    void flush() {
        if (!m_plain.empty()) m_parts.push_back({true, std::move(m_plain)});
        m_plain.clear();
    }
    // `tail` is what the match covered but does not hide, such as a closing full stop. It opens
    // the next plain run, so it is later judged together with the text after it, and `m_i` can
    // jump past it.
    void replace(std::u32string_view replacement, std::u32string tail, std::size_t end) {
        flush();
        m_parts.push_back({false, std::u32string(replacement)});
        m_plain = std::move(tail);
        m_i = end;
    }

    // A quote after a letter or digit is taken as an apostrophe, as in "don't". The closing quote
    // must be on the same line, with at least one slash and one letter or digit between. The
    // quotes stay, so `"/a/my file"` becomes `"[path]"`; text holding "://" is left to `url`.
    bool quoted_path() {
        const char32_t c = m_s[m_i];
        const auto qi = std::find(kQuotes.begin(), kQuotes.end(), c);
        if (qi == kQuotes.end()) return false;
        if (m_i > 0 && is_alnum(m_s[m_i - 1])) return false;
        const std::size_t close = m_next_quote[static_cast<std::size_t>(qi - kQuotes.begin())][m_i + 1];
        if (close >= m_s.size() || close > m_next_nl[m_i + 1]) return false;
        const std::size_t a = m_i + 1;
        const std::size_t b = close;
        if (b == a || m_slashes[b] == m_slashes[a] || m_alnums[b] == m_alnums[a]) return false;
        // "://" wholly inside the quotes: its last slash at b-1 at the most, its colon at a at the least.
        if (b - a >= 3 && m_schemes[b] - m_schemes[a + 2] > 0) return false;
        std::u32string rep;
        rep.push_back(c);
        rep.append(kPath);
        rep.push_back(c);
        replace(std::move(rep), {}, close + 1);
        return true;
    }

    bool url() {
        const std::size_t n = m_s.size();
        // After one of these characters the walk is inside a longer name, not at the start of a
        // scheme.
        if (m_i > 0) {
            char32_t p = m_s[m_i - 1];
            if (ascii_alnum(p) || p == '+' || p == '-' || p == '.') return false;
        }
        std::size_t k = m_i;
        while (k < n && (ascii_alnum(m_s[k]) || m_s[k] == '+' || m_s[k] == '-' || m_s[k] == '.')) ++k;
        // Requiring two characters keeps a drive such as "C:/" out of here; `absolute_path` takes
        // it.
        if (k - m_i < 2 || !ascii_letter(m_s[m_i])) return false;
        if (k + 3 > n || m_s[k] != ':' || m_s[k + 1] != '/' || m_s[k + 2] != '/') return false;
        const std::size_t body = k + 3;
        if (starts_ci(m_s, m_i, U"file") && k - m_i == 4) {
            PathFound f = path_at(m_i, body);
            replace(std::move(f.replacement), std::move(f.tail), f.end);
            return true;
        }
        std::size_t e = body;
        std::size_t opens = 0;
        std::size_t closes = 0;
        for (std::size_t t = m_i; t < body; ++t) {
            opens += m_s[t] == '(';
            closes += m_s[t] == ')';
        }
        while (e < n && !is_ws(m_s[e]) && !in(m_s[e], U"\"'`<>")) {
            opens += m_s[e] == '(';
            closes += m_s[e] == ')';
            ++e;
        }
        // Takes sentence punctuation off the end, and a ")" only while there are more closing than
        // opening brackets. A URL ending in "a_(b)" keeps its bracket; one written inside brackets
        // gives the last ")" back to the text.
        std::size_t kept = e;
        while (kept > body) {
            const char32_t last = m_s[kept - 1];
            if (in(last, U".,;:!?")) {
                --kept;
            } else if (last == ')' && closes > opens) {
                --closes;
                --kept;
            } else {
                break;
            }
        }
        // The scheme is ASCII, so its length in characters is also its length in bytes, as
        // `scrub_url` expects. `redact` then runs over the result, because a host or segment that
        // was kept can itself look like a token.
        const std::string url_text = encode(m_s.substr(m_i, kept - m_i));
        replace(decode(redact(scrub_url(url_text, k - m_i))), std::u32string(m_s.substr(kept, e - kept)), e);
        return true;
    }

    PathFound path_at(std::size_t start, std::size_t scan) const;

    bool absolute_path() {
        const std::size_t n = m_s.size();
        // A slash after a name character lies inside a word like "src/a", which is not absolute;
        // `scrub_word` handles it later.
        if (m_i > 0) {
            char32_t p = m_s[m_i - 1];
            if (name_char(p) || p == '/' || p == '\\') return false;
        }
        // Gives 0 past the end, so the tests below can look two characters ahead without range
        // checks.
        auto at = [&](std::size_t k) -> char32_t { return k < n ? m_s[k] : 0; };
        const char32_t c = at(m_i);
        const char32_t c1 = at(m_i + 1);
        const char32_t c2 = at(m_i + 2);
        const bool starts = (c == '/' && m_i + 1 < n && name_char(c1)) ||
                            (c == '/' && c1 == '/' && m_i + 2 < n && name_char(c2)) ||
                            (c == '\\' && c1 == '\\' && m_i + 2 < n && name_char(c2)) ||
                            (c == '~' && (c1 == '/' || c1 == '\\')) ||
                            (ascii_letter(c) && c1 == ':' && (c2 == '/' || c2 == '\\'));
        if (!starts) return false;
        PathFound f = path_at(m_i, m_i);
        replace(std::move(f.replacement), std::move(f.tail), f.end);
        return true;
    }

    std::u32string_view m_s;
    std::vector<std::size_t> m_next_nl;
    std::vector<std::size_t> m_next_close;
    std::array<std::vector<std::size_t>, 3> m_next_quote;
    std::vector<std::size_t> m_slashes;
    std::vector<std::size_t> m_alnums;
    std::vector<std::size_t> m_schemes;  // count of "://" ending at or before each index
    std::vector<Part> m_parts;
    std::u32string m_plain;
    std::size_t m_i = 0;
};

// The end of a path that begins at `start`, searched from `scan`;
// `next_close(k)` and `next_nl(k)` give the next ")" and line feed at or after k.
template <class NextClose, class NextNl>
std::size_t path_end(std::u32string_view s, std::size_t scan, NextClose next_close, NextNl next_nl) {
    const std::size_t n = s.size();
    std::size_t p = scan;
    while (p < n) {
        const char32_t c = s[p];
        // A space is not among the stops, since folder names may contain spaces; the path runs on
        // to the next stop.
        if (in(c, U"\t\n\r\");,<>`")) break;
        // An apostrophe between two letters or digits belongs to a name; any other is a closing
        // quote and ends the path.
        if (c == '\'' && !(p > 0 && is_alnum(s[p - 1]) && p + 1 < n && is_alnum(s[p + 1]))) break;
        // In "/a/b: not found" the colon ends the path, while in "/a/b:12" it stays, so that
        // `line_col` can find the line number.
        if (c == ':' && (p + 1 >= n || is_ws(s[p + 1]))) break;
        // A bracket belongs to the path only if it closes on the same line and a slash follows, as
        // in "/Program Files (x86)/app". Otherwise it is a remark after the path.
        if (c == '(') {
            const std::size_t close = next_close(p + 1);
            if (close >= n || close > next_nl(p + 1)) break;
            if (close + 1 < n && (s[close + 1] == '/' || s[close + 1] == '\\')) {
                p = close + 1;
                continue;
            }
            break;
        }
        ++p;
    }
    return p;
}

PathFound path_found(std::u32string_view s, std::size_t start, std::size_t p) {
    // For "/a/b.txt:12:5." the replacement is "[path]:12:5" and the tail is ".". `end` lies behind
    // the tail, so a caller that jumps there must also put the tail back.
    std::u32string_view path = s.substr(start, p - start);
    std::size_t kept = path.size();
    while (kept > 0 && is_ws(path[kept - 1])) --kept;
    while (kept > 0 && in(path[kept - 1], U".!?")) --kept;
    while (kept > 0 && is_ws(path[kept - 1])) --kept;
    PathFound f;
    f.replacement.assign(kPath);
    for (char c : line_col(encode(path.substr(0, kept)))) f.replacement.push_back(static_cast<unsigned char>(c));
    f.end = p;
    f.tail = std::u32string(path.substr(kept));
    return f;
}

PathFound PathPass::path_at(std::size_t start, std::size_t scan) const {
    return path_found(m_s, start,
                      path_end(m_s, scan, [&](std::size_t k) { return m_next_close[k]; },
                               [&](std::size_t k) { return m_next_nl[k]; }));
}

// Splits at the separators of `redact` and gives the non-empty pieces.
std::vector<std::string_view> tokens_of(std::string_view text) {
    // The pieces are views into `text`, which must stay alive and unchanged while they are used.
    // The loop runs one step past the last byte to close the final piece.
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (std::size_t k = 0; k <= text.size(); ++k) {
        if (k == text.size() || std::string_view("#&./:=?@").find(text[k]) != std::string_view::npos) {
            if (k > start) out.push_back(text.substr(start, k - start));
            start = k + 1;
        }
    }
    return out;
}

bool secret_looking(std::string_view t) {
    // The cast keeps bytes above 0x7F from reaching `isxdigit` as negative numbers, which is
    // undefined. A full 40-digit commit hash also meets this rule.
    if (t.size() >= 32 && std::all_of(t.begin(), t.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
        return true;
    std::size_t cls = 0, digits = 0, letters = 0;
    for (char c : t) {
        const auto u = static_cast<char32_t>(static_cast<unsigned char>(c));
        if (ascii_digit(u)) ++digits;
        if (ascii_letter(u)) ++letters;
        if (ascii_alnum(u) || c == '+' || c == '-' || c == '_') ++cls;
    }
    // Counts over the whole piece, not over one run: 24 characters of the class, among them three
    // digits and three letters. The digit rule spares long plain words.
    if (cls >= 24 && digits >= 3 && letters >= 3) return true;
    return t.starts_with("sk-") || t.starts_with("ghp_") || t.starts_with("glpat-");
}

// Goes on behind the inserted text, so a replacement is never searched again. `what` must not be
// empty: an empty string is found at every position and the loop would not end.
void replace_all(std::string& s, std::string_view what, std::string_view with) {
    std::size_t pos = 0;
    while ((pos = s.find(what, pos)) != std::string::npos) {
        s.replace(pos, what.size(), with);
        pos += with.size();
    }
}

}  // namespace

// Slashes are not name characters; `absolute_path` tests for them separately.
bool name_char(char32_t c) {
    if (c < 0x80) return ascii_alnum(c) || in(c, U"._-~$@+%");
    return !is_ws(c);
}

// Neither "," nor "'" ends a value, so "token=a,b" is one value.
bool ends_key_value(char32_t c) { return is_ws(c) || c == '"' || c == '`' || c == '&' || c == ';'; }

// Slashes, "@", ":" and "=" are included so that a relative path, a mail address or a key with its
// value reaches `scrub_word` in one piece.
bool word_char(char32_t c) {
    if (c < 0x80) return ascii_alnum(c) || in(c, U"_-+/\\=.@:~%?&#");
    return !is_ws(c);
}

// Gives the scheme word in lower case and the index where its credential begins. The word must
// stand alone, so "basically" is none, and a colon, white space or an invisible character must
// follow. No entry begins another, so a failed test after a match can end the search at once.
std::optional<std::pair<std::string, std::size_t>> scheme_at(std::u32string_view s, std::size_t at) {
    const std::size_t n = s.size();
    if (at > n) return std::nullopt;
    if (at > 0 && (is_alnum(s[at - 1]) || s[at - 1] == '_')) return std::nullopt;
    for (std::u32string_view word : kSchemes) {
        if (!starts_ci(s, at, word)) continue;
        std::size_t k = at + word.size();
        if (k < n && (is_alnum(s[k]) || s[k] == '_')) return std::nullopt;
        bool passed = false;
        if (k < n && s[k] == ':') {
            ++k;
            passed = true;
        }
        while (k < n && (is_ws(s[k]) || invisible(s[k]))) {
            ++k;
            passed = true;
        }
        if (!passed) return std::nullopt;
        // "digest" is also an ordinary word, so a parameter name with "=" must follow: "Digest
        // realm=..." counts, "digest of the file" does not.
        if (word == U"digest") {
            std::size_t p = k;
            while (p < n && (ascii_alnum(s[p]) || s[p] == '_' || s[p] == '-')) ++p;
            if (p == k || p >= n || s[p] != '=') return std::nullopt;
        }
        return std::make_pair(encode(word), k);
    }
    return std::nullopt;
}

// Does the work of `PathPass::path_at` without the tables. `next_close` itself stops at a line
// feed and reports "none", which is why `next_nl` can answer with the text length.
PathFound abs_path_from(std::u32string_view s, std::size_t start, std::size_t scan) {
    auto next_close = [&](std::size_t k) {
        while (k < s.size() && s[k] != ')' && s[k] != '\n') ++k;
        return k < s.size() && s[k] == ')' ? k : s.size();
    };
    auto next_nl = [&](std::size_t) { return s.size(); };
    return path_found(s, start, path_end(s, scan, next_close, next_nl));
}


// Gives ":12" for "a:12", ":12:5" for "a:12:5", and an empty string when the text does not end in
// a colon and digits, or is digits only.
std::string line_col(std::string_view t) {
    std::size_t end = t.size();
    std::size_t k = end;
    while (k > 0 && t[k - 1] >= '0' && t[k - 1] <= '9') --k;
    if (k == end || k == 0 || t[k - 1] != ':') return {};
    std::size_t colon = k - 1;
    std::size_t j = colon;
    while (j > 0 && t[j - 1] >= '0' && t[j - 1] <= '9') --j;
    if (j < colon && j > 0 && t[j - 1] == ':') return std::string(t.substr(j - 1));
    return std::string(t.substr(colon));
}

std::string redact(std::string_view text) {
    // The key words in list order (but "sid"), each with "=" then ":".
    static constexpr std::array<std::string_view, 34> kKeyWithSep = {
        "token=", "token:", "secret=", "secret:", "password=", "password:", "passwd=", "passwd:", "pwd=", "pwd:",
        "apikey=", "apikey:", "api_key=", "api_key:", "api-key=", "api-key:", "auth=", "auth:",
        "authorization=", "authorization:", "credentials=", "credentials:", "bearer=", "bearer:", "key=", "key:",
        "sig=", "sig:", "signature=", "signature:", "session=", "session:", "jsessionid=", "jsessionid:"};
    static constexpr std::array<std::string_view, 4> kSchemeWords = {"bearer", "basic", "token", "digest"};
    if (text.find_first_of("=:") != std::string_view::npos) {
        const std::string low = ascii_lower(text);
        // The first entry in list order that has text behind it, and no scheme word there,
        // decides: everything after its separator goes, so "pwd=abc&x=1" becomes "pwd=[redacted]".
        for (std::string_view kw : kKeyWithSep) {
            const std::size_t pos = low.find(kw);
            if (pos == std::string::npos) continue;
            const std::size_t after = pos + kw.size();
            if (after >= low.size()) continue;
            const std::string_view rest = std::string_view(low).substr(after);
            if (std::any_of(kSchemeWords.begin(), kSchemeWords.end(),
                            [&](std::string_view w) { return rest.starts_with(w); }))
                continue;
            return std::string(text.substr(0, after)) + "[redacted]";
        }
    }
    std::string out(text);
    // The tokens are views into `text`, not `out`, so they stay valid while `out` changes. One
    // `replace_all` covers every occurrence, so a repeated token is skipped.
    std::unordered_set<std::string_view> done;
    for (std::string_view t : tokens_of(text)) {
        if (!secret_looking(t) || !done.insert(t).second) continue;
        replace_all(out, t, "[redacted]");
    }
    return out;
}

std::string scrub_url(std::string_view url, std::size_t scheme_length) {
    const std::string_view scheme = url.substr(0, scheme_length);
    const std::string scheme_low = ascii_lower(scheme);
    if (scheme_low == "file") return "[path]";
    // The `min` keeps `substr` from throwing when the URL is shorter than its scheme and "://".
    std::string_view rest = url.substr(std::min(url.size(), scheme_length + 3));
    bool query = false;
    // Cut before the authority is split off, so a slash or "@" inside the query cannot shift the
    // host. A query and a fragment both end up as "?[query]".
    if (auto q = rest.find_first_of("?#"); q != std::string_view::npos) {
        rest = rest.substr(0, q);
        query = true;
    }
    const std::size_t slash = rest.find_first_of("/\\");
    const std::string_view authority = rest.substr(0, slash);
    const std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    std::string_view hostport = authority;
    // Cuts at the last "@", so user data that itself holds an "@" is dropped whole. The port is
    // ignored for the comparison but printed with a kept host.
    if (auto at = hostport.rfind('@'); at != std::string_view::npos) hostport = hostport.substr(at + 1);
    const std::string host = ascii_lower(hostport.substr(0, hostport.find(':')));
    const bool own = scheme_low == kOwnScheme || host == kOwnHost;
    // A listed host also covers its subdomains: the character before the suffix must be ".", so a
    // longer name that merely ends in the same letters does not match.
    const bool trusted = own || std::any_of(kTrustedHosts.begin(), kTrustedHosts.end(), [&](std::string_view h) {
                             return host == h || (host.size() > h.size() && host.ends_with(h) &&
                                                  host[host.size() - h.size() - 1] == '.');
                         });
    std::string out = std::string(scheme) + "://";
    if (trusted) out += hostport;
    else if (!hostport.empty()) out += "[host]";

    // Percent escapes are resolved first, so "%2F" (2 * 16 + 15 = 47, "/") counts as a separator
    // below. An incomplete or malformed escape stays as written, and the decoded bytes may not be
    // UTF-8, hence `lossy`.
    std::string bytes;
    bytes.reserve(path.size());
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (std::size_t k = 0; k < path.size(); ++k) {
        if (path[k] == '%' && k + 2 < path.size() && hex(path[k + 1]) >= 0 && hex(path[k + 2]) >= 0) {
            bytes.push_back(static_cast<char>(hex(path[k + 1]) * 16 + hex(path[k + 2])));
            k += 2;
        } else {
            bytes.push_back(path[k]);
        }
    }
    const std::string decoded = utf8::lossy(bytes);
    const bool slashes_only = decoded.find_first_not_of("/\\") == std::string::npos;
    // Also catches an empty path, so the branches below can rely on a character that is not a
    // slash.
    if (slashes_only) {
        out += path;
    } else if (own) {
        const std::string_view body = std::string_view(decoded).substr(decoded.find_first_not_of("/\\"));
        // A single segment such as "/app.js" is kept, while "/assets/app.js" becomes
        // "/[path]/app.js".
        if (body.find_first_of("/\\") == std::string_view::npos) {
            out += decoded;
        } else {
            out += "/[path]/";
            out += decoded.substr(decoded.find_last_of("/\\") + 1);
        }
    } else {
        out += "/[path]";
        out += line_col(decoded);
    }
    if (query) out += "?[query]";
    return out;
}

std::string scrub_word(std::string_view word) {
    if (word.empty()) return {};
    std::size_t pos = 0;
    // `scrub_words` also passes the runs between words; the first character tells them apart and
    // they return unchanged.
    if (!word_char(*utf8::next(word, pos))) return std::string(word);
    std::size_t core_len = word.size();
    while (core_len > 0 && std::string_view(",.?;:!").find(word[core_len - 1]) != std::string_view::npos) --core_len;
    if (core_len == 0) return std::string(word);
    const std::string_view core = word.substr(0, core_len);
    const std::string_view suffix = word.substr(core_len);
    auto done = [&](std::string c) { return c + std::string(suffix); };

    // Must come before any call of `redact`, whose repeated replacement this limit bounds. The
    // length is in bytes.
    if (core.size() > kLongestWord) return done("[redacted]");
    // Everything before "://" must be scheme characters, so `sep` is the scheme length. With other
    // text in front, the word falls through to the path test.
    if (auto sep = core.find("://"); sep != std::string_view::npos && sep > 0 &&
                                     std::all_of(core.begin(), core.begin() + static_cast<std::ptrdiff_t>(sep), [](char c) {
                                         return ascii_alnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' ||
                                                c == '.';
                                     }))
        return done(redact(scrub_url(core, sep)));
    const std::u32string chars = decode(core);
    const bool any_alnum = std::any_of(chars.begin(), chars.end(), is_alnum);
    if (any_alnum) {
        // A word of only digits, slashes and colons, such as "01/02/2024", is read as a date and
        // kept. "src/main.cpp:10:4" becomes "[path]:10:4".
        const bool pathish = core.find_first_of("/\\") != std::string_view::npos || (core.starts_with('~') && core.size() > 1);
        const bool not_date = core.find_first_not_of("/0123456789:") != std::string_view::npos;
        if (pathish && not_date) return done("[path]" + line_col(core));
    }
    // Something must stand before the first "@" and a letter or digit after it, so "@name" is not
    // taken for an address.
    if (auto at = chars.find(U'@'); at != std::u32string::npos && at > 0 && at + 1 < chars.size() &&
                                    is_alnum(chars[at + 1]))
        return done("[email]");
    return done(redact(core));
}

std::string scrub_words(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t start = 0;
    std::size_t pos = 0;
    // Empty until the first character is read, so no run is closed before one has begun.
    // Concatenating the runs restores the text exactly, apart from the replaced words.
    std::optional<bool> kind;
    while (pos < text.size()) {
        const std::size_t before = pos;
        const bool w = word_char(*utf8::next(text, pos));
        if (kind && *kind != w) {
            out += scrub_word(text.substr(start, before - start));
            start = before;
        }
        kind = w;
    }
    if (start < text.size()) out += scrub_word(text.substr(start));
    return out;
}

std::string scrub(std::string_view text, std::size_t limit) {
    std::string homed(text);
    // A home folder of one character, such as "/", is skipped, since every slash in the text would
    // turn into "~".
    if (const std::string home = platform::home().string(); home.size() > 1) replace_all(homed, home, "~");
    // The decoded temporary lives to the end of this statement, long enough for `KeyPass`. The
    // result needs a name because `PathPass` keeps a view of it during the loop below.
    const std::u32string first = KeyPass(decode(homed)).run();
    PathPass pass(first);
    std::u32string joined;
    for (Part& part : pass.run()) {
        if (part.plain) joined += decode(scrub_words(encode(part.text)));
        else joined += part.text;
    }
    // `limit` counts code points, and a cut text is one longer because of the ellipsis. Cutting
    // comes last: a token shortened earlier could drop below the lengths that `secret_looking`
    // asks for.
    if (joined.size() <= limit) return encode(joined);
    joined.resize(limit);
    joined.push_back(U'\u2026');
    return encode(joined);
}

}  // namespace corvex::support
