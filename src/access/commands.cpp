/*
 * Connects model access to the app in two ways: an AccessLink object that the runtime core calls,
 * and named commands in the registry. A handler reads its arguments first, then calls the state,
 * agent or spend functions and returns JSON or an error. Commands that change the stored mapping,
 * helpers or base hand edit a function that works on the Store.
 */
#include "access/commands.hpp"

#include <nlohmann/json.hpp>

#include "access/agents_view.hpp"
#include "access/proxy.hpp"
#include "access/session_env.hpp"
#include "access/spend.hpp"
#include "access/state.hpp"
#include "agents/neighbours.hpp"
#include "command/args.hpp"
#include "command/call.hpp"
#include "command/registry.hpp"
#include "platform/desktop.hpp"

namespace corvex::access {

namespace {

// The runtime core's view of model access.
class InstalledAccess final : public agents::AccessLink {
public:
    // Splits the optional port into a flag and a number; the 0 only fills the place when the flag
    // is false.
    agents::EnvPairs session_env_at(const std::string& agent, const std::string& session, int kind,
                                    std::optional<std::uint16_t> proxy_port) override {
        return access::session_env_at(agent, session, kind, proxy_port.has_value(), proxy_port.value_or(0));
    }
    std::optional<std::uint16_t> ensure_proxy_port() override {
        const ProxyState proxy = access::ensure_proxy_port();
        // The port counts only while the proxy runs, so a state that is not running becomes none
        // whatever its port field holds.
        return proxy.running ? std::optional<std::uint16_t>(proxy.port) : std::nullopt;
    }
    Json session_access(const std::string& session) override {
        auto found = access::session_access(session);
        return found ? found->to_json() : Json(nullptr);
    }
    std::optional<std::string> agent_hooks_state(const std::string& agent) override {
        // The qualifier is needed: the bare name would find this method, which would then call
        // itself.
        return access::agent_hooks_state(agent);
    }
};

// The work of a command that must answer its fallback whatever happens.
template <class Work, class Fallback>
Json commands_never_failing(Work work, Fallback fallback) {
    // Turns exceptions derived from std::exception into the fallback. The fallback runs outside
    // the try block, so what it throws goes on to the caller.
    try {
        return work();
    } catch (const std::exception&) {
        return fallback();
    }
}

}  // namespace

// The object holds no state, so separate instances behave alike.
std::shared_ptr<agents::AccessLink> agents_link() { return std::make_shared<InstalledAccess>(); }

void register_commands(command::Registry& registry) {
    registry.add("access_state", [](command::Call&) -> Result<Json> {
        // If loading or reading the state throws, the answer is built from an empty Store instead.
        return commands_never_failing([] { return state_of(load(), *keychain()); },
                                      [] { return state_of(Store{}, *keychain()); });
    });
    registry.add("access_agents", [](command::Call&) -> Result<Json> {
        // The fallback is a default view: no agents, and provisional is true.
        return commands_never_failing([] { return agents_view().to_json(); }, [] { return AgentsView{}.to_json(); });
    });
    registry.add("access_account", [](command::Call& call) -> Result<Json> {
        // Bad arguments return an error before the guarded part; only the account lookup itself
        // falls back to null.
        TRY(auto a, command::args::AccessAccount::read(call));
        return commands_never_failing(
            [&] {
                auto line = account_line(a.agent);
                return line ? Json(*line) : Json(nullptr);
            },
            [] { return Json(nullptr); });
    });
    registry.add("access_open_sign_in", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::AccessOpenSignIn::read(call));
        // A refused link returns its error here; null means that the open call succeeded.
        TRY_VOID(open_sign_in(a.agent, a.url, platform::system_desktop()));
        return Json(nullptr);
    });
    registry.add("access_set_key", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::AccessSetKey::read(call));
        return set_key_state(a.provider, a.key);
    });
    registry.add("access_remove_key", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::AccessRemoveKey::read(call));
        return remove_key_state(a.provider);
    });
    registry.add("access_map", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::AccessMap::read(call));
        return edit([&](Store& store) { return apply_map(store, a.agent, a.provider); });
    });
    registry.add("access_helpers", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::AccessHelpers::read(call));
        return edit([&](Store& store) { return apply_helper(store, a.agent, a.on); });
    });
    registry.add("access_set_base", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::AccessSetBase::read(call));
        return edit([&](Store& store) { return apply_base(store, a.url); });
    });
    registry.add("access_costs", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::AccessCosts::read(call));
        // Checked before costs runs, so a malformed day gives this error and no report.
        if (!valid_date(a.today)) return fail("bad date");
        TRY(Costs report, costs(a.today));
        return report.to_json();
    });
    registry.add("corvex_proxy_retry", [](command::Call&) -> Result<Json> {
        forget_proxy_failure();
        return Json(nullptr);
    });
}

}  // namespace corvex::access
