/*
 * Turns a start request into a running agent process with a registered connection, and forwards
 * later session operations to the functions that find that connection by its session id. A start
 * settles the tool servers and the program first, then spawns the process, hands its pipes to a
 * connection and reader threads, registers the connection, and only then runs the handshake and a
 * first prompt. That order matters: the handshake's answers arrive through the reader thread, and
 * the prompt names the session only by its id. The driver object keeps just its options; the state
 * of running sessions lives in the shared registry and the connections.
 */
#include "acp/driver.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <tuple>

#include "acp/app_sink.hpp"
#include "acp/bridge.hpp"
#include "acp/seams.hpp"
#include "acp/session.hpp"
#include "agents/catalog.hpp"
#include "agents/events.hpp"
#include "agents/neighbours.hpp"
#include "base/json_raw.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "command/call.hpp"
#include "companion/acp.hpp"
#include "companion/project_root.hpp"
#include "platform/agent_jobs.hpp"
#include "platform/off_main.hpp"
#include "platform/platform.hpp"
#include "platform/supervise.hpp"

extern char** environ;

namespace corvex::acp {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The project root: git's top level of the folder when it names a folder,
// else the folder itself. Bounded, so that a stuck git cannot hold a start.
fs::path project_root(const fs::path& cwd) {
    process::Command git("git", {"-C", cwd.string(), "rev-parse", "--show-toplevel"});
    auto out = off_main::output_within(std::move(git), 15s);
    // Outside a repository git exits with a failure, and a timeout or a missing git gives no
    // output at all; each case falls back to the folder itself.
    if (!out || !out->status.success()) return cwd;
    // Git ends the path with a line feed, which would make the folder test below fail if it were
    // kept.
    const std::string top = text::trimmed_ascii(utf8::lossy(out->out));
    std::error_code ec;
    if (top.empty() || !fs::is_directory(top, ec)) return cwd;
    return top;
}

// Variables of the app's own environment an agent must not inherit: they
// would make it believe it runs inside Claude Code or the companion.
bool withheld(std::string_view name) {
    // Needs its own test because the name has no underscore and so misses the prefix rule below.
    // That rule withholds a name such as CLAUDE_X but lets CLAUDE_CONFIG_DIR through, so the agent
    // still finds the user's configuration folder.
    if (name == "CLAUDECODE") return true;
    if (name.starts_with("CLAUDE_") && name != "CLAUDE_CONFIG_DIR") return true;
    return name == "COR_VEX_ACTIVE" || name == "COR_VEX_WRAPPED" || name == "COR_VEX_EXEC_DEPTH" ||
           name == "COR_VEX_SESSION_ID";
}

// What to execute, before any environment is added. The arguments are complete: for an installed
// adapter its own come first, then those of the launch.
struct Program {
    std::string path;
    std::vector<std::string> args;
};

// Tries the installed adapter first, then the launch's binary, so a profile whose adapter is not
// installed can still start through a binary on the path. The failure text depends on the adapter
// too: one with a known label points to the settings, anything else names the missing binary.
Result<Program> find_program(const agents::AgentProfile& profile, const Seams& s) {
    const agents::Launch& launch = profile.launch;
    if (launch.adapter) {
        auto installed = s.installed_bridge ? s.installed_bridge(*launch.adapter) : acp_bridge::installed(*launch.adapter);
        if (installed) {
            Program p{installed->program, installed->args};
            p.args.insert(p.args.end(), launch.args.begin(), launch.args.end());
            return p;
        }
    }
    if (auto found = which(launch.binary)) return Program{found->string(), launch.args};
    if (launch.adapter) {
        std::optional<std::string> label;
        if (s.bridge_label) {
            label = s.bridge_label(*launch.adapter);
        } else if (auto known = acp_bridge::for_package(*launch.adapter)) {
            label = known->label;
        }
        if (label) {
            return fail("Needs " + *label + ": set it up in Settings \u203a Agents & models, then start the session "
                        "again.");
        }
    }
    return fail(launch.binary + " was not found on the login PATH. Install it, then start the session again.");
}

// Works in a fixed order on the request's own list: resolve commands, drop an unresolved companion
// server, add the defaults whose names are free, then scope the companion's server to the project.
// Scoping comes last so that it also reaches a companion server added as a default.
void settle_mcp_servers(std::vector<agents::McpServer>& servers, const fs::path& cwd, const Seams& seams) {
    for (auto& server : servers) {
        // A command with a slash is already a path and stays as given. A bare name that is not
        // found also stays unchanged, which the removal below relies on.
        if (server.command.find('/') != std::string::npos) continue;
        if (auto found = which(server.command)) server.command = found->string();
    }
    // Without the companion its server cannot start, and an agent that reports
    // every server's start (Codex) would show a failed step in each session.
    std::erase_if(servers, [](const agents::McpServer& s) {
        // Read after the lookup: a found command now holds its full path, so one still equal to
        // the built-in command was not resolved. A server of the same name with a different
        // command is kept.
        return s.name == "cor-vex" && s.command == agents::corvex_mcp().command;
    });
    for (auto& fallback : default_mcp_servers()) {
        bool taken = false;
        // Names decide, not commands: a request that brings its own "cloud" server keeps it, and
        // the default of that name is left out.
        for (const auto& s : servers) taken = taken || s.name == fallback.name;
        if (!taken) servers.push_back(std::move(fallback));
    }
    const agents::EnvPairs pairs = seams.root_env ? seams.root_env(cwd) : project_root_env(cwd);
    for (auto& server : servers) {
        if (server.name != "cor-vex") continue;
        bool has = false;
        // A project root the request already set wins; the pairs are added only where that
        // variable is absent.
        for (const auto& [name, value] : server.env) has = has || name == "COR_VEX_PROJECT_ROOT";
        if (!has) server.env.insert(server.env.end(), pairs.begin(), pairs.end());
    }
}

// Builds the command with all three streams piped, since the protocol runs over input and output
// and the error text feeds the end message. Variables go from general to specific: removals, the
// login path, the session id, the profile's values, then the request's.
process::Command agent_command(const Program& program, const agents::StartRequest& request) {
    process::Command cmd(program.path, program.args);
    cmd.cwd = request.cwd;
    cmd.in = process::Stdio::pipe();
    cmd.out = process::Stdio::pipe();
    cmd.err = process::Stdio::pipe();
    for (char** e = environ; e && *e; ++e) {
        std::string_view kv(*e);
        const auto eq = kv.find('=');
        // An entry without "=" or starting with it has no usable name. For "CLAUDE_X=1" the sign
        // is at 8, so the name tested is the first eight characters.
        if (eq == std::string_view::npos || eq == 0) continue;
        if (withheld(kv.substr(0, eq))) cmd.unset_env(std::string(kv.substr(0, eq)));
    }
    if (auto path = login_path()) cmd.set_env("PATH", *path);
    cmd.set_env("CORVEX_WS_SESSION", request.ws_session);
    for (const auto& [name, value] : request.profile.launch.env) cmd.set_env(name, value);
    for (const auto& [name, value] : request.env) cmd.set_env(name, value);
    return cmd;
}

// The client-calls answers by companion file version.
class Link final : public agents::AcpLink {
public:
    // The namespace qualifier is needed: a bare `set_guard` would find this member first and call
    // itself without end. The forwarding methods of the driver below depend on the same qualifier.
    Status set_guard(const std::string& session, const agents::Guard& guard) override {
        return acp::set_guard(session, guard);
    }
    bool client_calls() override {
        auto companion = which("cor-vex");
        return companion && has_client_calls(*companion);
    }
};

}  // namespace

