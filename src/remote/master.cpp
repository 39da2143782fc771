#include "remote/master.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <signal.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/state_file.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "hostfs/link.hpp"
#include "platform/nofollow.hpp"
#include "platform/off_main.hpp"
#include "platform/platform.hpp"
#include "remote/registry.hpp"
#include "remote/runner.hpp"
#include "remote/sockets.hpp"

namespace corvex::remote {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kMasterStart = 20s;  // ConnectTimeout=10 and the forward's set-up
constexpr auto kCheckLimit = 10s;

std::mutex g_ensure_mutex;

std::mutex g_ready_mutex;
std::set<std::string> g_ready;  // guarded by g_ready_mutex

struct PidEntry {
    std::optional<std::uint32_t> pid;
    Clock::time_point at;
};
std::mutex g_pids_mutex;
std::map<std::string, PidEntry> g_pids;  // guarded by g_pids_mutex
std::function<Clock::time_point()> g_master_now;  // guarded by g_pids_mutex

// The shared connections this process started, by alias. Never destroyed:
// `disconnect_all` ends them at exit.
std::mutex g_children_mutex;
auto* g_children = new std::map<std::string, std::unique_ptr<process::Child>>;  // guarded by g_children_mutex

Clock::time_point master_now() {
    std::lock_guard lock(g_pids_mutex);
    return g_master_now ? g_master_now() : Clock::now();
}

fs::path master_dir() {
    auto data = data_file("ssh");
    return socket_dir(data ? data->parent_path() : fs::path(), platform::home());
}

fs::path master_channel_path() { return master_dir() / "chan.sock"; }

// `ssh <base options> -S <socket> -O <op> -- alias`.
process::Command master_control(const std::string& alias, std::string_view op) {
    process::Command c = ssh();
    c.arg("-S").arg(control_path(alias).string()).arg("-O").arg(std::string(op)).arg("--").arg(alias);
    return c;
}

// "(pid=N)" in the check's error output: a number above 1.
std::optional<std::uint32_t> master_pid_of(std::string_view err) {
    auto at = err.find("(pid=");
    if (at == std::string_view::npos) return std::nullopt;
    auto rest = err.substr(at + 5);
    auto n = text::parse_u64(utf8::trim(rest.substr(0, rest.find(')'))));
    if (!n || *n <= 1 || *n > 0xffffffffULL) return std::nullopt;
    return static_cast<std::uint32_t>(*n);
}

std::optional<std::uint32_t> master_check(const std::string& alias) {
    auto out = off_main::output_within(master_control(alias, "check"), kCheckLimit);
    if (!out || !out->status.success()) return std::nullopt;
    return master_pid_of(utf8::lossy(out->err));
}

void master_remember(const std::string& alias, std::optional<std::uint32_t> pid) {
    const auto now = master_now();
    std::lock_guard lock(g_pids_mutex);
    g_pids[alias] = PidEntry{.pid = pid, .at = now};
}

// Makes the host's run folder and, with no shared connection up, removes a
// stale app.sock; answers the host's home.
std::expected<std::string, std::string> master_prepare(const std::string& alias) {
    const std::string script =
        "f=\"$HOME/.local/share/cloud-remote\"; umask 077; mkdir -p \"$f/run\" && chmod 700 \"$f\" \"$f/run\" && "
        "rm -f \"$f/run/app.sock\" && echo @@home && echo \"$HOME\"\n";
    auto ran = run(alias, script, 20s);
    if (!ran) return std::unexpected(ran.error());
    if (ran->code == 255) return std::unexpected(explain(alias, ran->err));
    auto s = sections(ran->out);
    auto home = s.find("home");
    std::string h = home == s.end() ? std::string() : std::string(utf8::trim(home->second));
    if (!ran->ok || h.empty() || h.front() != '/') {
        return std::unexpected(fmt::format("{} could not be prepared for sessions ({}).", alias,
                                           ran->err.empty() ? "no answer" : ran->err));
    }
    return h;
}

void master_end_child(const std::string& alias) {
    std::unique_ptr<process::Child> child;
    {
        std::lock_guard lock(g_children_mutex);
        auto it = g_children->find(alias);
        if (it == g_children->end()) return;
        child = std::move(it->second);
        g_children->erase(it);
    }
    if (child && child->running()) child->terminate(1s);
}

}  // namespace

fs::path control_path(std::string_view alias) { return master_dir() / control_name(alias); }

