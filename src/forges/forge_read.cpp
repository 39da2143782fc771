/*
 * Reads single members out of JSON without throwing on a missing key or an unexpected type.
 * Everything rests on member, whose null result the other readers turn into their own empty value.
 */
#include "forges/forge_read.hpp"

#include <nlohmann/json.hpp>

namespace corvex::forge_read {

const Json* member(const Json& v, std::string_view key) {
    if (!v.is_object()) return nullptr;
    const auto it = v.find(key);
    // The pointer leads into v and is good only while v lives unchanged. A member that is JSON
    // null is still found, so callers check the type as well.
    return it == v.end() ? nullptr : &*it;
}

std::string text(const Json& v, std::string_view key) {
    const Json* m = member(v, key);
    return m && m->is_string() ? m->get<std::string>() : std::string();
}

bool flag(const Json& v, std::string_view key) {
    const Json* m = member(v, key);
    return m && m->is_boolean() && m->get<bool>();
}

std::optional<std::uint64_t> count_of(const Json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    // Covers integers stored as signed, as values built in C++ can be. A negative number gives
    // none, and so does 1.0, which is a float.
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return std::nullopt;
}

std::optional<std::uint64_t> count(const Json& v, std::string_view key) {
    const Json* m = member(v, key);
    return m ? count_of(*m) : std::nullopt;
}

std::vector<std::string> labels(const Json& v, std::string_view key, bool bare) {
    std::vector<std::string> out;
    const Json* m = member(v, key);
    if (!m || !m->is_array()) return out;
    for (const Json& e : *m) {
        if (bare) {
            if (e.is_string()) out.push_back(e.get<std::string>());
        } else if (const std::string name = text(e, "name"); member(e, "name") && member(e, "name")->is_string()) {
            out.push_back(name);
        }
    }
    return out;
}

}  // namespace corvex::forge_read
