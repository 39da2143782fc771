#include "shell/window.hpp"

#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <mutex>
#include <system_error>
#include <thread>

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include "base/base64.hpp"
#include "base/json_parse.hpp"
#include "base/json_raw.hpp"
#include "base/utf8.hpp"
#include "command/dispatch.hpp"
#include "media/cloudmedia.hpp"
#include "shell/app_name.hpp"
#include "shell/app_scheme.hpp"
#include "shell/assets.hpp"
#include "shell/bridge.hpp"
#include "shell/e2e_report.hpp"
#include "shell/frame_guard.hpp"
#include "shell/guard.hpp"
#include "shell/mapped_bytes.hpp"
#include "shell/posted.hpp"
#include "shell/web_process/page_bytes_protocol.hpp"
#include "shell/window_fit.hpp"

namespace corvex::shell {

namespace {

frame_guard::Started started_of(WebKitNavigationType type) {
    switch (type) {
        case WEBKIT_NAVIGATION_TYPE_LINK_CLICKED: return frame_guard::Started::link_clicked;
        case WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED: return frame_guard::Started::form_submitted;
        case WEBKIT_NAVIGATION_TYPE_BACK_FORWARD: return frame_guard::Started::back_forward;
        case WEBKIT_NAVIGATION_TYPE_RELOAD: return frame_guard::Started::reload;
        case WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED: return frame_guard::Started::form_resubmitted;
        case WEBKIT_NAVIGATION_TYPE_OTHER: break;
    }
    return frame_guard::Started::other;
}

constexpr int DEFAULT_WIDTH = 1480;
constexpr int DEFAULT_HEIGHT = 920;
constexpr int MIN_WIDTH = 360;
constexpr int MIN_HEIGHT = 480;
constexpr size_t MAX_MEDIA_REQUEST_BODY = 1 << 20;
constexpr double FOOTPRINT_POLL_SECONDS = 300;

// A weak reference that many threads may hold; cleared when the last holder lets go.
using SharedWeak = std::shared_ptr<GWeakRef>;

SharedWeak make_weak(gpointer object) {
    auto* ref = new GWeakRef;
    g_weak_ref_init(ref, object);
    return SharedWeak(ref, [](GWeakRef* r) {
        g_weak_ref_clear(r);
        delete r;
    });
}

// Runs `fn` on the GTK thread with the object, unless the object is gone by
// then. The data travels with a destroy-notify, so it is freed whether or not
// the callback ever runs.
void hop_to_gtk(SharedWeak target, std::function<void(GObject*)> fn, guint delay_ms = 0) {
    struct Hop {
        SharedWeak target;
        std::function<void(GObject*)> fn;
    };
    auto* hop = new Hop{std::move(target), std::move(fn)};
    auto run = [](gpointer data) -> gboolean {
        auto* h = static_cast<Hop*>(data);
        if (gpointer object = g_weak_ref_get(h->target.get())) {
            h->fn(G_OBJECT(object));
            g_object_unref(object);
        }
        return G_SOURCE_REMOVE;
    };
    auto drop = [](gpointer data) { delete static_cast<Hop*>(data); };
    if (delay_ms == 0)
        g_idle_add_full(G_PRIORITY_DEFAULT, run, hop, drop);
    else
        g_timeout_add_full(G_PRIORITY_DEFAULT, delay_ms, run, hop, drop);
}

// What goes to the page: the records of events and answers in the order they
// were given, the bytes of the terminal output among them, and the receipts of
// that output. Any thread adds; one hop to the GTK thread takes all that waits
// and sends it to the web process module as one batch, however much came in
// meanwhile, so a busy terminal costs one message per hop rather than one per
// chunk. A terminal's output that follows its own in the batch lengthens the
// record before it: the page hears one event for it, one array of its bytes
// rather than many small ones. The receipts are dropped once the page has run
// the batch (or could not), which releases terminals held back. One batch is
// on its way at a time: what comes meanwhile goes in the next, so a flood
// costs the window and the page a message per run of the page, not one per
// read of the terminal (each message has a fixed cost on both sides), and a
// batch waits until OUTPUT_GAP_MS after the one before unless one of the two
// answers a call. A key's echo goes at once, past the gap and past one batch
// on its way: with terminals streaming behind the typed one it waited for
// them 1.7 ms at the median and 18 ms at the 99th percentile on four loaded
// cores, longer than all the rest of its way from the terminal to the page.
// The page still meets every record in order: its messages arrive in the
// order they were sent.
//
// A flood's batches are megabytes each. Their output bytes live in pages of
// their own (mapped_bytes), which go back to the system as each batch goes;
// in malloc's arenas they stayed resident after the flood (about 9 MB after
// 256 MB through one terminal). GLib's copy of each message is made on this
// thread, in the main arena, and raises glibc's trim threshold past its size,
// so once the flood is over the queue gives that arena's free pages back
// once; the flood itself keeps reusing them.
constexpr std::size_t FLOOD_BATCH_BYTES = 1 << 20;
constexpr guint FLOOD_REST_MS = 250;

class PageQueue : public std::enable_shared_from_this<PageQueue> {
public:
    explicit PageQueue(SharedWeak view) : m_view(std::move(view)) {}

    void add(std::string_view record, bool answer = false) {
        {
            std::lock_guard lock(m_mutex);
            if (m_closed) return;
            m_batch.append(record);
            m_last_output.reset();
            m_answered = m_answered || answer;
            // An answer waiting out the gap goes now; an event waits with the output.
            if (std::exchange(m_hop_pending, true) && !(m_pacing && answer)) return;
        }
        hop();
    }

    // An answer: a large one's value goes with the terminal bytes, in order.
    void add_answer(bridge::AnswerParts answer) {
        if (answer.bytes.empty()) return add(answer.record, true);
        {
            std::lock_guard lock(m_mutex);
            if (m_closed) return;
            m_batch.append(answer.record);
            m_bytes.append(answer.bytes);
            m_last_output.reset();
            m_answered = true;
            if (std::exchange(m_hop_pending, true) && !m_pacing) return;
        }
        hop();
    }

