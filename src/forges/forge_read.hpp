// The tolerant reading rules every forge reader shares: a missing key, null
// or a value of another type reads as empty text, false or no count.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace corvex::forge_read {

// The member `key` of `v`, or null when `v` is no object or lacks it.
const Json* member(const Json& v, std::string_view key);
// The member's text when it is a JSON string, else empty text.
std::string text(const Json& v, std::string_view key);
// The member when it is JSON true or false, else false.
bool flag(const Json& v, std::string_view key);
// The value when it is a JSON integer from 0 to 2^64 - 1.
std::optional<std::uint64_t> count_of(const Json& v);
std::optional<std::uint64_t> count(const Json& v, std::string_view key);
// The "name" strings (or, with `bare`, the strings themselves) of an array
// member, in order; anything else is skipped.
std::vector<std::string> labels(const Json& v, std::string_view key, bool bare);

}  // namespace corvex::forge_read
