/*
 * Serves an agent's terminal requests by running each command under the companion program and
 * turning its JSON lines into kept output, live events and an exit. Creating a terminal checks the
 * request, starts the companion, puts the terminal in the connection's table, then starts a reader
 * thread and an exit waiter. The reader feeds lines into the terminal's output record; the waiter
 * polls the child, joins the reader and only then stores the exit, which wakes blocked wait
 * requests. Later requests find the terminal by id and read the record or kill the child. Child
 * and record have separate locks, so output can be read while a kill is in progress.
 */
#include "acp/terminals.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <system_error>

#include "acp/client_calls.hpp"
#include "acp/queen_rules.hpp"
#include "base/json_parse.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "companion/acp.hpp"
#include "platform/agent_jobs.hpp"

namespace corvex::acp {

namespace {

using namespace std::chrono_literals;

// A line of the companion longer than this is dropped as it arrives; its
// final answer holds at most the byte limit's output, escaped.
constexpr std::size_t kMaxCompanionLine = std::size_t{16} << 20;

std::unexpected<RpcError> term_fail(std::int64_t code, std::string message) {
    return std::unexpected(RpcError{code, std::move(message)});
}

// Guards the replaceable starter; a function-local static, so it exists before its first use
// whatever the order of static initialisation.
std::mutex& starter_mutex() {
    static std::mutex m;
    return m;
}

testing::Starter& starter_slot() {
    // Allocated once and never deleted, so no destructor runs on it at program exit while a late
    // thread may still read it.
    static auto* s = new testing::Starter();
    return *s;
}

Status start_waiter(Conn& conn, const std::string& name, std::function<void()> body) {
    testing::Starter custom;
    {
        // The starter is copied under the lock and called outside it, so a starter that itself
        // calls set_waiter_starter does not deadlock.
        std::lock_guard lock(starter_mutex());
        custom = starter_slot();
    }
    if (custom) return custom(name, std::move(body));
    return conn.start_own(name, std::move(body));
}

// The cut that keeps the newest `limit` bytes of `text`, moved forward to a
// character boundary.
std::size_t cut_for(std::string_view text, std::size_t limit) {
    // With limit 2 and the four bytes 61 C3 A9 62 ("aéb"), the cut starts at 2, which is the
    // continuation byte A9, and moves to 3: only "b" is kept. The result may thus be shorter than
    // the limit, never longer.
    if (text.size() <= limit) return 0;
    std::size_t cut = text.size() - limit;
    while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) ++cut;
    return cut;
}

// Marks the record broken when an exception leaves the section.
class OutLock {
public:
    // The count of exceptions in flight is taken on entry, so a section entered while another
    // exception is already unwinding is not marked broken when it ends normally: 1 is not greater
    // than 1.
    OutLock(std::mutex& m, bool& broken) : m_lock(m), m_broken(broken), m_exceptions(std::uncaught_exceptions()) {}
    ~OutLock() {
        // This body runs before the lock member is destroyed, so the flag is written while the
        // mutex is still held and the next holder sees it.
        if (std::uncaught_exceptions() > m_exceptions) m_broken = true;
    }
    // Gives the condition variable the lock it must release while waiting.
    std::unique_lock<std::mutex>& lock() { return m_lock; }

private:
    std::unique_lock<std::mutex> m_lock;
    bool& m_broken;
    int m_exceptions;
};

Json terminal_event(const Conn& conn, const std::string& id) {
    Json e = Json::object();
    e["ws_session"] = conn.ws_session;
    e["terminal_id"] = id;
    return e;
}

// An event is dropped when there is no sink or the sink throws; the exception must not reach the
// reader or waiter thread, whose work would be cut short.
void emit_terminal(Conn& conn, Json payload) {
    if (!conn.sink) return;
    try {
        conn.sink("acp-terminal", std::move(payload));
    } catch (...) {
        // The front end could not take it; the terminal goes on.
    }
}

// Both exit keys are present even when unknown, as null; create's give_up passes an empty ExitInfo
// and so sends two nulls.
void emit_ended(Conn& conn, const std::string& id, const ExitInfo& exit) {
    Json ended = terminal_event(conn, id);
    ended["data"] = "";
    ended["exited"] = true;
    ended["exit_code"] = exit.code ? Json(*exit.code) : Json(nullptr);
    ended["signal"] = exit.signal ? Json(*exit.signal) : Json(nullptr);
    emit_terminal(conn, std::move(ended));
}

// Reads the companion's output line by line until it ends, a read fails or
// a line is not UTF-8.
void read_output(const std::shared_ptr<Conn>& conn, const std::shared_ptr<ClientTerm>& term, UniqueFd out) {
    LineSplitter lines(kMaxCompanionLine);
    bool stop = false;
    auto on_line = [&](std::string_view line) {
        // One feed can deliver several lines, so those after an invalid one in the same buffer are
        // skipped here; the loop below sees the flag only after the feed returns.
        if (stop) return;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!utf8::valid(line)) {
            stop = true;
            return;
        }
        // The piece is already in the record when its event goes out. The event carries the whole
        // piece, even where the record kept only its tail.
        if (auto shown = term->client_line(line); shown && !shown->empty()) {
            Json e = terminal_event(*conn, term->id);
            e["data"] = *shown;
            e["exited"] = false;
            emit_terminal(*conn, std::move(e));
        }
    };
    char buf[8192];
    while (!stop) {
        ssize_t n = ::read(out.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        lines.feed(std::string_view(buf, static_cast<std::size_t>(n)), on_line);
    }
    // Hands over a last line that came without a line feed, such as a final answer cut off by the
    // companion's end.
    if (!stop) lines.finish(on_line);
}

bool has_unicode_space(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto c = utf8::next(text, pos);
        if (c && utf8::is_space(*c)) return true;
        // Bytes that do not decode are stepped over by hand, so broken text cannot hold the loop
        // in place.
        if (!c) ++pos;
    }
    return false;
}

