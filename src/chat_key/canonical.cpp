/*
 * Turns a JSON value into one fixed byte sequence, which signing and byte comparison can then work
 * on. canonical() hands an output string down through canon_write, which recurses into arrays and
 * objects and appends to it, strings by way of canon_write_string and floats by way of
 * canonical_double. Objects first pass through canon_members, which sorts pointers to the members
 * and leaves the value itself untouched. canonical_sort uses the same order but gives back a JSON
 * value instead of text.
 */
#include "chat_key/canonical.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <utility>
#include <vector>

namespace corvex::chat_key {
namespace {

// Bytes from 0x20 up, other than the quote and the backslash, go out as they are, so UTF-8 text
// and the slash stay unescaped. Escaping more would change the bytes that get signed.
void canon_write_string(std::string& out, const std::string& s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case 0x08: out += "\\b"; break;
        case 0x0C: out += "\\f"; break;
        case 0x0A: out += "\\n"; break;
        case 0x0D: out += "\\r"; break;
        case 0x09: out += "\\t"; break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out.push_back(kHex[c >> 4]);
                out.push_back(kHex[c & 15]);
            } else {
                out.push_back(ch);
            }
        }
    }
    out.push_back('"');
}

// Members in order of their keys' bytes (std::string compares as unsigned
// bytes, which is code point order for UTF-8).
std::vector<std::pair<const std::string*, const Json*>> canon_members(const Json& object) {
    // The pointers lead into `object`, which spares copying nested values; they hold only while it
    // lives unchanged.
    std::vector<std::pair<const std::string*, const Json*>> members;
    members.reserve(object.size());
    for (auto it = object.begin(); it != object.end(); ++it) members.emplace_back(&it.key(), &it.value());
    std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
    return members;
}

void canon_write(std::string& out, const Json& v) {
    switch (v.type()) {
    case Json::value_t::object: {
        out.push_back('{');
        bool first = true;
        for (const auto& [key, value] : canon_members(v)) {
            if (!first) out.push_back(',');
            first = false;
            canon_write_string(out, *key);
            out.push_back(':');
            canon_write(out, *value);
        }
        out.push_back('}');
        return;
    }
    case Json::value_t::array: {
        out.push_back('[');
        bool first = true;
        for (const auto& e : v) {
            if (!first) out.push_back(',');
            first = false;
            canon_write(out, e);
        }
        out.push_back(']');
        return;
    }
    case Json::value_t::string: canon_write_string(out, v.get_ref<const std::string&>()); return;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
    // The stored number type shows in the text: the integer 1 gives 1, the float 1.0 gives 1.0.
    case Json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); return;
    case Json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); return;
    case Json::value_t::number_float: out += canonical_double(v.get<double>()); return;
    case Json::value_t::null:
    case Json::value_t::discarded:
    case Json::value_t::binary: out += "null"; return;
    }
}

}  // namespace

std::string canonical_double(double value) {
    if (!std::isfinite(value)) return "null";
    // The sign bit is read instead of testing for less than zero, so negative zero keeps its sign
    // and comes out as -0.0.
    const bool negative = std::signbit(value);
    const double magnitude = std::fabs(value);
    std::string out = negative ? "-" : "";
    if (magnitude == 0.0) return out + "0.0";
    // Shortest round-trip digits in scientific form: "d.ddde±XX".
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific);
    const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    const auto e = sci.find('e');
    // Without the point, the exponent alone decides the layout: 1234.5 arrives as 1.2345e+03 and
    // leaves the digits 12345 and t = 3.
    std::string digits;
    for (char c : sci.substr(0, e))
        if (c != '.') digits.push_back(c);
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    const int t = std::atoi(std::string(sci.substr(e + 1)).c_str());
    if (t >= 0 && t <= 15) {
        // The count of digits before the point. For 1234.5 it is 4, which splits 12345 into
        // 1234.5; for 1200 the digits are 12, so two zeros and .0 are added.
        const auto point = static_cast<std::size_t>(t) + 1;
        if (digits.size() <= point) {
            out += digits + std::string(point - digits.size(), '0') + ".0";
        } else {
            out += digits.substr(0, point) + "." + digits.substr(point);
        }
    } else if (t < 0 && t >= -5) {
        // 0.00012 is 1.2e-04, so t = -4 puts three zeros between the point and the digits 12.
        out += "0." + std::string(static_cast<std::size_t>(-t - 1), '0') + digits;
    } else {
        // The exponent is written without padding: 0.000001 gives 1e-6, where to_chars wrote
        // 1e-06.
        out += digits.substr(0, 1);
        if (digits.size() > 1) out += "." + digits.substr(1);
        out += t < 0 ? "e-" : "e+";
        out += std::to_string(t < 0 ? -t : t);
    }
    return out;
}

std::string canonical(const Json& value) {
    std::string out;
    canon_write(out, value);
    return out;
}

Json canonical_sort(const Json& value) {
    if (value.is_object()) {
        Json sorted = Json::object();
        // Members go in already sorted, so the order also holds where the object type keeps the
        // order of insertion.
        for (const auto& [key, member] : canon_members(value)) sorted[*key] = canonical_sort(*member);
        return sorted;
    }
    if (value.is_array()) {
        Json sorted = Json::array();
        for (const auto& e : value) sorted.push_back(canonical_sort(e));
        return sorted;
    }
    return value;
}

}  // namespace corvex::chat_key
