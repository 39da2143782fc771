// The command dispatcher: the one entry from the front end to the native side.
//
// It matches the exact command name against the fixed table, takes the
// arguments inside the command function (lib/call.hpp), runs synchronous
// commands on the calling thread and asynchronous ones as tasks of their own,
// and answers every call exactly once. It knows nothing of the web view: the
// window shell and the tests both drive it through this interface.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "command/call.hpp"

namespace corvex::command {

class Registry;

enum class CommandKind { Sync, Async };

// Whether the command reads its payload. Only asynchronous commands are
// marked None: their task is made without the payload, which is dropped unread.
enum class CommandArgs { Some, None };

struct CommandRow {
    std::string_view name;
    CommandKind kind;
    int subsystem;  // the subsystem that implements it
    CommandArgs args;
};

// Every command name the front end may call, with its kind.
std::span<const CommandRow> command_table();

// The row whose name equals `name` byte for byte, or nullptr: no case folding,
// trimming or prefix matching.
const CommandRow* find_command(std::string_view name);

// The answer of a command that is in the table but whose module is not built yet.
inline constexpr std::string_view NOT_AVAILABLE = "This command is not available in this build yet.";

// Settles one front-end call: a JSON value, or an error whose message is the
// rejection text. Called exactly once per dispatched call.
using Reply = std::function<void(Result<Json>)>;

// Where an exception that escaped a command is recorded: the crash reports
// (gateway/support), which sit above the dispatcher and record nothing before
// they are installed. The shell hands them in; without one nothing is recorded.
using PanicRecorder = void (*)(std::string_view message, std::string_view where) noexcept;

class Dispatcher {
public:
    Dispatcher(std::shared_ptr<const Registry> registry, Host* host, PanicRecorder recorder = nullptr);
    ~Dispatcher();
    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;

    // Makes the application state available to commands (once the setup is done).
    void manage(std::shared_ptr<AppState> state);

    // False when `name` is not in the table (the reply is then dropped
    // unanswered and the shell answers "Command {name} not found"). Otherwise
    // true, and `reply` is called exactly once: before returning for a
    // synchronous command, later on a task thread for an asynchronous one.
    bool dispatch(const std::string& name, Payload payload, Reply reply);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace corvex::command
