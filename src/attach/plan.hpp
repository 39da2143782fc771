// What a Claude Code session gets from the companion and why: the model
// proxy decision, the attach plan (MCP server, hook groups, governor, mode,
// drift), the merge of the plan into the session's settings and MCP files,
// and `attach::claude`, which gathers the facts, plans, writes both files
// privately (named by content) and answers the plan with its report.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "attach/caps.hpp"
#include "attach/existing.hpp"
#include "attach/fixture.hpp"
#include "attach/report.hpp"
#include "attach/session.hpp"

namespace corvex::attach {

// The session's model access decision, as far as the attachment reads it.
struct Access {
    std::string provider = {};
    bool via_proxy = false;
    std::vector<std::string> notes = {};
};

struct ProxyDecision {
    EnvList env = {};
    Part part = {};
};

// The port of "http://127.0.0.1:", "http://localhost:" or "http://[::1]:" addresses.
std::optional<std::uint16_t> loopback_port(std::string_view address);

ProxyDecision proxy_plan(const std::optional<std::string>& base, const std::optional<std::string>& custom_headers,
                         const std::string& header_name, const std::string& session,
                         const std::optional<Access>& access, std::optional<std::uint16_t> proxy_port);

// What a host reported about its model proxy before a session starts there.
struct HostProxyCheck {
    std::string why = {};  // why the proxy is not verified
    bool verified = false;
    std::uint16_t port = 0;  // the proxy's loopback port on the host
    bool retry = false;      // trying again may help
};

struct RemoteProxyDecision {
    EnvList env = {};
    Part part = {};
    // The session's model calls go through the host's verified proxy,
    // attributed to it or not.
    bool through_proxy = false;
};

// The proxy decision of a session on a host; the person's own base address
// there wins, their own custom headers leave the session unattributed.
RemoteProxyDecision remote_proxy_plan(const HostProxyCheck& check, const std::optional<std::string>& header_name,
                                      const std::optional<std::string>& base, bool custom_headers,
                                      const std::string& session, const std::string& role, const std::string& host);

struct ClaudePlan {
    std::filesystem::path settings = {};
    EnvList session_env = {};
    EnvList env = {};
    Report report = {};
    std::optional<std::filesystem::path> mcp_config = {};
    bool rights_hook = false;
    bool api_key_helper = false;
};

struct Files {
    HookGroups hooks = {};
    std::optional<std::string> mcp_server = {};
    std::optional<std::string> governor_var = {};
    bool allow_tools = false;
    bool allow_server = false;
    bool deny_search = false;
};

// Pure: the plan and the files' content from the facts.
std::pair<ClaudePlan, Files> plan_claude(const std::optional<std::filesystem::path>& executable,
                                         const Existing& existing, const std::string& session, Mode mode,
                                         const Caps& caps, const ProxyDecision& proxy);

// The settings document with the plan's groups and permissions appended.
Json merge_settings(Json settings, const Files& files);
// {"mcpServers": {"cor-vex": the fixture's server entry with "command"}}.
Json mcp_config(const std::string& command);
// Adds the role's rights hook group to the plan's groups and says so in the report.
void add_rights_hook(Files& files, Report& report, const std::optional<std::string>& companion);

// The attachment of a Claude Code session on this computer.
struct ClaudeRequest {
    std::filesystem::path base_settings = {};
    std::string session = {};
    std::string folder = {};
    Mode mode = Mode::Unset;
    bool orchestrator = false;
    std::optional<Access> access = {};
    std::optional<std::uint16_t> proxy_port = {};
    bool rights = false;
    std::optional<std::string> permission_mode = {};
    // The apiKeyHelper command when the Corvex balance pays (none: none formed).
    std::optional<std::string> helper_command = {};
};
ClaudePlan claude(const ClaudeRequest& request);

// The settings file's name: stem + "-cv-" + mode word + "-" + 16 hex digits.
std::uint64_t settings_fingerprint(const Files& files, bool orchestrator, const std::optional<std::string>& helper);

}  // namespace corvex::attach
