#include "companion/events.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>
#include <simdjson.h>

#include "base/json_fast.hpp"
#include "base/json_raw.hpp"
#include "base/poison_lock.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "command/call.hpp"
#include "companion/bus_view.hpp"
#include "companion/instance_channel.hpp"
#include "companion/instance_routes.hpp"

namespace corvex::instance {

std::atomic<std::uint64_t> NEXT_GENERATION{1};

namespace {

using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const Json* event_member(const Json& doc, const char* name) {
    if (!doc.is_object()) return nullptr;
    auto it = doc.find(name);
    return it == doc.end() ? nullptr : &*it;
}

bool event_is_text(const Json* v, std::string_view want) {
    return v && v->is_string() && v->get_ref<const std::string&>() == want;
}

Poisonable<std::vector<LiveStream>>& live_list() {
    static Poisonable<std::vector<LiveStream>> list;
    return list;
}

void emit(command::Host* app, command::Event event, const Json& payload) {
    if (!app) return;
    try {
        app->emit(event, payload);
    } catch (...) {
        // A front end that cannot take the event misses it; the stream goes on.
    }
}

std::string text_of(std::string_view s) {
    return Json(std::string(s)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

void emit_event(command::Host* app, std::string_view type, Json data, const std::string& root) {
    if (auto text = json_raw::written_text(data)) {
        // Data passed on as written: the payload is written around it, the
        // same text its value would be dumped as.
        if (!app) return;
        std::string payload = "{\"type\":" + text_of(type);
        payload += ",\"data\":";
        payload += *text;
        payload += ",\"project_root\":" + text_of(root) + "}";
        try {
            app->emit_written("corvex-event", std::move(payload));
        } catch (...) {
            // As `emit`: the front end misses it, the stream goes on.
        }
        return;
    }
    Json payload = Json::object();
    payload["type"] = std::string(type);
    payload["data"] = std::move(data);
    payload["project_root"] = root;
    emit(app, "corvex-event", payload);
}


// A chunk size: optional "+", 1 to 16 hexadecimal digits.
std::optional<std::uint64_t> chunk_size(std::string_view line) {
    std::string_view s = text::trim_ascii(line);
    if (auto semi = s.find(';'); semi != std::string_view::npos) s = text::trim_ascii(s.substr(0, semi));
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty() || s.size() > 16) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : s) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return std::nullopt;
        value = (value << 4) | static_cast<std::uint64_t>(d);
    }
    return value;
}

// The tool calls of one stream since the last report.
struct ToolCounter {
    std::mutex lock;
    std::optional<SteadyClock::time_point> first;  // guarded by lock
    std::uint64_t count = 0;                       // guarded by lock
    std::uint64_t tokens_original = 0;             // guarded by lock
    std::uint64_t tokens_saved = 0;                // guarded by lock

    void add(const Json& data) {
        std::lock_guard held(lock);
        if (!first) first = SteadyClock::now();
        count += 1;
        if (const Json* v = event_member(data, "tokens_original"); v && v->is_number_unsigned()) {
            tokens_original += v->get<std::uint64_t>();
        }
        if (const Json* v = event_member(data, "tokens_saved"); v && v->is_number_unsigned()) {
            tokens_saved += v->get<std::uint64_t>();
        }
    }

    // The batch when one is due: a second after the first call, or at the end.
    std::optional<Json> take(bool ending) {
        std::lock_guard held(lock);
        if (!first || (!ending && SteadyClock::now() - *first < 1s)) return std::nullopt;
        Json batch = Json::object();
        batch["count"] = count;
        batch["tokens_original"] = tokens_original;
        batch["tokens_saved"] = tokens_saved;
        first.reset();
        count = tokens_original = tokens_saved = 0;
        return batch;
    }
};

// Reports the stream's tool calls until its flag is cleared, then once more.
void report_tool_calls(command::Host* app, ToolCounter& counter, const std::atomic<bool>& running,
                       const std::string& root) {
    // Linux keeps 15 bytes of a thread's name.
    ::pthread_setname_np(::pthread_self(), "corvex-tool-cal");
    for (;;) {
        const bool go_on = running.load();
        if (auto batch = counter.take(!go_on)) emit_event(app, "tool_calls", std::move(*batch), root);
        if (!go_on) return;
        std::this_thread::sleep_for(250ms);
    }
}

// One stream's handling of its events.
class Handler {
public:
    Handler(command::Host* app, const StreamPlan& plan, const std::string& root, std::uint64_t generation,
            ToolCounter& counter)
        : m_app(app), m_plan(plan), m_root(root), m_generation(generation), m_counter(counter) {}

