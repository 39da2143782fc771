// The model credit as the companion's billing knows it: two billing flags,
// the credit figures and the top-up offer, asked only of the companion's
// local service. Nothing is kept between calls.
#pragma once

#include <string_view>

#include "base/json.hpp"

namespace corvex::model_credit {

inline constexpr std::string_view kKind = "cloud.billing.credit";

// One answer object; never fails. Blocking: call it from a worker.
Json read();
// The answer of one service reply (its body and whether its status was 2xx).
Json of_reply(std::string_view body, bool status_ok);
// {"ok": false, "code": "not_offered", "error": ""}.
Json not_offered();

}  // namespace corvex::model_credit
