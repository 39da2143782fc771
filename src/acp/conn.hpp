// One running agent that speaks the Agent Client Protocol, and the
// process-wide registry of them.
//
// `Conn` owns the agent's pipes and program, the requests waiting for an
// answer, the agent's open asks, its terminals, modes and role guard. It is
// shared by reference count between the registry, the reader thread, the
// error-stream reader, turn threads and the threads serving the agent's
// requests, and freed when the last holder lets go (which ends and reaps the
// agent's process group if nothing did before).
//
// Every field that changes after creation has its own lock or is atomic;
// each operation here takes one lock at a time, briefly, and never holds one
// while it waits for the agent, emits an event or writes a message. A lock
// that a failing holder left damaged makes the operations that need it fail
// with "poisoned lock: another task failed inside" (or skip their step where
// they report nothing).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "acp/sink.hpp"
#include "acp/updates.hpp"
#include "acp/wire.hpp"
#include "acp/written.hpp"
#include "agents/start_records.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/poison_lock.hpp"
#include "base/unique_fd.hpp"
#include "platform/process.hpp"

namespace corvex::acp {

inline constexpr std::string_view kPoisoned = "poisoned lock: another task failed inside";
inline constexpr std::string_view kNotRunning = "This agent session is not running.";
inline constexpr std::string_view kNoSession = "The agent has no session yet.";
inline constexpr std::string_view kEnded = "The agent has ended.";

// A request of the agent that waits for the person.
enum class AskKind { Permission, Elicitation };
struct Ask {
    AskKind kind = AskKind::Permission;
    std::optional<std::string> field;  // an elicitation's asked property, when its schema has one
    Json id;                           // the agent's JSON-RPC id, echoed in the answer
};

// A terminal the agent asked the client for. The terminal calls own what it
// is; the connection only needs to end it when the agent or the session ends.
class Term {
public:
    virtual ~Term() = default;
    virtual void kill() = 0;
};

// How long the client waits for the agent's answers (the prompt: no limit).
struct Limits {
    std::chrono::milliseconds initialize = std::chrono::seconds(60);
    std::chrono::milliseconds session = std::chrono::seconds(120);  // new, resume, load
    std::chrono::milliseconds set_mode = std::chrono::seconds(120);
    // A file call through the companion (the protocol leaves it open).
    std::chrono::milliseconds client_call = std::chrono::seconds(120);
};

// At most this many of the agent's requests are served at once; the next
// one is answered with an error at once rather than queued, since a queue
// could stall behind a request that waits long (a terminal's exit).
inline constexpr int kMaxAgentRequests = 64;

class Conn : public std::enable_shared_from_this<Conn> {
public:
    struct Options {
        std::string ws_session = {};  // the registry key and every envelope's first field
        std::string agent = {};       // the agent's catalogue id
        std::filesystem::path cwd = {};
        std::filesystem::path root = {};  // project root: git top level of cwd, else cwd
        Sink sink = {};
        std::optional<std::filesystem::path> client_bin = {};  // the companion offering client calls
        agents::Guard guard = {};
        Limits limits = {};
        // The mark every process of this run carries (`agent_jobs`); empty: none.
        std::string jobs = {};
        // `child` is the run's supervisor (`supervise`), not the agent itself.
        bool supervised = false;
        // The Orchestrator's rules for this session, from its start.
        agents::SessionRules rules = {};
        // Serves the agent's file and terminal requests in the client's place
        // (tests); empty: the companion's client calls.
        std::function<Outcome(Conn& conn, const std::string& method, Json params)> serve_client = {};
    };

    // A connection over the agent's standard input, owning its program (none
    // when a test drives the pipes itself). All tables empty, no agent
    // session, modes null, every flag false, `next_id` 1.
    static std::shared_ptr<Conn> create(Options options, UniqueFd input, std::optional<process::Child> child);

    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;
    ~Conn();

