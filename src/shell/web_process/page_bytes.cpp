// Loaded by the web process. Takes each batch of events, answers and terminal
// output the window sends to the page and hands it to the page's delivering
// function: the records as a string, the terminal bytes as one Uint8Array made
// here, so terminal output never becomes text (no Base64 to make, slice and
// decode, no short-lived strings for the collector). The reply goes once the
// page has run the batch (or could not), which is what releases terminals held
// back on the native side.
//
// Built as its own module, apart from the program's library: it lives in the
// web process and links WebKit's web process side only.
#include <cstring>
#include <string>
#include <string_view>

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

std::string deliver(WebKitWebPage* page, GVariant* parameters) {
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
            if (result) g_object_unref(result);
            if (JSCException* e = jsc_context_get_exception(context)) {
                failure = std::string("the page threw: ") + jsc_exception_get_message(e);
                jsc_context_clear_exception(context);
            }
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
    reply(message, deliver(page, webkit_user_message_get_parameters(message)));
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
}
