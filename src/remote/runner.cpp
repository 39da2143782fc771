#include "remote/runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/base64.hpp"
#include "base/fd_io.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"

namespace corvex::remote {

const std::string_view kPrelude =
    "__h=\"$HOME/.local/share/cloud-remote\"; if [ -s \"$__h/path.env\" ] && [ \"$__h/path.env\" -nt "
    "\"$HOME/.nvm/alias/default\" ]; then . \"$__h/path.env\"; else export "
    "PATH=\"$HOME/.local/bin:$HOME/.cargo/bin:$PATH\"; if [ -s \"$HOME/.nvm/nvm.sh\" ]; then . "
    "\"$HOME/.nvm/nvm.sh\" >/dev/null 2>&1; fi; mkdir -p \"$__h\" && (umask 077; printf 'export PATH=%q\\n' "
    "\"$PATH\" > \"$__h/path.env\"); fi; unset __h";

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

void set_nonblocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

enum class Pumped { Fine, TooLarge };

// One wait of at most `wait` for any of the streams, then everything that is
// ready: input written, outputs read. A stream at its end is closed.
Pumped runner_pump(process::Child& child, std::string_view input, std::size_t& written, std::string& out,
                   std::string& err, std::chrono::milliseconds wait, fd_io::SigpipeHold& guard) {
    UniqueFd* fds[3] = {&child.stdin_fd(), &child.stdout_fd(), &child.stderr_fd()};
    pollfd p[3];
    int n = 0;
    int index[3] = {-1, -1, -1};
    for (int i = 0; i < 3; ++i) {
        if (!fds[i]->valid()) continue;
        p[n] = pollfd{fds[i]->get(), static_cast<short>(i == 0 ? POLLOUT : POLLIN), 0};
        index[i] = n++;
    }
    if (n == 0) {
        std::this_thread::sleep_for(wait);
        return Pumped::Fine;
    }
    int r = ::poll(p, static_cast<nfds_t>(n), static_cast<int>(wait.count()));
    if (r <= 0) return Pumped::Fine;
    if (index[0] >= 0 && p[index[0]].revents) {
        if (p[index[0]].revents & (POLLERR | POLLHUP | POLLNVAL)) {
            fds[0]->reset();
        } else {
            ssize_t w = ::write(fds[0]->get(), input.data() + written, input.size() - written);
            if (w > 0) written += static_cast<std::size_t>(w);
            if (w < 0 && errno != EAGAIN && errno != EINTR) {
                if (errno == EPIPE) guard.raised();
                fds[0]->reset();
            }
            if (written >= input.size()) fds[0]->reset();
        }
    }
    std::string* bufs[3] = {nullptr, &out, &err};
    for (int i = 1; i < 3; ++i) {
        if (index[i] < 0 || !p[index[i]].revents) continue;
        char chunk[65536];
        ssize_t got = ::read(fds[i]->get(), chunk, sizeof chunk);
        if (got > 0) {
            bufs[i]->append(chunk, static_cast<std::size_t>(got));
            if (bufs[i]->size() > kOutputCap) return Pumped::TooLarge;
        } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
            fds[i]->reset();
        }
    }
    return Pumped::Fine;
}

void kill_and_reap(process::Child& child) {
    child.signal_group(SIGKILL);
    (void)child.wait();
}

std::string whole_seconds(std::chrono::milliseconds limit) {
    return std::to_string(std::max<long long>(0, limit.count() / 1000));
}

// The last line of ssh's error output as written, trimmed.
std::string last_line(std::string_view err) {
    if (!err.empty() && err.back() == '\n') err.remove_suffix(1);
    if (!err.empty() && err.back() == '\r') err.remove_suffix(1);
    auto nl = err.rfind('\n');
    auto line = nl == std::string_view::npos ? err : err.substr(nl + 1);
    return std::string(utf8::trim(line));
}

bool section_char(char c) { return text::is_ascii_alnum(c) || c == '_'; }

bool section_name(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), section_char);
}

// The line without its trailing white space (Unicode), as `sections` examines it.
std::string_view examined(std::string_view line) {
    std::size_t keep = 0;
    std::size_t pos = 0;
    while (pos < line.size()) {
        auto c = utf8::next(line, pos);
        if (c && !utf8::is_space(*c)) keep = pos;
    }
    return line.substr(0, keep);
}

// The host runs and background steps still going, for the exit to end.
// Never freed: a step the exit could not wait for still finds it.
struct HostWork {
    std::mutex mutex;
    std::condition_variable idle;
    std::size_t runs = 0;   // guarded by mutex
    std::size_t steps = 0;  // guarded by mutex
    std::atomic<bool> quitting{false};
};
HostWork& host_work() {
    static auto* const w = new HostWork;
    return *w;
}

std::string quitting_text(std::string_view alias) {
    return fmt::format("The app is quitting, so nothing more runs on {}.", alias);
}

