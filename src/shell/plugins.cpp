/*
 * Answers the page's plugin calls by name, through one handler that make_plugins returns. Some
 * calls are answered on the spot, while dialogs, notifications and the update check keep the
 * PluginAnswer and use it later. Dialog and D-Bus callbacks carry that state on the heap, as the
 * starting function has long returned by then. The update check answers from a thread of its own,
 * so a PluginAnswer must bear being called there. Arguments come from JSON and are read leniently:
 * a wrong type counts as missing.
 */
#include "shell/plugins.hpp"

#include <cstdlib>
#include <memory>
#include <system_error>
#include <thread>

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include "shell/app_name.hpp"
#include "shell/bridge.hpp"
#include "shell/e2e_report.hpp"
#include "shell/notification_text.hpp"
#include "app/updater.hpp"

namespace corvex::shell {

namespace {

// The type is checked before get, which would throw on a number or null; so {"title": 5} yields
// the fallback.
std::string text_arg(const Json& args, const char* key, std::string fallback = {}) {
    if (!args.is_object()) return fallback;
    auto it = args.find(key);
    return it != args.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// Only a JSON true counts; the string "true" or the number 1 reads as false.
bool bool_arg(const Json& args, const char* key) {
    if (!args.is_object()) return false;
    auto it = args.find(key);
    return it != args.end() && it->is_boolean() && it->get<bool>();
}

// Null when there is no window or it has no widget yet; GTK then shows the dialog without a
// parent.
GtkWindow* parent_of(const PluginContext& context) {
    GtkWidget* widget = context.window ? context.window->widget() : nullptr;
    return widget ? GTK_WINDOW(widget) : nullptr;
}

// The person's answer to a message box: true for OK or Yes.
void message_dialog(const PluginContext& context, const Json& args, PluginAnswer answer) {
    std::string kind = text_arg(args, "kind", "info");
    std::string buttons = text_arg(args, "buttons", "ok");
    // An unknown kind falls back to the information box, and unknown buttons below to a single OK.
    GtkMessageType type = kind == "warning" ? GTK_MESSAGE_WARNING : kind == "error" ? GTK_MESSAGE_ERROR : GTK_MESSAGE_INFO;
    GtkButtonsType set = buttons == "ok-cancel" ? GTK_BUTTONS_OK_CANCEL : buttons == "yes-no" ? GTK_BUTTONS_YES_NO : GTK_BUTTONS_OK;
    std::string message = text_arg(args, "message");
    // The message goes in through "%s", so a percent sign in it is shown and not taken as a
    // format.
    GtkWidget* dialog = gtk_message_dialog_new(parent_of(context), GTK_DIALOG_MODAL, type, set, "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), text_arg(args, "title", std::string(app_name::DISPLAY_NAME)).c_str());
    // The dialog outlives this call, so the answer moves to the heap. The closure's destroy
    // function deletes it when the signal handler goes away with the dialog.
    auto* held = new PluginAnswer(std::move(answer));
    g_signal_connect_data(
        dialog, "response",
        G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
            auto* a = static_cast<PluginAnswer*>(data);
            // Cancel, No and closing the box all answer false. The answer is cleared afterwards,
            // so a second response could not answer twice.
            if (*a) (*a)(Json(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES));
            *a = nullptr;
            gtk_widget_destroy(GTK_WIDGET(d));
        }),
        held, [](gpointer data, GClosure*) { delete static_cast<PluginAnswer*>(data); }, GConnectFlags(0));
    gtk_widget_show(dialog);
}

void add_filters(GtkFileChooser* chooser, const Json& args) {
    // The contains test must come first: indexing a const JSON object with a key it lacks is
    // undefined.
    if (!args.is_object() || !args.contains("filters") || !args["filters"].is_array()) return;
    for (const auto& f : args["filters"]) {
        if (!f.is_object()) continue;
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, text_arg(f, "name", "Files").c_str());
        if (f.contains("extensions") && f["extensions"].is_array()) {
            for (const auto& ext : f["extensions"]) {
                // Extensions are expected without the dot: "png" becomes the pattern "*.png".
                // Entries that are not strings are skipped.
                if (ext.is_string()) gtk_file_filter_add_pattern(filter, ("*." + ext.get<std::string>()).c_str());
            }
        }
        // The chooser takes over the new filter's floating reference, so there is nothing to free
        // here.
        gtk_file_chooser_add_filter(chooser, filter);
    }
}

// Open and save choosers. The answer is null when the person cancels, else a
// path (or a list of paths with "multiple").
void file_dialog(const PluginContext& context, const Json& args, PluginAnswer answer, bool save) {
    bool directory = bool_arg(args, "directory");
    bool multiple = bool_arg(args, "multiple");
    // Saving wins over "directory", which matters for the open chooser alone.
    GtkFileChooserAction action = save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                       : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
    std::string title = text_arg(args, "title", save ? "Save" : "Open");
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new(title.c_str(), parent_of(context), action, nullptr, nullptr);
    GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
    // A save names one file, so "multiple" is ignored there; the same test is stored in Pending,
    // to keep the answer's shape in step with the chooser.
    gtk_file_chooser_set_select_multiple(fc, multiple && !save);
    if (save) gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
    std::string start = text_arg(args, "defaultPath");
    if (!start.empty()) {
        std::filesystem::path p(start);
        std::error_code ec;
        // A path that does not exist counts as no directory, and the error code keeps the test
        // from throwing. With "/tmp/notes.txt" the chooser opens in "/tmp", and a save chooser
        // also offers "notes.txt" as the name.
        if (std::filesystem::is_directory(p, ec)) {
            gtk_file_chooser_set_current_folder(fc, p.c_str());
        } else {
            if (p.has_parent_path()) gtk_file_chooser_set_current_folder(fc, p.parent_path().c_str());
            if (save) gtk_file_chooser_set_current_name(fc, p.filename().c_str());
        }
    }
    add_filters(fc, args);
    // What the response handler needs after this function has returned; freed with the signal's
    // closure.
    struct Pending {
        PluginAnswer answer;
        bool multiple;
    };
    auto* pending = new Pending{std::move(answer), multiple && !save};
    g_signal_connect_data(
        chooser, "response",
        G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
            auto* p = static_cast<Pending*>(data);
            // Stays null unless the person accepts, which is how the page tells a cancel.
            Json result(nullptr);
            if (response == GTK_RESPONSE_ACCEPT) {
                GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
                Json list = Json::array();
                for (GSList* it = files; it; it = it->next) {
                    // The JSON string is a copy, so the file name can be freed right after; GTK
                    // gives the caller both the names and the list.
                    list.push_back(static_cast<char*>(it->data));
                    g_free(it->data);
                }
                g_slist_free(files);
                // With several allowed, even a single file is answered as a list of one.
                if (p->multiple) result = list;
                else if (!list.empty()) result = list.front();
            }
            if (p->answer) p->answer(result);
            p->answer = nullptr;
            // Gives up the reference from the chooser's creation. Pending may go with it, so
            // nothing may use p after this.
            g_object_unref(dialog);
        }),
        pending, [](gpointer data, GClosure*) { delete static_cast<Pending*>(data); }, GConnectFlags(0));
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

