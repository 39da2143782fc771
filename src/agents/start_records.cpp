/*
 * Answers kind look-ups on a guard and writes a start's result as JSON.
 */
#include "agents/start_records.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace corvex::agents {

bool Guard::denies(std::string_view kind) const {
    return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

Json StartResult::to_json() const {
    Json out = Json::object();
    // Tests presence, not value: a pid of 0 stays a number.
    out["pid"] = pid ? Json(*pid) : Json(nullptr);
    out["agent_session_id"] = agent_session_id ? Json(*agent_session_id) : Json(nullptr);
    return out;
}

}  // namespace corvex::agents
