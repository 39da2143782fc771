/*
 * Finds credentials in free text with six rules and writes the mask over them. A Found object
 * first indexes where the rules' needles occur in the lower-cased text; each rule then walks its
 * own hits, widens them into byte spans and hands these back for mask_spans to sort and replace.
 * The rules run one after another on the text as masked so far, so an index holds only for the
 * exact string it was built from, and redact builds a new one after each change. setting_values
 * and user_args recognise the mask, so what an earlier rule hid is not hidden again.
 */
#include "forges/pipeline_jobs.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>

#include "base/text.hpp"
#include "base/utf8.hpp"

namespace corvex::pipeline_jobs {
namespace {

bool is_name(char c) { return text::is_ascii_alnum(c) || c == '-' || c == '_'; }
// The set covers both base64 alphabets with their "=" padding, plus "." and "~". "[" is not in it,
// so scheme_values finds nothing to take in "Bearer [redacted]".
bool is_token(char c) {
    return text::is_ascii_alnum(c) || c == '+' || c == '/' || c == '.' || c == '_' || c == '~' || c == '=' ||
           c == '-';
}
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }

// Gives 0 to 15, or -1 for anything else, so callers test the sign before they combine two digits.
int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One character read through percent-encoding.
struct Decoded {
    char byte;
    // Bytes the character takes in the text: 1 as written, 3 for "%3A", 5 for the doubly encoded
    // "%253A". Scans must advance by this and not by one.
    std::size_t len;
    bool plain() const { return len == 1; }
};

// The decoded character at `at`; none for a "%" without two hex digits.
std::optional<Decoded> decode(std::string_view t, std::size_t at) {
    // `at` must lie inside the text; the callers' loops check that before they ask.
    if (t[at] != '%') return Decoded{t[at], 1};
    // at + 2 is the second digit, so a "%" in the last two bytes can't be complete.
    if (at + 2 >= t.size()) return std::nullopt;
    const int hi = hex(t[at + 1]), lo = hex(t[at + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    const char b = static_cast<char>(hi * 16 + lo);
    // Undoes one more level of encoding: in "%253A" the "%25" gives "%", and the "3A" behind it
    // then gives ":" with a length of 5. If no two hex digits follow, the result stays a "%" of
    // length 3.
    if (b == '%' && at + 4 < t.size()) {
        const int hi2 = hex(t[at + 3]), lo2 = hex(t[at + 4]);
        if (hi2 >= 0 && lo2 >= 0) return Decoded{static_cast<char>(hi2 * 16 + lo2), 5};
    }
    return Decoded{b, 3};
}

bool one_of(char c, std::string_view set) { return set.find(c) != std::string_view::npos; }

// Skips decoded characters in `skip`, then at most one quote (a second one
// ends it) when `quote` is set. Stops at a "%" without hex digits. Sets
// `quote_char` to the skipped quote and `quote_plain` when it was written plainly.
struct Skipped {
    // The first byte not skipped; equals the text's size when the lead runs to the end.
    std::size_t at;
    bool bad_percent = false;
    bool quoted = false;
    bool quote_plain = false;
    char quote_char = 0;
};
Skipped skip_value_lead(std::string_view t, std::size_t at) {
    Skipped s{at};
    while (s.at < t.size()) {
        auto d = decode(t, s.at);
        if (!d) {
            s.bad_percent = true;
            break;
        }
        // Backslashes are skipped on both sides of the quote, so an escaped quote, as in JSON held
        // inside a string, counts as a plain one. For a space, a backslash, a double quote and
        // then abc, the result is at 3 with `quoted` and `quote_plain` set.
        if (d->byte == ' ' || d->byte == '\\') {
            s.at += d->len;
        } else if ((d->byte == '"' || d->byte == '\'') && !s.quoted) {
            s.quoted = true;
            s.quote_plain = d->plain();
            s.quote_char = d->byte;
            s.at += d->len;
        } else {
            break;
        }
    }
    return s;
}

// Rule 1 ---------------------------------------------------------------------

constexpr std::array<std::string_view, 4> kSeparators = {"://", ":\\/\\/", "%3a%2f%2f", "%253a%252f%252f"};

// Rule 2 ---------------------------------------------------------------------

constexpr std::array<std::string_view, 7> kHeaders = {"authorization", "private-token", "job-token", "deploy-token",
                                                      "x-api-key",     "x-gitlab-token", "cookie"};
// An authorization value must start with one of these to be read as a message by
// authorization_message.
constexpr std::array<std::string_view, 12> kFirstWords = {"not",     "denied",  "failed",   "needed",
                                                          "missing", "invalid", "expired",  "refused",
                                                          "required", "rejected", "forbidden", "unauthorized"};
// One of these after the first word makes the value count as a credential after all, so "invalid
// token given" is masked.
constexpr std::array<std::string_view, 25> kCredentialWords = {
    "key",   "pwd",    "otp",    "sso",     "sig",      "jwt",       "ntlm",      "pass",       "hmac",
    "auth",  "token",  "basic",  "oauth",   "bearer",   "digest",    "apikey",    "secret",     "passwd",
    "cookie", "session", "password", "negotiate", "signature", "credential", "credentials"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view word) {
    return std::find(list.begin(), list.end(), word) != list.end();
}

// True when an authorization value reads as an error message, not a credential.
bool authorization_message(std::string_view value) {
    // Splits on spaces and tabs only; any other byte stays in its word and is judged below.
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < value.size()) {
        while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
        std::size_t j = i;
        while (j < value.size() && value[j] != ' ' && value[j] != '\t') ++j;
        if (j > i) words.push_back(value.substr(i, j - i));
        i = j;
    }
    // Fewer than three words is too little to tell a message from a secret, so the value is then
    // masked. "denied by policy" passes all the tests and stays readable.
    if (words.size() < 3 || !listed(kFirstWords, words[0])) return false;
    for (std::size_t k = 0; k < words.size(); ++k) {
        // Long runs of letters look like key material and not like prose.
        if (words[k].size() > 16) return false;
        // A digit, a capital, punctuation or a line break in any word is enough to treat the whole
        // value as a credential.
        for (char c : words[k])
            if (!is_lower(c)) return false;
        if (k > 0 && listed(kCredentialWords, words[k])) return false;
    }
    return true;
}

// Rule 4 ---------------------------------------------------------------------

enum class Group { GitLab, GitHubClassic, GitHubFine, Slack, Aws };
struct Prefix {
    std::string_view text;  // lower case
    Group group;
};
// Prefixes are looked up without regard to case, so "GHP_" hits as well; the Aws test then insists
// on capitals in the original text.
constexpr std::array<Prefix, 24> kPrefixes = {{
    {"glpat-", Group::GitLab},   {"gldt-", Group::GitLab},    {"glrt-", Group::GitLab},
    {"glcbt-", Group::GitLab},   {"glptt-", Group::GitLab},   {"glsoat-", Group::GitLab},
    {"glft-", Group::GitLab},    {"glimt-", Group::GitLab},   {"glagent-", Group::GitLab},
    {"gloas-", Group::GitLab},   {"glffct-", Group::GitLab},  {"glwt-", Group::GitLab},
    {"ghp_", Group::GitHubClassic}, {"gho_", Group::GitHubClassic}, {"ghu_", Group::GitHubClassic},
    {"ghs_", Group::GitHubClassic}, {"ghr_", Group::GitHubClassic},
    {"github_pat_", Group::GitHubFine},
    {"xoxb-", Group::Slack},     {"xoxp-", Group::Slack},     {"xoxa-", Group::Slack},
    {"xoxs-", Group::Slack},
    {"akia", Group::Aws},        {"asia", Group::Aws},
}};

// Rule 5 ---------------------------------------------------------------------

constexpr std::array<std::string_view, 12> kSettings = {"token",   "secret",      "password",   "passwd",
                                                        "_pass",   "api_key",     "apikey",     "api-key",
                                                        "access_key", "private_key", "secret_key", "credentials"};

// Rule 3 and rule 6's needles.
constexpr std::array<std::string_view, 2> kSchemeWords = {"bearer ", "basic "};
// The leading space makes the option start a word. " -u" also hits when the value is joined to it,
// while user_args checks what follows " --user".
constexpr std::array<std::string_view, 2> kUserOptions = {" -u", " --user"};

// The end of an unquoted setting value starting at `at`.
std::size_t unquoted_end(std::string_view t, std::size_t at) {
    std::size_t i = at;
    while (i < t.size()) {
        const char c = t[i];
        // "&" ends a query parameter. "]" ends the value too, even the one that closes the mask,
        // which is why setting_values looks for the mask at the value's start and not in the cut
        // value.
        if (one_of(c, std::string_view("\t \"&')\\,;]`}", 12))) return i;
        if (c == '%') {
            // An encoded delimiter ends the value at its "%": in "abc%26x=1" the value is "abc". A
            // "%" without hex digits is an ordinary byte of the value.
            if (auto d = decode(t, i); d && !d->plain() && one_of(d->byte, " \"&'),;\\]}")) return i;
        }
        ++i;
    }
    return i;
}

// The end of a quoted value whose quote is `q`, starting at `at`.
std::size_t quoted_end(std::string_view t, std::size_t at, char q) {
    // Bytes are compared as written, because the caller comes here only when the opening quote was
    // plain. A line break or a backslash also ends the value, and without any of the three it runs
    // to the end of the text.
    std::size_t i = at;
    while (i < t.size() && t[i] != q && t[i] != '\n' && t[i] != '\\') ++i;
    return i;
}

// Values with nothing to hide: empty ones, ones already masked, variable references such as
// "$TOKEN", and literals that mean no value. The literals must match the whole value, so "nullabc"
// is still masked.
bool refused_value(std::string_view v) {
    if (v.empty() || v.starts_with(kMask) || v.front() == '$') return true;
    const std::string lower = text::lower_ascii(v);
    return lower == "nil" || lower == "true" || lower == "null" || lower == "none" || lower == "false" ||
           lower == "undefined";
}

// Asked where the value's place alone proves little, as in prose. "required" has eight characters
// but neither a digit nor mixed case and is left alone; "hunter22" passes because of its digits.
bool strong(std::string_view v) {
    if (v.size() < 8) return false;
    bool digit = false, upper = false, lower = false;
    for (char c : v) {
        digit = digit || text::is_ascii_digit(c);
        upper = upper || is_upper(c);
        lower = lower || is_lower(c);
    }
    return digit || (upper && lower);
}

// Drops spans that are empty or not on character boundaries, sorts them and
// writes the mask over each.
std::string mask_spans(const std::string& t, std::vector<Span> spans) {
    // The range tests come first, so is_boundary is asked only about offsets inside the text.
    std::erase_if(spans, [&](const Span& s) {
        return s.first >= s.second || s.second > t.size() || !utf8::is_boundary(t, s.first) ||
               !utf8::is_boundary(t, s.second);
    });
    if (spans.empty()) return t;
    // Pairs sort by start and then by end, which lets the loop below copy the text in one forward
    // pass.
    std::stable_sort(spans.begin(), spans.end());
    std::string out;
    out.reserve(t.size());
    std::size_t cursor = 0;
    for (const auto& [start, end] : spans) {
        // A span that lies wholly in what is already covered is dropped; one that overlaps in part
        // is cut to its rest and gets its own mask. With (2,6) and (4,9) the second starts at 6,
        // so two masks stand side by side.
        if (end <= cursor) continue;
        const std::size_t from = std::max(start, cursor);
        out.append(t, cursor, from - cursor);
        out.append(kMask);
        cursor = end;
    }
    out.append(t, cursor, std::string::npos);
    return out;
}

// Every needle of every rule, found in one pass over the text lower-cased
// once (each needle's matches left to right without overlap, as `find_all`
// gives them). A rule that masks something changes the text, and the later
// rules then get a new pass.
class Found {
public:
    explicit Found(std::string_view text) {
        const Table& table = needles();
        m_hits.resize(table.needles.size());
        // For each needle, the first position where it may match again; this keeps its hits from
        // overlapping.
        std::vector<std::size_t> next(table.needles.size(), 0);
        // ASCII lower-casing keeps the length and each byte's place, so offsets found here are
        // also offsets into the original text.
        const std::string lower = text::lower_ascii(text);
        const std::size_t n = lower.size();
        for (std::size_t i = 0; i < n; ++i) {
            // The cast matters: where char is signed, a byte above 0x7F would otherwise give a
            // negative index.
            const auto& candidates = table.by_first[static_cast<unsigned char>(lower[i])];
            for (std::uint16_t k : candidates) {
                const std::string_view needle = table.needles[k];
                // The length test keeps the comparison from matching against a shorter remainder
                // at the end of the text.
                if (i < next[k] || needle.size() > n - i) continue;
                if (lower.compare(i, needle.size(), needle) != 0) continue;
                m_hits[k].push_back(i);
                next[k] = i + needle.size();
            }
        }
    }

    // The rules ask for their needles in the table's order, so the next
    // entry is tried first.
    const std::vector<std::size_t>& at(std::string_view needle) const {
        const Table& table = needles();
        // Moves the cursor although the method is const, so one Found must not be used from two
        // threads at once.
        if (m_cursor < table.needles.size() && table.needles[m_cursor] == needle) return m_hits[m_cursor++];
        for (std::size_t k = 0; k < table.needles.size(); ++k) {
            if (table.needles[k] == needle) {
                // Carries on from the entry found, so the lookups after it take the short way
                // again. This happens when a fresh index is first asked for a later rule's needle,
                // as after a masking in redact.
                m_cursor = k + 1;
                return m_hits[k];
            }
        }
        std::abort();  // every rule's needle is in the table
    }

private:
    struct Table {
        // Views into the constant arrays above, which live as long as the program.
        std::vector<std::string_view> needles;
        // For each first byte, the indices in `needles` that begin with it, so a text position is
        // tried against a few needles and not the whole list.
        std::array<std::vector<std::uint16_t>, 256> by_first{};
    };

    static const Table& needles() {
        // Built on first use and shared by all Found objects; the language makes that first
        // initialisation thread-safe.
        static const Table table = [] {
            Table t;
            auto add = [&](std::string_view needle) {
                // A needle listed twice keeps its first entry, so one index stands for one needle
                // and its hits are stored once.
                if (std::find(t.needles.begin(), t.needles.end(), needle) != t.needles.end()) return;
                t.by_first[static_cast<unsigned char>(needle.front())].push_back(
                    static_cast<std::uint16_t>(t.needles.size()));
                t.needles.push_back(needle);
            };
            // The order follows redact's rules and, within a rule, its array. Another order would
            // still give the right hits, but at() would fall back to its search.
            for (auto n : kSeparators) add(n);
            for (auto n : kHeaders) add(n);
            for (auto n : kSchemeWords) add(n);
            for (const auto& p : kPrefixes) add(p.text);
            for (auto n : kSettings) add(n);
            for (auto n : kUserOptions) add(n);
            return t;
        }();
        return table;
    }

    // Parallel to the table's needles; each list holds start offsets in rising order.
    std::vector<std::vector<std::size_t>> m_hits;
    mutable std::size_t m_cursor = 0;
};

}  // namespace

// Only the text is lower-cased, so a capital in the needle would never match.
std::vector<std::size_t> find_all(std::string_view text, std::string_view needle) {
    std::vector<std::size_t> out;
    if (needle.empty() || needle.size() > text.size()) return out;
    std::size_t i = 0;
    while (i + needle.size() <= text.size()) {
        bool match = true;
        for (std::size_t k = 0; k < needle.size(); ++k) {
            if (text::lower_ascii(text[i + k]) != needle[k]) {
                match = false;
                break;
            }
        }
        if (match) {
            out.push_back(i);
            // Steps over the whole match: "aa" in "aaaa" gives 0 and 2, not 1.
            i += needle.size();
        } else {
            ++i;
        }
    }
    return out;
}

namespace {

std::vector<Span> url_userinfo(std::string_view t, const Found& found) {
    std::vector<Span> out;
    for (auto sep : kSeparators) {
        for (std::size_t p : found.at(sep)) {
            const std::size_t start = p + sep.size();
            if (start >= t.size()) continue;
            // The last "@" counts, because a password can hold one itself: for "a@b@host" the span
            // covers "a@b". An encoded "%40" counts as well.
            std::optional<std::size_t> last_at;
            std::size_t i = start;
            while (i < t.size()) {
                auto d = decode(t, i);
                // A broken percent sequence is passed as a one-byte "%", so it doesn't end the
                // scan before the "@".
                const Decoded c = d ? *d : Decoded{'%', 1};
                // These characters end the user and host part, so an "@" later in the path or in
                // the prose behind it is not taken.
                if (one_of(c.byte, std::string_view("\t \"#'()/<>?\\`", 13))) break;
                if (c.byte == '@') last_at = i;
                i += c.len;
            }
            // With nothing before the "@" the span is empty, and mask_spans drops it.
            if (last_at) out.emplace_back(start, *last_at);
        }
    }
    return out;
}

// Goes from a header name over quotes and blanks to a "=" or ":", and takes the value behind it.
// The value ends only at a quote, a backslash or the end of the text, so a cookie with several
// parts is covered whole, and so is text that follows an unquoted header.
std::vector<Span> header_values(std::string_view t, const Found& found) {
    std::vector<Span> out;
    for (auto name : kHeaders) {
        for (std::size_t p : found.at(name)) {
            // The name must stand alone: a letter, a digit, "-" or "_" on either side makes it
            // part of another name.
            if (p > 0 && is_name(t[p - 1])) continue;
            std::size_t i = p + name.size();
            if (i >= t.size() || is_name(t[i])) continue;
            std::optional<Decoded> sep;
            while (i < t.size()) {
                auto d = decode(t, i);
                if (!d) break;
                // Passes the closing quote of a JSON key, escaped or not, and blanks before the
                // separator.
                if (d->byte == ' ' || d->byte == '"' || d->byte == '\'' || d->byte == '\\') {
                    i += d->len;
                    continue;
                }
                sep = d;
                break;
            }
            if (!sep || (sep->byte != '=' && sep->byte != ':')) continue;
            // "==" and ":=" are operators in code and not a header's separator.
            if (sep->plain() && i + 1 < t.size() && t[i + 1] == '=') continue;
            const Skipped lead = skip_value_lead(t, i + sep->len);
            const std::size_t start = lead.at;
            std::size_t end = start;
            while (end < t.size() && t[end] != '"' && t[end] != '\'' && t[end] != '\\') ++end;
            const std::string_view value = t.substr(start, end - start);
            // Only this header gets the message test, so "authorization: denied by policy" stays
            // readable in an error text.
            if (name == "authorization" && authorization_message(value)) continue;
            if (!value.empty()) out.emplace_back(start, end);
        }
    }
    return out;
}

std::vector<Span> scheme_values(std::string_view t, const Found& found) {
    std::vector<Span> out;
    for (std::string_view word : kSchemeWords) {
        for (std::size_t p : found.at(word)) {
            // The scheme must begin a word; the needle's own trailing space already ends it.
            if (p > 0 && text::is_ascii_alnum(t[p - 1])) continue;
            const std::size_t start = p + word.size();
            std::size_t end = start;
            while (end < t.size() && is_token(t[end])) ++end;
            // The minimum keeps prose such as "basic setup" readable, while "bearer abcd1234" is
            // just long enough.
            if (end - start >= 8) out.emplace_back(start, end);
        }
    }
    return out;
}

// The span starts at the prefix, so the token's kind is hidden along with its secret part. The run
// behind the prefix is taken as long as it goes and only then measured, so a token followed
// directly by more name characters can fail its length test.
std::vector<Span> prefixed_tokens(std::string_view t, const Found& found) {
    std::vector<Span> out;
    for (const auto& prefix : kPrefixes) {
        for (std::size_t p : found.at(prefix.text)) {
            // Four plain letters turn up inside longer words and keys, so this group alone must
            // start a word.
            if (prefix.group == Group::Aws && p > 0 && is_name(t[p - 1])) continue;
            std::size_t end = p + prefix.text.size();
            while (end < t.size()) {
                if (is_name(t[end])) {
                    ++end;
                } else if (prefix.group == Group::GitLab && t[end] == '.' && end + 1 < t.size() &&
                           text::is_ascii_alnum(t[end + 1])) {
                    // Takes a dot only together with a letter or digit behind it, so a token's
                    // inner dots belong to it but the full stop of a sentence does not.
                    end += 2;
                } else {
                    break;
                }
            }
            const std::string_view token = t.substr(p, end - p);
            const std::string_view rest = token.substr(prefix.text.size());
            bool ok = false;
            switch (prefix.group) {
            case Group::Aws:
                // Twenty counts the four prefix letters. The characters come from the original
                // text, so a lower-case "akia" fails here although it was a hit.
                ok = token.size() == 20 && std::all_of(token.begin(), token.end(), [](char c) {
                         return is_upper(c) || text::is_ascii_digit(c);
                     });
                break;
            case Group::GitHubFine:
                // Ninety-three is the whole length: 11 for the prefix and 82 behind it.
                ok = token.size() == 93 && std::all_of(rest.begin(), rest.end(), [](char c) {
                         return text::is_ascii_alnum(c) || c == '_';
                     });
                break;
            case Group::GitHubClassic:
                // Thirty-six is the length behind the four-character prefix. "-" and "_" are taken
                // into the run but refused here.
                ok = rest.size() == 36 && std::all_of(rest.begin(), rest.end(), [](char c) {
                         return text::is_ascii_alnum(c);
                     });
                break;
            case Group::GitLab:
            case Group::Slack:
                ok = rest.size() >= 8;
                break;
            }
            if (ok) out.emplace_back(p, end);
        }
    }
    return out;
}

// Takes values in two forms: name, separator and value, or a "--name value" option. What stands
// before the name is free in the first form, so "CI_TOKEN=x" hits through "token". Weak forms must
// also pass strong().
std::vector<Span> setting_values(std::string_view t, const Found& found) {
    std::vector<Span> out;
    for (auto name : kSettings) {
        for (std::size_t p : found.at(name)) {
            const std::size_t q = p + name.size();
            // A letter or digit right behind the name makes it another word, as in "tokens=".
            if (q >= t.size() || text::is_ascii_alnum(t[q])) continue;
            // Up to the separator.
            std::size_t i = q;
            std::optional<Decoded> sep;
            while (i < t.size()) {
                auto d = decode(t, i);
                if (!d) break;
                if (d->byte == ' ' || d->byte == '"' || d->byte == '\'' || d->byte == '\\') {
                    i += d->len;
                    continue;
                }
                // Leaves `sep` empty for "==" and ":=", so a comparison in code can only go on to
                // the option form, which wants a space and then a value.
                if ((d->byte == '=' || d->byte == ':') &&
                    !(d->plain() && i + 1 < t.size() && t[i + 1] == '='))
                    sep = d;
                break;
            }
            std::size_t start = 0, end = 0;
            bool needs_strength = false;
            if (sep) {
                const std::size_t after = i + sep->len;
                if (after >= t.size()) continue;
                const Skipped lead = skip_value_lead(t, after);
                start = lead.at;
                // Only a plainly written quote can end the value at its partner; an encoded one is
                // passed over and the unquoted rules apply.
                if (lead.quoted && lead.quote_plain) {
                    end = quoted_end(t, start, lead.quote_char);
                } else {
                    end = unquoted_end(t, start);
                    // "password: required" is common prose, so a bare value after a plain colon
                    // must look like a secret. After "=", an encoded separator or a quote the
                    // value is taken as it stands, so "token=expired" is masked and "token:
                    // expired" is not.
                    needs_strength = sep->plain() && sep->byte == ':' && !lead.quoted;
                }
            } else {
                // The command-line option form: "--name value".
                if (t[q] != ' ' || q + 1 >= t.size() || t[q + 1] == ' ' || t[q + 1] == '-') continue;
                // Walks back to the start of the option's name. From "token" in "--ci-token" it
                // passes "ci-" and the dashes too, so the two bytes at `w` must be "--".
                std::size_t w = p;
                while (w > 0 && is_name(t[w - 1])) --w;
                if (t.substr(w, 2) != "--") continue;
                // The option must start an argument: at the start of the text, or behind a blank
                // or a quote.
                if (w > 0 && !one_of(t[w - 1], "\t \"'")) continue;
                const char first = t[q + 1];
                if (first == '"' || first == '\'') {
                    start = q + 2;
                    end = quoted_end(t, start, first);
                } else {
                    start = q + 1;
                    end = unquoted_end(t, start);
                    needs_strength = true;
                }
            }
            const std::string_view value = t.substr(start, end - start);
            // The mask's own "]" ends an unquoted value, so an earlier mask is
            // recognised where the value starts.
            if (refused_value(value) || t.substr(start).starts_with(kMask)) continue;
            if (needs_strength && !strong(value)) continue;
            out.emplace_back(start, end);
        }
    }
    return out;
}

std::vector<Span> user_args(std::string_view t, const Found& found) {
    std::vector<Span> out;
    for (std::string_view needle : kUserOptions) {
        for (std::size_t p : found.at(needle)) {
            std::size_t i = p + needle.size();
            // Otherwise "--username" would be read as this option with the value "name".
            if (needle == " --user" && (i >= t.size() || (t[i] != '=' && t[i] != ' '))) continue;
            while (i < t.size() && one_of(t[i], " \"'=")) ++i;
            if (i >= t.size()) continue;
            std::size_t end = i;
            while (end < t.size() && !one_of(t[end], "\t \"'")) ++end;
            const std::string_view arg = t.substr(i, end - i);
            const std::size_t colon = arg.find(':');
            // Only what follows the first colon is secret. In "curl -u bob:pw" the argument starts
            // at 8 and its colon is at 3 within it, so the span is (12,14) and "bob" stays. A bare
            // user name has nothing to hide.
            if (colon == std::string_view::npos || colon + 1 == arg.size()) continue;
            if (arg.substr(colon + 1).starts_with(kMask)) continue;
            out.emplace_back(i + colon + 1, end);
        }
    }
    return out;
}

}  // namespace

// These one-rule forms build an index for a single call. The spans are plain offsets, so nothing
// refers to the temporary index afterwards.
std::vector<Span> url_userinfo(std::string_view t) { return url_userinfo(t, Found(t)); }
std::vector<Span> header_values(std::string_view t) { return header_values(t, Found(t)); }
std::vector<Span> scheme_values(std::string_view t) { return scheme_values(t, Found(t)); }
std::vector<Span> prefixed_tokens(std::string_view t) { return prefixed_tokens(t, Found(t)); }
std::vector<Span> setting_values(std::string_view t) { return setting_values(t, Found(t)); }
std::vector<Span> user_args(std::string_view t) { return user_args(t, Found(t)); }

std::string redact(std::string_view text) {
    std::string current(text);
    auto found = std::make_unique<Found>(current);
    using Rule = std::vector<Span> (*)(std::string_view, const Found&);
    // The casts pick the internal overloads that take the shared index; the bare names would be
    // ambiguous in this list.
    for (Rule rule : {static_cast<Rule>(url_userinfo), static_cast<Rule>(header_values),
                      static_cast<Rule>(scheme_values), static_cast<Rule>(prefixed_tokens),
                      static_cast<Rule>(setting_values), static_cast<Rule>(user_args)}) {
        std::vector<Span> spans = rule(current, *found);
        // The text has not changed, so the same index serves the next rule.
        if (spans.empty()) continue;
        std::string next = mask_spans(current, std::move(spans));
        // Spans can all be dropped by mask_spans, which then returns the text as it was.
        if (next == current) continue;
        current = std::move(next);
        // The mask seldom has the length of what it replaces, so old offsets would point at the
        // wrong bytes. Text and index must change together.
        found = std::make_unique<Found>(current);
    }
    return current;
}

}  // namespace corvex::pipeline_jobs
