// The desktop application: builds the window shell and runs it until the
// application ends; returns the process exit code.
#pragma once

#include <string>
#include <vector>

namespace corvex::command {
class Registry;
}  // namespace corvex::command

namespace corvex::shell {

class MainWindow;

// What the command line asks of the desktop application.
struct RunOptions {
    // "--automation": the web view may be driven by WebDriver (the real-window
    // tests). Never on otherwise.
    bool automation = false;
};

// The switches among the arguments (the program name not among them); other
// words are ignored.
RunOptions run_options(const std::vector<std::string>& args);

int run(const RunOptions& options = {});

// Every command function of the running application: the modules' and the
// window's own (`window` is only kept, never used, until such a call comes).
void register_app_commands(command::Registry& registry, MainWindow* window);

}  // namespace corvex::shell
