// The headless Claude Code driver: Claude Code runs as a child without a
// terminal, in stream-json mode, one compact JSON message per line in each
// direction.
//
// One `Conn` per workspace session is kept in a process-wide registry. Every
// field of a connection has its own lock or is atomic; no two of its locks
// are held at once, and the registry lock is held only for one look-up,
// insertion or removal (`stop_pid` alone reads a connection's `child` under
// it). Lines to Claude Code are written whole under the `stdin` lock and never
// on the reader thread. A lock that a failing thread left damaged makes the
// operations that must answer fail with "poisoned lock: another task failed
// inside"; those that report nothing then do nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/drivers.hpp"
#include "agents/events.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/poison_lock.hpp"
#include "base/unique_fd.hpp"
#include "platform/process.hpp"

namespace corvex::command {
class Host;
}  // namespace corvex::command

namespace corvex::claude_stream {

using namespace std::chrono_literals;

inline constexpr std::string_view kDriverId = "claude-stream";
inline constexpr std::string_view kPoisoned = "poisoned lock: another task failed inside";
inline constexpr std::string_view kNotRunning = "This Claude session is not running.";
inline constexpr std::string_view kEnded = "Claude has ended.";
inline constexpr std::string_view kNoAnswer = "Claude did not answer in time.";
inline constexpr std::string_view kNotSupported = "Not supported by Corvex";
inline constexpr std::string_view kStoppedTurn = "The person stopped the turn.";
inline constexpr std::size_t kTailMax = 40;
// What the tail keeps in place of a line over the 64 MiB cap.
inline constexpr std::string_view kSkippedLine = "(a line longer than 64 MB was skipped)";
// Tool output in events, in bytes.
inline constexpr std::size_t kToolOutputMax = 4000;
// One kept error line, in bytes: the tail is quoted back to the person.
inline constexpr std::size_t kTailLineMax = 4000;

using EnvPair = std::pair<std::string, std::string>;
// Where a session's events go; called from any thread.
using Sink = std::function<void(const agents::AgentEnvelope&)>;

// What the session launcher hands over to start one headless session.
struct Spawn {
    std::string session;                        // workspace session id
    std::string agent;                          // agent id put into every envelope ("claude")
    std::vector<std::string> argv;              // program and arguments, passed one by one
    std::string cwd;                            // the process's folder
    std::vector<EnvPair> env;                   // set last, in order; a later pair wins
    std::vector<std::string> files;             // attached to the first prompt
    std::optional<std::string> claude_session;  // Claude Code's own id, when known
    std::optional<std::string> prompt;          // sent once the handshake is answered
};

// Times a connection works with. Tests shorten them.
struct Timing {
    // How long one control request waits for Claude Code's answer.
    std::chrono::milliseconds answer_time = 30s;
    // How long the process may live on once its output has ended before its
    // process group is ended.
    std::chrono::milliseconds exit_grace = 2s;
};

// A permission prompt or question that waits for the person.
struct Ask {
    Json input;                       // the request's tool input (null when absent)
    std::optional<Json> suggestions;  // "permission_suggestions", only when a non-empty array
    bool question = false;            // AskUserQuestion rather than a permission prompt
    std::string tool;                 // the request's "tool_name" as Claude Code names it
};

// The person's answer to a permission prompt, as the app relays it to Claude
// Code: what it was about and the option chosen.
struct Relayed {
    std::string session;
    std::string tool;  // as Claude Code names it, e.g. "mcp__cloud__cloud_close_session"
    Json input;
    std::string option;                // "allow", "always", or anything else (a refusal)
    std::optional<Json> suggestions;   // what "always" sends back
};
// Told of every such answer just before it is written; what it hands back
// is called when the write then fails (the answer did not reach Claude Code).
// The Orchestrator's gate, handed to the driver when it is registered.
using AnswerSeen = std::function<std::function<void()>(const Relayed&)>;

// The answer to one control request of ours: Claude Code's value, or an error sentence.
using Answer = std::expected<Json, std::string>;

// A message waiting for the running turn to end: what the person typed, and
// the content sent to Claude Code.
struct Queued {
    std::string text;
    Json content;
};

// Opens once; waiters are released then, or at their deadline.
class Latch {
public:
    void open();
    // True when open before the deadline.
    bool wait_for(std::chrono::milliseconds limit);

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_open = false;
};

// One open headless session. Shared by reference count between the registry,
// the reader threads, the commands and short-lived sender threads; it lives
// until the last holder lets go.
class Conn : public std::enable_shared_from_this<Conn> {
public:
    struct Parts {
        std::string session;
        std::string agent;
        Sink sink;
        UniqueFd stdin_pipe;  // our end of the child's standard input
        process::Child child;
        std::optional<std::string> claude_session;
        std::string mode;
        Timing timing = {};
        // A standard-error reader will open `err_done`; without one it starts open.
        bool reads_errors = false;
        // The mark every process of this run carries (`agent_jobs`); empty: none.
        std::string jobs = {};
        // `child` is the run's supervisor (`supervise`), not Claude Code itself.
        bool supervised = false;
    };
    [[nodiscard]] static std::shared_ptr<Conn> make(Parts parts);

