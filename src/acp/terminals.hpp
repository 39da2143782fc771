// Terminals an agent asks the client for, run through the companion.
//
// Every command runs as "cor-vex client exec ... -- <argv>": the companion
// confines and records it and reports its progress as JSON lines. A terminal
// keeps the command's newest output within the agent's byte limit (cut at a
// character boundary, never inside one), shows it live as "acp-terminal"
// events, and learns the exit from the companion's final answer; a
// companion that ends without one gets a visible notice and an unconfirmed,
// non-zero exit, so no one waiting for the exit waits forever.
//
// Per terminal: an output reader and an exit waiter ("acp-term-N"); the
// waiter joins the reader first, so the ended event is the last one. The
// child lock and the output lock are never held together, nor with the
// connection's terminal table; the child lock is held only for a
// non-blocking exit query or a kill. Killing ends the companion's whole
// process group through its handle (TERM, then KILL): never by a bare pid.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "acp/conn.hpp"
#include "acp/wire.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/poison_lock.hpp"
#include "platform/process.hpp"

namespace corvex::acp {

// The most output a terminal keeps, and what it keeps when the agent names no limit.
inline constexpr std::size_t kMaxOutputLimit = 1'048'576;

// Appended to the output of a command whose companion gave no final answer.
inline constexpr std::string_view kUnconfirmedNotice =
    "\n[Corvex gave no final answer for this command: its exit is not confirmed.]\n";

// How a command ended, as the agent is told.
struct ExitInfo {
    std::optional<std::int32_t> code;
    std::optional<std::string> signal;
    bool operator==(const ExitInfo&) const = default;
    Json to_json() const;  // {"exitCode", "signal"}, absent values null
};

// The exit of a command without a final answer: a known code is kept except
// 0, which becomes 1; only a signal keeps the signal (no code); nothing
// known gives code 1.
ExitInfo unconfirmed_exit(const ExitInfo& known);

// The output record of one terminal.
struct TermOut {
    std::string output;               // the newest output, valid UTF-8, at most `limit` bytes (+ the notice)
    bool truncated = false;           // output was dropped; never cleared
    std::optional<ExitInfo> exit;     // set once, by the exit waiter
    std::optional<ExitInfo> reported;  // the companion's final answer
    std::size_t limit = kMaxOutputLimit;
};

// The byte limit of a terminal: a non-negative integer `outputByteLimit`,
// at most 1 MiB; 1 MiB when absent or of another type.
std::size_t output_limit(const Json& params);

// The words the companion runs: `command` alone in "/bin/sh -c" when there
// are no args and it holds white space (Unicode); else command and args.
std::vector<std::string> command_argv(const std::string& command, const std::vector<std::string>& args);

// Whether an environment name can pass as "--env NAME=value": a C
// identifier ([A-Za-z_][A-Za-z0-9_]*), since "=" or other bytes in a name
// would make the pair mean something else, and not one of the companion's
// own "COR_VEX_" variables.
bool env_name_ok(std::string_view name);

class ClientTerm final : public Term {
public:
    // A terminal over a running companion (none: nothing to follow or kill).
    ClientTerm(std::string id, std::size_t limit, std::optional<process::Child> child);
    ~ClientTerm() override;

    const std::string id;

    // Ends the companion's process group unless it has ended (see header).
    void kill() override;

    // One line of the companion's output: what to show live, or none. Text
    // that is not JSON is kept as it came plus a line feed; output pieces
    // are kept; a refusal is kept as "Corvex refused this command: ..." and
    // reports exit 126; the final answer replaces the kept output (cut to
    // the limit) and records the exit and the truncation.
    std::optional<std::string> client_line(std::string_view line);

    // Adds output, dropping the oldest bytes beyond the limit at a
    // character boundary (and marking the output truncated).
    void append(std::string_view text);

    // {"output", "truncated"} and "exitStatus" once the exit is known.
    Json output_answer();
    // Blocks until the exit is stored.
    ExitInfo wait_exit();
    // A copy of the record (for tests and the waiter).
    TermOut snapshot();

    // The exit waiter's work: polls the companion every 50 ms, joins the
    // reader, stores the exit (the final answer's, or the unconfirmed one
    // with the notice appended) and wakes the waiters. Answers whether the
    // notice was appended, and the stored exit.
    std::pair<bool, ExitInfo> follow_exit(std::thread reader);

    // The companion's standard output, taken once by the reader.
    UniqueFd take_output();

private:
    Poisonable<std::optional<process::Child>> m_child;
    std::mutex m_out_mutex;
    std::condition_variable m_exit_cv;
    TermOut m_out;
    bool m_out_broken = false;  // an earlier holder failed inside
};

// Serves "terminal/create", "terminal/output", "terminal/wait_for_exit",
// "terminal/kill" and "terminal/release".
Outcome terminal_request(const std::shared_ptr<Conn>& conn, const std::string& method, const Json& params);

// The terminal named by params.terminalId: -32602 "terminalId missing",
// -32602 "unknown terminal <id>", or -32603 with the poisoned-lock text.
std::expected<std::shared_ptr<ClientTerm>, RpcError> find_term(Conn& conn, const Json& params);

namespace testing {
// Replaces how the terminal threads are started (to make a start fail);
// an empty function restores the real one.
using Starter = std::function<Status(const std::string& name, std::function<void()> body)>;
void set_waiter_starter(Starter starter);
}  // namespace testing

}  // namespace corvex::acp
