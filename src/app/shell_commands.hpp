// The commands the app shell answers itself: the dock badge and quick-look
// close (nothing to do on this platform), and the editor's unsaved count with
// its quit.
#pragma once

namespace corvex::app {
class Registry;
}

namespace corvex::app::shell_commands {

void register_commands(Registry& registry);

}  // namespace corvex::app::shell_commands
