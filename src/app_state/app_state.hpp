// The one application state: paths, tokens and the hook receiver's port,
// built once when the desktop application starts and shared by reference
// count with every command and background thread that needs it.
//
// The plain fields never change after construction, so readers take no lock;
// what changes lives in the registries, each behind its own mutex.
//
// The start list (app_state/starts) and the local terminals are only named
// here: they are built above (`make_app_state`, which knows what a terminal's
// end tells the rest) and handed in, so the many folders that read the state
// include neither.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace corvex::pty {
class PtyManager;
}

namespace corvex::app_state {
class Starts;
}

namespace corvex::app {

inline constexpr std::uint16_t DEFAULT_HOOK_PORT = 47731;

struct AppStateOptions {
    std::filesystem::path data_dir = {};  // the application's data folder
    std::string hook_token = {};          // the hook receiver's secret for this launch
    std::string agent_token = {};         // the agent endpoint's token
    std::uint16_t hook_port = DEFAULT_HOOK_PORT;
};

// The registries the state owns; both must be set.
struct AppStateHandles {
    std::shared_ptr<app_state::Starts> starts = {};
    std::shared_ptr<pty::PtyManager> pty = {};
};

struct AppState {
    AppState(AppStateOptions options, AppStateHandles handles);
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

private:
    // Declared first, so the names below are bound to them, and the terminals
    // end before the start list goes, as when both were held in place.
    std::shared_ptr<app_state::Starts> m_starts;
    std::shared_ptr<pty::PtyManager> m_pty;

public:
    const std::string hook_token;
    const std::filesystem::path claude_hooks;    // data folder / "claude-hooks.json"
    const std::filesystem::path queen_hooks;     // data folder / "queen-hooks.json"
    const std::filesystem::path queen_mcp;       // data folder / "queen-mcp.json"
    const std::filesystem::path queen_dir;       // data folder / "queen"
    const std::filesystem::path workspace_file;  // data folder / "workspace.json"
    const std::filesystem::path data_dir;
    const std::string agent_token;
    app_state::Starts& starts;  // sessions being started; created empty
    pty::PtyManager& pty;    // the local terminals; ends them all when the state goes
    const std::uint16_t hook_port;
};

}  // namespace corvex::app