    void add_output(std::string_view id, std::string_view bytes, std::shared_ptr<void> receipt, bool echo) {
        {
            std::lock_guard lock(m_mutex);
            if (m_closed) return;  // the receipt goes with the return
            if (m_last_output && m_last_output->id == id) {
                m_batch.resize(m_last_output->at);
                m_last_output->size += bytes.size();
            } else {
                m_last_output = LastOutput{.id = std::string(id), .at = m_batch.size(), .size = bytes.size()};
            }
            m_batch.append(bridge::output_record(id, m_last_output->size));
            m_bytes.append(bytes);
            m_echo = m_echo || echo;
            if (receipt) m_receipts.push_back(std::move(receipt));
            if (std::exchange(m_hop_pending, true) && !echo) return;
        }
        hop();
    }

    // The window is going: what waits is dropped, and so is all that comes later.
    void close() {
        std::vector<std::shared_ptr<void>> dropped;
        std::lock_guard lock(m_mutex);
        m_closed = true;
        m_batch.clear();
        m_batch.shrink_to_fit();
        m_bytes = mapped_bytes::Buffer();
        m_last_output.reset();
        dropped.swap(m_receipts);
    }

private:
    using Receipts = std::vector<std::shared_ptr<void>>;

    // The batch's last record when it is a terminal's output: where it starts and the size it gives.
    struct LastOutput {
        std::string id;
        std::size_t at = 0;
        std::size_t size = 0;
    };

    void hop() {
        // The hop keeps the queue, not the view: what waits is taken (and, with
        // the view gone, dropped) whenever the loop runs it.
        auto* self = new std::shared_ptr<PageQueue>(shared_from_this());
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                (*static_cast<std::shared_ptr<PageQueue>*>(data))->flush();
                return G_SOURCE_REMOVE;
            },
            self, [](gpointer data) { delete static_cast<std::shared_ptr<PageQueue>*>(data); });
    }

    // A string's bytes as a GVariant of `type`, without a copy.
    static GVariant* variant_of(std::string* owned, const GVariantType* type) {
        GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                                   [](gpointer text) { delete static_cast<std::string*>(text); }, owned);
        GVariant* out = g_variant_new_from_bytes(type, bytes, TRUE);
        g_bytes_unref(bytes);
        return out;
    }

    // Pages of output as a GVariant byte string, without a copy; unmapped when the variant goes.
    static GVariant* variant_of(mapped_bytes::Pages pages) {
        if (!pages.data) return g_variant_new_from_data(G_VARIANT_TYPE_BYTESTRING, "", 0, TRUE, nullptr, nullptr);
        auto* owned = new mapped_bytes::Pages(pages);
        GBytes* bytes = g_bytes_new_with_free_func(owned->data, owned->size, [](gpointer data) {
            auto* p = static_cast<mapped_bytes::Pages*>(data);
            mapped_bytes::unmap(*p);
            delete p;
        }, owned);
        GVariant* out = g_variant_new_from_bytes(G_VARIANT_TYPE_BYTESTRING, bytes, TRUE);
        g_bytes_unref(bytes);
        return out;
    }

    // On the GTK thread. While a batch is on its way, or the next waits out
    // the gap, the hop stays pending, so nothing else hops; the reply or
    // the gap's end sends what came meanwhile.
    void flush() {
        auto* batch = new std::string;
        mapped_bytes::Pages output;
        Receipts receipts;
        bool answered = false;
        {
            std::lock_guard lock(m_mutex);
            // Only an answer, and what follows it (a key's echo after the
            // answer to the key), goes before the gap is over: the events
            // that come during a flood (a channel's state, an agent's status)
            // do not let its output through more often.
            const bool paced = !m_answered && !m_sent_answered && !m_echo;
            const gint64 wait_us = paced ? m_sent_at + gint64{OUTPUT_GAP_MS} * 1000 - g_get_monotonic_time() : 0;
            const bool room = m_in_flight == 0 || (m_echo && m_in_flight < 2);
            if (!room || (paced && (m_pacing || wait_us > 0))) {
                delete batch;
                if (room && !m_pacing) {
                    m_pacing = true;
                    pace(wait_us);
                }
                return;
            }
            batch->swap(m_batch);
            output = m_bytes.take();
            receipts.swap(m_receipts);
            m_last_output.reset();
            m_hop_pending = false;
            m_echo = false;
            answered = std::exchange(m_answered, false);
        }
        gpointer view = g_weak_ref_get(m_view.get());
        if (!view || batch->empty()) {
            delete batch;
            mapped_bytes::unmap(output);
            if (view) g_object_unref(view);
            return;
        }
        {
            std::lock_guard lock(m_mutex);
            ++m_in_flight;
            m_sent_at = g_get_monotonic_time();
            m_sent_answered = answered;
        }
        m_flooded = m_flooded || batch->size() + output.size >= FLOOD_BATCH_BYTES;
        batch->push_back('\0');  // a serialised string ends in its NUL
        GVariant* children[] = {variant_of(batch, G_VARIANT_TYPE_STRING), variant_of(output)};
        // The message takes the floating tuple.
        WebKitUserMessage* message =
            webkit_user_message_new(page_bytes::BATCH_NAME.data(), g_variant_new_tuple(children, 2));
        webkit_web_view_send_message_to_page(
            WEBKIT_WEB_VIEW(view), message, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                GError* error = nullptr;
                WebKitUserMessage* reply =
                    webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(source), result, &error);
                if (reply) {
                    GVariant* why = webkit_user_message_get_parameters(reply);
                    const char* text = why && g_variant_is_of_type(why, G_VARIANT_TYPE_STRING)
                                           ? g_variant_get_string(why, nullptr) : "no answer";
                    // The page threw or was not ours; its events are lost either way.
                    if (*text) std::fprintf(stderr, "the page did not take its events: %s\n", text);
                    g_object_unref(reply);
                }
                if (error) {
                    if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
                        std::fprintf(stderr, "the page did not take its events: %s\n", error->message);
                    g_error_free(error);
                }
                auto* sent = static_cast<Sent*>(data);
                auto queue = std::move(sent->queue);
                delete sent;  // the receipts go before the next batch is sent
                queue->arrived();
            },
            new Sent{.queue = shared_from_this(), .receipts = std::move(receipts)});
        g_object_unref(view);
    }

    // The batch on its way was run by the page (or could not be): what came meanwhile goes now.
    void arrived() {
        bool waiting = false;
        {
            std::lock_guard lock(m_mutex);
            --m_in_flight;
            waiting = m_hop_pending;
        }
        if (waiting) flush();
        else rest_after_flood();
    }

    // Nothing on its way after large batches: their freed pages go back to the
    // system once the queue has stayed quiet FLOOD_REST_MS. Output that comes
    // meanwhile puts it off to the next quiet moment.
    void rest_after_flood() {
        if (!m_flooded || m_rest_timer) return;
        auto* self = new std::shared_ptr<PageQueue>(shared_from_this());
        m_rest_timer = g_timeout_add_full(
            G_PRIORITY_LOW, FLOOD_REST_MS,
            [](gpointer data) -> gboolean {
                auto& queue = *static_cast<std::shared_ptr<PageQueue>*>(data);
                queue->m_rest_timer = 0;
                bool busy = false;
                {
                    std::lock_guard lock(queue->m_mutex);
                    busy = queue->m_in_flight > 0 || queue->m_hop_pending;
                }
                if (!busy) {
                    queue->m_flooded = false;
                    ::malloc_trim(0);
                }
                return G_SOURCE_REMOVE;
            },
            self, [](gpointer data) { delete static_cast<std::shared_ptr<PageQueue>*>(data); });
    }

    // Runs flush() once the gap after the last batch is over.
    void pace(gint64 wait_us) {
        auto* self = new std::shared_ptr<PageQueue>(shared_from_this());
        g_timeout_add_full(
            G_PRIORITY_DEFAULT, static_cast<guint>((wait_us + 999) / 1000),
            [](gpointer data) -> gboolean {
                auto& queue = *static_cast<std::shared_ptr<PageQueue>*>(data);
                {
                    std::lock_guard lock(queue->m_mutex);
                    queue->m_pacing = false;
                }
                queue->flush();
                return G_SOURCE_REMOVE;
            },
            self, [](gpointer data) { delete static_cast<std::shared_ptr<PageQueue>*>(data); });
    }

    struct Sent {
        std::shared_ptr<PageQueue> queue;
        Receipts receipts;
    };

    SharedWeak m_view;
    std::mutex m_mutex;
    std::string m_batch;
    mapped_bytes::Buffer m_bytes;
    Receipts m_receipts;
    std::optional<LastOutput> m_last_output;
    bool m_hop_pending = false;
    int m_in_flight = 0;  // batches sent whose replies are not here yet: one, or two with an echo
    bool m_pacing = false;  // the waiting batch waits out the gap after the last
    gint64 m_sent_at = 0;       // when the last batch was sent (monotonic µs)
    bool m_answered = false;       // the waiting batch holds an answer to a call
    bool m_sent_answered = false;  // the last batch sent held an answer
    bool m_echo = false;           // the waiting batch holds a key's echo
    bool m_closed = false;
    // On the GTK thread only.
    bool m_flooded = false;  // a large batch went since the pages were last given back
    guint m_rest_timer = 0;  // gives them back once the queue stays quiet
};

