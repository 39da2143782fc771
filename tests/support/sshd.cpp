#include "support/sshd.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/unique_fd.hpp"
#include "remote/remote.hpp"
#include "remote/runner.hpp"
#include "support/leftovers.hpp"

namespace corvex::test {
namespace {

using namespace std::chrono_literals;

std::string sshd_user() {
    if (const passwd* pw = ::getpwuid(::geteuid())) return pw->pw_name;
    throw std::runtime_error("the tests' user has no passwd entry");
}

void sshd_keygen(const fs::path& key) {
    sh("ssh-keygen -q -t ed25519 -N '' -C corvex-test -f '" + key.string() + "'");
}

bool sshd_accepts(std::uint16_t port) {
    UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s.valid()) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

pid_t sshd_parent_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return -1;
    auto close = line.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t ppid = -1;
    rest >> state >> ppid;
    return ppid;
}

// Whether `pid` has stopped on a signal or is no longer running.
bool sshd_stopped_or_gone(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return true;
    const auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) return true;
    const char state = line[close + 2];
    return state == 'T' || state == 't' || state == 'Z' || state == 'X';
}

// Stops `root` and every process below it (SIGSTOP) and gives those below.
// A stopped process forks no more, so once all are seen stopped and a last
// look finds no new one, the list is whole: a connection's process that has
// left the listener's group and session (as each one does before it
// re-executes) is still the listener's child, and is in it.
std::vector<pid_t> sshd_freeze(pid_t root) {
    ::kill(root, SIGSTOP);
    std::vector<pid_t> frozen;
    // Only a hang guard: stopping is quick even on a loaded machine.
    const auto until = std::chrono::steady_clock::now() + 30s;
    for (;;) {
        bool all_stopped = sshd_stopped_or_gone(root);
        for (pid_t pid : frozen) all_stopped = all_stopped && sshd_stopped_or_gone(pid);
        if (!all_stopped && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(1ms);
            continue;
        }
        bool grew = false;
        for (pid_t pid : descendants_of(root)) {
            if (std::find(frozen.begin(), frozen.end(), pid) != frozen.end()) continue;
            ::kill(pid, SIGSTOP);
            frozen.push_back(pid);
            grew = true;
        }
        if (!grew || std::chrono::steady_clock::now() >= until) return frozen;
    }
}

// Kills `pids` and waits until each has ended, so none writes into the
// server's folder once it is being removed.
void sshd_kill_all(const std::vector<pid_t>& pids) {
    for (pid_t pid : pids) ::kill(pid, SIGKILL);
    for (pid_t pid : pids) (void)ends_within(pid, 30s);
}

}  // namespace

std::vector<pid_t> descendants_of(pid_t root) {
    std::vector<std::pair<pid_t, pid_t>> table;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = std::atoi(name.c_str());
        table.emplace_back(pid, sshd_parent_of(pid));
    }
    std::vector<pid_t> out;
    std::vector<pid_t> frontier{root};
    while (!frontier.empty()) {
        const pid_t p = frontier.back();
        frontier.pop_back();
        for (const auto& [pid, ppid] : table) {
            if (ppid == p) {
                out.push_back(pid);
                frontier.push_back(pid);
            }
        }
    }
    return out;
}

