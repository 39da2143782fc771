/*
 * Serves one front-end command that sets up the pinned bridge an agent's launch depends on. The
 * registered handler reads the agent id from the call and hands it, with the call's host, to the
 * setup function, which checks the catalogue before any work starts. Failures travel back as the
 * command's error; success carries no data.
 */
#include "acp/commands.hpp"

#include <exception>

#include <nlohmann/json.hpp>

#include "acp/bridge.hpp"
#include "agents/blocking.hpp"
#include "agents/catalog.hpp"
#include "base/utf8.hpp"
#include "command/args.hpp"
#include "command/registry.hpp"
#include "companion/acp.hpp"

namespace corvex::acp {

Status bridge_setup(const std::string& agent, command::Host* host) {
    auto profile = agents::profile(agent);
    if (!profile) return fail(utf8::shortened(agent) + " is not a known agent.");
    const acp_bridge::Bridge& bridge = acp_bridge::codex();
    // An agent launched without an adapter and one with a different adapter are both refused here.
    if (!profile->launch.adapter || *profile->launch.adapter != bridge.package) {
        return fail(profile->name + " needs no bridge.");
    }
    auto progress = [host, agent](std::string_view step) {
        if (!host) return;
        Json payload = Json::object();
        payload["agent"] = agent;
        payload["step"] = std::string(step);
        try {
            host->emit("acp-bridge", payload);
        } catch (...) {
            // A step the front end misses changes nothing.
        }
    };
    // Capturing by reference relies on this call blocking until the work ends, since the lambda
    // uses locals of this frame.
    auto done = agents::blocking::run<void>([&]() -> Status {
        try {
            auto npm = which("npm");
            if (!npm) return fail(acp_bridge::needs_node(bridge));
            return acp_bridge::set_up_in(acp_bridge::root(), bridge, *npm, login_path(), progress);
        } catch (const std::exception& e) {
            return fail(std::string("The setup stopped unexpectedly.\n") + e.what());
        }
    });
    // Rewords the runner's own failure to match the catch above: "The background task failed: X"
    // becomes "The setup stopped unexpectedly.", a newline, then X. Other errors pass through
    // unchanged.
    if (!done && done.error().message.starts_with("The background task failed: ")) {
        return fail("The setup stopped unexpectedly.\n" +
                    done.error().message.substr(std::string_view("The background task failed: ").size()));
    }
    return done;
}

namespace {

Result<Json> acp_bridge_setup(command::Call& call) {
    TRY(auto a, command::args::AcpBridgeSetup::read(call));
    TRY_VOID(bridge_setup(a.agent, call.host()));
    return Json(nullptr);
}

}  // namespace

void register_commands(command::Registry& registry) { registry.add("acp_bridge_setup", acp_bridge_setup); }

}  // namespace corvex::acp