    bool live() const { return m_live; }

    void operator()(Event&& ev) {
        if (passed_on(m_plan, ev.name)) {
            emit_event(m_app, ev.name, std::move(ev.data), m_root);
        } else if (ev.name == "hello") {
            hello(ev.data);
        } else if (ev.name == "tool_call") {
            m_counter.add(ev.data);
        } else if (ev.name == "message" && m_plan.messages_view) {
            if (auto cache = bus_view::CACHE().lock()) {
                if ((*cache)->merge(ev.data, bus_view::now_us())) {
                    const Json* cursor = event_member(ev.data, "cursor");
                    (*cache)->take_cursor(cursor ? *cursor : Json());
                }
            }
            emit_event(m_app, "message", std::move(ev.data), m_root);
        } else if (ev.name == "snapshot" && m_plan.messages_view) {
            snapshot(ev.data);
            Json view = Json::object();
            const Json* v = event_member(ev.data, "view");
            const Json* mode = event_member(ev.data, "mode");
            view["view"] = v ? *v : Json();
            view["mode"] = mode ? *mode : Json();
            emit_event(m_app, "message", std::move(view), m_root);
        }
    }

private:
    void hello(const Json& data) {
        m_live = true;
        const Json* all = event_member(data, "all");
        const bool with_messages = m_plan.all_projects && all && all->is_boolean() && all->get<bool>();
        LiveEntry entry;
        for (const auto& t : m_plan.types) {
            if (t != "message" || with_messages) entry.types.push_back(t);
        }
        if (const Json* service = event_member(data, "service")) {
            if (const Json* version = event_member(*service, "version"); version && version->is_string()) {
                entry.version = version->get<std::string>();
            }
        }
        set_live(m_app, m_generation, m_root, std::move(entry));
    }

    static void snapshot(const Json& data) {
        const Json* rows = event_member(data, "rows");
        if (!event_is_text(event_member(data, "view"), "messages") || !rows || !rows->is_array()) return;
        auto cache = bus_view::CACHE().lock();
        if (!cache) return;
        bus_view::Cache& c = **cache;
        const auto now = bus_view::now_us();
        if (!event_is_text(event_member(data, "mode"), "delta")) {
            c.rows.clear();
            c.cursor.reset();
            c.refreshed_at = now;
        }
        for (const Json& row : *rows) c.merge(row, now);
        const Json* cursor = event_member(data, "cursor");
        c.take_cursor(cursor ? *cursor : Json());
        c.live = true;
    }

    command::Host* m_app;
    const StreamPlan& m_plan;
    const std::string& m_root;
    std::uint64_t m_generation;
    ToolCounter& m_counter;
    bool m_live = false;
};

}  // namespace

// ---------------------------------------------------------------------------
// Reading

namespace {
// Whether a line is UTF-8: the same rule as `utf8::valid` (no overlong forms,
// surrogates or code points above U+10FFFF), checked many bytes at a time.
// Most lines are ASCII, which a pass over their words settles.
bool line_is_utf8(std::string_view line) {
    std::uint64_t high = 0;
    std::size_t i = 0;
    for (; i + 8 <= line.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, line.data() + i, sizeof word);
        high |= word;
    }
    for (; i < line.size(); ++i) high |= static_cast<unsigned char>(line[i]);
    if ((high & 0x8080808080808080ULL) == 0) return true;
    return simdjson::validate_utf8(line.data(), line.size());
}

// Buffers larger than this are let go once their event is out, so that one
// huge event does not hold its memory for the rest of the stream.
constexpr std::size_t kKeptBuffer = 64 * 1024;

void let_go_if_large(std::string& s) {
    if (s.capacity() > kKeptBuffer) std::string().swap(s);
}
}  // namespace

void SseParser::keep() {
    if (!m_data_in_view) return;
    m_data.assign(m_data_view);
    m_data_in_view = false;
}

