// Posts that tell the companion they come from the person in this app: the
// launch's app key rides in the "x-corvex-app-key" header.
#pragma once

#include <string_view>

#include "base/json.hpp"
#include "companion/instance_writes.hpp"

namespace corvex::decisions {

// `instance::post_with` with the app-key header when this launch has a key,
// with no extra header otherwise; the outcome unchanged. The key is never
// logged or shown.
instance::Posted person_post(std::string_view kind, const Json& body);

}  // namespace corvex::decisions
