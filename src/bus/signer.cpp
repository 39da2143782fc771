#include "bus/signer.hpp"

#include <nlohmann/json.hpp>

#include "base/slot.hpp"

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

Slot<Signer> g_signer{"bus/signer", unsigned_refusal};

}  // namespace

void set_signer(Signer signer) {
    if (signer) g_signer.fill(std::move(signer));
    else g_signer.reset();
}

Json send_signed(Signed kind, const Json& fields) { return g_signer.get()(kind, fields); }

}  // namespace corvex::bus