    const std::string ws_session;
    const std::string agent;
    const std::filesystem::path cwd;
    const std::filesystem::path root;
    const Sink sink;
    // The sink takes an envelope as its text (`pass_written`): the commonest
    // updates are then written from their line, never built.
    const bool sink_takes_written;
    const std::optional<std::filesystem::path> client_bin;
    const Limits limits;
    // The mark of this run's processes, which its stop ends wherever they went.
    const std::string jobs;
    // The process `child` is the run's supervisor: the session's root, whose
    // end ends every process of the run.
    const bool supervised;
    const agents::SessionRules rules;
    const std::function<Outcome(Conn& conn, const std::string& method, Json params)> serve_client;

    Poisonable<UniqueFd> input;                        // the agent's standard input
    Poisonable<std::optional<process::Child>> child;  // the agent program
    std::atomic<std::uint64_t> next_id{1};
    Poisonable<std::optional<std::string>> agent_session_id;
    Poisonable<std::map<std::string, Ask>> asks;  // by request key ("perm-7", "ask-x")
    // Ids the agent withdrew before their ask was stored (requests are
    // served on threads, so a `$/cancel_request` can overtake its request);
    // the latest few, so an ask that arrives after its withdrawal is closed.
    Poisonable<std::deque<std::string>> withdrawn;
    Poisonable<ToolKinds> tools;
    Poisonable<std::map<std::string, std::shared_ptr<Term>>> terms;
    std::atomic<std::uint64_t> term_counter{0};
    Poisonable<std::deque<std::string>> stderr_tail;  // the newest 40 lines of its error output
    Poisonable<agents::Guard> guard;
    Poisonable<Json> modes;  // {currentModeId, availableModes}; null before the handshake
    Poisonable<std::optional<std::string>> mode_before_guard;
    std::atomic<bool> ended{false};   // the agent's output has ended; sends fail from then on
    std::atomic<bool> stop_asked{false};  // the person stopped the session: its end says so
    std::atomic<bool> refused{false};     // the running turn's answer was a model service's refusal
    std::atomic<bool> busy{false};    // a prompt turn runs
    std::atomic<bool> images{false};  // the agent takes images in prompts
    std::atomic<int> serving{0};      // agent requests being served

    // Hands `event` (an `AgentEvent` object) to the sink as "agent-event",
    // wrapped in the envelope: ws_session, agent_session_id (null before the
    // handshake), agent, driver "acp", event, raw (null when none).
    void emit(Json event, std::optional<Json> raw = std::nullopt);

    // Writes one message as compact JSON and a line feed, in one write under
    // the input lock. Fails with "The agent has ended." once `ended` is set,
    // the serialiser's text, the poisoned-lock text, or "The agent stopped
    // reading: " and the system's text.
    [[nodiscard]] Status send(const Json& message);

    // "The agent has ended: " and the newest non-blank line of the agent's
    // error output, trimmed; "The agent has ended." without one.
    std::string end_text();

    // The agent's session id, or "The agent has no session yet.".
    [[nodiscard]] Result<std::string> sid();

    // A copy of the role guard; the empty guard when its lock is damaged.
    agents::Guard g();

    // Sends a request and waits for its answer: its result, or the error
    // answer's text (`error_text`). Without a limit it waits until the agent
    // answers or its output ends; with one, at most that long. Fails with
    // "The agent did not answer <method>." at the limit, with `end_text()`
    // when the output ends first (the agent's own cause is kept), or with the
    // sending error. A late answer is dropped.
    [[nodiscard]] Result<Json> request(std::string_view method, Json params,
                                       std::optional<std::chrono::milliseconds> limit = std::nullopt);

    // Answers a request of the agent; a failure to write is dropped.
    void reply(const Json& id, Outcome outcome);

    // Records the agent's current mode in `modes` once it holds an object.
    void mode_is(const std::string& mode_id);

    // Serves one request of the agent (on the thread the reader started for it).
    void on_request(const Json& id, const std::string& method, Json params);

    // Stores an ask under `key`. An ask already held there (ids 7 and "7"
    // give one key) is closed first with its closing answer, so that its
    // request never waits forever. With a damaged table nothing is stored.
    void store_ask(const std::string& key, Ask ask);

    // Answers every open ask as cancelled (permission: outcome "cancelled";
    // question: action "cancel") and forgets them.
    void cancel_asks();
    // The agent's `$/cancel_request` for one of its own open asks: the ask is
    // answered as cancelled and its card closed; unknown ids are ignored.
    void withdraw_ask(const Json& params);
    void close_withdrawn(const std::string& key, const Ask& ask);

