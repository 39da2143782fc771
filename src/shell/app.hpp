// The desktop application: builds the window shell and runs it until the
// application ends; returns the process exit code.
#pragma once

namespace corvex::app {
class Registry;
}

namespace corvex::shell {

class MainWindow;

int run();

// Every command function of the running application: the modules' and the
// window's own (`window` is only kept, never used, until such a call comes).
void register_app_commands(app::Registry& registry, MainWindow* window);

}  // namespace corvex::shell
