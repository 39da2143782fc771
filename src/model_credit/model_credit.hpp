// The model credit as the companion's billing knows it: two billing flags,
// the credit figures and the top-up offer, asked only of the companion's
// local service. Nothing is kept between calls.
#pragma once

#include <chrono>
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

namespace testing {
// Replaces the 25 s limit of the service's answer (tests of a slow
// service); zero restores it.
void set_limit(std::chrono::milliseconds limit);
}  // namespace testing

}  // namespace corvex::model_credit
