// The shell's own calls, named "plugin:<plugin>|<operation>": the app's name
// and version, its data folder, message and file dialogs, notifications,
// process exit and restart, and the updater's check.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "cloud/managed.hpp"
#include "shell/window.hpp"

namespace corvex::shell {

struct PluginContext {
    MainWindow* window = nullptr;
    std::filesystem::path data_dir;
    std::string version;
    // Asks for a restart: the app exits in order and then starts again.
    std::function<void()> restart;
    // The organisation's hold on updates, taken once at start.
    managed::Feed feed = {};
};

// The handler the window hands "plugin:" calls to. Calls it does not know are
// answered "Command {name} not found".
PluginHandler make_plugins(PluginContext context);

}  // namespace corvex::shell
