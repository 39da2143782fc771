/*
 * Copies both texts into a new object with `ok` false, so the caller's views need not outlive it.
 */
#include "team_sign/refusal.hpp"

#include <string>

#include <nlohmann/json.hpp>

namespace corvex::optin_signer {

Json refusal(std::string_view code, std::string_view error) {
    Json out = Json::object();
    out["ok"] = false;
    out["code"] = std::string(code);
    out["error"] = std::string(error);
    return out;
}

}  // namespace corvex::optin_signer