Outcome create(const std::shared_ptr<Conn>& conn, const Json& params) {
    const std::string* command = find_text(params, "/command");
    if (!command || utf8::trim(*command).empty()) return term_fail(-32602, "command missing");

    // A copy, so a guard changed while this request runs does not alter the role named in the
    // refusal.
    const agents::Guard guard = conn->g();
    if (guard.denies("execute")) {
        const std::string why = "The " + guard.role + " role does not run commands.";
        conn->role_notice("Refused `" + *command + "`: " + why);
        return term_fail(-32603, why);
    }

    std::vector<std::string> args;
    if (const Json* list = find_pointer(params, "/args"); list && list->is_array()) {
        for (const auto& a : *list) {
            // Entries that are not strings are left out without an error: ["a", 1, "b"] becomes a,
            // b.
            if (a.is_string()) args.push_back(a.get<std::string>());
        }
    }
    std::vector<std::pair<std::string, std::string>> env;
    if (const Json* list = find_pointer(params, "/env"); list && list->is_array()) {
        for (const auto& e : *list) {
            const std::string* name = find_text(e, "/name");
            const std::string* value = find_text(e, "/value");
            if (name && value) env.emplace_back(*name, *value);
        }
    }
    const std::size_t limit = output_limit(params);
    const std::vector<std::string> argv = command_argv(*command, args);

    // The rules see the final words, so a command line that needs a shell is judged as "/bin/sh",
    // "-c" and its text. This and the checks above come before any process is started.
    if (auto refused = queen_agent::refuse_command(conn->rules, argv)) return term_fail(-32000, *refused);
    if (!conn->client_bin) return term_fail(-32000, std::string(kNoClientCalls));

    std::vector<std::string> words = client_args(*conn, "exec");
    if (const std::string* cwd = find_text(params, "/cwd")) {
        words.push_back("--cwd");
        words.push_back(*cwd);
    }
    for (const auto& [name, value] : env) {
        // A name that cannot be passed is skipped and the command still runs without it.
        if (!env_name_ok(name)) continue;
        words.push_back("--env");
        words.push_back(name + "=" + value);
    }
    words.push_back("--output-byte-limit");
    words.push_back(std::to_string(limit));
    // Ends the companion's own options, so a command word starting with "-" stays part of the
    // command.
    words.push_back("--");
    words.insert(words.end(), argv.begin(), argv.end());

    process::Command companion(conn->client_bin->string(), std::move(words));
    companion.cwd = conn->cwd;
    companion.out = process::Stdio::pipe();
    if (auto path = login_path()) companion.set_env("PATH", *path);
    // What the command leaves running ends with the session, as the agent's own jobs do.
    if (!conn->jobs.empty()) companion.set_env(std::string(agent_jobs::kVariable), conn->jobs);
    auto started = process::Child::start(std::move(companion));
    if (!started) return term_fail(-32603, *command + ": " + started.error().message);

    // fetch_add returns the old value, so a counter at 4 gives "term-5"; being atomic, it gives
    // two simultaneous creates different ids.
    const std::string id = "term-" + std::to_string(conn->term_counter.fetch_add(1) + 1);
    // For display only: the agent's words joined by spaces without quoting, not the words that are
    // run. "git" with "-m" and "a b" shows as "git -m a b".
    std::string label = *command;
    for (const auto& a : args) label += " " + a;
    auto term = std::make_shared<ClientTerm>(id, limit, std::move(*started));

    {
        // The table lock lives only in this block, so it is released before any event is sent or
        // any thread started.
        auto held = conn->terms.lock();
        if (!held) {
            term->kill();
            return term_fail(-32603, std::string(kPoisoned));
        }
        (**held)[id] = term;
    }
    // Sent before the reader starts, so the front end hears of the terminal before its first
    // output.
    Json created = terminal_event(*conn, id);
    created["command"] = label;
    created["data"] = "";
    created["exited"] = false;
    emit_terminal(*conn, std::move(created));

    // A terminal nobody follows would keep its waiters waiting for good:
    // when a thread cannot be had, the command is ended and refused.
    auto give_up = [&](const std::string& why, std::thread* reader) -> Outcome {
        // The order matters: ending the companion closes its end of the pipe, which lets the
        // reader finish, and joining it before the ended event keeps output from following that
        // event.
        term->kill();
        if (reader && reader->joinable()) reader->join();
        if (auto held = conn->terms.lock()) (*held)->erase(id);
        emit_ended(*conn, id, ExitInfo{});
        return term_fail(-32603, "The client could not follow this command, so it was stopped: " + why);
    };

    // Shared because a std::function must be copyable and a std::thread is not. It also leaves the
    // reader within reach of give_up when the waiter cannot start; destroying a thread still
    // joinable would end the program.
    auto reader = std::make_shared<std::thread>();
    UniqueFd out = term->take_output();
    if (out) {
        try {
            *reader = std::thread([conn, term, fd = std::make_shared<UniqueFd>(std::move(out))]() mutable {
                // An exception leaving a thread's function would end the whole program, so it
                // stops here.
                try {
                    read_output(conn, term, std::move(*fd));
                } catch (...) {
                    // The waiter still reports the exit.
                }
            });
        } catch (const std::system_error& e) {
            return give_up(os_error_text(e.code().value()), nullptr);
        }
    }
    auto waiting = start_waiter(*conn, "acp-" + id, [conn, term, reader] {
        // follow_exit only adds the notice to the record; the live view gets it from the event
        // below, ahead of the ended event.
        auto [noticed, exit] = term->follow_exit(std::move(*reader));
        if (noticed) {
            Json e = terminal_event(*conn, term->id);
            e["data"] = std::string(kUnconfirmedNotice);
            e["exited"] = false;
            emit_terminal(*conn, std::move(e));
        }
        emit_ended(*conn, term->id, exit);
    });
    if (!waiting) return give_up(waiting.error().message, reader.get());

    Json result = Json::object();
    result["terminalId"] = id;
    return result;
}

}  // namespace

