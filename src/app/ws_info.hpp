// The command `ws_info`: facts about this launch for the front end.
#pragma once

#include <functional>

#include "base/json.hpp"
#include "platform/person.hpp"

namespace corvex::app {

struct AppState;
class Registry;

namespace ws_info {

// The answer, members in their fixed order. `who` is the person lookup's
// result, or none when that task failed (then "login" is "" and
// "full_name" null).
Json info(const AppState& state, const std::optional<person::Person>& who);

void register_commands(Registry& registry);

}  // namespace ws_info
}  // namespace corvex::app
