/*
 * Pure text and path helpers that bring a value to one spelling or refuse it. plain_path and
 * plain_native treat Windows verbatim prefixes differently: the first gives text for comparing,
 * the second a path the system can still open. The checks answer with an empty optional, false or
 * an error.
 */
#include "rights/spelling.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "agents/session_ids.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "platform/platform.hpp"

namespace corvex::rights {

namespace {

constexpr std::string_view kVerbatimUnc = "\\\\?\\UNC\\";
constexpr std::string_view kVerbatim = "\\\\?\\";

bool is_hex(char c) { return text::is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

std::string plain_path(std::string_view text) {
    std::string_view t = utf8::trim(text);
    std::string out;
    // The longer prefix must be tested first, since it also starts with the shorter one:
    // "\\?\UNC\srv\x" has to become "//srv/x", not "UNC/srv/x".
    if (t.starts_with(kVerbatimUnc)) {
        out = "\\\\" + std::string(t.substr(kVerbatimUnc.size()));
    } else if (t.starts_with(kVerbatim)) {
        out = std::string(t.substr(kVerbatim.size()));
    } else {
        out = std::string(t);
    }
    for (char& c : out) {
        if (c == '\\') c = '/';
    }
    return out;
}

std::string plain_native(std::string_view path) {
    // Dropping just "\\?\" here would leave "UNC\srv\x", a relative path.
    if (path.starts_with(kVerbatimUnc)) return std::string(path);
    if (path.starts_with(kVerbatim)) return std::string(path.substr(kVerbatim.size()));
    return std::string(path);
}

// An empty `base` gives "/part", and an empty `part` leaves a trailing "/".
std::string join(std::string_view base, std::string_view part) {
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    while (!part.empty() && part.front() == '/') part.remove_prefix(1);
    std::string out(base);
    out += '/';
    out += part;
    return out;
}

std::string sh_word(std::string_view text) { return platform::Syntax(platform::Syntax::Posix).quote(text); }

std::optional<std::string> full_sha(std::string_view text) {
    std::string t = text::lower_ascii(utf8::trim(text));
    if (t.size() != 40) return std::nullopt;
    for (char c : t) {
        if (!is_hex(c)) return std::nullopt;
    }
    return t;
}

// Comparing components keeps "/a/bc" out of "/a/b". An empty `outer` contains nothing, and links
// are not resolved.
bool path_within(const std::filesystem::path& inner, const std::filesystem::path& outer) {
    auto parts = [](const std::filesystem::path& p) {
        std::vector<std::filesystem::path> out(p.begin(), p.end());
        if (!out.empty() && out.back().empty()) out.pop_back();  // a trailing separator
        return out;
    };
    const auto a = parts(inner.lexically_normal());
    const auto b = parts(outer.lexically_normal());
    return !b.empty() && b.size() <= a.size() && std::equal(b.begin(), b.end(), a.begin());
}

Status session_ok(std::string_view id) {
    if (!agents::valid_session_id(id)) return fail("invalid session id");
    return {};
}

}  // namespace corvex::rights
