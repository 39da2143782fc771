/*
 * Asks the companion's command line for the proxy port, probes that port over loopback HTTP, then
 * ties the answering process to the companion binary through /proc. proxy_port runs this chain
 * when its cached answer has aged out; ensure_proxy_port adds a start attempt and ends in
 * proxy_port again, so a freshly started proxy has to pass the same proof. The cached answer and
 * the last failed start are separate process-wide values under their own locks. Neither lock is
 * held while a command or socket call runs, so two threads may probe at the same time.
 */
#include "access/proxy.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "access/runner.hpp"
#include "base/json_parse.hpp"
#include "base/poison_lock.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "companion/acp.hpp"

namespace corvex::access {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

struct ProxyCache {
    // Empty means nothing is cached; the two fields below are read only while this is set.
    std::optional<Clock::time_point> checked;
    bool running = false;
    std::uint16_t port = 0;
};

struct ProxyHooks {
    std::mutex mutex;
    // When empty, proxy_now falls back to the steady clock.
    std::function<Clock::time_point()> now;
    fs::path proc_root = "/proc";
};

ProxyHooks& proxy_hooks() {
    // Allocated once and never deleted, so it stays usable while other static objects are being
    // destroyed at exit.
    static auto* const held = new ProxyHooks();
    return *held;
}

Clock::time_point proxy_now() {
    // The function is copied under the lock and called outside it, so a replacement clock may
    // itself use the hooks without deadlock.
    std::function<Clock::time_point()> now;
    {
        std::lock_guard lock(proxy_hooks().mutex);
        now = proxy_hooks().now;
    }
    return now ? now() : Clock::now();
}

fs::path proxy_proc_root() {
    std::lock_guard lock(proxy_hooks().mutex);
    return proxy_hooks().proc_root;
}

Poisonable<ProxyCache>& proxy_cache() {
    static auto* const held = new Poisonable<ProxyCache>();
    return *held;
}

// The time of the last failed start, or empty when none is remembered.
Poisonable<std::optional<Clock::time_point>>& start_failed() {
    static auto* const held = new Poisonable<std::optional<Clock::time_point>>();
    return *held;
}

// Strips one leading plus because from_chars does not take it: "+4444" gives 4444. "65536" is out
// of range, "80a" leaves text unread, and a sixth character is refused before parsing.
std::optional<std::uint16_t> proxy_read_port(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// The views point into `line`, so they are valid only as long as its text is.
std::vector<std::string_view> proxy_fields(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && text::is_ascii_space(line[i])) ++i;
        std::size_t j = i;
        while (j < line.size() && !text::is_ascii_space(line[j])) ++j;
        if (j > i) out.push_back(line.substr(i, j - i));
        i = j;
    }
    return out;
}

// The socket inodes listening on `port` in one /proc/net table.
void proxy_listening_inodes(const fs::path& table, std::uint16_t port, std::set<std::string>& inodes) {
    // A table that cannot be opened adds nothing, as the reads below simply fail.
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
        auto f = proxy_fields(line);
        // Field 3 is the socket state, where 0A is listening, and field 9 is the inode, hence the
        // minimum of ten fields.
        if (f.size() < 10 || f[3] != "0A") continue;
        // The local address is hexadecimal, address then port: "0100007F:115C" ends in 115C, which
        // is 4444.
        auto colon = f[1].rfind(':');
        if (colon == std::string_view::npos) continue;
        unsigned value = 0;
        auto hex = f[1].substr(colon + 1);
        auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), value, 16);
        if (ec != std::errc() || end != hex.data() + hex.size() || value != port) continue;
        if (f[9] != "0") inodes.emplace(f[9]);
    }
}

std::optional<std::string> proxy_run_status() { return line_within("cor-vex proxy status", 5s); }

}  // namespace

// Takes the first "Port:" line whose remainder reads as a port and passes over unreadable ones. "
// Port: 4500" is trimmed, loses its five-character label and gives 4500.
std::uint16_t port_from_status(std::string_view output) {
    const std::string text = utf8::lossy(output);
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::string_view l = text::trim_ascii(line);
        if (!l.starts_with("Port:")) continue;
        if (auto port = proxy_read_port(text::trim_ascii(l.substr(5)))) return *port;
    }
    return kDefaultProxyPort;
}

// A status command that fails or runs out of time gives the default port, just like output without
// a port.
std::uint16_t configured_port() {
    auto out = proxy_run_status();
    return out ? port_from_status(*out) : kDefaultProxyPort;
}

