/*
 * Runs Claude as a child process for a session and talks to it over pipes, one JSON value per
 * line. start() launches the process, gives its output and error pipes to detached reader threads,
 * registers the connection and waits for an "initialize" answer before the first prompt goes out.
 * Later calls find the connection by session id and either write a line or, for control requests,
 * also block on a promise kept in `pending`. Turns run one at a time: `busy` marks one under way,
 * and further messages wait in `queue`. A stop takes the connection out of the registry first,
 * then marks it ended and kills the process tree on a separate thread.
 */
#include "claude/stream.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "agents/classify.hpp"
#include "agents/control.hpp"
#include "agents/drivers.hpp"
#include "base/fd_io.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "callers/registry.hpp"
#include "claude/lines.hpp"
#include "command/call.hpp"
#include "companion/acp.hpp"
#include "platform/agent_jobs.hpp"
#include "platform/supervise.hpp"
#include "pty/pty.hpp"
#include "workspace/chat_files.hpp"

// POSIX leaves it to the program to declare this; start() walks it to find inherited variables to
// remove.
extern char** environ;

namespace corvex::claude_stream {

namespace {

// A Stop ends the run's processes within the time the exit allows them.
constexpr auto kJobsEnd = std::chrono::seconds(3);
// Kept for the marked processes once the supervisor has had its time.
constexpr auto kMarkRoom = std::chrono::milliseconds(300);

// set_mode() refuses a name outside this list before anything is sent. The mode taken from the
// command line by initial_mode() is not checked against it.
constexpr std::string_view kModes[] = {"default", "acceptEdits", "plan", "auto"};

std::string thread_error(const std::system_error& e) { return os_error_text(e.code().value()); }

// Starts a detached thread with a name; the system's text when none can start.
template <class F>
std::expected<void, std::string> spawn_thread(std::string name, F&& body) {
    try {
        // The name is set from inside because name_thread() acts on the calling thread. The lambda
        // is mutable so that the body can move a captured descriptor on. The catch below covers a
        // failed thread start, not the body: an exception leaving the body would end the program.
        std::thread([name = std::move(name), body = std::forward<F>(body)]() mutable {
            name_thread(name);
            body();
        }).detach();
        return {};
    } catch (const std::system_error& e) {
        return std::unexpected(thread_error(e));
    }
}

// At most this much is read from the pipe once the process is gone: a
// process it left behind may go on writing.
constexpr std::size_t kLeftOverMax = 1u << 20;

// Reads the child's standard error into the tail until it ends, a read
// fails or a line is not UTF-8. Once the process is gone, only what is
// already in the pipe is read.
void read_errors(const ConnRef& conn, UniqueFd err) {
    LineSplitter lines;
    bool stop = false;
    auto on_line = [&](std::string_view line) {
        // One buffer can hold several lines, so after a bad line the rest of the same buffer must
        // be dropped here; the loop checks the flag only between reads.
        if (stop) return;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!utf8::valid(line)) {
            stop = true;
            return;
        }
        conn->tail(line);
    };
    auto on_skipped = [&] {
        if (!stop) conn->tail(kSkippedLine);
    };
    char buf[8192];
    bool gone = false;
    std::size_t after_gone = 0;
    while (!stop) {
        if (!gone) {
            // Waiting on the pipe alone could last for ever, since a process left behind may hold
            // the write end open and no end of file would come. Without a valid wake descriptor
            // only the first entry is polled, and the zeroed `revents` of the second keeps the
            // check below false.
            pollfd p[2] = {{err.get(), POLLIN, 0}, {conn->gone_wake.get(), POLLIN, 0}};
            const int ready = ::poll(p, conn->gone_wake.valid() ? 2 : 1, -1);
            if (ready < 0 && errno == EINTR) continue;
            if (ready < 0) {
                // Without poll a blocking read could outwait the process.
                lines.finish(on_line, on_skipped);
                break;
            }
            // Bytes in the pipe are read first; the wake stays readable.
            if (ready > 0 && p[0].revents == 0 && (p[1].revents & POLLIN)) {
                // The pipe showed neither data nor a hang-up, so the process's own output has been
                // read. From here poll is skipped and reads must not block: an empty pipe makes
                // read() fail, which ends the loop.
                gone = true;
                const int flags = ::fcntl(err.get(), F_GETFL);
                if (flags < 0 || ::fcntl(err.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
                    lines.finish(on_line, on_skipped);
                    break;
                }
            }
        }
        ssize_t n = ::read(err.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // The read that passes the limit is still fed before the loop ends. With full buffers, 128
        // reads of 8192 bytes make exactly 1048576, so the 129th is the last.
        if (n > 0 && gone) after_gone += static_cast<std::size_t>(n);
        if (n <= 0 || after_gone > kLeftOverMax) {
            if (n > 0) lines.feed(std::string_view(buf, static_cast<std::size_t>(n)), on_line, on_skipped);
            lines.finish(on_line, on_skipped);
            break;
        }
        lines.feed(std::string_view(buf, static_cast<std::size_t>(n)), on_line, on_skipped);
    }
    err.reset();
    // start() waits on this latch before it quotes the tail in an error, so it opens only after
    // the last line has been stored.
    conn->err_done.open();
}

// Session ids with a start under way. The end of an older connection that
// the start ended must not read as the end of the session being started.
std::mutex g_starting_mutex;
// A count and not a set, because two starts of one session can overlap; the id must stay listed
// until the later one returns.
std::map<std::string, int, std::less<>> g_starting;

// Lists a session id for as long as the object lives, so each return path of start() takes it off
// again. Copying is ruled out because a copy would lower the count a second time.
class Starting {
public:
    explicit Starting(std::string session) : m_session(std::move(session)) {
        std::lock_guard lock(g_starting_mutex);
        ++g_starting[m_session];
    }
    Starting(const Starting&) = delete;
    Starting& operator=(const Starting&) = delete;
    ~Starting() {
        std::lock_guard lock(g_starting_mutex);
        if (--g_starting[m_session] <= 0) g_starting.erase(m_session);
    }

private:
    std::string m_session;
};

// app_sink() asks this when an exit event arrives, to cover the time in which the old connection
// is gone and the new one is not yet registered.
bool being_started(const std::string& session) {
    std::lock_guard lock(g_starting_mutex);
    return g_starting.contains(session);
}

// Removes `conn` from the registry when it is still the one registered, and
// ends it either way. Used when a start of this very connection fails, so a
// newer start of the same session is never hit.
void stop_exact(const ConnRef& conn) {
    {
        // The inner scope lets go of the registry before end_conn() runs, which takes the child
        // lock. The comparison is by pointer, so another connection under the same id stays
        // registered.
        auto held = conns::C().lock();
        if (held) {
            auto it = (*held)->find(conn->session);
            if (it != (*held)->end() && it->second == conn) (*held)->erase(it);
        }
    }
    end_conn(conn);
}

}  // namespace

// ---------------------------------------------------------------------------
// Small helpers

std::string initial_mode(const std::vector<std::string>& argv) {
    // Accepts both spellings: "--permission-mode plan" and "--permission-mode=plan" each give
    // "plan". The first match decides, and a flag with nothing after it gives an empty string.
    constexpr std::string_view flag = "--permission-mode";
    for (std::size_t i = 0; i < argv.size(); ++i) {
        const std::string& a = argv[i];
        if (a == flag) {
            if (i + 1 < argv.size()) return argv[i + 1];
            return {};
        }
        // The check for '=' keeps a longer option that merely begins with the same letters from
        // matching.
        if (a.starts_with(flag) && a.size() > flag.size() && a[flag.size()] == '=') return a.substr(flag.size() + 1);
    }
    return {};
}

void Latch::open() {
    {
        // The flag changes under the mutex so that a waiter cannot miss it between its test and
        // its sleep. The notify comes after the unlock, so a woken thread does not run straight
        // into a held mutex.
        std::lock_guard lock(m_mutex);
        m_open = true;
    }
    m_cv.notify_all();
}

bool Latch::wait_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_mutex);
    // Returns at once when already open, and the predicate absorbs spurious wake-ups. False means
    // the time ran out first.
    return m_cv.wait_for(lock, limit, [&] { return m_open; });
}

