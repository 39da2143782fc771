#include "shell/x_errors.hpp"

#include <unistd.h>

#include <cstdio>
#include <utility>

#include <gtk/gtk.h>

// Xlib last: it defines macros (Status, None, Bool) that clash with ours.
#include <gdk/gdkx.h>

namespace corvex::shell::x_errors {

namespace {

XErrorHandler g_gdk_handler = nullptr;

// Another program may destroy our window at any time (`xdotool windowclose`,
// a session manager): GDK's requests on it fail until the server's
// DestroyNotify is read, and GDK ends the program at the first such error
// (with _exit, so nothing of the exit sequence runs). The window's destroy
// handler ends the app in order instead.
int on_error(Display* display, XErrorEvent* error) {
    if (error->error_code == BadWindow || error->error_code == BadDrawable) {
        std::fprintf(stderr, "the X server no longer has window 0x%lx (request %d); it was destroyed from outside\n",
                     error->resourceid, static_cast<int>(error->request_code));
        return 0;
    }
    return g_gdk_handler ? g_gdk_handler(display, error) : 0;
}

void (*g_last)(void*) = nullptr;
void* g_last_data = nullptr;
int g_lost_code = 1;

int on_io_error(Display*) {
    std::fputs("the connection to the X display was lost; quitting\n", stderr);
    if (auto last = std::exchange(g_last, nullptr)) last(g_last_data);
    std::fflush(nullptr);
    ::_exit(g_lost_code);
}

}  // namespace

void on_display_lost(void (*last)(void*), void* data, int code) {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return;
    g_last = last;
    g_last_data = data;
    g_lost_code = code;
    XSetIOErrorHandler(&on_io_error);
}

void survive_vanished_windows() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return;
    XErrorHandler previous = XSetErrorHandler(&on_error);
    if (previous != &on_error) g_gdk_handler = previous;
}

}  // namespace corvex::shell::x_errors
