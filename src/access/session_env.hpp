// A session's model access: whether the agent gets a stored API key, the
// variables that carry it, the record of that decision for the front end, and
// the shape of the variables for a terminal.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "access/store.hpp"
#include "access/vault.hpp"
#include "base/json.hpp"

namespace corvex::access {

using EnvList = std::vector<std::pair<std::string, std::string>>;

struct SessionAccess {
    std::string agent;
    std::string provider;  // or "Corvex balance"
    bool via_proxy = false;
    std::vector<std::string> notes;
    bool operator==(const SessionAccess&) const = default;
    Json to_json() const;
};

// Use levels: 0 whenever mapped, 1 only for agents marked for helper use,
// anything else no model access.
inline constexpr int kUseAlways = 0;
inline constexpr int kUseHelper = 1;

struct Decision {
    EnvList env;
    SessionAccess access;
};

// The decision for an agent; none means no model access. The key is read
// from `vault` under the provider id.
std::optional<Decision> env_for(const Store& store, Vault& vault, const std::string& agent_id, int level,
                                bool use_proxy, std::uint16_t proxy_port);

// A session's variables (empty for none), recorded under the session id.
EnvList session_env_at(const std::string& agent_id, const std::string& session_id, int level, bool use_proxy,
                       std::uint16_t proxy_port);
// As above, after making sure the model proxy runs. Blocking.
EnvList session_env(const std::string& agent_id, const std::string& session_id, int level);
// The variables of a helper model call the app makes; nothing is recorded.
EnvList helper_env(const std::string& agent_id, int level);

void record_balance(const std::string& session_id);
std::optional<SessionAccess> session_access(const std::string& session_id);
// Every recorded decision, ordered by session id; empty when the map is damaged.
std::map<std::string, SessionAccess> sessions();

// The model variables a Claude Code settings file sets over ours.
std::vector<std::string> claude_settings_vars(const std::filesystem::path& settings);
// "NAME in <label>" for the user's and the project's Claude Code settings.
std::vector<std::string> claude_overrides(const std::filesystem::path& project);

// The variables for a terminal: values only in `env` under hidden names;
// the shell texts name variables only.
struct PtyEnv {
    EnvList env;
    std::string prefix;
    std::string unset;
    std::vector<std::pair<std::string, std::string>> names;  // (variable, hidden name)
};
PtyEnv pty_env(const EnvList& list);

// The person's home folder, or "/".
std::filesystem::path home();

}  // namespace corvex::access
