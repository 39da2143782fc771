// Members of the companion's answers, read without throwing: the signers
// take what is there and judge what is missing themselves.
#pragma once

#include <string>
#include <string_view>

#include "base/json.hpp"

namespace corvex::team_sign {

inline const Json* member(const Json& object, std::string_view name) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

inline const std::string* text_member(const Json& object, std::string_view name) {
    const Json* v = member(object, name);
    return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

}  // namespace corvex::team_sign
