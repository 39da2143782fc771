// The companion's environment of a session on this computer.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace corvex::attach {

// The companion's environment of a session: COR_VEX_SESSION_ID = `id`; an
// empty list for an id that is not 1 to 128 ASCII letters, digits, "-", ".",
// ":" or "_".
std::vector<std::pair<std::string, std::string>> session_env(const std::string& id);

}  // namespace corvex::attach
