// The loopback sshd with the shared fake companion on the host's PATH.
// Host sessions get only the server's SetEnv variables, so the host's
// "cor-vex" is a small wrapper that names the fake's scenario and log in the
// host's home and then runs the fake. What the app holds of the host (its
// connections, the file service's links) is closed and forgotten around
// each test.
#pragma once

#include <string>

#include "support/sshd.hpp"

namespace corvex::test {

class CompanionHostTest : public SshdTest {
protected:
    // Starts the server, forgets the host file service's links and writes
    // the host's companion (the fake itself, `fake_command()`).
    void SetUp() override;
    // Ends the connection to the host, forgets the file service's links,
    // then stops the server.
    void TearDown() override;

    // A path in the host's home, e.g. host("cor-vex.json") (the scenario the
    // host's companion reads) or host("cor-vex.log") (what it logged).
    std::string host(const std::string& name) const;
    // Writes the host's companion: the wrapper's variables, then `command`
    // (a shell line: "exit 127" for a companion that cannot run).
    void companion(const std::string& command) const;
    // The shell line that runs the fake with the wrapper's arguments.
    static std::string fake_command();
};

}  // namespace corvex::test