// A focused field's caret that blinks costs a composited frame per blink,
// drawn in software: about a per cent of a core for a window at rest. With
// blinking switched off WebKit's caret animator, once any rendering update
// comes while a field has the focus, asks for another at once, and so draws
// every frame at rest (4-6 % of a core) until the focus or the selection
// moves. A blink days long draws neither: the caret stays on and the
// animator waits out its interval. Set before the page's first process
// starts; an application's setting also outranks the desktop's.
constexpr gint CARET_BLINK_MS = G_MAXINT / 4;  // about six days, safe to double in GTK's own fields

void steady_caret() {
    if (GtkSettings* settings = gtk_settings_get_default())
        g_object_set(settings, "gtk-cursor-blink", TRUE, "gtk-cursor-blink-time", CARET_BLINK_MS, nullptr);
}

// WebKit fades an overlay scrollbar in on every scroll and out two seconds
// later, a second each way; each step of the fade composites the whole
// window, in software where there is no GPU: one scroll of a list cost two
// cores for four seconds after it. Scrollbars that stay drawn cost nothing
// once the scroll is painted. Set before the page's first process starts.
void classic_scrollbars() {
    if (GtkSettings* settings = gtk_settings_get_default())
        g_object_set(settings, "gtk-overlay-scrolling", FALSE, nullptr);
}

GdkRGBA gdk_colour(first_show::Rgba c) {
    return GdkRGBA{c.red / 255.0, c.green / 255.0, c.blue / 255.0, c.alpha / 255.0};
}

std::string origin_text(const frame_guard::Origin& o) {
    std::string out = o.scheme + "://" + o.host;
    if (o.port >= 0) out += ":" + std::to_string(o.port);
    return out;
}

bool is_app_page(const char* uri) {
    if (!uri) return false;
    auto origin = frame_guard::origin_of(uri);
    auto app = app_origin();
    return origin && origin->scheme == app.scheme && origin->host == app.host && origin->port == -1;
}

