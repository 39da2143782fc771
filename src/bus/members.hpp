// The members of the person's team as the team cloud knows them, read through
// the companion (its service route, else its command line when it offers the
// verb) and kept in memory for a lifetime that grows with repeated failures.
// An account switch drops it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace corvex::command {
class Registry;
}  // namespace corvex::command

namespace corvex::members {

// {"ok": true, "available": false, "code", "members": []}; code null when none.
Json unavailable(const std::optional<std::string>& code);
// {"ok": false, "available": false, "code", "members": []}.
Json failed(const std::string& code);

// The members document of a route answer or the command line's output.
Json parse(std::string_view output);

// How long a stored document is answered, in seconds, after `failures`
// failed reads in a row.
std::int64_t lifetime(const Json& doc, std::uint32_t failures);

// The cached read (blocking).
Json read();

// Drops the document stored under the ended epoch.
void forget(std::uint64_t epoch);

void register_commands(command::Registry& registry);

namespace testing {
// Whether the cache holds a value of any epoch.
bool kept();
}  // namespace testing

}  // namespace corvex::members
