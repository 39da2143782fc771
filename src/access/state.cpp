/*
 * Builds the one JSON answer that model-access commands give, and runs the store changes that end
 * in it. The three changing functions share a path: find the store file, take the access lock,
 * change and save, then pass the saved store to state_of while the lock is still held. A failure
 * on the way comes back as an error instead of a state.
 */
#include "access/state.hpp"

#include <nlohmann/json.hpp>

#include "access/proxy.hpp"
#include "access/session_env.hpp"
#include "access_tables/tables.hpp"
#include "platform/shellenv.hpp"

namespace corvex::access {

namespace {

// Answers names only, so the values stay out of the state. A variable set to an empty string
// counts as unset, and an environment that is not ready gives an empty list rather than an error.
std::vector<std::string> state_shell_vars() {
    std::vector<std::string> out;
    auto env = shellenv::login_env_ready();
    if (!env) return out;
    for (const auto& name : access_tables::model_vars()) {
        auto it = env->find(name);
        if (it != env->end() && !it->second.empty()) out.push_back(name);
    }
    return out;
}

}  // namespace

Json state_of(const Store& store, Vault& vault) {
    Json out = Json::object();
    Json provs = Json::array();
    for (const auto& p : access_tables::providers()) {
        Json row = Json::object();
        row["id"] = p.id;
        row["name"] = p.name;
        // Read from the store's id list, so building the state fetches no key from the vault.
        row["has_key"] = std::find(store.keys.begin(), store.keys.end(), p.id) != store.keys.end();
        row["via_proxy"] = p.proxy_path.has_value();
        provs.push_back(std::move(row));
    }
    out["providers"] = std::move(provs);
    Json map = Json::object();
    for (const auto& [agent, prov] : store.map) map[agent] = prov;
    out["map"] = std::move(map);
    out["helpers"] = store.helpers;
    out["custom_base"] = store.custom_base;
    std::map<std::string, std::vector<std::string>> fits;
    for (const auto& a : access_tables::agents()) fits[std::string(a.id)] = access_tables::fitting_providers(a);
    Json fit_doc = Json::object();
    for (auto& [agent, list] : fits) fit_doc[agent] = list;
    out["fits"] = std::move(fit_doc);
    out["keychain"] = vault.available();
    out["vault"] = kVaultName;
    out["vault_missing"] = kVaultMissing;
    const ProxyState proxy = proxy_port();
    out["proxy_port"] = proxy.running ? Json(proxy.port) : Json(nullptr);
    Json recorded = Json::object();
    for (const auto& [id, access] : sessions()) recorded[id] = access.to_json();
    out["sessions"] = std::move(recorded);
    out["shell_vars"] = state_shell_vars();
    out["claude_settings"] = claude_settings_vars(home() / ".claude" / "settings.json");
    return out;
}

// The change edits a copy in memory; when it fails, TRY_VOID returns before save_to and the file
// keeps its content.
Result<Json> edit(const Change& change) {
    auto path = store_path();
    if (!path) return fail(std::string(kNotReady));
    auto held = lock().lock();
    if (!held) return fail(std::string(kPoisoned));
    TRY(Store store, read_for_change(*path));
    TRY_VOID(change(store));
    TRY_VOID(save_to(*path, store));
    auto vault = keychain();
    return state_of(store, *vault);
}

// set_key saves the file itself, so there is no save_to here. `held` has to live to the end, so
// that no other locked change comes between the saving and the answer.
Result<Json> set_key_state(const std::string& provider_id, const std::string& key) {
    auto path = store_path();
    if (!path) return fail(std::string(kNotReady));
    auto held = lock().lock();
    if (!held) return fail(std::string(kPoisoned));
    auto vault = keychain();
    TRY(Store store, set_key(*vault, *path, provider_id, key));
    return state_of(store, *vault);
}

Result<Json> remove_key_state(const std::string& provider_id) {
    auto path = store_path();
    if (!path) return fail(std::string(kNotReady));
    auto held = lock().lock();
    if (!held) return fail(std::string(kPoisoned));
    auto vault = keychain();
    TRY(Store store, remove_key(*vault, *path, provider_id));
    return state_of(store, *vault);
}

}  // namespace corvex::access