// Counts one run for as long as it lives; false when the app is quitting.
class RunCount {
public:
    RunCount() {
        HostWork& w = host_work();
        std::lock_guard lock(w.mutex);
        if (w.quitting.load()) return;
        ++w.runs;
        m_counted = true;
    }
    ~RunCount() {
        if (!m_counted) return;
        HostWork& w = host_work();
        std::lock_guard lock(w.mutex);
        --w.runs;
        w.idle.notify_all();
    }
    RunCount(const RunCount&) = delete;
    RunCount& operator=(const RunCount&) = delete;
    explicit operator bool() const { return m_counted; }

private:
    bool m_counted = false;
};

std::mutex g_gates_mutex;
std::map<std::string, std::shared_ptr<std::mutex>> g_gates;  // guarded by g_gates_mutex

bool upload_name_ok(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return text::is_ascii_alnum(c) || c == '.' || c == '_' || c == '-';
    });
}

}  // namespace

std::expected<Out, std::string> run_as(const std::string& alias, const std::vector<std::string>& argv,
                                       std::string_view input, std::chrono::milliseconds limit) {
    if (!alias_ok(alias)) return std::unexpected(std::string("invalid host"));
    RunCount counted;
    if (!counted) return std::unexpected(quitting_text(alias));
    process::Command command = ssh();
    command.arg("-T").arg(alias).arg("--");
    for (const auto& a : argv) command.arg(a);
    // This thread waits for the client to the end, so the client may die with it.
    command.die_with_parent = true;
    command.in = process::Stdio::pipe();
    command.out = process::Stdio::pipe();
    command.err = process::Stdio::pipe();
    auto started = process::Child::start(std::move(command));
    if (!started) return std::unexpected(explain_spawn("ssh", started.error()));
    process::Child child = std::move(*started);
    for (auto* fd : {&child.stdin_fd(), &child.stdout_fd(), &child.stderr_fd()}) set_nonblocking(fd->get());
    if (input.empty()) child.stdin_fd().reset();

    // A host that stops reading ends the write with EPIPE instead of ending the app.
    fd_io::SigpipeHold guard;
    std::string out, err;
    std::size_t written = 0;
    const auto start = Clock::now();
    for (;;) {
        auto st = child.try_wait();
        if (st && *st) {
            // Output that arrives after the client ended is still read while
            // the pipes stay open, within what is left of the limit.
            child.stdin_fd().reset();
            while ((child.stdout_fd().valid() || child.stderr_fd().valid()) && Clock::now() - start < limit) {
                if (runner_pump(child, input, written, out, err, 15ms, guard) == Pumped::TooLarge) {
                    return std::unexpected(fmt::format("{} answered more than 64 MiB", alias));
                }
            }
            Out result;
            result.out = std::move(out);
            result.err = utf8::valid(err) ? std::string(utf8::trim(err)) : std::string();
            result.code = (*st)->shell_code();
            result.ok = result.code == 0;
            return result;
        }
        if (!st || Clock::now() - start >= limit) {
            kill_and_reap(child);
            return std::unexpected(fmt::format("{} did not answer within {} s", alias, whole_seconds(limit)));
        }
        if (host_work().quitting.load()) {
            kill_and_reap(child);
            return std::unexpected(quitting_text(alias));
        }
        if (runner_pump(child, input, written, out, err, 15ms, guard) == Pumped::TooLarge) {
            kill_and_reap(child);
            return std::unexpected(fmt::format("{} answered more than 64 MiB", alias));
        }
    }
}

std::expected<Out, std::string> run(const std::string& alias, const std::string& script,
                                    std::chrono::milliseconds limit) {
    if (!alias_ok(alias)) return std::unexpected(std::string("invalid host"));
    if (auto runner = detail::test_runner()) return runner(alias, script, limit);
    std::string input;
    input.reserve(kPrelude.size() + 1 + script.size());
    input.append(kPrelude).append("\n").append(script);
    return run_as(alias, {"bash", "-s"}, input, limit);
}

std::expected<Out, std::string> run_clean(const std::string& alias, const std::string& script,
                                          std::chrono::milliseconds limit) {
    return run_as(alias,
                  {"/usr/bin/env", "-i", "HOME=\"$HOME\"", "LC_ALL=C", "PATH=/usr/bin:/bin", "/bin/bash",
                   "--noprofile", "--norc", "-s"},
                  script, limit);
}

std::map<std::string, std::string> sections(std::string_view bytes) {
    const std::string text = utf8::lossy(bytes);
    std::map<std::string, std::string> out;
    std::string* current = nullptr;
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto nl = text.find('\n', pos);
        const std::size_t end = nl == std::string::npos ? text.size() : nl + 1;
        std::string_view line(text.data() + pos, end - pos);
        pos = end;
        std::string_view form = examined(line);
        if (form.size() >= 3 && form.starts_with("@@") && section_name(form.substr(2))) {
            current = &out[std::string(form.substr(2))];
            continue;
        }
        if (!current) continue;
        auto at = form.rfind("@@");
        if (at != std::string_view::npos && at != 0 && section_name(form.substr(at + 2))) {
            current->append(form.substr(0, at)).append("\n");
            current = &out[std::string(form.substr(at + 2))];
            continue;
        }
        current->append(line);
    }
    return out;
}