Json ExitInfo::to_json() const {
    Json j = Json::object();
    j["exitCode"] = code ? Json(*code) : Json(nullptr);
    j["signal"] = signal ? Json(*signal) : Json(nullptr);
    return j;
}

ExitInfo unconfirmed_exit(const ExitInfo& known) {
    // A 0 would read as success although nothing confirmed the command, so it turns into 1; 3
    // stays 3.
    if (known.code) return ExitInfo{.code = *known.code == 0 ? 1 : *known.code, .signal = std::nullopt};
    if (known.signal) return ExitInfo{.code = std::nullopt, .signal = known.signal};
    return ExitInfo{.code = 1, .signal = std::nullopt};
}

std::size_t output_limit(const Json& params) {
    const Json* v = find_pointer(params, "/outputByteLimit");
    if (!v) return kMaxOutputLimit;
    // Clamped before the cast, so a huge value cannot wrap: 5000000 gives 1048576. A limit of 0 is
    // honoured and keeps no output, while -1 or 2.5 falls through to the maximum.
    if (v->is_number_unsigned()) return static_cast<std::size_t>(std::min<std::uint64_t>(v->get<std::uint64_t>(), kMaxOutputLimit));
    if (v->is_number_integer() && v->get<std::int64_t>() >= 0) {
        return static_cast<std::size_t>(std::min<std::int64_t>(v->get<std::int64_t>(), kMaxOutputLimit));
    }
    return kMaxOutputLimit;
}

