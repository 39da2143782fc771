#include "bus/signer.hpp"

#include <mutex>

#include <nlohmann/json.hpp>

namespace corvex::bus {
namespace {

std::mutex g_signer_lock;
Signer g_signer;  // guarded by g_signer_lock

}  // namespace

void set_signer(Signer signer) {
    std::lock_guard lock(g_signer_lock);
    g_signer = std::move(signer);
}

Json send_signed(Signed kind, const Json& fields) {
    Signer signer;
    {
        std::lock_guard lock(g_signer_lock);
        signer = g_signer;
    }
    if (signer) return signer(kind, fields);
    Json out = Json::object();
    out["ok"] = false;
    out["code"] = "signer_missing";
    out["error"] = "Team messages cannot be signed in this build, so nothing was sent.";
    return out;
}

}  // namespace corvex::bus