std::optional<Event> SseParser::line(std::string_view l, bool* too_long, const char* lasting_end) {
    while (!l.empty() && (l.back() == '\r' || l.back() == '\n')) l.remove_suffix(1);
    if (l.empty()) {
        const bool had_data = m_has_data;
        const bool had_name = m_has_name;
        m_has_data = m_has_name = false;
        if (!had_data) return std::nullopt;
        const bool in_view = m_data_in_view;
        m_data_in_view = false;
        Event ev{.name = had_name ? std::move(m_name) : std::string("message"), .data = Json()};
        const bool passed = m_passed_on && m_passed_on(ev.name);
        // Room after the text lets the parser read it where it lies: the
        // caller's next bytes, or the buffer's spare room, kept from event to
        // event so that this rarely allocates.
        if (passed && !in_view && m_data.capacity() < m_data.size() + kJsonPadding)
            m_data.reserve(m_data.size() + kJsonPadding);
        const std::string_view data = in_view ? m_data_view : std::string_view(m_data);
        std::optional<std::string_view> text;
        if (passed) {
            const bool padded =
                !in_view || m_lasting_end - (data.data() + data.size()) >= static_cast<std::ptrdiff_t>(kJsonPadding);
            text = dump_json_fast(data, m_written, padded);
        }
        if (text) {
            ev.data = json_raw::written(*text);
        } else if (auto parsed = parse_json_fast(data)) {
            ev.data = std::move(*parsed);
        }
        m_data.clear();
        let_go_if_large(m_data);
        let_go_if_large(m_written);
        let_go_if_large(m_name);
        return ev;
    }
    if (l.front() == ':') return std::nullopt;
    std::string_view field = l;
    std::string_view value;
    // The two fields kept are known by their start, without a search.
    std::size_t colon = l.starts_with("data:") ? 4 : l.starts_with("event:") ? 5 : l.find(':');
    if (colon != std::string_view::npos) {
        field = std::string_view(l.data(), colon);
        value = std::string_view(l.data() + colon + 1, l.size() - colon - 1);
        if (value.starts_with(' ')) value.remove_prefix(1);
    }
    if (field == "data") {
        if (m_has_data) {
            keep();
            m_data.push_back('\n');
            m_data.append(value);
        } else if (lasting_end) {
            m_data_view = value;
            m_lasting_end = lasting_end;
            m_data_in_view = true;
            m_has_data = true;
        } else {
            m_data.assign(value);
            m_has_data = true;
        }
        if (too_long && (m_data_in_view ? m_data_view.size() : m_data.size()) > kMaxEventText) *too_long = true;
    } else if (field == "event") {
        m_name.assign(value);
        m_has_name = true;
    }
    return std::nullopt;
}

bool EventBody::read_more() {
    m_in_place = {};
    // Consumed bytes are dropped when nothing is left after them (free), or
    // once they are many and outweigh the rest: a chunk's unfinished last
    // line is not moved on every read.
    if (m_pos == m_bytes.size()) {
        m_bytes.clear();
        m_pos = 0;
    } else if (m_pos >= kKeptBuffer && m_pos * 2 >= m_bytes.size()) {
        m_bytes.erase(0, m_pos);
        m_pos = 0;
    }
    if (m_bytes.size() - m_pos > kMaxEventText) return false;

    if (!m_chunked && m_bytes.empty()) {
        // The whole lines in the connection's buffer are read where they lie,
        // checked at once: text is UTF-8 exactly when each of its lines is.
        auto avail = m_conn.peek();
        if (!avail) return false;
        const std::size_t last = avail->rfind('\n');
        if (last != std::string_view::npos && last < kMaxEventText) {
            std::string_view lines(avail->data(), last + 1);
            if (!line_is_utf8(lines)) {
                // The lines before the first that is not UTF-8 are read; that
                // one ends the stream when its turn comes.
                std::size_t good = 0;
                while (good < lines.size()) {
                    const std::size_t nl = lines.find('\n', good);
                    if (!line_is_utf8(std::string_view(lines.data() + good, nl + 1 - good))) break;
                    good = nl + 1;
                }
                if (good == 0) return false;
                lines = std::string_view(lines.data(), good);
            }
            m_conn.skip(lines.size());
            m_in_place = lines;
            m_in_place_end = lines.data() + lines.size();
            return true;
        }
        // A line that goes on in the next read, or none: gathered below.
    }

    std::string line;
    if (m_chunked) {
        m_unchecked = true;
        if (!m_conn.read_line(line, kMaxEventText, "too long")) return false;
        if (line.empty()) return false;
        auto size = chunk_size(line);
        if (!size) {
            // Not chunk framing after all: text, and lines from here on.
            m_chunked = false;
            m_bytes.append(line);
            return true;
        }
        if (*size == 0) return false;
        if (*size > kMaxEventText) return false;
        if (!m_conn.read_exact(static_cast<std::size_t>(*size), m_bytes)) return false;
        std::string rest;
        return m_conn.read_line(rest, kMaxEventText, "too long").has_value();
    }
    // Read straight onto the unread bytes; a refused line ends the stream, so
    // what it left there is never read.
    const std::size_t start = m_bytes.size();
    if (!m_conn.read_line(m_bytes, kMaxEventText, "too long")) return false;
    const std::string_view added = std::string_view(m_bytes).substr(start);
    return !added.empty() && added.back() == '\n' && line_is_utf8(added);
}

