// The program's JSON type. Key order is kept, because many documents and
// answers are specified member by member.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace corvex {
using Json = nlohmann::ordered_json;
}