void name_thread(std::string_view name) {
    // Linux takes at most 15 bytes and a terminating zero, and refuses a longer name outright.
    // "claude-read-" uses 12 of them, so three bytes of the session id remain visible.
    std::string cut(name.substr(0, 15));
    ::pthread_setname_np(::pthread_self(), cut.c_str());
}

std::string cut_bytes(std::string_view text, std::size_t max) {
    if (text.size() <= max) return std::string(text);
    // Steps back to a character boundary so that no UTF-8 sequence is split. For "aéb" with a
    // limit of 2, byte 2 lies inside "é", so the cut moves to 1 and the result is "a…". The
    // ellipsis is added on top of the limit.
    std::size_t at = max;
    while (at > 0 && !utf8::is_boundary(text, at)) --at;
    std::string out(text.substr(0, at));
    out += "…";
    return out;
}

bool stripped_variable(std::string_view name) {
    // Needs its own test because it has no underscore and so misses the prefix below. start()
    // applies this function to inherited variables; those in `spawn.env` are set afterwards and
    // are not tested.
    if (name == "CLAUDECODE") return true;
    if (name.starts_with("CLAUDE_") && name != "CLAUDE_CONFIG_DIR") return true;
    return name == "COR_VEX_ACTIVE" || name == "COR_VEX_WRAPPED" || name == "COR_VEX_EXEC_DEPTH" ||
           name == "COR_VEX_SESSION_ID";
}