// The stream owns the bytes themselves: a 40 MiB image is held once, not
// copied again for the web view.
GInputStream* stream_of(std::string bytes, gsize* length) {
    *length = bytes.size();
    auto* owned = new std::string(std::move(bytes));
    GBytes* data = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                              [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
    g_bytes_unref(data);
    return stream;
}

void finish_request(WebKitURISchemeRequest* request, int status, const std::string& reason,
                    const std::string& content_type, const media::Headers& headers, std::string body) {
    gsize length = 0;
    GInputStream* stream = stream_of(std::move(body), &length);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(length));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason.empty() ? nullptr : reason.c_str());
    if (!content_type.empty()) webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
    SoupMessageHeaders* soup_headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : headers) soup_message_headers_append(soup_headers, name.c_str(), value.c_str());
    // The headers replace the response's own, its type among them: without it
    // again here, stylesheets are not applied and scripts are sniffed.
    if (!content_type.empty()) soup_message_headers_replace(soup_headers, "Content-Type", content_type.c_str());
    webkit_uri_scheme_response_set_http_headers(response, soup_headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

media::Request media_request_of(WebKitURISchemeRequest* request) {
    media::Request out;
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    out.method = method ? method : "GET";
    out.uri = webkit_uri_scheme_request_get_uri(request);
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
        soup_message_headers_foreach(
            headers,
            [](const char* name, const char* value, gpointer data) {
                static_cast<media::Headers*>(data)->emplace_back(name, value);
            },
            &out.headers);
    }
    return out;
}

std::string read_body(GInputStream* stream) {
    std::string body;
    if (!stream) return body;
    char buffer[16384];
    while (body.size() < MAX_MEDIA_REQUEST_BODY) {
        gssize n = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, nullptr);
        if (n <= 0) break;
        body.append(buffer, static_cast<size_t>(n));
    }
    return body;
}

// The folder of the web process module: beside the program (a build), or in
// its lib folder (an installed program).
std::optional<std::filesystem::path> page_bytes_folder() {
    std::error_code ec;
    const auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    const auto beside = program.parent_path();
    for (const auto& folder : {beside / page_bytes::MODULE_FOLDER,
                               beside.parent_path() / "lib" / "corvex-workspace" / page_bytes::MODULE_FOLDER})
        if (std::filesystem::is_regular_file(folder / page_bytes::MODULE_FILE, ec)) return folder;
    return std::nullopt;
}


}  // namespace

struct MainWindow::Impl {
    MainWindow* self = nullptr;
    SharedWeak weak_view;
    std::shared_ptr<PageQueue> page;  // events and answers on their way to the page
    SharedWeak weak_window;
    GtkAccelGroup* accels = nullptr;
    std::map<std::string, GtkWidget*> menu_items;

    // Every page script call ends here, on the GTK thread.
    static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer);
    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer);
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer);
    static void on_destroyed(GtkWidget*, gpointer);
    static void on_app_scheme(WebKitURISchemeRequest*, gpointer);
    static void on_media_scheme(WebKitURISchemeRequest*, gpointer);
    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession*, gpointer);
    static WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer);
    static void on_view_close(WebKitWebView*, gpointer);

    // `message_bytes`: the size of the posted message's text.
    void handle_call(bridge::Message message, std::size_t message_bytes);
    void report(std::string_view kind, const Json& fields) const {
        if (self->m_options.report) self->m_options.report->write(kind, fields);
    }
};

void MainWindow::Impl::on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    MainWindow* self = impl->self;
    const char* page = self->m_view ? webkit_web_view_get_uri(self->m_view) : nullptr;
    if (!is_app_page(page)) {
        std::fprintf(stderr, "bridge: refused a call from a page that is not the app's (%s)\n", page ? page : "none");
        impl->report("refused", {{"reason", "page is not the app's"}, {"page", page ? page : ""}});
        return;
    }
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    Posted posted = read_posted(value, self->m_bridge_key);
    if (posted.unwritable) {
        // Deeper than the engine can write out: refused from the message's own key and id.
        std::fprintf(stderr, "bridge: refused a call that could not be written out: %s\n",
                     utf8::shortened(posted.why).c_str());
        if (!posted.refusal) {
            impl->report("refused", {{"reason", posted.why}});
            return;
        }
        impl->report("refused", {{"reason", posted.why}, {"answered", true}});
        impl->page->add_answer({.record = std::move(*posted.refusal), .bytes = {}});
        return;
    }
    const std::string& text = posted.text;
    auto message = bridge::read_message(text, self->m_bridge_key);
    if (!message) {
        // A call of the app's own page that could not be read (arguments
        // nested too deeply, half of a surrogate pair) is rejected with a
        // sentence, so its promise settles.
        if (auto record = bridge::refusal_record(text, self->m_bridge_key, message.error())) {
            std::fprintf(stderr, "bridge: refused a call that could not be read: %s\n",
                         utf8::shortened(message.error()).c_str());
            impl->report("refused", {{"reason", message.error()}, {"answered", true}});
            impl->page->add_answer({.record = std::move(*record), .bytes = {}});
            return;
        }
        // Only the top frame's own script holds the key: anything else is a
        // sub-frame or a forged message, and it gets no answer at all.
        std::fprintf(stderr, "bridge: refused a call from outside the app's main frame: %s\n",
                     message.error().c_str());
        impl->report("refused", {{"reason", message.error()}});
        return;
    }
    impl->handle_call(std::move(*message), text.size());
}

void MainWindow::Impl::handle_call(bridge::Message message, std::size_t message_bytes) {
    // One answer per call: a second one is dropped with a line on stderr.
    struct Once {
        std::string id;
        std::string name;
        std::atomic<bool> sent{false};
        std::shared_ptr<PageQueue> page;
        std::shared_ptr<E2eReport> report;
        // A call that carried a megabyte or more: its copies were made on the
        // worker thread that ran it, whose arena glibc keeps whole, so once
        // it is answered the pages go back to the system. (Five parallel
        // 10 MB calls left the process hundreds of MB larger for good.)
        bool large = false;
        ~Once() {
            if (large) ::malloc_trim(0);
        }
        void send(const Result<Json>& result) {
            if (sent.exchange(true)) {
                std::fprintf(stderr, "bridge: a second answer to %s was dropped\n", name.c_str());
                return;
            }
            if (report)
                report->write("answer", {{"name", name}, {"ok", result.has_value()},
                                         {"value", result ? json_raw::answer_value(*result) : result.error().rejection_value()}});
            // Through the events' queue: an answer never overtakes an event sent before it.
            page->add_answer(bridge::answer_parts(id, result));
        }
    };
    auto once = std::make_shared<Once>();
    once->id = message.id;
    once->name = message.name;
    once->page = page;
    once->report = self->m_options.report;
    once->large = message_bytes >= (1u << 20);
    report("call", {{"name", message.name}});

    if (message.name.starts_with("plugin:")) {
        const Json* given = command::payload_json(message.payload);
        Json args = given ? *given : Json::object();
        if (!self->m_plugins) {
            once->send(fail(bridge::not_found_text(message.name)));
            return;
        }
        self->m_plugins(message.name, args, [once](Result<Json> r) { once->send(r); });
        return;
    }
    bool found = self->m_dispatcher &&
                 self->m_dispatcher->dispatch(message.name, std::move(message.payload),
                                              [once](Result<Json> r) { once->send(r); });
    if (!found) once->send(fail(bridge::not_found_text(message.name)));
}