std::optional<std::string> health_body(std::string_view answer) {
    // Without the blank line that ends the headers the answer counts as incomplete, even if its
    // status is 200.
    auto end = answer.find("\r\n\r\n");
    if (end == std::string_view::npos) return std::nullopt;
    auto first = answer.substr(0, answer.find("\r\n"));
    auto words = proxy_fields(first);
    if (words.size() < 2 || words[1] != "200") return std::nullopt;
    return std::string(answer.substr(end + 4));
}

std::optional<std::string> get_health(std::uint16_t port) {
    // Opened non-blocking so that poll below can limit the connect to 200 ms.
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return std::nullopt;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno != EINPROGRESS) return std::nullopt;
        pollfd p{fd.get(), POLLOUT, 0};
        if (::poll(&p, 1, 200) != 1) return std::nullopt;
        int err = 0;
        socklen_t len = sizeof err;
        // A socket also becomes writable when its connect fails, so only SO_ERROR tells whether
        // the connection stands.
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return std::nullopt;
    }
    // Back to blocking mode: on a non-blocking socket the timeouts below would have no effect, and
    // recv would return at once when no data is there.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return std::nullopt;
    // 0.8 s for a receive and 0.3 s for a send. These limit single calls, not the whole exchange.
    timeval rcv{0, 800000}, snd{0, 300000};
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &rcv, sizeof rcv) != 0 ||
        ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &snd, sizeof snd) != 0)
        return std::nullopt;
    // HTTP/1.0 with "Connection: close" asks the server to end the stream after the body, which is
    // what ends the receive loop.
    constexpr std::string_view request = "GET /health HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    std::size_t sent = 0;
    while (sent < request.size()) {
        // MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE could end the
        // process.
        ssize_t n = ::send(fd.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return std::nullopt;
        sent += static_cast<std::size_t>(n);
    }
    std::string answer;
    char buf[4096];
    while (answer.size() < 16384) {
        ssize_t n = ::recv(fd.get(), buf, std::min(sizeof buf, 16384 - answer.size()), 0);
        // End of stream, timeout and error all stop the reading, and health_body judges whatever
        // has arrived, at most 16384 bytes.
        if (n <= 0) break;
        answer.append(buf, static_cast<std::size_t>(n));
    }
    return health_body(answer);
}

std::optional<std::uint32_t> health_pid(std::string_view body) {
    auto doc = parse_json(body);
    if (!doc || !doc->is_object()) return std::nullopt;
    auto service = doc->find("service");
    if (service == doc->end() || !service->is_string() || *service != "cor-vex-proxy") return std::nullopt;
    auto pid = doc->find("pid");
    if (pid == doc->end() || !pid->is_number_integer()) return std::nullopt;
    // Unsigned values are checked on their own, because reading a very large one as signed could
    // wrap it to a negative number.
    if (pid->is_number_unsigned()) {
        auto v = pid->get<std::uint64_t>();
        if (v > 0xffffffffULL) return std::nullopt;
        return static_cast<std::uint32_t>(v);
    }
    auto v = pid->get<std::int64_t>();
    if (v < 0 || v > 0xffffffffLL) return std::nullopt;
    return static_cast<std::uint32_t>(v);
}

