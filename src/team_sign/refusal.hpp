// The refusal object of the task proposal and task pickup signers.
#pragma once

#include <string_view>

#include "base/json.hpp"

namespace corvex::optin_signer {

// {"ok": false, "code", "error"}.
Json refusal(std::string_view code, std::string_view error);

}  // namespace corvex::optin_signer