gboolean MainWindow::Impl::on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                            WebKitPolicyDecisionType type, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        // No second window: links meant for one go through the app's own commands.
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    const char* current = webkit_web_view_get_uri(view);
    // The same rule for the top-level page and for every frame in it (the
    // decision does not say which frame it is for): frames here are inert
    // answer pages and probes, whose links have nowhere to go either.
    if (uri && answer_page::navigation_allowed(uri) &&
        frame_guard::start_allowed(started_of(webkit_navigation_action_get_navigation_type(action)), uri,
                                   current ? current : "")) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    std::fprintf(stderr, "navigation refused: %s\n", uri ? uri : "(no address)");
    impl->report("navigation-refused", {{"uri", uri ? uri : ""}});
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

void MainWindow::Impl::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    auto* impl = static_cast<Impl*>(data);
    const char* uri = webkit_web_view_get_uri(view);
    impl->report("load-finished", {{"uri", uri ? uri : ""}});
    impl->self->m_first_show.after_load();
}

void MainWindow::Impl::on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                                 gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    std::fprintf(stderr, "the page's process ended (%s); loading the page again\n",
                 reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "ended");
    impl->report("web-process-terminated", Json::object());
    webkit_web_view_reload(view);
}

gboolean MainWindow::Impl::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    // Closing the window asks for an exit; the window goes once the exit is decided.
    auto* impl = static_cast<Impl*>(data);
    impl->report("close-requested", Json::object());
    if (impl->self->m_on_exit) impl->self->m_on_exit(std::nullopt);
    return TRUE;
}

void MainWindow::Impl::on_destroyed(GtkWidget*, gpointer data) {
    // The window went without our asking: another program destroyed its X
    // window (GTK then destroys the widget). With no window and no page left
    // to hold an exit, it ends as a closed window with nothing unsaved does;
    // otherwise nothing could reach the exit any more, signals included.
    auto* impl = static_cast<Impl*>(data);
    MainWindow* self = impl->self;
    if (!self->m_window) return;  // our own destroy()
    self->m_window = nullptr;
    impl->page->close();
    self->m_view = nullptr;
    self->m_menu_bar = nullptr;
    self->m_box = nullptr;
    impl->menu_items.clear();
    impl->report("window-destroyed", Json::object());
    std::fprintf(stderr, "the window was destroyed from outside; quitting\n");
    // Not inside the widget's own destruction: from the loop, once it is done.
    g_idle_add(
        +[](gpointer me) -> gboolean {
            auto* window = static_cast<MainWindow*>(me);
            if (window->m_on_exit) window->m_on_exit(0);
            return G_SOURCE_REMOVE;
        },
        self);
}

void MainWindow::Impl::on_app_scheme(WebKitURISchemeRequest* request, gpointer) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto asset = find_asset(path ? path : "/");
    if (!asset) {
        finish_request(request, 404, "Not Found", "text/plain; charset=utf-8", {}, "Not found");
        return;
    }
    std::string bytes = inflate(*asset);
    if (bytes.size() != asset->size) {
        finish_request(request, 500, "Internal Server Error", "text/plain; charset=utf-8", {},
                       "The app's page could not be unpacked.");
        return;
    }
    media::Headers headers{
        {"Content-Security-Policy", std::string(page_policy())},
        {"X-Content-Type-Options", "nosniff"},
    };
    finish_request(request, 200, "OK", std::string(mime_type_for(asset->path)), headers, std::move(bytes));
}

void MainWindow::Impl::on_media_scheme(WebKitURISchemeRequest* request, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    media::Request media_request = media_request_of(request);
    impl->report("media-request", {{"uri", media_request.uri}});
    g_object_ref(request);
    GInputStream* body = webkit_uri_scheme_request_get_http_body(request);  // (transfer full), may be null
    SharedWeak view = impl->weak_view;
    try {
        // Each request on a thread of its own, so a slow read never holds the window or other requests.
        std::thread([request, body, view, media_request = std::move(media_request)]() mutable {
            media_request.body = read_body(body);
            if (body) g_object_unref(body);
            media::Response response = media::serve(media_request);
            // The app's pages may read the answer; nobody else may.
            response.headers.emplace_back("Access-Control-Allow-Origin", origin_text(app_origin()));
            response.headers.emplace_back("Access-Control-Expose-Headers", "Content-Security-Policy");
            // Owns the request's reference until the answer is handed over (or dropped).
            struct Pending {
                Pending(WebKitURISchemeRequest* r, media::Response a) : request(r), response(std::move(a)) {}
                Pending(const Pending&) = delete;
                Pending& operator=(const Pending&) = delete;
                ~Pending() { g_object_unref(request); }
                WebKitURISchemeRequest* request;
                media::Response response;
            };
            auto pending = std::make_shared<Pending>(request, std::move(response));
            hop_to_gtk(view, [pending](GObject*) {
                auto& r = pending->response;
                finish_request(pending->request, r.status, r.reason, r.content_type, r.headers, std::move(r.body));
            });
        }).detach();
    } catch (const std::system_error&) {
        std::fputs("failed to spawn thread\n", stderr);
        std::abort();
    }
}

