// The warning box on GTK: a modal message dialog run to its end.
#include "platform/desktop.hpp"

#include <cstdio>
#include <string>
#include <utility>

#include <gtk/gtk.h>

namespace corvex::platform {

namespace {
// The box `alert` is running, if any (GTK thread only).
GtkWidget* g_open_alert = nullptr;
}  // namespace

void alert(std::string_view title, std::string_view message) {
    std::string t(title), m(message);
    if (!gdk_display_get_default()) {
        std::fprintf(stderr, "%s: %s\n", t.c_str(), m.c_str());
        return;
    }
    // The texts are shown as they are: no markup, so nothing in them is read as a tag.
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_OK,
                                               "%s", m.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), t.c_str());
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    GtkWidget* outer = std::exchange(g_open_alert, dialog);
    gtk_dialog_run(GTK_DIALOG(dialog));
    g_open_alert = outer;
    gtk_widget_destroy(dialog);
    // Let the server see the box go before the caller goes on (it may end the process).
    while (gtk_events_pending()) gtk_main_iteration();
}

void dismiss_alert() {
    if (g_open_alert) gtk_dialog_response(GTK_DIALOG(g_open_alert), GTK_RESPONSE_DELETE_EVENT);
}

}  // namespace corvex::platform
