/*
 * Decides which environment variables carry a stored API key to an agent and keeps the outcome per
 * session id in one process-wide map. env_for decides without touching the map; session_env_at
 * adds notes for Claude and records the result, session_env calls ensure_proxy_port before that,
 * and helper_env decides without recording. Key values travel in the EnvList, while the recorded
 * SessionAccess holds just the agent, provider, proxy use and notes. pty_env reshapes a finished
 * list for use in a shell.
 */
#include "access/session_env.hpp"

#include <mutex>

#include <nlohmann/json.hpp>

#include "access/proxy.hpp"
#include "access_tables/tables.hpp"
#include "base/json_parse.hpp"
#include "base/poison_lock.hpp"
#include "base/state_file.hpp"
#include "platform/platform.hpp"
#include "session_data/reader.hpp"

namespace corvex::access {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

Poisonable<std::map<std::string, SessionAccess>>& session_map() {
    static auto* const held = new Poisonable<std::map<std::string, SessionAccess>>();
    return *held;
}

// A session start waits this long for the keyring (it may be asking the
// person to unlock it); past it the session starts without a key.
constexpr std::chrono::milliseconds kSessionKeyLimit = 10s;

// Only a SecretVault is read with the time limit; other vaults are read directly.
std::optional<std::string> session_read_key(Vault& vault, const std::string& key) {
    if (auto* secret = dynamic_cast<SecretVault*>(&vault)) return secret->get_within(key, kSessionKeyLimit);
    return vault.get(key);
}

// Having no decision erases the entry, so a session id used again without model access does not
// keep showing its earlier one. A damaged map is left alone and the call does nothing.
void session_record(const std::string& session_id, const std::optional<SessionAccess>& access) {
    auto held = session_map().lock();
    if (!held) return;
    if (access) (**held)[session_id] = *access;
    else (*held)->erase(session_id);
}

// A missing key, a value that is not a string and an empty string all count as not set.
bool settings_has_text(const Json& object, std::string_view key) {
    auto it = object.find(std::string(key));
    return it != object.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

}  // namespace

Json SessionAccess::to_json() const {
    Json out = Json::object();
    out["agent"] = agent;
    out["provider"] = provider;
    out["via_proxy"] = via_proxy;
    out["notes"] = notes;
    return out;
}

std::optional<Decision> env_for(const Store& store, Vault& vault, const std::string& agent_id, int level,
                                bool use_proxy, std::uint16_t proxy_port) {
    if (level != kUseAlways && level != kUseHelper) return std::nullopt;
    // Helper level needs the agent on the helpers list in addition to the mapping checked below.
    if (level == kUseHelper && std::find(store.helpers.begin(), store.helpers.end(), agent_id) == store.helpers.end())
        return std::nullopt;
    const access_tables::AgentRow* agent = access_tables::agent_row(agent_id);
    if (!agent) return std::nullopt;
    auto mapped = store.map.find(agent_id);
    if (mapped == store.map.end()) return std::nullopt;
    const access_tables::ProviderSpec* prov = access_tables::provider(mapped->second);
    if (!prov) return std::nullopt;
    const access_tables::KeyRoute* route = access_tables::route_for(*agent, *prov);
    if (!route) return std::nullopt;
    // Read after the level, mapping and route checks, so an agent that fails one of them never
    // makes the keyring ask for an unlock.
    auto key = session_read_key(vault, std::string(prov->id));
    if (!key) return std::nullopt;

    Decision out;
    std::string base;
    if (prov->proxy_path && use_proxy) {
        base = "http://127.0.0.1:" + std::to_string(proxy_port) + std::string(*prov->proxy_path);
        out.access.via_proxy = true;
    } else {
        base = prov->id == "custom" ? store.custom_base : std::string(prov->base_url);
    }
    // A custom provider without a base address ends here, so its key is not handed out with no
    // address to go with it.
    if (base.empty()) return std::nullopt;
    for (auto v : route->key_vars) out.env.emplace_back(std::string(v), *key);
    for (auto v : route->base_vars) out.env.emplace_back(std::string(v), base);
    // The empty entry is passed along like the others, so that it replaces a token the agent would
    // otherwise inherit and could use beside the stored key. The Gemini line below does the same.
    if (agent_id == "claude") out.env.emplace_back("ANTHROPIC_AUTH_TOKEN", "");
    if (agent_id == "gemini") out.env.emplace_back("GOOGLE_API_KEY", "");
    out.access.agent = agent_id;
    out.access.provider = std::string(prov->id);
    return out;
}

EnvList session_env_at(const std::string& agent_id, const std::string& session_id, int level, bool use_proxy,
                       std::uint16_t proxy_port) {
    auto vault = keychain();
    auto decision = env_for(load(), *vault, agent_id, level, use_proxy, proxy_port);
    if (decision && agent_id == "claude") {
        // Looks at the settings file in the home folder only; claude_overrides covers the
        // project's files as well.
        auto names = claude_settings_vars(home() / ".claude" / "settings.json");
        if (!names.empty()) {
            std::string joined;
            for (const auto& n : names) joined += (joined.empty() ? "" : ", ") + n;
            decision->access.notes = {"~/.claude/settings.json sets " + joined + ", which Claude applies over Corvex's."};
        }
    }
    // Recorded before the return, which moves the variables out of the decision; the access part
    // is copied here.
    session_record(session_id, decision ? std::optional<SessionAccess>(decision->access) : std::nullopt);
    return decision ? std::move(decision->env) : EnvList{};
}

EnvList session_env(const std::string& agent_id, const std::string& session_id, int level) {
    const ProxyState proxy = ensure_proxy_port();
    return session_env_at(agent_id, session_id, level, proxy.running, proxy.port);
}

EnvList helper_env(const std::string& agent_id, int level) {
    const Store store = load();
    const ProxyState proxy = ensure_proxy_port();
    auto vault = keychain();
    auto decision = env_for(store, *vault, agent_id, level, proxy.running, proxy.port);
    return decision ? std::move(decision->env) : EnvList{};
}

// Only the record is made: no key is read and no variables result.
void record_balance(const std::string& session_id) {
    session_record(session_id, SessionAccess{"claude", "Corvex balance", false, {}});
}

std::optional<SessionAccess> session_access(const std::string& session_id) {
    auto held = session_map().lock();
    if (!held) return std::nullopt;
    auto it = (*held)->find(session_id);
    if (it == (*held)->end()) return std::nullopt;
    // Handed out as a copy, because the map may change once the lock is released.
    return it->second;
}

std::map<std::string, SessionAccess> sessions() {
    auto held = session_map().lock();
    if (!held) return {};
    return **held;
}

// A file that is missing, unreadable, over 4 MiB or not a JSON object gives an empty list, the
// same as one that sets none of these names.
std::vector<std::string> claude_settings_vars(const fs::path& settings) {
    auto bytes = state_file::read_bytes(settings, 4u << 20, state_file::Links::Follow);
    if (!bytes || !*bytes) return {};
    auto doc = parse_json(**bytes);
    if (!doc || !doc->is_object()) return {};
    std::vector<std::string> out;
    if (auto env = doc->find("env"); env != doc->end() && env->is_object()) {
        for (std::string_view name : {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_BASE_URL"})
            if (settings_has_text(*env, name)) out.emplace_back(name);
    }
    // This one sits at the top level of the settings, not inside "env".
    if (settings_has_text(*doc, "apiKeyHelper")) out.emplace_back("apiKeyHelper");
    return out;
}

std::vector<std::string> claude_overrides(const fs::path& project) {
    // The user's file comes from the configured folder if there is one, but its label stays the
    // same.
    const std::pair<fs::path, std::string_view> files[] = {
        {session_data::config_dir().value_or(home() / ".claude") / "settings.json", "~/.claude/settings.json"},
        {project / ".claude" / "settings.json", ".claude/settings.json"},
        {project / ".claude" / "settings.local.json", ".claude/settings.local.json"},
    };
    std::vector<std::string> out;
    for (const auto& [file, label] : files)
        for (const auto& name : claude_settings_vars(file)) out.push_back(name + " in " + std::string(label));
    return out;
}

// For A=x and B=y, `env` holds __CLOUD_ACCESS_0=x and __CLOUD_ACCESS_1=y, and `prefix` starts with
// A="$__CLOUD_ACCESS_0" B="$__CLOUD_ACCESS_1". `unset` becomes "unset __CLOUD_ACCESS_0
// __CLOUD_ACCESS_1; ".
PtyEnv pty_env(const EnvList& list) {
    PtyEnv out;
    // Returns before any text is built, so an empty list does not produce a bare "unset".
    if (list.empty()) return out;
    std::string hidden_empty;
    out.unset = "unset ";
    for (std::size_t i = 0; i < list.size(); ++i) {
        const std::string hidden = "__CLOUD_ACCESS_" + std::to_string(i);
        out.env.emplace_back(hidden, list[i].second);
        out.names.emplace_back(list[i].first, hidden);
        // The quotes keep a value with spaces in one piece. The variable name goes in as it is and
        // has to be a valid shell name.
        out.prefix += list[i].first + "=\"$" + hidden + "\" ";
        hidden_empty += hidden + "= ";
        out.unset += (i ? " " : "") + hidden;
    }
    // The blanking assignments follow the copies, so a shell that works from left to right has
    // read each hidden value before clearing it.
    out.prefix += hidden_empty;
    out.unset += "; ";
    return out;
}

fs::path home() {
    auto h = platform::home_from(platform::process_env());
    return h ? fs::path(*h) : fs::path("/");
}

}  // namespace corvex::access