void MainWindow::Impl::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    // WebDriver holds the session to the capabilities' browser name and version.
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, AUTOMATION_BROWSER_NAME);
    unsigned major = 0, minor = 0, micro = 0;
    if (std::sscanf(impl->self->m_options.version.c_str(), "%u.%u.%u", &major, &minor, &micro) >= 1)
        webkit_application_info_set_version(info, static_cast<guint64>(major), static_cast<guint64>(minor),
                                            static_cast<guint64>(micro));
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(&Impl::on_automation_view), impl);
}

WebKitWebView* MainWindow::Impl::on_automation_view(WebKitAutomationSession*, gpointer data) {
    // The one window's view is the session's browsing context; no second window is made.
    return static_cast<Impl*>(data)->self->m_view;
}

void MainWindow::Impl::on_view_close(WebKitWebView*, gpointer data) {
    // The driver closed its browsing context: the app's orderly exit, with a
    // code, so unsaved files do not hold it.
    auto* impl = static_cast<Impl*>(data);
    impl->report("automation-close", Json::object());
    impl->self->request_exit(0);
}

MainWindow::MainWindow(WindowOptions options)
    : m_options(std::move(options)), m_gtk_thread(std::this_thread::get_id()), m_impl(std::make_unique<Impl>()) {
    m_impl->self = this;
}

std::unique_ptr<MainWindow> MainWindow::create(WindowOptions options) {
    std::unique_ptr<MainWindow> self(new MainWindow(std::move(options)));
    Impl* impl = self->m_impl.get();
    const auto& opts = self->m_options;

    steady_caret();
    classic_scrollbars();
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", (opts.data_dir / "webview").c_str(), "base-cache-directory",
        opts.cache_dir.c_str(), nullptr);
    // The engine measures its own footprint on the page's main thread by
    // reading /proc/self/smaps, which its allocator splits into thousands of
    // mappings: every measurement holds the page up for 30-70 ms. Its default
    // of every 30 s shows as a hitch in long scrolls and streams; every five
    // minutes it is rare, and machine-wide memory pressure is still watched
    // apart from it, from the UI process.
    WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_poll_interval(memory, FOOTPRINT_POLL_SECONDS);
    auto* context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                                    "memory-pressure-settings", memory, nullptr));
    webkit_memory_pressure_settings_free(memory);
    g_object_unref(data);
    // The web processes stay in their sandbox; only a test environment turns it
    // off, through WebKit's own variable.
    webkit_web_context_set_sandbox_enabled(context, TRUE);
    if (auto folder = page_bytes_folder()) {
        webkit_web_context_set_web_extensions_directory(context, folder->c_str());
        std::string prefix = std::string(APP_SCHEME) + "://" + APP_HOST + "/";
        webkit_web_context_set_web_extensions_initialization_user_data(context, g_variant_new_string(prefix.c_str()));
    } else {
        std::fprintf(stderr, "%s was not found beside the program: the page will get no events\n",
                     std::string(page_bytes::MODULE_FILE).c_str());
    }
    if (opts.automation) {
        webkit_web_context_set_automation_allowed(context, TRUE);
        g_signal_connect(context, "automation-started", G_CALLBACK(&Impl::on_automation_started), impl);
    }
    webkit_web_context_register_uri_scheme(context, APP_SCHEME, &Impl::on_app_scheme, impl, nullptr);
    webkit_web_context_register_uri_scheme(context, MEDIA_SCHEME, &Impl::on_media_scheme, impl, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, APP_SCHEME);
    webkit_security_manager_register_uri_scheme_as_secure(security, MEDIA_SCHEME);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, MEDIA_SCHEME);

    self->m_bridge_key = bridge::random_key();
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-received::corvex", G_CALLBACK(&Impl::on_script_message), impl);
    webkit_user_content_manager_register_script_message_handler(content, std::string(bridge::CHANNEL).c_str());
    std::string allow = std::string(APP_SCHEME) + "://" + APP_HOST + "/*";
    const gchar* allow_list[] = {allow.c_str(), nullptr};
    std::string script = bridge::page_script(self->m_bridge_key);
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);
    // Answer pages run in frames of every origin: the guard goes into all of
    // them before their own scripts.
    const std::string guard(answer_page::INIT_SCRIPT);
    WebKitUserScript* guard_script =
        webkit_user_script_new(guard.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, guard_script);
    webkit_user_script_unref(guard_script);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_webrtc(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, g_getenv("CORVEX_DEVTOOLS") != nullptr);

    self->m_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                                content, "settings", settings, "is-controlled-by-automation",
                                                opts.automation ? TRUE : FALSE, nullptr));
    g_object_unref(settings);
    g_object_unref(content);
    g_object_unref(context);
    impl->weak_view = make_weak(self->m_view);
    impl->page = std::make_shared<PageQueue>(impl->weak_view);
    g_signal_connect(self->m_view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), impl);
    g_signal_connect(self->m_view, "load-changed", G_CALLBACK(&Impl::on_load_changed), impl);
    g_signal_connect(self->m_view, "web-process-terminated", G_CALLBACK(&Impl::on_web_process_terminated), impl);
    if (opts.automation) g_signal_connect(self->m_view, "close", G_CALLBACK(&Impl::on_view_close), impl);

    self->m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    impl->weak_window = make_weak(self->m_window);
    GtkWindow* window = GTK_WINDOW(self->m_window);
    gtk_window_set_title(window, std::string(app_name::DISPLAY_NAME).c_str());
    gtk_window_set_default_size(window, DEFAULT_WIDTH, DEFAULT_HEIGHT);
    GdkGeometry hints{};
    hints.min_width = MIN_WIDTH;
    hints.min_height = MIN_HEIGHT;
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    impl->accels = gtk_accel_group_new();
    gtk_window_add_accel_group(window, impl->accels);
    g_signal_connect(self->m_window, "delete-event", G_CALLBACK(&Impl::on_delete), impl);
    g_signal_connect(self->m_window, "destroy", G_CALLBACK(&Impl::on_destroyed), impl);

    auto* css = gtk_css_provider_new();
    self->m_css = css;
    gtk_style_context_add_provider(gtk_widget_get_style_context(self->m_window), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    (void)self->set_window_ground(first_show::DARK_GROUND);
    self->set_view_ground(first_show::DARK_GROUND);

    self->m_box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_end(GTK_BOX(self->m_box), GTK_WIDGET(self->m_view), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(self->m_window), self->m_box);
    // Everything inside is ready to be seen; the window itself waits for its first show.
    gtk_widget_show_all(self->m_box);
    return self;
}

