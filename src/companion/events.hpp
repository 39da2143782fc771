// The companion's event streams: one server-sent-event stream of its local
// service per watched project folder, each event handed to the front end as
// "corvex-event" ({type, data, project_root}); the list of live streams,
// published as "corvex-channel" whenever it changes; tool-call events
// counted per stream and reported at most about once a second; and, on the
// first folder's stream, the agent bus's messages view kept in `bus_view`.
//
// A stream is live once the service greets it with "hello". Reading ends at
// the end of the stream, a read error, a line that is not UTF-8 (unchunked),
// 45 s without data, more than 16 MiB of text without a line end or in one
// event, or within 250 ms of the caller's running flag turning false.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "companion/instance_http.hpp"

namespace corvex::command {
class Host;
}  // namespace corvex::command

namespace corvex::instance {

namespace fs = std::filesystem;

// The per-read limit of a stream.
inline constexpr std::chrono::milliseconds kStreamReadLimit{45'000};
// The most text a stream holds at once: one unfinished line, one event's data.
inline constexpr std::size_t kMaxEventText = 16 * 1024 * 1024;

// One dispatched event: its name ("message" when the block named none) and
// its data lines joined by line feeds, parsed as JSON (null when they are
// not one JSON value). For an event the reader was told is only passed on,
// the data may instead be that value as written JSON text
// (`json_raw::written`, the text `dump` gives), which the front end takes
// as it is.
struct Event {
    std::string name;
    Json data;
    bool operator==(const Event&) const = default;
};

// Whether an event, by its name, is only passed on to the front end.
using PassedOn = std::function<bool(std::string_view name)>;

// The field rules of server-sent events, one line at a time.
class SseParser {
public:
    explicit SseParser(PassedOn passed_on = {}) : m_passed_on(std::move(passed_on)) {}
    // Takes one line (its line feed and every trailing carriage return and line
    // feed are dropped here). An empty line dispatches the pending event: it
    // is returned when data lines were seen; a block with no data line is
    // dropped. Comments (":") and fields other than "data" and "event" are
    // ignored. With `too_long`, pending data beyond kMaxEventText sets it.
    // With `lasting_end`, the line lies in bytes that stay as they are, and
    // readable up to there, until `keep` is called: a data line is then
    // read where it lies rather than copied.
    std::optional<Event> line(std::string_view line, bool* too_long = nullptr, const char* lasting_end = nullptr);
    // Copies the pending data that still lies in the caller's bytes.
    void keep();

private:
    // The pending block's fields; their buffers are kept from block to block.
    std::string m_name;
    std::string m_data;
    bool m_has_name = false;
    bool m_has_data = false;
    // The pending data when it is one line still in the caller's bytes.
    std::string_view m_data_view;
    const char* m_lasting_end = nullptr;
    bool m_data_in_view = false;
    PassedOn m_passed_on;
    std::string m_written;  // passed-on data as written, when it was not so already
};

// The body of a stream as lines: chunked (a size line that is not
// hexadecimal is read as text and ends the chunking for good) or line by line
// (each line must be UTF-8). Chunk bytes are kept as bytes until a line is
// whole, so a character split between chunks survives.
class EventBody {
public:
    EventBody(Conn& conn, bool chunked) : m_conn(conn), m_chunked(chunked) {}
    // Reads one chunk or one line; false when the stream ended (its end, a
    // zero chunk, a read error, an invalid line, too much text).
    bool read_more();
    // The next complete line, decoded (invalid sequences replaced), without
    // its line feed; none until one is complete. The text is the body's own
    // and stays valid until the next call.
    std::optional<std::string_view> next_line();
    bool chunked() const { return m_chunked; }
    // Whether the line `next_line` last gave was read where it lay.
    bool last_in_place() const { return m_last_in_place; }
    // For such a line, the end of the bytes it lies in, which stay until the
    // next `read_more`; else none.
    const char* lasting_end() const { return m_last_in_place ? m_in_place_end : nullptr; }

private:
    Conn& m_conn;
    bool m_chunked;
    std::string m_bytes;
    std::size_t m_pos = 0;
    bool m_unchecked = false;  // bytes came in chunks, their text not yet checked
    std::string m_decoded;     // the last line, when it needed decoding
    // Whole checked lines still in the connection's buffer, read without
    // copying them here; taken one by one by `next_line`.
    std::string_view m_in_place;
    const char* m_in_place_end = nullptr;
    bool m_last_in_place = false;
};

// Reads events off a connection placed after the answer's head until the
// stream ends or `running` is false before a read.
void read_events(Conn& conn, bool chunked, const std::atomic<bool>& running,
                 const std::function<void(Event&&)>& on_event, PassedOn passed_on = {});

// How a stream is asked for.
struct StreamPlan {
    std::string target;               // path and query, the messages view's query not yet added
    std::vector<std::string> types;   // the subscribed types
    bool all_projects = false;        // asks for the bus messages of all projects
    bool messages_view = false;       // the stream follows the bus's messages view
    bool operator==(const StreamPlan&) const = default;
};

// The plan for `root` from the capabilities' `events`: none without a string
// "/events/path", without subscribed types or with an empty root. "message"
// is subscribed only when `first` and the capabilities have a GET route of
// kind "agent.messages" that takes "all"; the types travel joined by ","
// and encoded ("%2C").
std::optional<StreamPlan> plan(const Json& caps, std::string_view root, bool first);

// Whether a stream following `plan` only hands the events named `name` to
// the front end, reading nothing of their data on the way.
bool passed_on(const StreamPlan& plan, std::string_view name);

// One live stream.
struct LiveStream {
    std::string project_root;
    std::vector<std::string> types;
    std::optional<std::string> version;
    std::uint64_t generation = 0;
};

// What a stream publishes when it goes live.
struct LiveEntry {
    std::vector<std::string> types;
    std::optional<std::string> version;
};

// {live: true, types (each once, first seen first), version (the first
// present), projects (every root, repeats kept)}; none for no entries.
std::optional<Json> live_doc(const std::vector<LiveStream>& entries);

// The live document of the current list; none when it is empty or damaged.
std::optional<Json> live();

// Replaces the entry of `generation` (or removes it without `entry`), then
// emits "corvex-channel" with the live document, or {live: false, types: []}
// when none is left. A damaged list changes nothing and emits nothing.
void set_live(command::Host* app, std::uint64_t generation, const std::string& root, std::optional<LiveEntry> entry);

// Each follower thread takes its generation from here (the first is 1).
extern std::atomic<std::uint64_t> NEXT_GENERATION;

// Follows the stream of `root` on the service at `socket` until it ends or
// `running` turns false; true when the service greeted it ("hello").
// Blocking; starts the stream's tool-call thread and joins it.
bool stream(command::Host* app, const fs::path& socket, const Json& caps, const std::string& root, bool first,
            const std::atomic<bool>& running, std::uint64_t generation);

namespace testing {
// Empties the live list.
void reset_live();
}  // namespace testing

}  // namespace corvex::instance
