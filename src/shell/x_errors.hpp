// The X server's errors about windows that are gone.
#pragma once

namespace corvex::shell::x_errors {

// Makes an X error about a window or drawable that no longer exists a note on
// stderr rather than the end of the program; every other error goes to GDK's
// own handler as before. Call once, after GTK has opened its display; does
// nothing without an X display.
void survive_vanished_windows();

}  // namespace corvex::shell::x_errors