std::vector<agents::McpServer> default_mcp_servers(const std::optional<fs::path>& self) {
    std::vector<agents::McpServer> out;
    if (auto companion = which("cor-vex")) {
        out.push_back(agents::McpServer{.name = "cor-vex", .command = companion->string(), .args = {}, .env = {}});
    }
    if (self) {
        std::string name = self->filename().string();
        // "Corvex Code.exe" has 15 characters and is cut to 11, giving "Corvex Code", which passes
        // the next test. A program of another name, such as a test runner, offers no "cloud"
        // server, as it may not understand the "mcp" argument.
        if (name.ends_with(".exe") || name.ends_with(".EXE")) name.resize(name.size() - 4);
        if (name == "corvex-workspace" || name == "Corvex Code") {
            // The sub-program finds the app through the data folder. Codex hands
            // a server only HOME, PATH and a few more, so a data folder that
            // XDG_DATA_HOME moves is named to it.
            agents::EnvPairs env;
            if (auto data = platform::env_text("XDG_DATA_HOME"); data && data->starts_with('/')) {
                env.emplace_back("XDG_DATA_HOME", *data);
            }
            out.push_back(agents::McpServer{.name = "cloud", .command = self->string(), .args = {"mcp"}, .env = env});
        }
    }
    return out;
}

std::vector<agents::McpServer> default_mcp_servers() { return default_mcp_servers(platform::running_executable()); }