MainWindow::~MainWindow() {
    retire();
    destroy();
    if (m_css) g_object_unref(m_css);
    if (m_impl->accels) g_object_unref(m_impl->accels);
}

void MainWindow::destroy() {
    if (!m_window) return;
    GtkWidget* window = std::exchange(m_window, nullptr);
    m_impl->page->close();
    m_view = nullptr;
    m_menu_bar = nullptr;
    m_box = nullptr;
    m_impl->menu_items.clear();
    gtk_widget_destroy(window);
}

void MainWindow::deliver(command::Event event, const Json& payload) {
    if (m_options.report)
        m_options.report->write("emit", {{"event", event.str()}, {"payload", json_raw::answer_value(payload)}});
    m_impl->page->add(bridge::event_record(event, payload));
}

void MainWindow::deliver_written(command::Event event, std::string text) {
    if (m_options.report) {
        auto payload = parse_json(text);
        m_options.report->write("emit", {{"event", event.str()}, {"payload", payload ? *payload : Json()}});
    }
    m_impl->page->add(bridge::event_text_record(event, text));
}

void MainWindow::emit_output(const std::string& id, std::string_view bytes, std::shared_ptr<void> receipt) {
    queue_output(id, bytes, std::move(receipt), false);
}

void MainWindow::emit_echo(const std::string& id, std::string_view bytes, std::shared_ptr<void> receipt) {
    queue_output(id, bytes, std::move(receipt), true);
}

void MainWindow::queue_output(const std::string& id, std::string_view bytes, std::shared_ptr<void> receipt, bool echo) {
    if (m_options.report)
        m_options.report->write("emit", {{"event", "pty-output"}, {"payload", {{"id", id}, {"data", base64::encode(bytes)}}}});
    m_impl->page->add_output(id, bytes, std::move(receipt), echo);
}

bool MainWindow::set_window_ground(first_show::Rgba c) {
    if (!m_css) return false;
    std::string css = fmt::format("window {{ background-color: rgba({}, {}, {}, {:.3f}); }}", c.red, c.green, c.blue,
                                  c.alpha / 255.0);
    return gtk_css_provider_load_from_data(GTK_CSS_PROVIDER(m_css), css.c_str(), -1, nullptr);
}

void MainWindow::set_view_ground(first_show::Rgba c) {
    if (!m_view) return;
    GdkRGBA colour = gdk_colour(c);
    webkit_web_view_set_background_color(m_view, &colour);
}

Status MainWindow::show() {
    if (!m_window) return fail("The window is gone.");
    gtk_window_present(GTK_WINDOW(m_window));
    if (m_options.report) m_options.report->write("shown", Json::object());
    return {};
}

void MainWindow::run_later(std::chrono::milliseconds delay, std::function<void()> job) {
    hop_to_gtk(m_impl->weak_window, [job = std::move(job)](GObject*) { job(); },
               static_cast<guint>(std::max<long long>(1, delay.count())));
}

void MainWindow::request_exit(int code) {
    hop_to_gtk(m_impl->weak_window, [this, code](GObject*) {
        if (m_on_exit) m_on_exit(code);
    });
}

void MainWindow::request_close() {
    hop_to_gtk(m_impl->weak_window, [this](GObject*) {
        if (m_on_exit) m_on_exit(std::nullopt);
    });
}

void MainWindow::fit_to_monitor() {
    if (!m_window) return;
    gtk_widget_realize(m_window);
    fit_now();
    // Before the first map the window manager has not framed the window yet,
    // so its title bar and borders counted as none: measure them once mapped
    // and fit again.
    auto on_map = +[](GtkWidget* widget, GdkEvent*, gpointer data) -> gboolean {
        const auto match = static_cast<GSignalMatchType>(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_DATA);
        g_signal_handlers_disconnect_matched(widget, match, g_signal_lookup("map-event", GTK_TYPE_WIDGET), 0, nullptr,
                                             nullptr, data);
        static_cast<MainWindow*>(data)->fit_now();
        return FALSE;
    };
    g_signal_connect(m_window, "map-event", G_CALLBACK(on_map), this);
}

void MainWindow::fit_now() {
    GdkWindow* gdk_window = gtk_widget_get_window(m_window);
    GdkDisplay* display = gtk_widget_get_display(m_window);
    GdkMonitor* monitor = gdk_window ? gdk_display_get_monitor_at_window(display, gdk_window) : nullptr;
    if (!monitor) monitor = gdk_display_get_primary_monitor(display);
    if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return;
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    int inner_w = 0, inner_h = 0;
    gtk_window_get_size(GTK_WINDOW(m_window), &inner_w, &inner_h);
    GdkRectangle frame{0, 0, inner_w, inner_h};
    if (gdk_window) gdk_window_get_frame_extents(gdk_window, &frame);
    window_fit::Size outer{std::max(frame.width, inner_w), std::max(frame.height, inner_h)};
    auto fitted = window_fit::fitted_inner_size({area.width, area.height}, {inner_w, inner_h}, outer);
    if (!fitted) return;
    gtk_window_resize(GTK_WINDOW(m_window), fitted->width, fitted->height);
    int outer_w = fitted->width + (outer.width - inner_w);
    int outer_h = fitted->height + (outer.height - inner_h);
    gtk_window_move(GTK_WINDOW(m_window), area.x + (area.width - outer_w) / 2, area.y + (area.height - outer_h) / 2);
}

