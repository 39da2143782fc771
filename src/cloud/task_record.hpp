// The one shape in which a shared task reaches the front end: the task
// record, 23 keys in a fixed order, every text cleaned and cut to its limit,
// every missing or ill-typed member given its default. Lists, task details
// and action answers all pass their task documents through `local_task`, so
// the front end never sees a companion document as it came.
#pragma once

#include <optional>
#include <string>

#include "base/json.hpp"

namespace corvex::cloud {

// The task record of one task document; none when its `number` is not a
// JSON integer from 0 to 2^64-1 (7.0, -1 and "7" give none). Pure.
std::optional<Json> local_task(const Json& task);

// The display text of a "who" value: a string, or the first string among
// `label`, `name`, `kind`, `agent` of an object, cleaned to 120 characters;
// none when absent, of another type, or empty after cleaning.
std::optional<std::string> label(const Json* value);

}  // namespace corvex::cloud