std::optional<std::string> ensure_master(const std::string& alias, std::uint16_t hook_port, const Creds& creds) {
    std::lock_guard hold(g_ensure_mutex);
    if (!alias_ok(alias)) return std::string("invalid host");
    if (hook_port == 0 || creds.remote_token.empty()) {
        return fmt::format("Sessions on {} need this computer's hook receiver, which is not running.", alias);
    }
    const fs::path dir = master_dir();
    if (auto made = nofollow::make_folders(dir, 0700); !made) return made.error().message;
    if (auto opened = nofollow::private_folder(dir); !opened) return opened.error().message;
    if (auto err = channel_listen(master_channel_path(), hook_port, creds)) return err;

    if (auto pid = master_check(alias)) {
        master_remember(alias, pid);
        std::lock_guard lock(g_ready_mutex);
        g_ready.insert(alias);
        return std::nullopt;
    }
    master_end_child(alias);
    // A master that died leaves its socket, and a new one would then give up
    // sharing and run as a plain connection.
    if (struct stat st{}; ::lstat(control_path(alias).c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
        ::unlink(control_path(alias).c_str());
    }
    auto home = master_prepare(alias);
    if (!home) return home.error();

    const fs::path log = dir / (control_name(alias) + ".log");
    UniqueFd log_fd(::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    process::Command c(ssh_path(), {"-o", "ExitOnForwardFailure=yes"});
    for (const auto& a : base_args()) c.arg(a);
    c.arg("-M").arg("-S").arg(control_path(alias).string()).arg("-N").arg("-R");
    c.arg(*home + "/.local/share/cloud-remote/run/app.sock:" + master_channel_path().string());
    c.arg("--").arg(alias);
    c.err = log_fd.valid() ? process::Stdio::from_fd(log_fd.get()) : process::Stdio::null();
    auto started = process::Child::start(std::move(c));
    if (!started) return explain_spawn("ssh", started.error());
    auto child = std::make_unique<process::Child>(std::move(*started));

    const auto until = Clock::now() + kMasterStart;
    for (;;) {
        auto st = child->try_wait();
        if (!st || *st) {
            auto text = state_file::read_bytes(log, 1u << 20);
            std::string err = text && *text ? std::string(utf8::trim(utf8::lossy(**text))) : std::string();
            return fmt::format("The shared connection to {} ended: {}", alias, explain(alias, err));
        }
        if (auto pid = master_check(alias)) {
            master_remember(alias, pid);
            {
                std::lock_guard lock(g_children_mutex);
                (*g_children)[alias] = std::move(child);
            }
            std::lock_guard lock(g_ready_mutex);
            g_ready.insert(alias);
            return std::nullopt;
        }
        if (Clock::now() >= until) {
            child->terminate(500ms);
            return fmt::format("{} did not answer within {} s", alias, kMasterStart.count());
        }
        std::this_thread::sleep_for(50ms);
    }
}

std::expected<void, std::string> ensure_for(const app::AppState& app, const std::string& alias) {
    // The token lives in the app's state, never in the settings file the hooks read.
    if (app.hook_token.empty()) return std::unexpected("the app's hook settings have no hook token");
    if (auto err = ensure_master(alias, app.hook_port, Creds{remote_token(), app.hook_token, app.agent_token}))
        return std::unexpected(*err);
    return {};
}

std::optional<std::uint32_t> cached_master_pid(const std::string& alias) {
    {
        const auto now = master_now();
        std::lock_guard lock(g_pids_mutex);
        if (auto it = g_pids.find(alias); it != g_pids.end() && now - it->second.at < 5s) return it->second.pid;
    }
    auto pid = alias_ok(alias) ? master_check(alias) : std::nullopt;
    master_remember(alias, pid);
    return pid;
}

std::optional<std::string> master_alias(std::uint32_t pid) {
    std::vector<std::string> aliases;
    {
        std::lock_guard lock(g_ready_mutex);
        aliases.assign(g_ready.begin(), g_ready.end());
    }
    for (const auto& a : aliases) {
        if (cached_master_pid(a) == pid) return a;
    }
    return std::nullopt;
}

void disconnect(const std::string& alias) {
    if (!alias_ok(alias)) return;
    hostfs::close(alias);
    {
        std::lock_guard lock(g_pids_mutex);
        g_pids.erase(alias);
    }
    (void)off_main::output_within(master_control(alias, "exit"), kCheckLimit);
    master_end_child(alias);
    std::lock_guard lock(g_ready_mutex);
    g_ready.erase(alias);
}

void disconnect_all() {
    std::set<std::string> aliases;
    for (auto& a : registered_hosts()) aliases.insert(std::move(a));
    {
        std::lock_guard lock(g_children_mutex);
        for (const auto& [a, c] : *g_children) aliases.insert(a);
    }
    for (const auto& a : aliases) disconnect(a);
    hostfs::close_all();
}

std::optional<std::string> proxy_gate(bool verified, bool refuse, std::string_view why, std::string_view alias) {
    if (verified || !refuse) return std::nullopt;
    return fmt::format(
        "Not started: {} {} is set to refuse sessions without a verified Corvex proxy (Settings \u203a Remote "
        "computers).",
        why, alias);
}

namespace testing {

void set_master_clock(std::function<Clock::time_point()> now) {
    std::lock_guard lock(g_pids_mutex);
    g_master_now = std::move(now);
}

}  // namespace testing

}  // namespace corvex::remote