std::uint16_t Sshd::free_port() {
    UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    if (::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind failed");
    socklen_t len = sizeof a;
    ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

Sshd::Sshd(SshdOptions options) {
    const char* home = std::getenv("HOME");
    if (!home || *home != '/') throw std::runtime_error("Sshd needs the test's private HOME");
    m_client_home = home;
    m_temp = std::make_unique<TempDir>();
    m_dir = m_temp->path();
    m_host_home = m_dir / "host-home";
    m_user = sshd_user();
    fs::create_directories(m_host_home / ".local/bin");
    fs::create_directories(m_dir / "tmux");
    fs::create_directories(m_dir / "bin");
    fs::create_directories(m_client_home / ".ssh");
    fs::permissions(m_client_home / ".ssh", fs::perms::owner_all, fs::perm_options::replace);
    ::chmod(m_dir.c_str(), 0700);

    sshd_keygen(m_dir / "host_ed25519");
    sshd_keygen(client_key());
    std::string pub = read_file(m_dir / "host_ed25519.pub");
    m_host_key = pub.substr(0, pub.find(' ', pub.find(' ') + 1));
    write_file(m_dir / "authorized_keys", "");

    // The client: the person's own config first, then the alias, then what
    // keeps ssh away from the passwd home's files.
    m_port = free_port();
    write_client_config();
    write_file(wrapper_dir() / "ssh",
               "#!/bin/sh\nexec /usr/bin/ssh -F '" + (m_dir / "ssh_config").string() + "' \"$@\"\n");
    fs::permissions(wrapper_dir() / "ssh", fs::perms::owner_all, fs::perm_options::replace);
    const char* path = std::getenv("PATH");
    m_path_env = std::make_unique<ScopedEnv>("PATH", wrapper_dir().string() + ":" + (path ? path : ""));
    remote::testing::forget_ssh_path();

    if (options.trust_host_key) trust_host_key();
    if (options.authorize_client_key) authorize_client_key();
    write_server_config();
    // The free port was let go before the server binds it, so another test
    // may take it meanwhile: then the server moves to another port.
    for (int attempt = 1;; ++attempt) {
        if (start_listening()) break;
        if (attempt == 5) throw std::runtime_error("sshd found no free port: " + log());
        const std::string old_line = known_hosts_line();
        m_port = free_port();
        write_client_config();
        write_server_config();
        if (options.trust_host_key) {
            std::string known = read_file(known_hosts());
            if (auto at = known.find(old_line); at != std::string::npos) known.replace(at, old_line.size(), known_hosts_line());
            write_file(known_hosts(), known);
        }
    }
}

void Sshd::write_client_config() {
    write_file(m_dir / "ssh_config",
               "Include " + (m_client_home / ".ssh/config").string() + "\n" +
                   "Host " + kAlias + "\n  HostName 127.0.0.1\n  Port " + std::to_string(m_port) + "\n  User " +
                   m_user + "\n" + "Host *\n  UserKnownHostsFile " + known_hosts().string() +
                   "\n  GlobalKnownHostsFile /dev/null\n  IdentityFile " + client_key().string() +
                   "\n  IdentitiesOnly yes\n");
}

Sshd::~Sshd() {
    stop();
    // What host sessions left running on purpose (a tmux server, a job in
    // the background) has left the server's tree, but not the host's HOME;
    // the host goes with the server, and nothing of it may write into the
    // folder while it is removed.
    for (int look = 0; look < 5 && end_matching(m_host_home.string(), "") > 0; ++look) {}
    remote::testing::forget_ssh_path();
}

void Sshd::write_server_config() {
    write_file(m_dir / "sshd_config",
               "Port " + std::to_string(m_port) + "\nListenAddress 127.0.0.1\nHostKey " +
                   (m_dir / "host_ed25519").string() + "\nPidFile none\nAuthorizedKeysFile " +
                   (m_dir / "authorized_keys").string() +
                   "\nStrictModes no\nUsePAM no\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                   "PubkeyAuthentication yes\nPermitRootLogin prohibit-password\nAllowUsers " +
                   m_user + "\nSetEnv HOME=" + m_host_home.string() + " TMUX_TMPDIR=" + (m_dir / "tmux").string() +
                   "\nPermitUserRC no\nPermitUserEnvironment no\nAllowTcpForwarding yes\n"
                   "AllowStreamLocalForwarding yes\nMaxStartups 64\nMaxSessions 64\nLogLevel VERBOSE\n");
}

std::string Sshd::known_hosts_line() const {
    return "[127.0.0.1]:" + std::to_string(m_port) + " " + m_host_key + "\n";
}

std::string Sshd::log() const {
    std::ifstream in(m_dir / "sshd.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void Sshd::trust_host_key() {
    std::ofstream(known_hosts(), std::ios::app) << known_hosts_line();
}

void Sshd::authorize_client_key() { write_file(m_dir / "authorized_keys", read_file(client_key().string() + ".pub")); }

void Sshd::refuse_client_key() { write_file(m_dir / "authorized_keys", ""); }

void Sshd::host_env(const std::vector<std::pair<std::string, std::string>>& vars) const {
    std::string text = "export PATH=" + remote::sq(host_bin().string() + ":/usr/local/bin:/usr/bin:/bin") + "\n";
    for (const auto& [name, value] : vars) text += "export " + name + "=" + remote::sq(value) + "\n";
    fs::create_directories(host_bin());
    write_file(m_host_home / ".local/share/cloud-remote/path.env", text);
}

void Sshd::start() {
    if (!start_listening()) throw std::runtime_error("sshd could not bind its port again: " + log());
}

bool Sshd::start_listening() {
    if (running()) return true;
    if (::geteuid() == 0) {
        // The server's privilege separation needs this folder as root.
        ::mkdir("/run/sshd", 0755);
    }
    const std::size_t from = log().size();
    process::Command c("/usr/sbin/sshd",
                       {"-D", "-f", (m_dir / "sshd_config").string(), "-E", (m_dir / "sshd.log").string()});
    auto child = process::Child::start(std::move(c));
    if (!child) throw std::runtime_error("sshd did not start: " + child.error().message);
    m_server = std::make_unique<process::Child>(std::move(*child));
    // A connection alone does not prove it: another test's server may hold
    // the port. The server's own log says when it listens.
    const std::string listening = "Server listening on 127.0.0.1 port " + std::to_string(m_port) + ".";
    const auto until = std::chrono::steady_clock::now() + 60s;
    for (;;) {
        const std::string since = log().substr(std::min(from, log().size()));
        if (since.find(listening) != std::string::npos && sshd_accepts(m_port)) return true;
        auto st = m_server->try_wait();
        if (!st || *st) {
            m_server.reset();
            if (since.find("Cannot bind any address") != std::string::npos ||
                since.find("Address already in use") != std::string::npos) {
                return false;
            }
            throw std::runtime_error("sshd ended at start: " + log());
        }
        if (std::chrono::steady_clock::now() > until) throw std::runtime_error("sshd did not listen: " + log());
        std::this_thread::sleep_for(10ms);
    }
}

void Sshd::drop_connections() {
    if (!running()) return;
    // Held still while the connections go, so one just accepted goes too.
    sshd_kill_all(sshd_freeze(m_server->pid()));
    ::kill(m_server->pid(), SIGCONT);
    // The killed connections are the listener's children: give it a moment
    // to reap them, so a test that looks right after sees none.
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!descendants_of(m_server->pid()).empty() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(10ms);
    }
}

void Sshd::stop() {
    if (!running()) return;
    // The listener is held still first: a connection it forks between a look
    // at its children and the kill would otherwise escape both, as it is in
    // a session of its own by then.
    const auto kids = sshd_freeze(m_server->pid());
    m_server->signal_group(SIGKILL);
    sshd_kill_all(kids);
    (void)m_server->wait();
    m_server.reset();
}

bool Sshd::wait_idle(std::chrono::milliseconds limit) {
    if (!running()) return true;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!descendants_of(m_server->pid()).empty()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

bool Sshd::running() const { return m_server && m_server->running(); }

}  // namespace corvex::test