std::string explain(std::string_view alias, std::string_view err) {
    const std::string low = text::lower_ascii(err);
    auto has = [&](std::string_view what) { return low.find(what) != std::string::npos; };
    if (has("host key verification failed") || has("no matching host key") || has("host key for")) {
        return fmt::format(
            "The host key of {0} is not known or changed. Open a shell on this computer and run \u201cssh {0}\u201d "
            "once to check and accept it.",
            alias);
    }
    if (has("permission denied")) {
        return fmt::format("{0} refused the key. Check the IdentityFile of \u201c{0}\u201d in ~/.ssh/config.", alias);
    }
    if (has("could not resolve")) return fmt::format("{} is not a known host name or ~/.ssh/config alias.", alias);
    if (has("timed out") || has("no route") || has("connection refused")) {
        return fmt::format("{} cannot be reached ({}).", alias, last_line(err));
    }
    if (!utf8::trim(err).empty()) return last_line(err);
    return fmt::format("{} did not answer.", alias);
}

std::string jail_err(std::string_view alias, std::string_view folder) {
    return fmt::format("{} is outside ~/src and ~/corvex-orchestrator on {}; the app only works there.",
                       utf8::shortened(folder), utf8::shortened(alias));
}

std::optional<std::string> orch_of(std::optional<std::string_view> value) {
    if (!value) return std::nullopt;
    auto t = utf8::trim(*value);
    if (t == kOrchFolder || t == kLegacyOrchFolder) return std::string(t);
    return std::nullopt;
}

std::optional<std::string> upload(const std::string& alias, std::string_view home, std::string_view id,
                                  const std::vector<std::pair<std::string, std::string>>& files) {
    std::shared_ptr<std::mutex> gate;
    {
        std::lock_guard lock(g_gates_mutex);
        auto& slot = g_gates[alias + '\x01' + std::string(id)];
        if (!slot) slot = std::make_shared<std::mutex>();
        gate = slot;
    }
    std::lock_guard hold(*gate);
    const std::string folder = std::string(home) + "/.local/share/cloud-remote";
    std::string script = "set -e\numask 077\nmkdir -p " + sq(folder) + "\nchmod 700 " + sq(folder) + "\n";
    for (const auto& [name, bytes] : files) {
        if (!upload_name_ok(name)) return "invalid remote file name " + name;
        const std::string path = folder + "/" + name;
        script += "t=$(mktemp " + sq(path + ".cloud-") + "$$-XXXXXXXXXX)\n";
        script += "base64 -d > \"$t\" <<'CLOUD_EOF' || { rm -f \"$t\"; exit 1; }\n";
        script += base64::encode(bytes) + "\nCLOUD_EOF\n";
        script += "mv -f \"$t\" " + sq(path) + "\n";
    }
    auto ran = run(alias, script, 30s);
    if (!ran) return ran.error();
    if (ran->ok) return std::nullopt;
    if (ran->code == 255) return explain(alias, ran->err);
    return fmt::format("{}: could not write the session's files ({})", alias, ran->err);
}

bool in_background(std::function<void()> work) {
    HostWork& w = host_work();
    {
        std::lock_guard lock(w.mutex);
        if (w.quitting.load()) return false;
        ++w.steps;
    }
    auto done = [&w] {
        std::lock_guard lock(w.mutex);
        --w.steps;
        w.idle.notify_all();
    };
    try {
        std::thread([work = std::move(work), done] {
            try {
                work();
            } catch (const std::exception& e) {
                std::fprintf(stderr, "[remote] a background host step failed: %s\n", e.what());
            }
            done();
        }).detach();
    } catch (const std::system_error&) {
        done();
        return false;
    }
    return true;
}

bool end_host_runs(std::chrono::milliseconds grace, std::chrono::milliseconds limit) {
    HostWork& w = host_work();
    std::unique_lock lock(w.mutex);
    auto none = [&w] { return w.runs == 0 && w.steps == 0; };
    if (w.idle.wait_for(lock, grace, none)) {
        w.quitting = true;
        return true;
    }
    // Each run sees this within one wait of its poll loop (15 ms).
    w.quitting = true;
    return w.idle.wait_for(lock, limit, none);
}

namespace testing {

std::size_t host_work_going() {
    HostWork& w = host_work();
    std::lock_guard lock(w.mutex);
    return w.runs + w.steps;
}

void allow_host_runs() { host_work().quitting = false; }

}  // namespace testing

}  // namespace corvex::remote