std::optional<std::string_view> EventBody::next_line() {
    m_last_in_place = !m_in_place.empty();
    if (m_last_in_place) {
        const std::size_t nl = m_in_place.find('\n');
        const std::string_view line(m_in_place.data(), nl);
        m_in_place.remove_prefix(nl + 1);
        return line;
    }
    auto nl = m_bytes.find('\n', m_pos);
    if (nl == std::string::npos) return std::nullopt;
    std::string_view raw(m_bytes.data() + m_pos, nl - m_pos);
    m_pos = nl + 1;
    // Lines read one by one were checked as they came; chunks were not.
    if (!m_unchecked || line_is_utf8(raw)) return raw;
    m_decoded = utf8::lossy(raw);
    return std::string_view(m_decoded);
}

void read_events(Conn& conn, bool chunked, const std::atomic<bool>& running,
                 const std::function<void(Event&&)>& on_event, PassedOn passed_on) {
    EventBody body(conn, chunked);
    SseParser parser(std::move(passed_on));
    while (running.load()) {
        // The bytes of lines read where they lay go with the next read.
        parser.keep();
        if (!body.read_more()) return;
        while (auto line = body.next_line()) {
            bool too_long = false;
            if (auto ev = parser.line(*line, &too_long, body.lasting_end())) on_event(std::move(*ev));
            if (too_long) return;
            // Lines read where they lie came many to a read; the flag is
            // still looked at before each, as when each was a read.
            if (body.last_in_place() && !running.load()) return;
        }
    }
}

// ---------------------------------------------------------------------------
// The request

std::optional<StreamPlan> plan(const Json& caps, std::string_view root, bool first) {
    const Json* events = event_member(caps, "events");
    const Json* path = events ? event_member(*events, "path") : nullptr;
    if (!path || !path->is_string()) return std::nullopt;

    std::vector<std::string> offered;
    if (const Json* types = event_member(*events, "types"); types && types->is_array()) {
        for (const Json& t : *types) {
            if (t.is_string()) offered.push_back(t.get<std::string>());
        }
    }

    bool all = false;
    if (first) {
        if (auto r = route(caps, "agent.messages", "GET")) {
            if (const Json* params = event_member(*r, "params"); params && params->is_array()) {
                all = std::any_of(params->begin(), params->end(), [](const Json& p) { return event_is_text(&p, "all"); });
            }
        }
    }

    StreamPlan out;
    out.all_projects = all;
    for (auto& t : offered) {
        if (t != "message" || all) out.types.push_back(std::move(t));
    }
    if (out.types.empty() || root.empty()) return std::nullopt;

    std::string joined;
    for (const auto& t : out.types) {
        if (!joined.empty()) joined += ',';
        joined += t;
    }
    out.target = path->get<std::string>() + "?project_root=" + enc(root) + "&types=" + enc(joined);
    if (all) out.target += "&all=true";

    if (all && std::find(out.types.begin(), out.types.end(), "message") != out.types.end()) {
        if (const Json* views = event_member(*events, "views"); views && views->is_array()) {
            out.messages_view = std::any_of(views->begin(), views->end(),
                                            [](const Json& v) { return event_is_text(event_member(v, "name"), "messages"); });
        }
    }
    return out;
}