    const std::string session;
    const std::string agent;
    const Sink sink;
    const Timing timing;
    // The mark of this run's processes, which its stop ends wherever they went.
    const std::string jobs;
    // The process `child` is the run's supervisor: the session's root, whose
    // end ends every process of the run.
    const bool supervised;
    Poisonable<UniqueFd> stdin_pipe;  // "the `stdin` lock"
    Poisonable<process::Child> child;
    Poisonable<std::optional<std::string>> claude_session;
    Poisonable<std::map<std::string, Ask>> asks;
    Poisonable<std::map<std::string, std::string>> tool_names;
    Poisonable<std::map<std::string, std::promise<Answer>>> pending;
    std::atomic<std::uint64_t> next_id{1};
    Poisonable<std::deque<std::string>> tail_lines;
    Poisonable<std::deque<Queued>> queue;
    Poisonable<std::string> mode;
    std::atomic<bool> busy{false};
    std::atomic<bool> ended{false};
    std::atomic<bool> limit_told{false};
    // An "error" was emitted during the current turn: its failed result says it again.
    std::atomic<bool> error_told{false};
    std::atomic<bool> stopped{false};
    // The person stopped the session: its end says so rather than a cause.
    std::atomic<bool> stop_asked{false};
    // Opened when the standard-error reader has finished (or never ran), so
    // that the end of a session sees its last error lines.
    Latch err_done;
    // Readable once the process is gone (`process_gone`): the error reader
    // then takes what is left in the pipe and finishes without waiting for
    // the pipe's end, which a process the agent left behind may hold off.
    const UniqueFd gone_wake;

    // Tells the error reader that the process has ended.
    void process_gone();

    // Sends or queues one message of the person. Nothing, or the sentence of
    // the attachments, "poisoned lock: ...", or the failure of `start_turn`.
    [[nodiscard]] Status user_message(const std::string& text, const std::vector<std::string>& files);
    // Starts one turn: "turn_start", then the user message line. A failed
    // write gives up the queue and clears `busy`.
    [[nodiscard]] Status start_turn(const std::string& text, const Json& content);
    // Writes one value as one line. "Claude has ended.", "Claude stopped
    // reading: <system text>", the serializer's text, or "poisoned lock: ...".
    [[nodiscard]] Status send(const Json& value);
    // Gives up every queued message and tells the person how many.
    void drop_queue();
    // Keeps one line (cut to 4000 bytes) among the newest 40.
    void tail(std::string_view line);
    // The kept lines joined with line feeds, trimmed; "" on a damaged lock.
    std::string tail_text();
    void set_mode_seen(const std::string& seen);
    std::string current_mode();
    // Wraps the event into an envelope and hands it to the sink on this thread.
    void emit(agents::AgentEvent event, std::optional<Json> raw = std::nullopt);

    // Sends one request and waits up to `timing.answer_time` for its answer.
    // Never call it on the reader thread: only the reader can complete it.
    [[nodiscard]] Result<Json> control(Json request);
    // Success and error answers to one of Claude Code's requests.
    [[nodiscard]] Status reply(const std::string& request_id, Json response);
    [[nodiscard]] Status reply_error(const std::string& request_id, const std::string& message);

    // The body of the reader thread: reads Claude Code's output to its end,
    // handles every message in order, then runs the end sequence.
    static void read_loop(const std::shared_ptr<Conn>& conn, UniqueFd out);
    // Handles one parsed message of the output (reader thread only).
    static void on_line(const std::shared_ptr<Conn>& conn, Json message);
    // Runs `work` on a new "claude-send-" thread; dropped when none can start.
    static void send_later(const std::shared_ptr<Conn>& conn, std::function<void(Conn&)> work);

    // The process id, or none on a damaged `child` lock.
    std::optional<std::uint32_t> pid();

private:
    explicit Conn(Parts&& parts);

