// The X server's errors about windows that are gone.
#pragma once

namespace corvex::shell::x_errors {

// Makes an X error about a window or drawable that no longer exists a note on
// stderr rather than the end of the program; every other error goes to GDK's
// own handler as before. Call once, after GTK has opened its display; does
// nothing without an X display.
void survive_vanished_windows();

// Runs `last` when the connection to the X server is lost (the server ended,
// the display's session closed), then ends the process with `code`: Xlib
// allows nothing of the display after that, and GDK would end the program
// at once, with nothing of the exit sequence. `last` must not touch the
// display. Call once, after GTK has opened its display; does nothing without
// an X display.
void on_display_lost(void (*last)(void*), void* data, int code);

}  // namespace corvex::shell::x_errors