// A notification on its way: the service is asked what it reads first, so
// that the body reaches it as text either way.
struct Notice {
    // Passes from one D-Bus call to the next as their user data and has one owner at a time.
    // Deleting it drops the bus reference, after the answer has been given.
    PluginAnswer answer;
    GDBusConnection* bus = nullptr;  // a reference of its own
    std::string title;
    std::string body;
    ~Notice() {
        if (bus) g_object_unref(bus);
    }
};

void send_notice(std::unique_ptr<Notice> notice, bool markup) {
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    GVariantBuilder hints;
    // Both lists are sent empty; g_variant_new below ends the builders and takes their contents.
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    // The summary is plain text for every server; only the body can be markup.
    const std::string body = notification_body(notice->body, markup);
    // Made before the call: the notice itself goes with it as its data.
    GVariant* parameters = g_variant_new("(susssasa{sv}i)", std::string(app_name::DISPLAY_NAME).c_str(), 0u, "",
                                         notice->title.c_str(), body.c_str(), &actions, &hints, -1);
    // Copied out first, because release() in the argument list below may run before the other
    // arguments are read, leaving notice null.
    GDBusConnection* bus = notice->bus;
    g_dbus_connection_call(
        bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
        "Notify", parameters, G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            // Takes ownership back from the call, so the notice is deleted on either path out of
            // here.
            std::unique_ptr<Notice> n(static_cast<Notice*>(data));
            GError* err = nullptr;
            GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &err);
            // A reply means the server took the notification; its id is dropped, as nothing here
            // updates or closes one later.
            if (reply) {
                g_variant_unref(reply);
                n->answer(Json(nullptr));
            } else {
                n->answer(fail(fmt::format("The notification could not be shown ({}).", err ? err->message : "no reason")));
                if (err) g_error_free(err);
            }
        },
        notice.release());
}

