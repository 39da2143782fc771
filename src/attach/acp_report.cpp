/*
 * Writes the attach report of a protocol session in two steps, from its arguments alone and
 * without any I/O. `acp_report` fills every row from what the start knows; `acp_hooks` then
 * replaces the hooks and governor rows according to the agent's hook kind and state. The second
 * step also reads the MCP row and may narrow its text, so it has to run on a report the first step
 * has filled.
 */
#include "attach/acp_report.hpp"

namespace corvex::attach {

Report acp_report(const std::string& agent, const std::string& session, bool takes_mcp, bool present,
                  const std::optional<Access>& access, bool client_calls) {
    Report r;
    r.agent = agent;
    r.mode = Mode::Hybrid;
    r.mode_why = "Replace applies to Claude Code sessions.";
    r.session_id = session;
    // Whether the agent takes servers is asked first, so the advice to install Corvex appears only
    // where installing would help: with `takes_mcp` false the last text is used whatever `present`
    // says.
    if (takes_mcp && present) r.mcp = on("Session", "The cor-vex MCP server is handed to the agent in session/new.");
    else if (takes_mcp) r.mcp = off("Off", "cor-vex was not found (login PATH). Install Corvex, then restart the session.");
    else r.mcp = off("Off", "This agent takes no MCP servers from the app.");
    // This row and the governor row are the general answer; `acp_hooks` overwrites both in each of
    // its branches.
    r.hooks = off("Not here", "This agent's hooks live in its own global config, which the app does not change. Only "
                              "file and terminal calls the agent makes through the app go through Corvex; its built-in "
                              "tools do not.");
    r.governor = off("Not here", "The governor runs in hooks.");
    // Three cases: a mapped key routed through the proxy, a mapped key that goes direct, and no
    // mapped key at all (`access` is none).
    if (access && access->via_proxy) {
        r.proxy = on("Instance", "The " + access->provider +
                                     " key mapped to this agent goes through the Corvex proxy (Settings \u203a Agents & "
                                     "models). This agent takes no per-session header from the app, so the proxy counts "
                                     "its calls for the host, not for this session.");
    } else if (access) {
        r.proxy = off("Direct", "The " + access->provider +
                                    " key mapped to this agent goes to the provider directly (no proxy route, or no "
                                    "Corvex proxy answered).");
    } else {
        r.proxy = off("Not here", "The agent keeps its own sign-in; only a key mapped in Settings \u203a Agents & models "
                                  "goes through the Corvex proxy.");
    }
    r.calls = client_calls
                  ? on("Instance", "The agent's file reads, writes and terminals go through Corvex client calls "
                                   "(client-calls/1): its jail, policy and receipts. A refusal is the answer; nothing "
                                   "runs another way.")
                  : off("Refused", "Corvex: this host has no client calls (client-calls/1), so Corvex does not read, "
                                   "write or run anything for the agent. Update Corvex, then restart the session.");
    return r;
}

void acp_hooks(Report& r, const std::string& name, const std::string& hook_kind,
               const std::optional<std::string>& setup_key, const std::optional<std::string>& state) {
    const std::string label = hook_kind == "governor" ? "governor hooks" : "enforcement hook";
    const std::string command = setup_key ? "cor-vex init --agent " + *setup_key : std::string();
    // An agent without a hook kind ends here whatever its state: an empty kind with "installed"
    // still reads "None". A state of none does not equal "unsupported", so it falls through to the
    // next branch.
    if (hook_kind.empty() || state == std::optional<std::string>("unsupported")) {
        r.hooks = off("None", "Corvex has no hooks for " + name + ": its built-in tools run outside Corvex.");
        r.governor = off("None", "The governor runs in hooks.");
        // Only a row that is on is reworded; one that is off keeps the reason `acp_report` gave
        // it.
        if (r.mcp.on)
            r.mcp = on("MCP only", "Corvex covers only the cor-vex MCP server it gets in session/new. " + name +
                                       "'s built-in tools (files, shell) run outside Corvex.");
    } else if (!state) {
        // No state means the host could not say, which is kept apart from "Not set up". This
        // branch also has to precede the ones that dereference `state`.
        r.hooks = off("Not checked", "Corvex on this host cannot list agents yet. " + command + " sets up Corvex's " +
                                         label + " in " + name + "'s own config.");
        r.governor = off("Not checked", "The governor runs in hooks.");
    } else if (*state == "installed") {
        // Installed hooks are still reported as off, because their presence in the configuration
        // does not show that they run in ACP mode.
        r.hooks = off("Not verified", "Corvex's " + label + " are in " + name + "'s own config (" + command +
                                          "). Whether " + name + " runs them in ACP mode is not verified.");
        r.governor = hook_kind == "governor"
                         ? off("Not verified", name + "'s own config has Corvex's governor setup; not verified in ACP mode.")
                         : off("Off", "An enforcement hook only denies; there is no governor for this agent.");
    } else {
        // Any other state text, known or not, lands here and is treated as not set up.
        r.hooks = off("Not set up", command + " sets up Corvex's " + label + " in " + name +
                                        "'s own config (whether they run in ACP mode is not verified).");
        r.governor = off("Off", "The governor runs in hooks.");
    }
}

}  // namespace corvex::attach
