/*
 * Derives the state's fixed paths from the data folder and takes over the registries.
 */
#include "app_state/app_state.hpp"

#include <utility>

namespace corvex::app {

// Members are initialised in declaration order: the paths must be built before data_dir moves the
// folder away, and the references need m_starts and m_pty set.
AppState::AppState(AppStateOptions o, AppStateHandles handles)
    : m_starts(std::move(handles.starts)),
      m_pty(std::move(handles.pty)),
      hook_token(std::move(o.hook_token)),
      claude_hooks(o.data_dir / "claude-hooks.json"),
      queen_hooks(o.data_dir / "queen-hooks.json"),
      queen_mcp(o.data_dir / "queen-mcp.json"),
      queen_dir(o.data_dir / "queen"),
      workspace_file(o.data_dir / "workspace.json"),
      data_dir(std::move(o.data_dir)),
      agent_token(std::move(o.agent_token)),
      starts(*m_starts),
      pty(*m_pty),
      hook_port(o.hook_port) {}

}  // namespace corvex::app
