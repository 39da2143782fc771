/*
 * Starts the helper programs window tests need and reads the single line each prints to say where
 * it can be reached. Both constructors store the child in the object before waiting for that line,
 * and leave their string empty on failure. A separate probe tries out the namespaces a web sandbox
 * needs.
 */
#include "support/display.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/off_main.hpp"

namespace corvex::test {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The first line written to `fd` within `limit`, without its line end.
std::string first_line(int fd, std::chrono::milliseconds limit) {
    std::string out;
    auto deadline = Clock::now() + limit;
    char buffer[256];
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    // The descriptor does not block, so the deadline holds even when the child prints nothing. A
    // line may arrive in pieces, which are joined until a line end shows up.
    while (Clock::now() < deadline && out.find('\n') == std::string::npos) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) out.append(buffer, static_cast<size_t>(n));
        else std::this_thread::sleep_for(20ms);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

}  // namespace

XServer::XServer() {
    process::Command command("Xvfb", {"-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"});
    command.out = process::Stdio::pipe();
    auto child = process::Child::start(std::move(command));
    if (!child) {
        m_error = "Xvfb could not be started (" + child.error().message + "); install the xvfb package";
        return;
    }
    m_child.emplace(std::move(*child));
    std::string number = first_line(m_child->stdout_fd().get(), 20s);
    if (number.empty()) {
        m_error = "Xvfb gave no display number";
        return;
    }
    // "99\n" on the pipe comes back as "99" and is kept as ":99".
    m_display = ":" + number;
}

SessionBus::SessionBus() {
    process::Command command("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
    command.out = process::Stdio::pipe();
    auto child = process::Child::start(std::move(command));
    if (!child) return;
    m_child.emplace(std::move(*child));
    m_address = first_line(m_child->stdout_fd().get(), 10s);
}

bool web_sandbox_possible() {
    // `true` does nothing itself, so its success shows that bwrap could set up every namespace and
    // mount asked for.
    process::Command probe("bwrap", {"--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc", "--unshare-pid",
                                     "--unshare-ipc", "--unshare-uts", "--unshare-net", "true"});
    auto ran = off_main::output_within(std::move(probe), 10s);
    return ran && ran->status.success();
}

}  // namespace corvex::test