bool passed_on(const StreamPlan& plan, std::string_view name) {
    if (name == "hello" || name == "tool_call") return false;
    return !(plan.messages_view && (name == "message" || name == "snapshot"));
}

// ---------------------------------------------------------------------------
// The live list

std::optional<Json> live_doc(const std::vector<LiveStream>& entries) {
    if (entries.empty()) return std::nullopt;
    Json types = Json::array();
    std::vector<std::string_view> seen;
    Json version;
    Json projects = Json::array();
    for (const auto& e : entries) {
        for (const auto& t : e.types) {
            if (std::find(seen.begin(), seen.end(), t) != seen.end()) continue;
            seen.push_back(t);
            types.push_back(t);
        }
        if (version.is_null() && e.version) version = *e.version;
        projects.push_back(e.project_root);
    }
    Json doc = Json::object();
    doc["live"] = true;
    doc["types"] = std::move(types);
    doc["version"] = std::move(version);
    doc["projects"] = std::move(projects);
    return doc;
}

std::optional<Json> live() {
    auto held = live_list().lock();
    if (!held) return std::nullopt;
    return live_doc(**held);
}

void set_live(command::Host* app, std::uint64_t generation, const std::string& root, std::optional<LiveEntry> entry) {
    // Sent while the list is held: two streams changing it at once must reach
    // the front end in the order they changed it, or a late "live" could
    // follow the last stream's end.
    auto held = live_list().lock();
    if (!held) return;
    auto& list = **held;
    std::erase_if(list, [&](const LiveStream& s) { return s.generation == generation; });
    if (entry) {
        list.push_back(LiveStream{.project_root = root,
                                  .types = std::move(entry->types),
                                  .version = std::move(entry->version),
                                  .generation = generation});
    }
    std::optional<Json> doc = live_doc(list);
    if (!doc) {
        doc = Json::object();
        (*doc)["live"] = false;
        (*doc)["types"] = Json::array();
    }
    emit(app, "corvex-channel", *doc);
}

// ---------------------------------------------------------------------------
// One stream

bool stream(command::Host* app, const fs::path& socket, const Json& caps, const std::string& root, bool first,
            const std::atomic<bool>& running, std::uint64_t generation) {
    auto p = plan(caps, root, first);
    if (!p) return false;
    std::string target = p->target;
    if (p->messages_view) {
        auto cache = bus_view::CACHE().lock();
        target += cache ? (*cache)->query() : bus_view::Cache{}.query();
    }

    auto conn = Conn::open(socket, kStreamReadLimit);
    if (!conn) return false;
    conn->stop_when_cleared(&running);
    if (!conn->write_all(request_bytes_with("GET", target, {}, std::nullopt, "text/event-stream"))) return false;
    auto h = head(*conn);
    if (!h || h->status != 200) {
        if (p->messages_view) invalidate();
        return false;
    }
    auto te = h->headers.find("transfer-encoding");
    const bool chunked = te != h->headers.end() && text::lower_ascii(te->second).find("chunked") != std::string::npos;

    ToolCounter counter;
    std::atomic<bool> counting{true};
    std::thread reporter;
    try {
        reporter = std::thread([&] { report_tool_calls(app, counter, counting, root); });
    } catch (const std::system_error&) {
        return false;
    }

    Handler handler(app, *p, root, generation, counter);
    // Written payloads carry the root as the page gets it (invalid UTF-8
    // replaced); a root that is not UTF-8 keeps its events built, so hosts
    // that read the payload back still see the root as it is.
    PassedOn pass;
    if (utf8::valid(root)) pass = [&](std::string_view name) { return passed_on(*p, name); };
    read_events(*conn, chunked, running, [&](Event&& ev) { handler(std::move(ev)); }, std::move(pass));

    if (p->messages_view) bus_view::stopped();
    counting = false;
    reporter.join();
    return handler.live();
}

namespace testing {
void reset_live() {
    if (auto held = live_list().lock()) held->operator*().clear();
}
}  // namespace testing

}  // namespace corvex::instance
