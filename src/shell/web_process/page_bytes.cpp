// Loaded by the web process. Takes each batch of events, answers and terminal
// output the window sends to the page and hands it to the page's delivering
// function: the records as a string, the terminal bytes as one Uint8Array made
// here, so terminal output never becomes text (no Base64 to make, slice and
// decode, no short-lived strings for the collector). The reply goes once the
// page has run the batch (or could not), which is what releases terminals held
// back on the native side. A page that cannot take more yet (its terminals'
// bytes wait to be parsed) answers the call with a promise: the reply then
// waits for it, and the terminals with it.
//
// Built as its own module, apart from the program's library: it lives in the
// web process and links WebKit's web process side only.
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <webkit2/webkit-web-extension.h>

#include "shell/web_process/page_bytes_protocol.hpp"

namespace {

namespace protocol = corvex::shell::page_bytes;

// "scheme://host/", the start of every address of the app's own pages.
std::string g_app_prefix;

void reply(WebKitUserMessage* message, const std::string& failure) {
    webkit_user_message_send_reply(
        message, webkit_user_message_new(protocol::REPLY_NAME.data(), g_variant_new_string(failure.c_str())));
}

// A batch whose reply waits for the page's promise. Replied once, when it
// settles either way, or when the page goes with it unsettled: a batch never
// goes without its reply. The page ran it in any case, so the reply says so.
struct Held {
    WebKitUserMessage* message;
    bool replied = false;
};

// The batches waiting: a page loaded anew lets them all go at once, not
// whenever its collector takes the old page's functions.
std::vector<Held*> g_waiting;

void settle(Held* held) {
    if (std::exchange(held->replied, true)) return;
    std::erase(g_waiting, held);
    reply(held->message, "");
}

// A new document in the main frame: the page that held them is gone.
void on_window_cleared(WebKitScriptWorld*, WebKitWebPage*, WebKitFrame* frame, gpointer) {
    if (!webkit_frame_is_main_frame(frame)) return;
    for (Held* held : std::vector(g_waiting)) settle(held);
}

void on_settled(JSCValue*, gpointer data) { settle(static_cast<Held*>(data)); }

void let_go(gpointer data) {
    auto* held = static_cast<Held*>(data);
    settle(held);
    g_object_unref(held->message);
    delete held;
}

// True when `value` is a promise (anything with a then method) whose
// settling now replies to `message` in its place.
bool reply_when_settled(JSCContext* context, JSCValue* value, WebKitUserMessage* message) {
    if (!value || !jsc_value_is_object(value)) return false;
    JSCValue* then = jsc_value_object_get_property(value, "then");
    const bool thenable = then && jsc_value_is_function(then);
    if (then) g_object_unref(then);
    if (!thenable) return false;
    auto* held = new Held{.message = WEBKIT_USER_MESSAGE(g_object_ref(message))};
    g_waiting.push_back(held);
    JSCValue* done = jsc_value_new_function(context, nullptr, G_CALLBACK(on_settled), held, let_go, G_TYPE_NONE, 1,
                                            JSC_TYPE_VALUE);
    JSCValue* chained =
        jsc_value_object_invoke_method(value, "then", JSC_TYPE_VALUE, done, JSC_TYPE_VALUE, done, G_TYPE_NONE);
    if (chained) g_object_unref(chained);
    g_object_unref(done);
    if (jsc_context_get_exception(context)) {
        // Its then threw: the batch was run all the same, so the reply goes now.
        jsc_context_clear_exception(context);
        settle(held);
    }
    return true;
}

// The batch's failure, or "" once the page ran it; `held` tells whether its
// reply waits for the page.
std::string deliver(WebKitWebPage* page, WebKitUserMessage* message, GVariant* parameters, bool& held) {
    if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(say)"))) return "the batch has the wrong shape";
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    WebKitFrame* frame = webkit_web_page_get_main_frame(page);
    G_GNUC_END_IGNORE_DEPRECATIONS
    // Only the app's own page has the delivering function; any other page
    // (a link followed, an error page) gets nothing.
    const char* uri = frame ? webkit_frame_get_uri(frame) : nullptr;
    if (!uri || std::string_view(uri).substr(0, g_app_prefix.size()) != g_app_prefix) return "the page is not the app's";
    JSCContext* context = webkit_frame_get_js_context(frame);
    if (!context) return "the page has no script context";

    GVariant* text = g_variant_get_child_value(parameters, 0);
    GVariant* blob = g_variant_get_child_value(parameters, 1);
    gsize size = 0;
    const void* data = g_variant_get_fixed_array(blob, &size, 1);
    std::string failure;
    JSCValue* ipc = jsc_context_get_value(context, protocol::PAGE_OBJECT.data());
    JSCValue* fn = jsc_value_is_object(ipc) ? jsc_value_object_get_property(ipc, protocol::PAGE_FUNCTION.data()) : nullptr;
    if (!fn || !jsc_value_is_function(fn)) {
        failure = "the page has no delivering function";
    } else {
        // From the bytes and their length: made from a C string, a large
        // answer's text went through UTF-16 first, 22-27 ms for 4 MiB against
        // 4 ms, on the page's thread.
        gsize length = 0;
        const char* chars = g_variant_get_string(text, &length);
        GBytes* record_bytes = g_bytes_new_static(chars, length);
        JSCValue* records = jsc_value_new_string_from_bytes(context, record_bytes);
        g_bytes_unref(record_bytes);
        // Made empty and filled: an array buffer over outside memory is
        // refused in the web process, so the bytes are copied once, here.
        JSCValue* bytes = jsc_value_new_typed_array(context, JSC_TYPED_ARRAY_UINT8, size);
        gsize room = 0;
        void* into = size ? jsc_value_typed_array_get_data(bytes, &room) : nullptr;
        if (size && (!into || room != size)) {
            failure = "the page could not hold the terminal bytes";
        } else {
            if (size) std::memcpy(into, data, size);
            JSCValue* result =
                jsc_value_function_call(fn, JSC_TYPE_VALUE, records, JSC_TYPE_VALUE, bytes, G_TYPE_NONE);
            if (JSCException* e = jsc_context_get_exception(context)) {
                failure = std::string("the page threw: ") + jsc_exception_get_message(e);
                jsc_context_clear_exception(context);
            } else {
                held = reply_when_settled(context, result, message);
            }
            if (result) g_object_unref(result);
        }
        g_object_unref(bytes);
        g_object_unref(records);
    }
    if (fn) g_object_unref(fn);
    g_object_unref(ipc);
    g_object_unref(context);
    g_variant_unref(blob);
    g_variant_unref(text);
    return failure;
}

gboolean on_user_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
    if (std::string_view(webkit_user_message_get_name(message)) != protocol::BATCH_NAME) return FALSE;
    bool held = false;
    std::string failure = deliver(page, message, webkit_user_message_get_parameters(message), held);
    if (!held) reply(message, failure);
    return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
    g_signal_connect(page, "user-message-received", G_CALLBACK(on_user_message), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                               const GVariant* data) {
    auto* value = const_cast<GVariant*>(data);
    if (!value || !g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) return;  // without its origin it serves nobody
    g_app_prefix = g_variant_get_string(value, nullptr);
    if (g_app_prefix.empty()) return;
    g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_cleared), nullptr);
}
