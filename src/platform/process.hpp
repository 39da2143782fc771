// The one way this program starts other programs.
//
// Guarantees: programs start from an argument vector (never a shell string),
// every descriptor we open is close-on-exec and the child closes all others,
// stdin is /dev/null unless given, each child leads its own process group (or
// session), and a start failure (exec included) comes back as the real error.
// A `Child` that goes out of scope without being waited for ends its process
// group and reaps the child, so no zombie is left behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/unique_fd.hpp"

namespace corvex::process {

struct Stdio {
    enum class Kind { Null, Pipe, Inherit, Fd };
    Kind kind = Kind::Null;
    int fd = -1;  // for Kind::Fd: duplicated into the child; the caller keeps its own

    static Stdio null() { return {}; }
    static Stdio pipe() { return {Kind::Pipe, -1}; }
    static Stdio inherit() { return {Kind::Inherit, -1}; }
    static Stdio from_fd(int f) { return {Kind::Fd, f}; }
};

enum class Group {
    NewGroup,    // setpgid(0, 0): the child leads a new process group
    NewSession,  // setsid(): a new session (terminals)
};

struct Command {
    std::string program;            // a path, or a bare name searched on the PATH
    std::vector<std::string> args;  // the arguments after the program
    // Variables set (value) or removed (nullopt) on top of the inherited
    // environment, or of nothing when clear_env is set.
    std::map<std::string, std::optional<std::string>> env;
    bool clear_env = false;
    std::filesystem::path cwd;  // empty: the caller's folder
    Stdio in = Stdio::null();
    Stdio out = Stdio::null();
    Stdio err = Stdio::null();
    Group group = Group::NewGroup;
    // Make stdin the controlling terminal (with Group::NewSession and a pty slave).
    bool controlling_tty = false;
    // Signal the child when the starting thread ends. Only for children whose
    // starter waits for them on the same thread (timed runs).
    bool die_with_parent = false;

    Command() = default;
    explicit Command(std::string prog, std::vector<std::string> arguments = {})
        : program(std::move(prog)), args(std::move(arguments)) {}

    Command& arg(std::string a) { args.push_back(std::move(a)); return *this; }
    Command& set_env(std::string name, std::string value) {
        env[std::move(name)] = std::move(value);
        return *this;
    }
    Command& unset_env(std::string name) { env[std::move(name)] = std::nullopt; return *this; }
};

// How a child ended.
struct ExitStatus {
    int code = -1;    // exit code, or -1 when ended by a signal
    int signal = 0;   // the ending signal, or 0
    bool success() const { return code == 0; }
    // 128 + signal for a signalled end, as shells report it.
    int shell_code() const { return signal ? 128 + signal : code; }
};

// Resolves a bare program name on `path_value` (PATH syntax, empty entries mean
// the current folder). A name with a slash is returned as given. Only regular,
// executable files match.
std::optional<std::filesystem::path> find_program(const std::string& name,
                                                  const std::string& path_value);

class Child {
public:
    // Starts the command. The error's message is the operating system's text
    // ("No such file or directory (os error 2)") for a missing program.
    [[nodiscard]] static Result<Child> start(Command command);

    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // Ends the group and reaps, unless waited for or released already.
    ~Child();

    pid_t pid() const { return m_pid; }
    // Our ends of the pipes asked for; invalid when not piped.
    UniqueFd& stdin_fd() { return m_in; }
    UniqueFd& stdout_fd() { return m_out; }
    UniqueFd& stderr_fd() { return m_err; }

    // Without blocking: the exit status when the child has ended (it is then reaped).
    [[nodiscard]] Result<std::optional<ExitStatus>> try_wait();
    // Blocks until the child ends.
    [[nodiscard]] Result<ExitStatus> wait();
    // Waits up to `timeout`; nullopt when still running.
    [[nodiscard]] Result<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds timeout);
    // Sends a signal to the child's whole process group.
    void signal_group(int sig) const;
    // TERM to the group, up to `grace` for the child to end, then KILL; always reaps.
    ExitStatus terminate(std::chrono::milliseconds grace = std::chrono::milliseconds(500));
    // Gives up ownership: the child runs on and is reaped by a background reaper.
    void release();
    bool running() const { return m_pid > 0 && !m_status; }
    std::optional<ExitStatus> status() const { return m_status; }

private:
    Child() = default;
    void reset_to_empty();

    pid_t m_pid = -1;
    std::optional<ExitStatus> m_status;
    UniqueFd m_in, m_out, m_err;
};

}  // namespace corvex::process
