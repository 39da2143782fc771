// A private X server and a private session bus for tests that show windows,
// and the check whether WebKit's web sandbox can run on this machine.
#pragma once

#include <optional>
#include <string>

#include "platform/process.hpp"

namespace corvex::test {

// Xvfb on a display of its own; its number comes back on a pipe. The server
// ends with the object.
class XServer {
public:
    XServer();
    // ":N", or empty when the server could not be started (see `error`).
    const std::string& display() const { return m_display; }
    const std::string& error() const { return m_error; }

private:
    std::optional<process::Child> m_child;
    std::string m_display;
    std::string m_error;
};

// A session bus, as a desktop session has one; its address is empty when
// dbus-daemon could not be started.
class SessionBus {
public:
    SessionBus();
    const std::string& address() const { return m_address; }

private:
    std::optional<process::Child> m_child;
    std::string m_address;
};

// WebKit's web processes run in a bubblewrap sandbox. Where this machine
// cannot make the namespaces for it (a container without them), tests alone
// turn the sandbox off through WebKit's own variable; the app never does.
bool web_sandbox_possible();

}  // namespace corvex::test
