// The commands the app shell answers itself: the managed configuration view,
// the cloud sign-in cancel, the dock badge and quick-look close (nothing to do
// on this platform), and the editor's unsaved count with its quit.
#pragma once

namespace corvex::lib {
class Registry;
}

namespace corvex::lib::shell_commands {

void register_commands(Registry& registry);

}  // namespace corvex::lib::shell_commands
