// The one application state: paths, tokens and the hook receiver's port,
// built once when the desktop application starts and shared by reference
// count with every command and background thread that needs it.
//
// The plain fields never change after construction, so readers take no lock;
// what changes lives in the registries, each behind its own mutex.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "terminals/pty.hpp"
#include "rights/starts.hpp"

namespace corvex::app {

inline constexpr std::uint16_t DEFAULT_HOOK_PORT = 47731;

struct AppStateOptions {
    std::filesystem::path data_dir = {};  // the application's data folder
    std::string hook_token = {};          // the hook receiver's secret for this launch
    std::string agent_token = {};         // the agent endpoint's token
    std::uint16_t hook_port = DEFAULT_HOOK_PORT;
};

struct AppState {
    explicit AppState(AppStateOptions options);
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    const std::string hook_token;
    const std::filesystem::path claude_hooks;    // data folder / "claude-hooks.json"
    const std::filesystem::path queen_hooks;     // data folder / "queen-hooks.json"
    const std::filesystem::path queen_mcp;       // data folder / "queen-mcp.json"
    const std::filesystem::path queen_dir;       // data folder / "queen"
    const std::filesystem::path workspace_file;  // data folder / "workspace.json"
    const std::filesystem::path data_dir;
    const std::string agent_token;
    rights::Starts starts;  // sessions being started; created empty
    pty::PtyManager pty;    // the local terminals; ends them all when the state goes
    const std::uint16_t hook_port;
};

// Builds the state from the data folder and this launch's values. Creates
// nothing on disk.
std::shared_ptr<AppState> make_app_state(AppStateOptions options);

// Keeps a session listed as being started until the guard is dropped, on
// whatever path its holder ends; then takes it off the list. Holds its own
// reference to the state.
class StartEnd {
public:
    StartEnd(std::string session, std::shared_ptr<AppState> state);
    ~StartEnd();
    StartEnd(StartEnd&& other) noexcept = default;
    StartEnd& operator=(StartEnd&& other) noexcept;
    StartEnd(const StartEnd&) = delete;
    StartEnd& operator=(const StartEnd&) = delete;

private:
    void release();

    std::string m_session;
    std::shared_ptr<AppState> m_state;
};

}  // namespace corvex::app
