/*
 * Decides whether a link may be opened, by refusing whatever fails a chain of checks on the raw
 * text. is_public_https cuts the URL into scheme, authority and host, lowers the host's case, then
 * tests it label by label; label_ok passes "xn--" labels on to the Punycode decoder. The decoder
 * tracks only lengths and code points and builds no output. open_view_link hands the URL on,
 * unchanged, only after the checks pass.
 */
#include "platform/view_link.hpp"

#include <array>
#include <cstdint>
#include <string>

#include "platform/desktop.hpp"

namespace corvex::view_link {

namespace {

// Checking against this bound after each step keeps the 64-bit arithmetic from overflowing: a
// digit is at most 35, so digit * w stays far below 2^64.
constexpr std::uint64_t MAX_INT = 0x7FFFFFFF;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Letters of either case give 0 to 25 and the digits 26 to 35, so 'a' is 0 and '3' is 29; -1 marks
// anything else.
int digit_value(char c) {
    if (c >= 'a' && c <= 'z') return c - 'a';
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (is_digit(c)) return c - '0' + 26;
    return -1;
}

// Computes the bias for the next number from the size of the last step. For delta 869, 7 points
// and first set, 869 / 700 gives 1, the loop is skipped since 1 is not above 455, and 36 * 1 / 39
// gives a bias of 0.
std::uint64_t adapt(std::uint64_t delta, std::uint64_t points, bool first) {
    constexpr std::uint64_t base = 36, tmin = 1, tmax = 26, skew = 38, damp = 700;
    delta = first ? delta / damp : delta / 2;
    delta += delta / points;
    std::uint64_t k = 0;
    while (delta > ((base - tmin) * tmax) / 2) {
        delta /= base - tmin;
        k += base;
    }
    return k + (base - tmin + 1) * delta / (delta + skew);
}

bool label_ok(std::string_view label) {
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
        if (!is_alpha(c) && !is_digit(c) && c != '-') return false;
    }
    // The prefix is compared in lower case only, so the caller must lower the host first.
    if (label.starts_with("xn--")) return is_valid_punycode(label.substr(4));
    return true;
}

bool ends_with_local_suffix(std::string_view host) {
    static constexpr std::array<std::string_view, 6> suffixes{".localdomain", ".local", ".internal",
                                                              ".home.arpa",   ".lan",   ".intranet"};
    // The added dot lets a bare "local" match ".local", while "mylocal" still does not.
    std::string dotted = "." + std::string(host);
    for (auto s : suffixes) {
        if (std::string_view(dotted).ends_with(s)) return true;
    }
    return false;
}

bool last_label_numeric(std::string_view label) {
    bool all_digits = !label.empty();
    for (char c : label) all_digits = all_digits && is_digit(c);
    if (all_digits) return true;
    if (label.starts_with("0x") || label.starts_with("0X")) {
        for (char c : label.substr(2)) {
            if (!is_hex(c)) return false;
        }
        return true;
    }
    return false;
}

}  // namespace

bool is_valid_punycode(std::string_view encoded) {
    if (encoded.empty()) return false;
    std::uint64_t out_len = 0;
    auto dash = encoded.rfind('-');
    // The last dash ends the literal characters, which only add to the length. Text ending in that
    // dash encodes nothing and is refused.
    if (dash != std::string_view::npos) {
        out_len = dash;
        encoded.remove_prefix(dash + 1);
        if (encoded.empty()) return false;
    }
    constexpr std::uint64_t base = 36, tmin = 1, tmax = 26;
    std::uint64_t n = 128, i = 0, bias = 72;
    size_t pos = 0;
    while (pos < encoded.size()) {
        std::uint64_t old_i = i, w = 1;
        for (std::uint64_t k = base;; k += base) {
            // Running out of text inside a number means the label was cut short.
            if (pos >= encoded.size()) return false;
            int digit = digit_value(encoded[pos++]);
            if (digit < 0) return false;
            i += static_cast<std::uint64_t>(digit) * w;
            if (i > MAX_INT) return false;
            std::uint64_t t = k <= bias ? tmin : (k >= bias + tmax ? tmax : k - bias);
            if (static_cast<std::uint64_t>(digit) < t) break;
            w *= base - t;
            if (w > MAX_INT) return false;
        }
        bias = adapt(i - old_i, out_len + 1, old_i == 0);
        // For "mnchen-3ya" out_len is 6 and the digits 29, 24, 0 give i = 29 + 24 * 35 = 869. Then
        // n = 128 + 869 / 7 = 252 (ü) and i = 869 % 7 = 1, the place of the insertion in
        // "münchen".
        n += i / (out_len + 1);
        if (n > MAX_INT) return false;
        i %= out_len + 1;
        if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return false;
        ++out_len;
        ++i;
    }
    return true;
}

bool is_public_https(std::string_view url) {
    if (url.empty() || url.size() > 2048) return false;
    for (char c : url) {
        auto b = static_cast<unsigned char>(c);
        if (b < 33 || b > 126) return false;
    }
    constexpr std::string_view scheme = "https://";
    if (!url.starts_with(scheme)) return false;
    auto rest = url.substr(scheme.size());
    auto authority = rest.substr(0, rest.find_first_of("/?#"));
    // '@' would put user information before the real host, brackets hold IPv6 literals, and
    // browsers treat a backslash in an https URL as a slash, which would end the host elsewhere
    // than here.
    if (authority.find_first_of("@[]\\") != std::string_view::npos) return false;
    auto host_view = authority;
    if (auto colon = authority.find(':'); colon != std::string_view::npos) {
        // An empty port, as in "a.com:", is refused too.
        if (authority.substr(colon + 1) != "443") return false;
        host_view = authority.substr(0, colon);
    }
    std::string host(host_view);
    for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (host.size() > 253) return false;
    std::string_view h(host);
    if (h == "localhost" || h.ends_with(".localhost") || ends_with_local_suffix(h)) return false;
    size_t labels = 0;
    std::string_view last;
    size_t start = 0;
    while (true) {
        auto dot = h.find('.', start);
        auto label = h.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // An empty label fails here, which covers an empty host, doubled dots and a trailing dot
        // as in "example.com.".
        if (!label_ok(label)) return false;
        ++labels;
        last = label;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (labels < 2) return false;
    return !last_label_numeric(last);
}

Status open_view_link(std::string_view url) {
    if (!is_public_https(url)) return fail(std::string(REFUSED));
    return platform::open_url(url);
}

}  // namespace corvex::view_link