const Json& member(const Json& value, std::string_view key) {
    // A shared null lets the function return a reference even for a missing key or a value that is
    // no object, so lookups can be nested without checks. Otherwise the reference points into
    // `value` and must not outlive it.
    static const Json null_value;
    if (!value.is_object()) return null_value;
    auto it = value.find(key);
    return it == value.end() ? null_value : *it;
}

// A missing key, a value of another type and an empty string all come back as empty; a caller that
// must tell them apart cannot use this.
std::string str_of(const Json& value, std::string_view key) {
    if (!value.is_object()) return {};
    auto it = value.find(key);
    if (it == value.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

std::optional<std::string> opt_str(const Json& value, std::string_view key) {
    std::string s = str_of(value, key);
    if (s.empty()) return std::nullopt;
    return s;
}

agents::AgentEvent error_event(std::string_view kind, const std::string& raw, const std::string& provider) {
    // A refusal passed on as the model service's JSON body is said in words.
    const std::string message = agents::service_refusal(raw).value_or(raw);
    // The order of the tests decides. The kind is matched by substring and comes first, so
    // "authentication_error" gives signed_out whatever the message says. The wording of the
    // message counts only after that, with limits tested before access reasons.
    const std::string k = text::lower_ascii(kind);
    if (k.find("auth") != std::string::npos) return agents::ev::Access{provider, "signed_out", message};
    if (k.find("billing") != std::string::npos) return agents::ev::Access{provider, "billing", message};
    if (k.find("rate_limit") != std::string::npos || agents::limit_text(message))
        return agents::ev::Limit{provider, message};
    if (auto reason = agents::access_reason(message)) return agents::ev::Access{provider, *reason, message};
    return agents::ev::Error{message};
}

// ---------------------------------------------------------------------------
// The connection

Conn::Conn(Parts&& parts)
    : session(std::move(parts.session)),
      agent(std::move(parts.agent)),
      sink(std::move(parts.sink)),
      timing(parts.timing),
      jobs(std::move(parts.jobs)),
      supervised(parts.supervised),
      stdin_pipe(std::move(parts.stdin_pipe)),
      child(std::move(parts.child)),
      claude_session(std::move(parts.claude_session)),
      mode(std::move(parts.mode)),
      gone_wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void Conn::process_gone() {
    // An eventfd takes an 8-byte integer that it adds to its counter. read_errors() polls the
    // descriptor without reading it, so a single write is enough to keep it readable.
    const std::uint64_t one = 1;
    if (gone_wake.valid()) (void)!::write(gone_wake.get(), &one, sizeof one);
}

std::shared_ptr<Conn> Conn::make(Parts parts) {
    const bool reads_errors = parts.reads_errors;
    std::shared_ptr<Conn> conn(new Conn(std::move(parts)));
    // With no error reader nothing else would open the latch, and a failed start would wait its
    // full two seconds for nothing.
    if (!reads_errors) conn->err_done.open();
    return conn;
}

std::optional<std::uint32_t> Conn::pid() {
    auto held = child.lock();
    if (!held) return std::nullopt;
    pid_t p = (*held)->pid();
    // Zero and negative ids must not get out: kill() takes them as process groups, not as one
    // process.
    if (p <= 0) return std::nullopt;
    return static_cast<std::uint32_t>(p);
}

void Conn::emit(agents::AgentEvent event, std::optional<Json> raw) {
    if (!sink) return;
    // The id is copied and the lock released before the sink runs, since the sink is outside code
    // that may take locks or call back into the connection. Events arrive on whichever thread
    // emits them.
    std::optional<std::string> id;
    {
        auto held = claude_session.lock();
        if (held) id = **held;
    }
    agents::AgentEnvelope envelope{.ws_session = session,
                                   .agent_session_id = std::move(id),
                                   .agent = agent,
                                   .driver = std::string(kDriverId),
                                   .event = std::move(event),
                                   .raw = std::move(raw)};
    sink(envelope);
}

void Conn::tail(std::string_view line) {
    // Cutting each line and dropping the oldest ones bounds the memory, however much the child
    // writes to standard error.
    std::string kept = cut_bytes(line, kTailLineMax);
    auto held = tail_lines.lock();
    if (!held) return;
    (*held)->push_back(std::move(kept));
    while ((*held)->size() > kTailMax) (*held)->pop_front();
}

// Empty when nothing was written or the lock is poisoned; start() then falls back to the error of
// the control request.
std::string Conn::tail_text() {
    std::string joined;
    {
        auto held = tail_lines.lock();
        if (!held) return {};
        const auto& lines = **held;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (i) joined += '\n';
            joined += lines[i];
        }
    }
    return std::string(utf8::trim(joined));
}

void Conn::set_mode_seen(const std::string& seen) {
    auto held = mode.lock();
    if (held) **held = seen;
}

std::string Conn::current_mode() {
    auto held = mode.lock();
    return held ? **held : std::string();
}

Status Conn::send(const Json& value) {
    // end_conn() sets this flag before the process is killed, so callers still holding the
    // connection get a clear error and not a broken pipe.
    if (ended.load()) return fail(std::string(kEnded));
    std::string line;
    try {
        // dump() throws when a string is not valid UTF-8; that becomes an ordinary error for the
        // caller.
        line = value.dump();
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    // The newline ends the message. dump() without indentation escapes line breaks inside strings,
    // so one value cannot spread over two lines.
    line += '\n';
    // Held over the whole write, because replies, control requests and turns can come from
    // different threads and their lines must not mix.
    auto held = stdin_pipe.lock();
    if (!held) return fail(std::string(kPoisoned));
    if (!(*held)->valid()) return fail(fmt::format("Claude stopped reading: {}", os_error_text(EBADF)));
    if (auto w = fd_io::write_all((*held)->get(), line, fd_io::Sink::Pipe); !w)
        return fail(fmt::format("Claude stopped reading: {}", os_error_text(w.error())));
    return {};
}

void Conn::drop_queue() {
    // The count is taken under the lock but reported after it, so the sink runs with the queue
    // free. An empty queue gives no notice.
    std::size_t n = 0;
    {
        auto held = queue.lock();
        if (!held) return;
        n = (*held)->size();
        (*held)->clear();
    }
    if (n > 0)
        emit(agents::ev::Notice{"error", fmt::format("{} waiting message(s) were not sent: Claude has ended.", n)});
}

Status Conn::start_turn(const std::string& text, const Json& content) {
    // The caller must already have set `busy`, as user_message() does under the queue lock. Both
    // flags are cleared before the turn's first event goes out.
    limit_told.store(false);
    error_told.store(false);
    emit(agents::ev::TurnStart{text});
    std::string id;
    {
        auto held = claude_session.lock();
        // An unknown session id is sent as an empty string, not as null.
        if (held) id = (**held).value_or("");
    }
    Json line = Json::object();
    line["type"] = "user";
    Json message = Json::object();
    message["role"] = "user";
    message["content"] = content;
    line["message"] = std::move(message);
    line["parent_tool_use_id"] = nullptr;
    line["session_id"] = id;
    if (auto sent = send(line); !sent) {
        // No turn began, so none will finish and take the waiting messages on. Were `busy` left
        // set, user_message() would queue each later message and not send it.
        drop_queue();
        busy.store(false);
        return sent;
    }
    return {};
}

Status Conn::user_message(const std::string& text, const std::vector<std::string>& files) {
    Json content;
    // Without files the content is a plain string; with files it is an array of blocks. An error
    // while the blocks are built returns before the queue or `busy` is touched.
    if (files.empty()) {
        content = text;
    } else {
        auto blocks = chat_files::acp_blocks(text, files, /*images=*/true);
        if (!blocks) return std::unexpected(blocks.error());
        content = Json::array();
        std::vector<std::string> links;
        // Block i is matched with `files[i - 1]`, block 0 being the text. With a.png and b.pdf,
        // block 1 is turned into an image, while block 2 is neither text nor image and adds the
        // attached path b.pdf to `links`.
        for (std::size_t i = 0; i < blocks->size(); ++i) {
            Json& block = (*blocks)[i];
            const std::string type = str_of(block, "type");
            if (type == "text") {
                content.push_back(std::move(block));
            } else if (type == "image") {
                // The block's flat `mimeType` and `data` are rearranged into a nested `source`
                // object, the shape used for images in the user message.
                Json source = Json::object();
                source["type"] = "base64";
                source["media_type"] = str_of(block, "mimeType");
                source["data"] = str_of(block, "data");
                Json image = Json::object();
                image["type"] = "image";
                image["source"] = std::move(source);
                content.push_back(std::move(image));
            } else if (i >= 1 && i <= files.size()) {
                // The path as attached: a link's address is percent-encoded,
                // and Claude Code opens paths, not addresses.
                links.push_back(files[i - 1]);
            } else {
                std::string uri = str_of(block, "uri");
                if (uri.starts_with("file://")) uri.erase(0, 7);
                links.push_back(std::move(uri));
            }
        }
        // The paths go into one text block after the others, one per line under the heading.
        if (!links.empty()) {
            std::string list = "Attached files:\n";
            for (std::size_t i = 0; i < links.size(); ++i) {
                if (i) list += '\n';
                list += links[i];
            }
            Json block = Json::object();
            block["type"] = "text";
            block["text"] = std::move(list);
            content.push_back(std::move(block));
        }
    }

    // The choice is made under the queue lock, but the turn starts after it is released:
    // start_turn() calls drop_queue() when the write fails, and that takes the same lock.
    std::optional<Queued> first;
    {
        auto held = queue.lock();
        if (!held) return fail(std::string(kPoisoned));
        auto& q = **held;
        // `busy` is tested and set while the queue is locked, so two callers at once cannot both
        // start a turn.
        if (busy.load()) {
            q.push_back(Queued{text, std::move(content)});
        } else if (q.empty()) {
            busy.store(true);
            first = Queued{text, std::move(content)};
        } else {
            // Messages kept after a stopped turn go first.
            q.push_back(Queued{text, std::move(content)});
            // With A waiting and B arriving, A is sent now and B stays queued. The status returned
            // is then that of writing A.
            first = std::move(q.front());
            q.pop_front();
            busy.store(true);
        }
    }
    if (first) return start_turn(first->text, first->content);
    emit(agents::ev::Notice{"queued", "Sent once Claude finishes the current turn."});
    return {};
}

Result<Json> Conn::control(Json request) {
    const std::string id = fmt::format("cv{}", next_id.fetch_add(1));
    // The promise is stored before the request is written, since the answer can arrive on another
    // thread before send() has returned.
    std::future<Answer> answer;
    {
        auto held = pending.lock();
        if (!held) return fail(std::string(kPoisoned));
        std::promise<Answer> slot;
        answer = slot.get_future();
        (**held)[id] = std::move(slot);
    }
    Json line = Json::object();
    line["type"] = "control_request";
    line["request_id"] = id;
    line["request"] = std::move(request);
    if (auto sent = send(line); !sent) {
        auto held = pending.lock();
        // No answer can be expected for a line that was not written, so its slot must not stay
        // behind.
        if (held) (*held)->erase(id);
        return std::unexpected(sent.error());
    }
    // Blocks the calling thread for up to `answer_time`. The thread that fulfils these promises
    // must not call this, or it would wait for itself.
    const bool arrived = answer.wait_for(timing.answer_time) == std::future_status::ready;
    {
        auto held = pending.lock();
        // Removed after a time-out too, so a late answer finds no slot.
        if (held) (*held)->erase(id);
    }
    if (!arrived) return fail(std::string(kNoAnswer));
    Answer a;
    try {
        // A promise destroyed without a value also makes the future ready; get() then throws, and
        // that is reported as no answer.
        a = answer.get();
    } catch (const std::future_error&) {
        return fail(std::string(kNoAnswer));
    }
    if (!a) return fail(a.error());
    return std::move(*a);
}

Status Conn::reply(const std::string& request_id, Json response) {
    Json inner = Json::object();
    // The request id belongs inside the inner object here, while in control() it sits beside the
    // type on the outer one.
    inner["subtype"] = "success";
    inner["request_id"] = request_id;
    inner["response"] = std::move(response);
    Json line = Json::object();
    line["type"] = "control_response";
    line["response"] = std::move(inner);
    return send(line);
}

Status Conn::reply_error(const std::string& request_id, const std::string& message) {
    Json inner = Json::object();
    // The same envelope as reply(), with an `error` text in place of `response`.
    inner["subtype"] = "error";
    inner["request_id"] = request_id;
    inner["error"] = message;
    Json line = Json::object();
    line["type"] = "control_response";
    line["response"] = std::move(inner);
    return send(line);
}

// For callers that must not block on the pipe or on control(). The captured pointer keeps the
// connection alive until the work is done. Each call gets its own thread, so the order of two
// calls is not kept.
void Conn::send_later(const std::shared_ptr<Conn>& conn, std::function<void(Conn&)> work) {
    (void)spawn_thread("claude-send-" + conn->session, [conn, work = std::move(work)] { work(*conn); });
}

// ---------------------------------------------------------------------------
// Registry, start and stop

namespace conns {
Poisonable<ConnMap>& C() {
    // Built on first use, which the language makes thread-safe. One map from session id to
    // connection serves the whole process, and it is reached through its lock.
    static Poisonable<ConnMap> registry;
    return registry;
}
}  // namespace conns

Result<agents::StartResult> start(Spawn spawn, Sink sink, Timing timing) {
    if (spawn.argv.empty()) return fail("No command to start.");
    // Lives until start() returns, so the exit of a connection ended by the stop() below is not
    // taken for the end of this session.
    const Starting starting(spawn.session);
    // A stop of this session id handed to a worker must finish first, or it
    // could end the process started here.
    agents::await_stop(spawn.session);
    stop(spawn.session);

    process::Command command(spawn.argv.front(), std::vector<std::string>(spawn.argv.begin() + 1, spawn.argv.end()));
    command.cwd = spawn.cwd;
    command.in = process::Stdio::pipe();
    command.out = process::Stdio::pipe();
    command.err = process::Stdio::pipe();
    // A group of its own lets end_tree() kill by group without hitting this program.
    command.group = process::Group::NewGroup;
    for (char** e = environ; e && *e; ++e) {
        std::string_view kv(*e);
        const auto eq = kv.find('=');
        // Skips entries without '=' and those with an empty name.
        if (eq == std::string_view::npos || eq == 0) continue;
        if (stripped_variable(kv.substr(0, eq))) command.unset_env(std::string(kv.substr(0, eq)));
    }
    // The order matters: what the caller passes in `spawn.env` is set after PATH and the session
    // id and so can replace them, but not the mark that follows.
    if (auto path = acp::login_path()) command.set_env("PATH", *path);
    command.set_env("CORVEX_WS_SESSION", spawn.session);
    for (auto& [name, value] : spawn.env) command.set_env(name, value);
    // Set last: every process of this run carries it, however it detaches.
    const std::string jobs = agent_jobs::new_mark();
    command.set_env(std::string(agent_jobs::kVariable), jobs);

    // Under the supervisor, whose process is the session's root: every
    // process of the run stays below it whatever its environment says.
    auto wrapped = supervise::wrap(std::move(command));
    if (!wrapped) return fail(fmt::format("{}: {}", spawn.argv.front(), wrapped.error().message));
    auto started = process::Child::start(std::move(wrapped->command));
    if (!started) return fail(fmt::format("{}: {}", spawn.argv.front(), started.error().message));
    process::Child child = std::move(*started);
    // Read now, because the child is moved into the connection below and the id is still needed
    // for the result.
    const auto pid = static_cast<std::uint32_t>(child.pid());
    // Recorded once the process exists; end_tree() forgets the mark when none of its processes are
    // left.
    agent_jobs::remember(jobs);
    UniqueFd in = std::move(child.stdin_fd());
    UniqueFd out = std::move(child.stdout_fd());
    UniqueFd err = std::move(child.stderr_fd());

    ConnRef conn = Conn::make(Conn::Parts{.session = spawn.session,
                                          .agent = spawn.agent,
                                          .sink = std::move(sink),
                                          .stdin_pipe = std::move(in),
                                          .child = std::move(child),
                                          .claude_session = spawn.claude_session,
                                          .mode = initial_mode(spawn.argv),
                                          .timing = timing,
                                          .reads_errors = err.valid(),
                                          .jobs = jobs,
                                          .supervised = wrapped->supervised});

    if (auto r = spawn_thread("claude-read-" + spawn.session,
                              [conn, out = std::move(out)]() mutable { Conn::read_loop(conn, std::move(out)); });
        !r)
        return fail(r.error());
    if (err.valid()) {
        auto r = spawn_thread("claude-err-" + spawn.session,
                              [conn, err = std::move(err)]() mutable { read_errors(conn, std::move(err)); });
        // No reader will open the latch in this case, so it is opened here. The start goes on
        // without the error lines.
        if (!r) conn->err_done.open();
    }

    ConnRef replaced;
    {
        auto held = conns::C().lock();
        if (!held) {
            end_conn(conn);
            return fail(std::string(kPoisoned));
        }
        ConnRef& slot = (**held)[spawn.session];
        // Another start of the same session may have registered since the stop() above. Its
        // connection is moved out here and ended once the registry is unlocked.
        if (slot && slot != conn) replaced = std::move(slot);
        slot = conn;
    }
    if (replaced) end_conn(replaced);

    // Sent only now because control() blocks until the output reader, already running, can pass
    // the answer on.
    Json init = Json::object();
    init["subtype"] = "initialize";
    if (auto answered = conn->control(std::move(init)); !answered) {
        stop_exact(conn);
        // Its last error lines tell why; the error reader may still be reading them.
        (void)conn->err_done.wait_for(2s);
        // The reason is chosen in order: the child's own error lines, then the control error, then
        // a fixed sentence.
        std::string why = conn->tail_text();
        if (why.empty()) why = answered.error().message;
        if (why.empty()) why = "Claude Code refused to start and gave no reason.";
        return fail(fmt::format("Claude did not start: {}", why));
    }

    // Comes after the accepted "initialize" and before the prompt, so listeners see the session
    // start ahead of its first turn.
    conn->emit(agents::ev::SessionStart{spawn.claude_session});

    if (spawn.prompt) {
        std::string prompt(utf8::trim(*spawn.prompt));
        // A prompt of nothing but white space starts no turn, and the files go along only with a
        // prompt that has text.
        if (!prompt.empty()) {
            if (auto sent = conn->user_message(prompt, spawn.files); !sent) {
                // Nobody would record this session as running: end it.
                stop_exact(conn);
                return std::unexpected(sent.error());
            }
        }
    }
    return agents::StartResult{.pid = pid, .agent_session_id = spawn.claude_session};
}

Result<ConnRef> conn(const std::string& session) {
    auto held = conns::C().lock();
    if (!held) return fail(std::string(kPoisoned));
    auto it = (*held)->find(session);
    if (it == (*held)->end()) return fail(std::string(kNotRunning));
    // Hands out shared ownership, so the connection stays usable as an object after a stop removes
    // it; send() then answers that it has ended.
    return it->second;
}

bool running(const std::string& session) {
    ConnRef c;
    {
        auto held = conns::C().lock();
        if (!held) return false;
        auto it = (*held)->find(session);
        if (it == (*held)->end()) return false;
        // Copied so that the registry is unlocked before the child lock is taken.
        c = it->second;
    }
    auto held = c->child.lock();
    if (!held) return false;
    auto exited = (*held)->try_wait();
    // A failed query counts as still running. Otherwise the inner value is present once the
    // process has exited.
    if (!exited) return true;
    return !exited->has_value();
}

void stop(const std::string& session) {
    ConnRef removed;
    {
        auto held = conns::C().lock();
        if (!held) return;
        auto it = (*held)->find(session);
        if (it == (*held)->end()) return;
        // Taken out before it is ended, so no new caller can find a connection that is going down.
        // Returning does not mean the process is gone, as end_conn() leaves the killing to a
        // thread.
        removed = std::move(it->second);
        (*held)->erase(it);
    }
    removed->stop_asked.store(true);
    end_conn(removed);
}

void stop_pid(const std::string& session, std::uint32_t pid) {
    ConnRef removed;
    {
        auto held = conns::C().lock();
        if (!held) return;
        auto it = (*held)->find(session);
        if (it == (*held)->end()) return;
        auto child = it->second->child.lock();
        if (!child) return;
        // The id must match, so a stop meant for an earlier process leaves a newer one under the
        // same session alone.
        if ((*child)->pid() > 0 && static_cast<std::uint32_t>((*child)->pid()) == pid) {
            removed = std::move(it->second);
            // The guard belongs to a mutex inside the connection, so it is released before the
            // entry goes. `removed` keeps the connection alive past the erase and until end_conn()
            // has been called outside the registry lock.
            child.reset();
            (*held)->erase(it);
        }
    }
    if (removed) end_conn(removed);
}

void end_conn(const ConnRef& conn) {
    if (!conn) return;
    // Set first, so that send() refuses new lines even when there is no process id and the
    // function returns early.
    conn->ended.store(true);
    auto pid = conn->pid();
    if (!pid) return;
    // The MCP callers this connection's process identified go with it.
    caller::revoke_root(conn->session, *pid);
    (void)spawn_thread("claude-stop-" + conn->session, [conn, p = *pid] { end_tree(conn, p); });
}

// The tree is not only the process and its descendants: Claude Code runs
// each Bash command in a session of its own, so a job it puts in the
// background is re-parented away from it once that command's shell ends,
// and would go on acting after a Stop that said it was done. Under the
// supervisor such a job comes back to it, whatever its environment, and
// ends with its family; every process of this run also carries its mark,
// which ends what a supervisor that could not run left.
void end_tree(const ConnRef& conn, std::uint32_t pid) {
    // One deadline covers both steps. A supervisor gets until 300 ms before it, about 2.7 of the 3
    // seconds, and the search for marked processes gets what remains.
    const auto deadline = std::chrono::steady_clock::now() + kJobsEnd;
    if (conn->supervised) {
        // A supervisor that has ended took its family with it; once reaped
        // its id may be another process's.
        if (auto held = conn->child.lock(); held && (*held)->running())
            (void)supervise::end(**held, true, deadline - kMarkRoom);
    } else {
        // The process id also names the group, because start() put the child in a new one.
        pty::kill_group("KILL", pid);
        auto held = conn->child.lock();
        // Only while it is not reaped: the id cannot belong to another process then.
        if (held && (*held)->running()) ::kill((*held)->pid(), SIGKILL);
    }
    if (conn->jobs.empty()) return;
    // The mark is forgotten only when nothing carrying it is left; otherwise it stays recorded.
    if (const auto left = agent_jobs::end({conn->jobs}, deadline); left == 0) agent_jobs::forget(conn->jobs);
    else std::fprintf(stderr, "[claude-stream] %s: %zu processes of the session were still there after 3 s\n",
                      conn->session.c_str(), left);
}

Status cancel(const std::string& session) {
    TRY(ConnRef c, conn(session));
    // Set before anything is sent, so it is in place by the time the turn's end can be read. With
    // no turn under way it is left alone.
    if (c->busy.load()) c->stopped.store(true);
    std::map<std::string, Ask> taken;
    {
        auto held = c->asks.lock();
        // The swap claims the open questions in one step, and the replies are then written without
        // holding the lock.
        if (held) taken.swap(**held);
    }
    for (const auto& [id, ask] : taken) {
        Json refusal = Json::object();
        // Open permission questions are refused before the interrupt goes out, so none of those
        // taken is left without a reply.
        refusal["behavior"] = "deny";
        refusal["message"] = kStoppedTurn;
        refusal["interrupt"] = true;
        (void)c->reply(id, std::move(refusal));
    }
    Json interrupt = Json::object();
    interrupt["subtype"] = "interrupt";
    TRY_VOID(c->control(std::move(interrupt)));
    return {};
}

Status set_mode(const std::string& session, const std::string& mode) {
    bool known = false;
    for (auto m : kModes) known = known || m == mode;
    if (!known) return fail(fmt::format("Claude has no mode {} here.", utf8::shortened(mode)));
    TRY(ConnRef c, conn(session));
    Json request = Json::object();
    request["subtype"] = "set_permission_mode";
    request["mode"] = mode;
    TRY_VOID(c->control(std::move(request)));
    // Recorded and announced only after Claude has accepted the request; on an error or a time-out
    // the mode held here stays as it was.
    c->set_mode_seen(mode);
    c->emit(agents::ev::Mode{mode});
    return {};
}

Sink app_sink(command::Host* host) {
    // The reader may outlive the window: the host is reached only while alive.
    return [host](const agents::AgentEnvelope& envelope) {
        // Each event is passed on, exits included; what follows concerns exits alone. During a
        // restart the old process's exit may arrive while running() is still false, and
        // being_started() then keeps the session from being forgotten.
        const bool exit = std::holds_alternative<agents::ev::Exit>(envelope.event);
        command::with_live_host(host, [&](command::Host& h) { agents::emit(&h, envelope); });
        // An "exit" of an older connection while a newer process runs, or is
        // being started, under the same id changes nothing.
        if (!exit || running(envelope.ws_session) || being_started(envelope.ws_session)) return;
        agents::forget_running(envelope.ws_session);
        command::with_live_host(host, [&](command::Host& h) {
            try {
                h.emit("pty-exit", pty::exit_payload(envelope.ws_session, std::nullopt));
            } catch (...) {
                // The front end misses this one; the session is gone either way.
            }
        });
    };
}

// ---------------------------------------------------------------------------
// The driver

Result<agents::StartResult> ClaudeStreamDriver::start(agents::StartRequest) {
    // Processes of this driver come from the namespace's start(), which takes a Spawn and a sink,
    // so a request through the interface is refused.
    return fail("Claude Code starts through spawn_session.");
}

Status ClaudeStreamDriver::prompt(const std::string& session, const std::string& text,
                                  const std::vector<std::string>& files) {
    TRY(ConnRef c, conn(session));
    return c->user_message(text, files);
}

Status ClaudeStreamDriver::respond(const std::string& session, const std::string& request_id,
                                   const std::string& option_id) {
    // The namespace is spelled out because a bare `respond` would find this method and not the
    // free function; the same holds for cancel, set_mode and stop below.
    return claude_stream::respond(session, request_id, option_id, m_seen);
}

Status ClaudeStreamDriver::cancel(const std::string& session) { return claude_stream::cancel(session); }

Status ClaudeStreamDriver::set_mode(const std::string& session, const std::string& mode) {
    return claude_stream::set_mode(session, mode);
}

void ClaudeStreamDriver::stop(const std::string& session) { claude_stream::stop(session); }

void register_driver(AnswerSeen seen) { agents::register_driver(std::make_shared<ClaudeStreamDriver>(std::move(seen))); }

}  // namespace corvex::claude_stream