    // Sends session/set_mode; on any answer records the mode and emits the
    // mode event. False when the session id or the request failed.
    bool switch_mode(const std::string& mode_id);

    // Emits the notice of kind "role" with `text`.
    void role_notice(const std::string& text);

    // Stores the guard and moves the agent into (or out of) its most
    // restrictive mode as the guard asks, telling the person the role's rules.
    void apply_guard(agents::Guard guard);

    // Fails every waiting request with `end_text()`, ends the terminals and
    // emits "exit": what happens when the agent's output ends.
    void output_ended();

    // Delivers an answer to the request waiting for `id`; dropped when none waits.
    void deliver(std::uint64_t id, std::expected<Json, std::string> outcome);

    // Handles one line of the agent's output, in order. `room`: whether the
    // line's buffer goes on for `kLinePadding` bytes after it.
    void handle_line(std::string_view line, LineRoom room = LineRoom::Bare);

    // The error-stream reader runs between these two calls. When the output
    // ends, the reader waits a little for the error stream to end too, so
    // that the end text names the agent's last words; a descendant still
    // holding that stream open then has the error reader take only what is
    // already in the pipe, so no line written before is lost to a slow reader.
    void errors_open();
    void errors_closed();
    void await_errors(std::chrono::milliseconds limit);
    // Readable once the error reader is to drain the pipe and stop.
    int errors_stop_fd() const { return m_errors_stop.get(); }

    // Starts a thread of this connection (as `start_thread`) that is counted
    // until its body has returned and let go of what it held, so that a stop
    // can wait for the last of them: none then emits into a sink, or touches
    // a program, that is gone.
    [[nodiscard]] Status start_own(const std::string& name, std::function<void()> body);
    // Waits until no thread of this connection runs but the caller's own;
    // false when some still run at the deadline.
    bool await_threads(std::chrono::steady_clock::time_point deadline);
    // How many threads of this connection run.
    int threads_running();

private:
    class Slot;
    struct Crew;
    explicit Conn(Options options, UniqueFd input, std::optional<process::Child> child);
    // Hands a common update's line to the sink as its written envelope
    // (`written_update_envelope`); false when the line takes the general way.
    bool emit_written_update(std::string_view line, LineRoom room);

    Poisonable<std::map<std::uint64_t, std::shared_ptr<Slot>>> m_pending;
    std::mutex m_errors_mutex;
    std::condition_variable m_errors_cv;
    bool m_errors_open = false;
    UniqueFd m_errors_stop;
    // Apart from the connection, so that a thread's last step (telling the
    // stop it is done) never needs the connection it may just have freed.
    std::shared_ptr<Crew> m_crew;
};

// The optionId of the first option whose kind is `kind`, or none (also when
// that option's id is not a string).
std::optional<std::string> reject_option(const Json& options, std::string_view kind);

// The closing answer of an ask: what the agent gets when it is cancelled.
Json closing_answer(const Ask& ask);

// The key an agent request's id is stored and answered under: a string id
// gives its own text, any other id its compact JSON text (so 7 and "7" meet).
std::string req_key(const Json& id);

// Reads the agent's standard output until it ends (or a read fails), handing
// each line to the connection in order, then runs `output_ended`. Runs on the
// connection's reader thread, which holds its own share.
void read_loop(std::shared_ptr<Conn> conn, UniqueFd output);

// Reads the agent's error output line by line into `stderr_tail`.
void read_errors(std::shared_ptr<Conn> conn, UniqueFd errors);

// Starts a detached thread named `name` (cut to the system's 15 bytes).
// Fails with the system's text when no thread can be had.
[[nodiscard]] Status start_thread(const std::string& name, std::function<void()> body);

// --- the registry ---------------------------------------------------------------

using ConnMap = std::map<std::string, std::shared_ptr<Conn>, std::less<>>;

// The process-wide registry: workspace session id → connection.
Poisonable<ConnMap>& conns();

// The registered connection, or "This agent session is not running." (or
// the poisoned-lock text).
[[nodiscard]] Result<std::shared_ptr<Conn>> conn(const std::string& ws_session);

}  // namespace corvex::acp
