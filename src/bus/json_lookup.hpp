// Member lookups the bus readers share over the companion's documents.
#pragma once

#include <string_view>

#include "base/json.hpp"

namespace corvex::bus {

// Member names are compared as views: a lookup makes no key string, and a
// name of another length is passed over without comparing its bytes.
inline const Json* member(const Json& doc, std::string_view name) {
    if (!doc.is_object()) return nullptr;
    for (const auto& [key, value] : doc.get_ref<const Json::object_t&>()) {
        if (key == name) return &value;
    }
    return nullptr;
}

// The member as it stands, or null when it is missing.
inline Json as_is(const Json& doc, std::string_view name) {
    const Json* v = member(doc, name);
    return v ? *v : Json(nullptr);
}

}  // namespace corvex::bus
