/*
 * Turns values, URLs and command arguments into display text with secrets replaced by a fixed
 * mask. Two questions decide the outcome: whether a name contains a secret word, and whether a
 * value merely points to a secret kept elsewhere. URLs, and arguments that no other rule settles,
 * also go through pipeline_jobs::redact. Nothing is stored between calls, and the masking
 * functions return new strings instead of changing their input.
 */
#include "plugins/mask.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "forges/pipeline_jobs.hpp"
#include "git/runner.hpp"

namespace corvex::plugins {
namespace {

bool mask_name_start(char c) { return text::is_ascii_alpha(c) || c == '_'; }
bool mask_name_char(char c) { return text::is_ascii_alnum(c) || c == '_'; }

bool mask_is_name(std::string_view s) {
    if (s.empty() || !mask_name_start(s.front())) return false;
    for (char c : s) {
        if (!mask_name_char(c)) return false;
    }
    return true;
}

// The whole value must be the reference: "$HOME" passes, "$HOME/bin" does not, since "/" is no
// name character. In the braced form only the part before ":-" has to be a name, so "${PORT:-80}"
// is tested as "PORT" and "${}" fails as an empty name.
bool mask_variable_ref(std::string_view s) {
    if (s.starts_with("${")) {
        if (s.size() < 3 || s.back() != '}') return false;
        std::string_view inner = s.substr(2, s.size() - 3);
        return mask_is_name(inner.substr(0, inner.find(":-")));
    }
    return s.starts_with("$") && mask_is_name(s.substr(1));
}

}  // namespace

bool is_reference(std::string_view value) {
    std::string_view v = text::trim_ascii(value);
    if (v.starts_with("op://") || v.starts_with("keychain:") || v.starts_with("env:")) return true;
    // At most one scheme word is dropped, so "Bearer $TOKEN" is a reference while "Bearer abc" is
    // left as "abc" and gets masked.
    for (std::string_view scheme : {"Bearer ", "Basic ", "Token ", "token "}) {
        if (v.starts_with(scheme)) {
            v.remove_prefix(scheme.size());
            break;
        }
    }
    return mask_variable_ref(v);
}

std::string mask_value(std::string_view value) {
    if (value.empty() || is_reference(value)) return std::string(value);
    return std::string(kMask);
}

bool secret_word(std::string_view name) {
    static constexpr std::array<std::string_view, 11> kWords = {
        "key", "token", "secret", "password", "passwd", "pwd", "auth", "bearer", "credential", "cookie", "session"};
    const std::string lower = text::lower_ascii(name);
    for (std::string_view w : kWords) {
        if (lower.find(w) != std::string::npos) return true;
    }
    return false;
}

std::string mask_url(std::string_view url) {
    std::string s = git::mask(url);
    if (std::size_t q = s.find('?'); q != std::string::npos) {
        std::string query = s.substr(q + 1);
        std::string rebuilt;
        std::size_t at = 0;
        // Pieces are put back with their separators, so order and empty pieces survive:
        // "a=1&token=x&b" becomes "a=1&token=", the mask, then "&b".
        while (true) {
            std::size_t amp = query.find('&', at);
            std::string piece = query.substr(at, amp == std::string::npos ? std::string::npos : amp - at);
            if (std::size_t eq = piece.find('='); eq != std::string::npos) {
                std::string name = piece.substr(0, eq);
                if (secret_word(name) && eq + 1 < piece.size()) piece = name + "=" + std::string(kMask);
            }
            rebuilt += piece;
            if (amp == std::string::npos) break;
            rebuilt += '&';
            at = amp + 1;
        }
        s = s.substr(0, q + 1) + rebuilt;
    }
    return pipeline_jobs::redact(s);
}

std::vector<std::string> mask_args(const std::vector<std::string>& args) {
    std::vector<std::string> out;
    out.reserve(args.size());
    bool next = false;
    for (const std::string& a : args) {
        if (next) {
            out.push_back(mask_value(a));
            next = false;
            continue;
        }
        if (std::size_t eq = a.find('='); eq != std::string::npos) {
            std::string name = a.substr(0, eq);
            if (secret_word(name) && name.find("://") == std::string::npos) {
                out.push_back(name + "=" + mask_value(std::string_view(a).substr(eq + 1)));
                continue;
            }
        } else if (a.starts_with("-") && secret_word(a)) {
            out.push_back(a);
            // For "--token abc" the secret is the following argument, so the flag carries over one
            // round and that argument is masked whatever it looks like.
            next = true;
            continue;
        }
        if (a.find("://") != std::string::npos) {
            out.push_back(mask_url(a));
            continue;
        }
        out.push_back(pipeline_jobs::redact(a) == a ? a : std::string(kMask));
    }
    return out;
}

Json shown_vars(const Pairs& pairs) {
    Json out = Json::array();
    for (const auto& [name, value] : pairs)
        out.push_back(Json{{"name", name}, {"value", mask_value(value)}, {"reference", is_reference(value)}});
    return out;
}

}  // namespace corvex::plugins
