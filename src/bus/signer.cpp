#include "bus/signer.hpp"

#include <nlohmann/json.hpp>

namespace corvex::bus {
namespace {

// Nothing signs without team_sign/: the message is refused, not sent unsigned.
Json unsigned_refusal(Signed, const Json&) {
    Json out = Json::object();
    out["ok"] = false;
    out["code"] = "signer_missing";
    out["error"] = "Team messages cannot be signed in this build, so nothing was sent.";
    return out;
}

}  // namespace

Json send_signed(const Signer& signer, Signed kind, const Json& fields) {
    return signer ? signer(kind, fields) : unsigned_refusal(kind, fields);
}

}  // namespace corvex::bus