// Works in two passes: the net tables give the inodes of the listening sockets, then each
// process's open descriptors are searched for a link to one of them.
std::vector<pid_t> listeners(std::uint16_t port, const fs::path& proc_root) {
    std::set<std::string> inodes;
    proxy_listening_inodes(proc_root / "net" / "tcp", port, inodes);
    proxy_listening_inodes(proc_root / "net" / "tcp6", port, inodes);
    std::vector<pid_t> out;
    if (inodes.empty()) return out;
    std::error_code ec;
    for (fs::directory_iterator it(proc_root, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        pid_t pid = 0;
        auto [p, perr] = std::from_chars(name.data(), name.data() + name.size(), pid);
        // Skips entries whose whole name is not a positive number, such as "self" and "net".
        if (perr != std::errc() || p != name.data() + name.size() || pid <= 0) continue;
        // A separate error code for each process: one that has ended or whose descriptors cannot
        // be read is skipped without stopping the outer walk.
        std::error_code fec;
        for (fs::directory_iterator fd(it->path() / "fd", fec), fend; !fec && fd != fend; fd.increment(fec)) {
            std::error_code lec;
            const std::string target = fs::read_symlink(fd->path(), lec).string();
            if (lec || !target.starts_with("socket:[") || !target.ends_with("]")) continue;
            // Cuts the inode out of the link text: "socket:[12345]" has 14 characters, so 5 are
            // taken from index 8.
            if (inodes.contains(target.substr(8, target.size() - 9))) {
                out.push_back(pid);
                // One match is enough; going on could list the same process twice.
                break;
            }
        }
    }
    return out;
}

std::optional<fs::path> program_of(pid_t pid, const fs::path& proc_root) {
    std::error_code ec;
    const fs::path exe = fs::read_symlink(proc_root / std::to_string(pid) / "exe", ec);
    // Linux appends " (deleted)" to this link once the program's file has been removed.
    if (ec || exe.empty() || exe.string().ends_with(" (deleted)")) return std::nullopt;
    auto canonical = fs::canonical(exe, ec);
    if (ec) return std::nullopt;
    return canonical;
}

bool proven(std::uint16_t port, std::uint32_t pid, const std::optional<fs::path>& companion, const fs::path& proc_root) {
    auto found = listeners(port, proc_root);
    // Two processes sharing the listening socket already fail here, even if one of them has the
    // right id.
    if (found.size() != 1 || static_cast<std::uint32_t>(found[0]) != pid) return false;
    auto program = program_of(found[0], proc_root);
    if (!program || !companion) return false;
    std::error_code ec;
    // Both paths are made canonical, so a companion reached through a symbolic link still compares
    // equal.
    auto canonical = fs::canonical(*companion, ec);
    return !ec && canonical == *program;
}

ProxyState proxy_port() {
    if (auto held = proxy_cache().lock()) {
        if ((*held)->checked && proxy_now() - *(*held)->checked < 20s) return {(*held)->running, (*held)->port};
    }
    const std::uint16_t port = configured_port();
    bool running = false;
    if (auto body = get_health(port)) {
        if (auto pid = health_pid(*body)) running = proven(port, *pid, acp::which("cor-vex"), proxy_proc_root());
    }
    // A negative result is cached too, along with its port. If the lock cannot be had, the answer
    // is returned uncached.
    if (auto held = proxy_cache().lock()) {
        (*held)->checked = proxy_now();
        (*held)->running = running;
        (*held)->port = port;
    }
    return {running, port};
}

ProxyState ensure_proxy_port() {
    ProxyState now = proxy_port();
    if (now.running) return now;
    if (auto held = start_failed().lock()) {
        // Within the blocked minute the port is reported as 0, not as the configured one.
        if (**held && proxy_now() - ***held < 60s) return {false, 0};
    }
    const std::uint16_t port = configured_port();
    // Any 200 answer on the port skips the start command; whether it comes from the companion is
    // settled by the last proxy_port call.
    bool started = get_health(port).has_value();
    if (!started && acp::which("cor-vex")) {
        if (line_within("cor-vex proxy start --detach --port=" + std::to_string(port), 8s)) {
            // Uses the real clock rather than proxy_now, so a replaced clock does not change this
            // wait. The loop probes before it looks at the deadline, which guarantees at least one
            // probe.
            const auto deadline = Clock::now() + 5s;
            while (true) {
                if (get_health(port)) {
                    started = true;
                    break;
                }
                if (Clock::now() >= deadline) break;
                std::this_thread::sleep_for(200ms);
            }
        }
    }
    if (auto held = start_failed().lock()) {
        if (started) (*held)->reset();
        else **held = proxy_now();
    }
    // The first proxy_port call has just cached "not running"; without this reset the final call
    // could return that stale answer.
    if (started) {
        if (auto held = proxy_cache().lock()) (*held)->checked.reset();
    }
    return proxy_port();
}

// Lets the next ensure_proxy_port try a start without waiting out the minute.
void forget_proxy_failure() {
    if (auto held = start_failed().lock()) (*held)->reset();
}

namespace testing {

void set_proxy_clock(std::function<Clock::time_point()> now) {
    std::lock_guard lock(proxy_hooks().mutex);
    proxy_hooks().now = std::move(now);
}

void set_proc_root(fs::path root) {
    std::lock_guard lock(proxy_hooks().mutex);
    proxy_hooks().proc_root = std::move(root);
}

void reset_proxy() {
    // Clearing the time is enough, as the other cached fields are not read without it.
    if (auto held = proxy_cache().lock()) (*held)->checked.reset();
    forget_proxy_failure();
}

}  // namespace testing

}  // namespace corvex::access