std::vector<std::string> command_argv(const std::string& command, const std::vector<std::string>& args) {
    // "ls -la" without args goes to the shell; "ls" with the arg "-la" runs directly. "my tool"
    // with args is also run directly, its space being part of the program's name.
    if (args.empty() && has_unicode_space(command)) return {"/bin/sh", "-c", command};
    std::vector<std::string> argv{command};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

bool env_name_ok(std::string_view name) {
    // The empty check must come first, since front() below needs at least one character. "_A1"
    // passes, "1A" and "A-B" do not.
    if (name.empty() || name.starts_with("COR_VEX_")) return false;
    if (!text::is_ascii_alpha(name.front()) && name.front() != '_') return false;
    for (char c : name) {
        if (!text::is_ascii_alnum(c) && c != '_') return false;
    }
    return true;
}

ClientTerm::ClientTerm(std::string term_id, std::size_t limit, std::optional<process::Child> child)
    : id(std::move(term_id)), m_child(std::move(child)) {
    // No other thread can know the object yet, so the limit is set without the output lock.
    m_out.limit = limit;
}

ClientTerm::~ClientTerm() = default;

UniqueFd ClientTerm::take_output() {
    auto held = m_child.lock();
    if (!held || !**held) return UniqueFd();
    // Moves the descriptor out, so the reader owns and closes it. An empty one is returned without
    // a child or with a poisoned lock, and create then starts no reader.
    return std::move((**held)->stdout_fd());
}

void ClientTerm::kill() {
    auto held = m_child.lock();
    if (!held || !**held) return;
    process::Child& child = ***held;
    // The query and the termination share one hold of the child lock, so follow_exit cannot reap
    // the process in between. Nothing is written to the output record here; the exit appears once
    // follow_exit sees the end.
    if (auto ended = child.try_wait(); !ended || *ended) return;
    (void)child.terminate(std::chrono::milliseconds(500));
}

void ClientTerm::append(std::string_view text) {
    OutLock guard(m_out_mutex, m_out_broken);
    if (m_out_broken) return;
    m_out.output.append(text);
    // The text is added first and the excess cut after: with a limit of 10, 8 bytes kept and 5
    // ASCII bytes added, the oldest 3 go. A zero cut leaves the truncated flag as it was.
    if (const std::size_t cut = cut_for(m_out.output, m_out.limit)) {
        m_out.output.erase(0, cut);
        m_out.truncated = true;
    }
}

// Called from the reader for each line; none means nothing to show live, which covers the final
// answer, unknown kinds and JSON without a text "kind".
std::optional<std::string> ClientTerm::client_line(std::string_view line) {
    auto parsed = parse_json(utf8::trim(line));
    if (!parsed) {
        std::string shown(line);
        shown.push_back('\n');
        append(shown);
        return shown;
    }
    const std::string* kind = find_text(*parsed, "/kind");
    if (!kind) return std::nullopt;
    if (*kind == "client.exec.output") {
        const std::string* data = find_text(*parsed, "/data");
        std::string shown = data ? *data : std::string();
        append(shown);
        return shown;
    }
    if (*kind == "error") {
        const std::string* message = find_text(*parsed, "/error/message");
        std::string shown = "Corvex refused this command: " + (message ? *message : std::string("refused")) + "\n";
        append(shown);
        // append has released the lock by now; taking it before that call would deadlock, as the
        // mutex is not recursive.
        OutLock guard(m_out_mutex, m_out_broken);
        if (!m_out_broken) m_out.reported = ExitInfo{.code = 126, .signal = std::nullopt};
        return shown;
    }
    if (*kind == "client.exec") {
        OutLock guard(m_out_mutex, m_out_broken);
        if (m_out_broken) return std::nullopt;
        if (const std::string* output = find_text(*parsed, "/output")) {
            // The companion's final output is the truth, kept to the same limit.
            const std::size_t cut = cut_for(*output, m_out.limit);
            // Replaces the pieces gathered so far rather than adding to them, since they would
            // otherwise appear twice. No event is sent, as the pieces were already shown live.
            m_out.output = output->substr(cut);
            if (cut) m_out.truncated = true;
        }
        if (const Json* t = find_pointer(*parsed, "/truncated"); t && t->is_boolean() && t->get<bool>()) {
            m_out.truncated = true;
        }
        ExitInfo reported;
        if (const Json* c = find_pointer(*parsed, "/exit_code"); c && c->is_number_integer()) {
            const std::int64_t v = c->get<std::int64_t>();
            // A code outside 32 bits, such as 2147483648, is left unset rather than narrowed to a
            // different number.
            if (v >= INT32_MIN && v <= INT32_MAX) reported.code = static_cast<std::int32_t>(v);
        }
        if (const std::string* s = find_text(*parsed, "/signal")) reported.signal = *s;
        // Stored even when it holds neither code nor signal: its presence alone counts as the
        // final answer and keeps follow_exit from adding the notice.
        m_out.reported = reported;
        return std::nullopt;
    }
    return std::nullopt;
}

Json ClientTerm::output_answer() {
    OutLock guard(m_out_mutex, m_out_broken);
    Json answer = Json::object();
    if (m_out_broken) {
        answer["output"] = "";
        answer["truncated"] = false;
        return answer;
    }
    answer["output"] = m_out.output;
    answer["truncated"] = m_out.truncated;
    // While the command runs the key is left out altogether, not set to null.
    if (m_out.exit) answer["exitStatus"] = m_out.exit->to_json();
    return answer;
}

ExitInfo ClientTerm::wait_exit() {
    OutLock guard(m_out_mutex, m_out_broken);
    // The condition is tested before sleeping, so a call made after the exit returns at once, and
    // repeated calls get the same exit. A broken record ends the wait with neither code nor
    // signal.
    m_exit_cv.wait(guard.lock(), [&] { return m_out_broken || m_out.exit.has_value(); });
    if (m_out_broken) return ExitInfo{};
    return *m_out.exit;
}

TermOut ClientTerm::snapshot() {
    OutLock guard(m_out_mutex, m_out_broken);
    return m_out;
}

std::pair<bool, ExitInfo> ClientTerm::follow_exit(std::thread reader) {
    ExitInfo own;
    for (;;) {
        {
            // Held for the query only and released before the sleep, so that kill can take the
            // lock between polls.
            auto held = m_child.lock();
            if (!held || !**held) break;
            auto ended = (**held)->try_wait();
            if (ended && *ended) {
                // A companion ended by a signal has no code of its own.
                if (!(*ended)->signal) own.code = (*ended)->code;
                break;
            }
        }
        std::this_thread::sleep_for(50ms);
    }
    // The final answer may still be in the pipe when the companion ends; the reader must finish
    // before the record is searched for it, or a confirmed exit would be reported as unconfirmed.
    if (reader.joinable()) reader.join();

    bool noticed = false;
    ExitInfo exit;
    {
        OutLock guard(m_out_mutex, m_out_broken);
        std::optional<ExitInfo> reported = std::exchange(m_out.reported, std::nullopt);
        if (reported) {
            exit = *reported;
        } else {
            // After the limit was applied, so that the notice stays at the end.
            m_out.output.append(kUnconfirmedNotice);
            // A companion that ended with 0 but gave no answer yields 1; one ended by a signal
            // left the code empty and yields 1 as well.
            exit = unconfirmed_exit(own);
            noticed = true;
        }
        m_out.exit = exit;
    }
    // The exit was stored under the lock above, so a woken waiter finds it, and one just about to
    // wait sees it in its condition.
    m_exit_cv.notify_all();
    return {noticed, exit};
}

std::expected<std::shared_ptr<ClientTerm>, RpcError> find_term(Conn& conn, const Json& params) {
    const std::string* id = find_text(params, "/terminalId");
    if (!id) return std::unexpected(RpcError{-32602, "terminalId missing"});
    std::shared_ptr<Term> found;
    {
        auto held = conn.terms.lock();
        if (!held) return std::unexpected(RpcError{-32603, std::string(kPoisoned)});
        auto it = (*held)->find(*id);
        if (it != (*held)->end()) found = it->second;
    }
    // The table holds the base type, so an id that is absent and an entry of another kind both
    // give null and the same answer. The shared pointer keeps the terminal alive if another
    // request releases it meanwhile.
    auto term = std::dynamic_pointer_cast<ClientTerm>(found);
    if (!term) return std::unexpected(RpcError{-32602, "unknown terminal " + *id});
    return term;
}

Outcome terminal_request(const std::shared_ptr<Conn>& conn, const std::string& method, const Json& params) {
    if (method == "terminal/create") return create(conn, params);
    // Looked up before the method is matched, so an unknown method without a terminalId is
    // answered with -32602, not -32601.
    auto term = find_term(*conn, params);
    if (!term) return std::unexpected(std::move(term).error());
    if (method == "terminal/output") return (*term)->output_answer();
    if (method == "terminal/wait_for_exit") return (*term)->wait_exit().to_json();
    if (method == "terminal/kill") {
        (*term)->kill();
        return Json::object();
    }
    if (method == "terminal/release") {
        (*term)->kill();
        // Removes only the table's reference. The reader and the waiter hold their own, so the
        // ended event is still sent after a release.
        if (auto held = conn->terms.lock()) (*held)->erase((*term)->id);
        return Json::object();
    }
    return term_fail(-32601, "Method not found: " + method);
}

namespace testing {
void set_waiter_starter(Starter starter) {
    std::lock_guard lock(starter_mutex());
    // Affects later creates only; one that has already copied the starter goes on with the old
    // one.
    starter_slot() = std::move(starter);
}
}  // namespace testing

}  // namespace corvex::acp