    void on_result(const Json& message);
    void on_control_response(const Json& message);
    void on_control_request(Json message);
    void end_of_output();
    // Waits for the child's exit without holding its lock for long; ends its
    // group once `timing.exit_grace` has passed. None when no exit was seen.
    std::optional<process::ExitStatus> wait_exit();
};

using ConnRef = std::shared_ptr<Conn>;
using ConnMap = std::map<std::string, ConnRef, std::less<>>;

namespace conns {
// The process-wide registry by workspace session id.
Poisonable<ConnMap>& C();
}  // namespace conns

// The permission mode named in a start's argument list ("--permission-mode"
// and the next element, or "--permission-mode=<mode>"; the first wins), else "".
std::string initial_mode(const std::vector<std::string>& argv);

// Starts Claude Code and registers the connection; answers Claude Code's
// session id (as handed over) and the process id, or a sentence. Blocks for
// the handshake (up to the answer time) and, on the first start of a run, for
// the login shell's PATH: call it from the blocking pool.
[[nodiscard]] Result<agents::StartResult> start(Spawn spawn, Sink sink, Timing timing = {});

// The registered connection, or "This Claude session is not running.".
[[nodiscard]] Result<ConnRef> conn(const std::string& session);
// A connection is registered and its child has not exited. A failed check
// counts as running; a damaged registry or `child` lock as not running.
bool running(const std::string& session);

// Removes the session's connection and ends its process tree; nothing when
// there is none.
void stop(const std::string& session);
// As `stop`, but only when the registered process is `pid`.
void stop_pid(const std::string& session, std::uint32_t pid);
// Ends one connection that is out of the registry: no write succeeds from
// now on, and its process tree is ended on a "claude-stop-" thread.
void end_conn(const ConnRef& conn);
// Ends the process and all its descendants by force.
void end_tree(const ConnRef& conn, std::uint32_t pid);
// Refuses every open ask, then asks Claude Code to interrupt the turn and
// waits for its answer. Queued messages keep waiting.
[[nodiscard]] Status cancel(const std::string& session);
// Answers one open ask with the person's choice or answer text; `seen` is
// told of a permission answer before it is written (empty: no gate is told).
[[nodiscard]] Status respond(const std::string& session, const std::string& request_id,
                             const std::string& option_id, const AnswerSeen& seen);
// Changes the permission mode ("default", "acceptEdits", "plan", "auto").
[[nodiscard]] Status set_mode(const std::string& session, const std::string& mode);

// The sink of a session started from the app: "agent-event" for every
// envelope; after an "exit" of a process that is gone, the session leaves the
// running-session registry and "pty-exit" follows.
Sink app_sink(command::Host* host);

// The one classifier of failures: exactly one "access", "limit" or "error".
agents::AgentEvent error_event(std::string_view kind, const std::string& message, const std::string& provider);

// The member under `key` of an object, or null.
const Json& member(const Json& value, std::string_view key);
// The string under `key`, or "" when missing or not a string.
std::string str_of(const Json& value, std::string_view key);
// The string under `key`, or none when missing, not a string or empty.
std::optional<std::string> opt_str(const Json& value, std::string_view key);

// The events of one "system", "assistant", "user" or "rate_limit_event"
// message; other types give none. `tool_names` is the connection's map.
std::vector<agents::AgentEvent> events_of(const Json& message, std::map<std::string, std::string>& tool_names,
                                          const std::string& provider);

// " (resets YYYY-MM-DD HH:MM UTC)" for seconds since 1970, in UTC.
std::string reset_text(std::int64_t seconds);

// What becomes of one "control_request" of Claude Code, decided from the
// message and the current permission mode.
struct AskDecision {
    enum class Kind {
        Ignore,       // no request id: no answer, no event
        Unsupported,  // answered "Not supported by Corvex"
        AllowNow,     // answered `response` at once
        Ask,          // `ask` stored, `event` emitted
    };
    Kind kind = Kind::Ignore;
    std::string request_id;
    Json response;  // AllowNow
    Ask ask;        // Ask
    std::optional<agents::AgentEvent> event;  // Ask
};
AskDecision decide_ask(const Json& message, std::string_view mode);

// The response written for the person's answer to an ask.
Json response_for(const Ask& ask, const std::string& option_id);

// The 17 companion tools that read only; allowed without asking in every mode.
bool read_only_tool(std::string_view name);

// The driver presented to the agent runtime under "claude-stream"; the
// person's answers it relays are told to `seen`.
class ClaudeStreamDriver : public agents::AgentDriver {
public:
    explicit ClaudeStreamDriver(AnswerSeen seen = {}) : m_seen(std::move(seen)) {}
    std::string_view id() const override { return kDriverId; }
    Result<agents::StartResult> start(agents::StartRequest request) override;
    Status prompt(const std::string& session, const std::string& text,
                  const std::vector<std::string>& files) override;
    Status respond(const std::string& session, const std::string& request_id,
                   const std::string& option_id) override;
    Status cancel(const std::string& session) override;
    Status set_mode(const std::string& session, const std::string& mode) override;
    void stop(const std::string& session) override;

private:
    AnswerSeen m_seen;
};

// Registers the driver with the agent runtime (once, at start-up), its
// answers told to `seen` (the Orchestrator's gate, `queen_agent::relayed`).
void register_driver(AnswerSeen seen);

// At most `max` bytes of `text`, cut at a character boundary, with "…"
// appended when something was cut.
std::string cut_bytes(std::string_view text, std::size_t max);

// Variables of the app's own environment that a Claude Code child does not
// get: "CLAUDECODE", "CLAUDE_*" but "CLAUDE_CONFIG_DIR", and the companion's
// "COR_VEX_ACTIVE", "COR_VEX_WRAPPED", "COR_VEX_EXEC_DEPTH", "COR_VEX_SESSION_ID".
bool stripped_variable(std::string_view name);

// Names the calling thread (cut to the 15 bytes the system keeps).
void name_thread(std::string_view name);

}  // namespace corvex::claude_stream
