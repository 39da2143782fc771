/*
 * Builds a host session's attachment in memory: the proxy decision and the mode go into
 * plan_claude, and its plan and files become environment lists, merged settings, an optional MCP
 * document and the report. The rights hook has to join before the settings are merged and the
 * report is moved out.
 */
#include "attach/remote.hpp"

#include "attach/bus_env.hpp"
#include "base/utf8.hpp"

namespace corvex::attach {

RemoteClaude claude_remote(Json settings, const RemoteClaudeFacts& f) {
    const RemoteProxyDecision proxy = remote_proxy_plan(f.proxy, f.caps.session_header, f.existing.own_base_url,
                                                        f.existing.custom_headers, f.session,
                                                        f.orchestrator ? std::string("queen") : f.role, f.host);
    // An Orchestrator without a mode runs as Hybrid; for other sessions Unset is passed on to the
    // plan.
    const Mode mode = f.orchestrator && f.mode == Mode::Unset ? Mode::Hybrid : f.mode;
    // The proxy's variables are joined below, ahead of the plan's own.
    auto [plan, files] = plan_claude(f.executable, f.existing, f.session, mode, f.caps, ProxyDecision{{}, proxy.part});
    if (f.rights && !f.orchestrator) {
        std::optional<std::string> companion;
        // A path that is not valid UTF-8 is left out, and the hook is added without a companion.
        if (f.executable && utf8::valid(f.executable->string())) companion = f.executable->string();
        add_rights_hook(files, plan.report, companion);
    }

    RemoteClaude out;
    out.env = proxy.env;
    out.env.insert(out.env.end(), plan.env.begin(), plan.env.end());
    out.session_env = std::move(plan.session_env);
    if (f.orchestrator)
        for (auto& pair : queen::bus_env()) out.session_env.push_back(std::move(pair));
    out.settings = merge_settings(std::move(settings), files);
    if (files.mcp_server) out.mcp = mcp_config(*files.mcp_server);
    out.report = std::move(plan.report);
    out.through_proxy = proxy.through_proxy;
    return out;
}

}  // namespace corvex::attach
