// A real OpenSSH server on 127.0.0.1 for every host test.
//
// `Sshd` starts `/usr/sbin/sshd -D` on a free loopback port with keys made
// for this run: a host key, and a client key (no passphrase) that the server
// accepts for the tests' own user (root in CI, anyone else on a developer's
// machine). Sessions on the "host" get `HOME=<host_home>` and
// `TMUX_TMPDIR=<temporary>` through the server's SetEnv, so a host script
// never touches the real home (its working folder is still the passwd home:
// scripts must not write to ".").
//
// The client side: OpenSSH reads ~/.ssh from the passwd entry, not $HOME, so
// the fixture puts a folder with an `ssh` wrapper first on PATH that runs the
// real client with `-F <fixture config>`. That config first includes the
// test's own `$HOME/.ssh/config` (the person's file, as ssh would read it),
// then defines the alias `Sshd::kAlias` (127.0.0.1, the port, the user), then
// for every host: known hosts in `$HOME/.ssh/known_hosts` (no global file)
// and the fixture's client key only. `remote::ssh_path` is reset so the
// runner finds the wrapper.
//
// Construct it after the test's private HOME is set (`TempHomeTest::SetUp`).
// As root the server needs /run/sshd, which the fixture creates.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.hpp"
#include "support/fixtures.hpp"

namespace corvex::test {

struct SshdOptions {
    // Write the server's key for the alias into $HOME/.ssh/known_hosts.
    bool trust_host_key = true;
    // Let the server accept the fixture's client key.
    bool authorize_client_key = true;
};

class Sshd {
public:
    static constexpr const char* kAlias = "sshd-test";

    explicit Sshd(SshdOptions options = {});
    ~Sshd();
    Sshd(const Sshd&) = delete;
    Sshd& operator=(const Sshd&) = delete;

    std::string alias() const { return kAlias; }
    std::uint16_t port() const { return m_port; }
    std::string user() const { return m_user; }
    // The host side's HOME (created); `host_bin()` is its ~/.local/bin, which
    // the runner's PATH prelude puts first on PATH: fakes go there.
    const fs::path& host_home() const { return m_host_home; }
    fs::path host_bin() const { return m_host_home / ".local/bin"; }
    // The client's key pair and the files the client reads.
    fs::path client_key() const { return m_dir / "client_ed25519"; }
    fs::path client_home() const { return m_client_home; }
    fs::path known_hosts() const { return m_client_home / ".ssh/known_hosts"; }
    // The server's public key as "ssh-ed25519 AAAA..." (no comment), and the
    // known_hosts line that trusts it for the alias.
    std::string host_key() const { return m_host_key; }
    std::string known_hosts_line() const;
    // The folder holding the `ssh` wrapper (first on PATH while the fixture lives).
    fs::path wrapper_dir() const { return m_dir / "bin"; }
    // The server's log (-E).
    std::string log() const;

    // The environment of every host script and host session: the host's
    // "path.env", which the PATH prelude sources in place of building PATH,
    // with `host_bin()` first on PATH and these variables exported.
    void host_env(const std::vector<std::pair<std::string, std::string>>& vars) const;

    // Writes the host key into known_hosts / lets the client key in.
    void trust_host_key();
    void authorize_client_key();
    void refuse_client_key();

    // Ends every connection (the server's per-connection processes and all
    // they started) and leaves the listener up.
    void drop_connections();
    // Stops the listener and every connection; `start` brings the listener
    // back on the same port.
    void stop();
    void start();
    bool running() const;
    // Waits up to `limit` until no connection and nothing it started is
    // left (what a dropped client left running on the host has ended).
    bool wait_idle(std::chrono::milliseconds limit);

    // A free loopback port that nothing listens on right now.
    static std::uint16_t free_port();

private:
    void write_server_config();
    void write_client_config();
    // Starts the server and waits until it listens; false when its port was taken.
    bool start_listening();

    fs::path m_dir;
    fs::path m_host_home;
    fs::path m_client_home;
    std::string m_user;
    std::string m_host_key;
    std::uint16_t m_port = 0;
    std::unique_ptr<TempDir> m_temp;
    std::unique_ptr<ScopedEnv> m_path_env;
    std::unique_ptr<process::Child> m_server;
};

// A test with a private HOME (`TempHomeTest`) and a running `Sshd`.
class SshdTest : public TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        sshd = std::make_unique<Sshd>(sshd_options());
    }
    void TearDown() override {
        sshd.reset();
        TempHomeTest::TearDown();
    }
    virtual SshdOptions sshd_options() const { return {}; }

    std::unique_ptr<Sshd> sshd;
};

// The descendants of `pid` (children first found, then theirs), from /proc.
std::vector<pid_t> descendants_of(pid_t pid);

}  // namespace corvex::test