Status MainWindow::install_menu(const menu::Menu& model) {
    if (!m_window) return fail("The window is gone.");
    GtkWidget* bar = gtk_menu_bar_new();
    struct Activation {
        MainWindow* self;
        menu::Entry entry;
    };
    auto on_activate = +[](GtkMenuItem*, gpointer data) {
        auto* a = static_cast<Activation*>(data);
        MainWindow* self = a->self;
        const menu::Entry& entry = a->entry;
        if (entry.kind == menu::Kind::Item) {
            // The app's own entries only tell the front end; it decides what follows.
            if (auto event = menu::event_for(entry.id))
                self->emit(event->name, event->payload ? Json(std::string(*event->payload)) : Json(nullptr));
            return;
        }
        WebKitWebView* view = self->m_view;
        switch (entry.standard) {
        case menu::Standard::Quit:
        case menu::Standard::CloseWindow:
            if (self->m_on_exit) self->m_on_exit(std::nullopt);
            break;
        case menu::Standard::Undo: if (view) webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_UNDO); break;
        case menu::Standard::Redo: if (view) webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_REDO); break;
        case menu::Standard::Cut: if (view) webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_CUT); break;
        case menu::Standard::Copy: if (view) webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_COPY); break;
        case menu::Standard::Paste: if (view) webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_PASTE); break;
        case menu::Standard::SelectAll: if (view) webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_SELECT_ALL); break;
        case menu::Standard::Minimize: if (self->m_window) gtk_window_iconify(GTK_WINDOW(self->m_window)); break;
        case menu::Standard::Maximize:
            if (self->m_window) {
                if (gtk_window_is_maximized(GTK_WINDOW(self->m_window))) gtk_window_unmaximize(GTK_WINDOW(self->m_window));
                else gtk_window_maximize(GTK_WINDOW(self->m_window));
            }
            break;
        case menu::Standard::About: {
            GtkWidget* about = gtk_about_dialog_new();
            const auto& info = entry.about;
            gtk_about_dialog_set_program_name(GTK_ABOUT_DIALOG(about), info ? info->name.c_str() : "");
            if (info && !info->version.empty()) gtk_about_dialog_set_version(GTK_ABOUT_DIALOG(about), info->version.c_str());
            if (info && !info->copyright.empty()) gtk_about_dialog_set_copyright(GTK_ABOUT_DIALOG(about), info->copyright.c_str());
            if (info && !info->author.empty()) {
                const gchar* authors[] = {info->author.c_str(), nullptr};
                gtk_about_dialog_set_authors(GTK_ABOUT_DIALOG(about), authors);
            }
            // The application's default window icon, when the theme had it.
            if (const gchar* icon = gtk_window_get_default_icon_name())
                gtk_about_dialog_set_logo_icon_name(GTK_ABOUT_DIALOG(about), icon);
            if (self->m_window) gtk_window_set_transient_for(GTK_WINDOW(about), GTK_WINDOW(self->m_window));
            g_signal_connect(about, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
            gtk_widget_show(about);
            break;
        }
        case menu::Standard::None:
            break;
        }
    };

    std::function<Status(GtkWidget*, const std::vector<menu::Entry>&)> fill =
        [&](GtkWidget* shell, const std::vector<menu::Entry>& entries) -> Status {
        for (const auto& entry : entries) {
            GtkWidget* item = nullptr;
            switch (entry.kind) {
            case menu::Kind::Separator:
                item = gtk_separator_menu_item_new();
                break;
            case menu::Kind::Submenu: {
                item = gtk_menu_item_new_with_label(entry.text.c_str());
                GtkWidget* sub = gtk_menu_new();
                gtk_menu_set_accel_group(GTK_MENU(sub), m_impl->accels);
                TRY_VOID(fill(sub, entry.children));
                gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), sub);
                break;
            }
            case menu::Kind::Item:
            case menu::Kind::Standard: {
                item = gtk_menu_item_new_with_label(entry.text.c_str());
                auto* activation = new Activation{this, entry};
                g_signal_connect_data(item, "activate", G_CALLBACK(on_activate), activation,
                                      [](gpointer data, GClosure*) { delete static_cast<Activation*>(data); },
                                      GConnectFlags(0));
                if (!entry.accelerator.empty()) {
                    TRY(auto accel, menu::gtk_accelerator(entry.accelerator));
                    guint key = 0;
                    GdkModifierType mods{};
                    gtk_accelerator_parse(accel.c_str(), &key, &mods);
                    if (key == 0) return fail(fmt::format("The menu shortcut {} is not understood.", entry.accelerator));
                    gtk_widget_add_accelerator(item, "activate", m_impl->accels, key, mods, GTK_ACCEL_VISIBLE);
                }
                if (!entry.id.empty()) m_impl->menu_items[entry.id] = item;
                break;
            }
            }
            gtk_menu_shell_append(GTK_MENU_SHELL(shell), item);
        }
        return {};
    };
    Status filled = fill(bar, model);
    if (!filled) {
        gtk_widget_destroy(bar);
        m_impl->menu_items.clear();
        return filled;
    }
    if (m_menu_bar) gtk_widget_destroy(m_menu_bar);
    m_menu_bar = bar;
    gtk_box_pack_start(GTK_BOX(m_box), bar, FALSE, FALSE, 0);
    gtk_widget_show_all(bar);
    return {};
}

bool MainWindow::activate_menu(const std::string& id) {
    auto it = m_impl->menu_items.find(id);
    if (it == m_impl->menu_items.end()) return false;
    gtk_menu_item_activate(GTK_MENU_ITEM(it->second));
    return true;
}

void MainWindow::load_front_end() {
    if (!m_view) return;
    std::string uri = std::string(APP_SCHEME) + "://" + APP_HOST + "/index.html";
    if (m_options.report) uri += "?selftest";
    webkit_web_view_load_uri(m_view, uri.c_str());
}

}  // namespace corvex::shell
