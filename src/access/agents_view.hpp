// Which coding agents are installed, with which program and version, whether
// they are signed in and on what evidence, how far the companion covers them
// and whether a protocol agent can start now.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/json.hpp"
#include "platform/desktop.hpp"

namespace corvex::access {

struct SignIn {
    std::string state;
    std::optional<std::string> evidence;
    std::vector<std::string> api_key_env;
};

struct Coverage {
    std::optional<std::string> mcp, hooks, proxy, mode, coverage;
};

struct AgentInfo {
    std::string id;
    std::string name;
    bool installed = false;
    std::optional<std::string> binary;
    std::optional<std::string> version;
    SignIn sign_in;
    Coverage corvex;
    std::optional<Json> acp;
    std::optional<std::string> setup_key;
    std::optional<bool> acp_ready;
    std::optional<std::string> acp_missing;
    std::optional<std::string> acp_setup;
    std::optional<std::string> acp_setup_note;
    Json to_json() const;
};

struct AgentsView {
    std::vector<AgentInfo> agents;
    bool provisional = true;
    Json to_json() const;
};

// The companion's "agents.list"; none for anything else.
std::optional<std::vector<AgentInfo>> parse_agents(std::string_view bytes);
// The version word of `--version` output.
std::optional<std::string> version_of(std::string_view output);
bool creds_present(const std::filesystem::path& path);
void sign_in_from_files(std::vector<AgentInfo>& list, const std::filesystem::path& home);

struct AcpLookups {
    std::function<bool(const std::string& program)> on_path;
    std::function<bool(const std::string& package)> bridge_installed;
    bool can_set_up = false;
};
void mark_acp_ready(std::vector<AgentInfo>& list, const AcpLookups& lookups);

// Every agent of the table, detected on this computer, one thread each.
std::vector<AgentInfo> detect_all();
// The view: the companion's list, else the app's own detection. Blocking.
AgentsView agents_view();

std::optional<std::string> claude_account(const Json& status);
// "Logged in using ..." in Codex's status.
std::optional<std::string> codex_account(std::string_view err);
std::optional<std::string> account_line(const std::string& agent_id);

std::optional<std::string> agent_hooks_state(const std::string& agent_id);

inline constexpr std::string_view kNotSignInPage = "This link is not a sign-in page the app knows.";
[[nodiscard]] Status open_sign_in(const std::string& agent_id, const std::string& url, platform::Desktop& desktop);

namespace testing {
// Lets every probe of an agent program take `scale` times its limit (1: as shipped).
void set_probe_scale(int scale);
}  // namespace testing

}  // namespace corvex::access