// A desktop notification through the freedesktop notification service.
void notify(const Json& args, PluginAnswer answer) {
    // Without a session bus address the call fails at once, with a text the person can understand.
    const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!address || !*address) {
        answer(fail("Notifications are not available: this desktop session has no message bus."));
        return;
    }
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        answer(fail(fmt::format("Notifications are not available ({}).", error ? error->message : "no bus")));
        if (error) g_error_free(error);
        return;
    }
    auto notice = std::make_unique<Notice>();
    // Moved only now, since the early returns above still need the answer.
    notice->answer = std::move(answer);
    // Hands over the reference that g_bus_get_sync returned; the notice's destructor releases it.
    notice->bus = bus;
    notice->title = text_arg(args, "title", std::string(app_name::DISPLAY_NAME));
    notice->body = text_arg(args, "body");
    // First of two calls in a row, each with a limit of 5000 ms, so a silent service can delay the
    // answer by about ten seconds. Neither call blocks the window.
    g_dbus_connection_call(
        bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
        "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Notice> n(static_cast<Notice*>(data));
            GError* err = nullptr;
            GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &err);
            // Unasked, the body is escaped: entities shown literally are
            // better than an agent's markup read as the app's.
            bool markup = true;
            if (reply) {
                std::vector<std::string> capabilities;
                GVariantIter* iter = nullptr;
                const gchar* cap = nullptr;
                // The loop borrows each string from the reply and copies it into the vector, so
                // the reply may be released before the list is searched.
                g_variant_get(reply, "(as)", &iter);
                while (g_variant_iter_loop(iter, "&s", &cap)) capabilities.emplace_back(cap);
                g_variant_iter_free(iter);
                g_variant_unref(reply);
                markup = reads_body_markup(capabilities);
            }
            // An error here is not reported: the notification is still tried, and the outcome of
            // that second call is the answer.
            if (err) g_error_free(err);
            send_notice(std::move(n), markup);
        },
        notice.release());
}

// The thread is detached and may outlive the caller's context, so it captures the directory,
// version and feed by value. Each way through it answers once: with the settings error, the
// check's error or the result as JSON.
void check_for_update(const PluginContext& context, PluginAnswer answer) {
    try {
        // Downloads must not hold the window: the check runs on a thread of its own.
        std::thread([data_dir = context.data_dir, version = context.version, feed = context.feed,
                     answer = std::move(answer)] {
            auto settings = updater::load_settings(data_dir);
            if (!settings) {
                answer(std::unexpected(settings.error()));
                return;
            }
            auto found = updater::check(managed::with_feed(feed, *settings), version, updater::curl_fetcher());
            if (!found) {
                answer(std::unexpected(found.error()));
                return;
            }
            answer(found->to_json());
        }).detach();
    } catch (const std::system_error&) {
        // Reached when no thread could be started. The answer has already moved into the closure
        // by then, so the page could no longer be told.
        std::fputs("failed to spawn thread\n", stderr);
        std::abort();
    }
}

}  // namespace

// The handler keeps its own copy of the context, so the caller's may go. Names are compared
// exactly and each branch returns, so a call is handled by one branch at most.
PluginHandler make_plugins(PluginContext context) {
    return [context](const std::string& name, const Json& args, PluginAnswer answer) {
        if (name == "plugin:app|version") return answer(Json(context.version));
        if (name == "plugin:app|name") return answer(Json(std::string(app_name::DISPLAY_NAME)));
        if (name == "plugin:path|app_data_dir") return answer(Json(context.data_dir.string()));
        if (name == "plugin:dialog|message") return message_dialog(context, args, std::move(answer));
        if (name == "plugin:dialog|open") return file_dialog(context, args, std::move(answer), false);
        if (name == "plugin:dialog|save") return file_dialog(context, args, std::move(answer), true);
        if (name == "plugin:notification|notify") return notify(args, std::move(answer));
        // This and the next are fixed answers that ask nobody; whether notifications work shows
        // only in the answer to notify.
        if (name == "plugin:notification|is_permission_granted") return answer(Json(true));
        if (name == "plugin:notification|request_permission") return answer(Json("granted"));
        if (name == "plugin:process|exit") {
            // Anything but an integer gives 0: {"code": 3} exits with 3, {"code": "3"} with 0.
            int code = args.is_object() && args.contains("code") && args["code"].is_number_integer()
                           ? args["code"].get<int>()
                           : 0;
            // Answered before the exit is requested, while there is still a page to hear it;
            // restart below keeps the same order.
            answer(Json(nullptr));
            if (context.window) context.window->request_exit(code);
            return;
        }
        if (name == "plugin:process|restart") {
            answer(Json(nullptr));
            if (context.restart) context.restart();
            return;
        }
        if (name == "plugin:updater|check") return check_for_update(context, std::move(answer));
        if (name == "plugin:updater|download" || name == "plugin:updater|install" ||
            name == "plugin:updater|download_and_install")
            return answer(fail("Installing updates from inside the app is not offered on this system; "
                               "install the new version with your package manager or from the download page."));
        // Only a window that has a report offers the next call; without one the name falls through
        // to the not found answer, like an unknown name.
        E2eReport* report = context.window ? context.window->report() : nullptr;
        if (report && name == "plugin:e2e|report") {
            report->write("page", args);
            return answer(Json(nullptr));
        }
        answer(fail(bridge::not_found_text(name)));
    };
}

}  // namespace corvex::shell