Result<agents::StartResult> start_session(agents::StartRequest request, const Sink& sink, const Limits& limits,
                                          const Seams& seams) {
    settle_mcp_servers(request.mcp_servers, request.cwd, seams);

    std::optional<fs::path> client_bin;
    // Stays empty when the companion is missing or lacks client calls, and the connection is then
    // created without one.
    if (auto companion = which("cor-vex"); companion && has_client_calls(*companion)) client_bin = companion;

    std::error_code ec;
    if (!fs::is_directory(request.cwd, ec)) return fail(request.cwd + " is not a folder");
    TRY(Program program, find_program(request.profile, seams));

    const std::string ws = request.ws_session;
    // Placed after the folder and program checks, so a request that fails those leaves an earlier
    // session of this id running. From here on the earlier one is gone, even if the new start
    // fails.
    stop(ws);

    process::Command command = agent_command(program, request);
    // Set last: every process of this run carries it, however it detaches.
    const std::string jobs = agent_jobs::new_mark();
    command.set_env(std::string(agent_jobs::kVariable), jobs);
    // Under the supervisor, whose process is the session's root: every
    // process of the run stays below it whatever its environment says.
    auto wrapped = supervise::wrap(std::move(command));
    if (!wrapped) return fail(program.path + ": " + wrapped.error().message);
    auto started = process::Child::start(std::move(wrapped->command));
    if (!started) return fail(program.path + ": " + started.error().message);
    process::Child child = std::move(*started);
    // Read before `child` moves into the connection. When the run is supervised this is the
    // supervisor's process id, the root of the run, not the agent's own.
    const auto pid = static_cast<std::uint32_t>(child.pid());
    agent_jobs::remember(jobs);
    // Input and output are required for the protocol. The error stream is optional: without it the
    // session runs and no error reader is started.
    if (!child.stdin_fd()) return fail("no stdin");
    if (!child.stdout_fd()) return fail("no stdout");
    UniqueFd input = std::move(child.stdin_fd());
    UniqueFd output = std::move(child.stdout_fd());
    UniqueFd errors = std::move(child.stderr_fd());

    auto c = Conn::create(
        Conn::Options{
            .ws_session = ws,
            .agent = request.profile.id,
            .cwd = request.cwd,
            .root = project_root(request.cwd),
            .sink = sink,
            .client_bin = client_bin,
            .guard = request.guard,
            .limits = limits,
            .jobs = jobs,
            .supervised = wrapped->supervised,
            .rules = request.rules,
            .serve_client = seams.client_call,
        },
        std::move(input), std::move(child));

    // Marked before either reader runs. An agent that dies at once could otherwise end its output
    // before the error stream counts as open, and the end text would miss its last words.
    if (errors) c->errors_open();
    // The descriptor sits in a shared pointer because `std::function` needs a copyable body and a
    // `UniqueFd` can only be moved. The lambda's share of the connection keeps it alive while the
    // thread reads.
    TRY_VOID(c->start_own("acp-read-" + ws, [c, out = std::make_shared<UniqueFd>(std::move(output))]() mutable {
        read_loop(c, std::move(*out));
    }));
    if (errors) {
        auto err_started = c->start_own("acp-err-" + ws, [c, e = std::make_shared<UniqueFd>(std::move(errors))] {
            read_errors(c, std::move(*e));
        });
        // Failing to start the error reader does not fail the session, but the mark must be taken
        // back, or the output reader would wait at the end for a thread that never ran.
        if (!err_started) c->errors_closed();
    }

    {
        // The lock lives only in this block. The handshake can wait minutes (by default 60 s to
        // initialize, 120 s for the session), and the calls after it look the session up in the
        // same registry.
        auto held = conns().lock();
        if (!held) {
            // The reader keeps the connection until the agent's output ends.
            if (auto program_held = c->child.lock(); program_held && **program_held) (**program_held)->terminate();
            return fail(std::string(kPoisoned));
        }
        (**held)[ws] = c;
    }

    auto opened = handshake(c, request);
    if (!opened) {
        stop(ws);
        return std::unexpected(std::move(opened).error());
    }
    if (request.prompt) {
        // A prompt of only white space starts no turn, and the request's files are then not sent
        // either, since they travel with the prompt.
        const std::string first = text::trimmed_ascii(*request.prompt);
        if (!first.empty()) {
            if (auto sent = prompt(ws, first, request.files); !sent) {
                // Nothing records this session as running yet, so nothing
                // else could reach it to end it.
                stop(ws);
                return std::unexpected(std::move(sent).error());
            }
        }
    }
    opened->pid = pid;
    return *opened;
}

Result<agents::StartResult> AcpDriver::start(agents::StartRequest request) {
    return start_session(std::move(request), m_options.sink, m_options.limits, m_options.seams);
}

Status AcpDriver::prompt(const std::string& session, const std::string& text, const std::vector<std::string>& files) {
    return acp::prompt(session, text, files);
}

Status AcpDriver::respond(const std::string& session, const std::string& request_id, const std::string& option_id) {
    return acp::respond(session, request_id, option_id);
}

Status AcpDriver::cancel(const std::string& session) { return acp::cancel(session); }

Status AcpDriver::set_mode(const std::string& session, const std::string& mode) {
    return acp::set_mode(session, mode);
}

void AcpDriver::stop(const std::string& session) { acp::stop(session); }

namespace {

// A connection's reader may outlive the window: the host is reached only while alive.
}  // namespace

// Gives no pair at all when the companion finds no root, so the server is started without the
// variable rather than with an empty value.
agents::EnvPairs project_root_env(const fs::path& folder) {
    agents::EnvPairs pairs;
    if (auto root = companion::project_root(folder.string())) pairs.emplace_back("COR_VEX_PROJECT_ROOT", *root);
    return pairs;
}

// The seams are left empty, so the real installer and companion parts are used, and the limits
// keep their defaults.
void install(command::Host* host) {
    agents::register_driver(std::make_shared<AcpDriver>(AcpDriver::Options{.sink = app_sink(host), .limits = {}}));
}

std::shared_ptr<agents::AcpLink> agents_link() { return std::make_shared<Link>(); }

}  // namespace corvex::acp
