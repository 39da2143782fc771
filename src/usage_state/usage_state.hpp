// The cloud usage document's pieces. Today: one quota row of the document's
// `quotas` object.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json.hpp"

namespace corvex::usage_state {

// The row of `resource` in `quotas`: {resource, limit, used, reset_at,
// state, next_step}, or none when the member is missing, `limit` or `used`
// is no usable number (a negative integer counts as 0, a negative fraction
// drops the row), or the model credit's limit is 0. `state` is the stated
// "ok"/"warn"/"full" (trimmed), else "full" at or above the limit, "ok" below
// 80 % of it (exactly: used × 5 < limit × 4), else "warn". `next_step` is
// "top_up" or "contact" (trimmed), else null.
std::optional<Json> quota_row(const Json& quotas, std::string_view resource);

}  // namespace corvex::usage_state
