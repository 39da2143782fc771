// The commands the app shell answers itself: the dock badge and quick-look
// close (nothing to do on this platform), and the editor's unsaved count with
// its quit.
#pragma once

namespace corvex::command {
class Registry;
}  // namespace corvex::command

namespace corvex::app::shell_commands {

void register_commands(command::Registry& registry);

}  // namespace corvex::app::shell_commands
