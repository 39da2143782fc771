// The compiled front of the fake companion. It serves the model proxy's
// "/health" itself, so that the process listening on the proxy's port runs
// the program found on the PATH as "cor-vex" (a Python listener's program
// would be the interpreter); every other call goes to the Python fake.
//
//   proxy serve --port=N [--reuse]     listens on 127.0.0.1:N in the foreground
//   proxy start --detach --port=N      the same, detached, when
//                                      COR_VEX_FAKE_FRONT_PROXY is "serve";
//                                      otherwise handed to the Python fake
// Runs it handles are logged to COR_VEX_FAKE_LOG like the Python fake's, and
// each detached server as {"type": "proxy", "pid": N}. The Python fake is the
// file COR_VEX_FAKE_PYTHON names (set by test::FakeCorvex), so that no path of
// the clone is compiled in and the compiler cache serves this file in every clone.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string front_quoted(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

void front_log(const std::string& line) {
    const char* path = std::getenv("COR_VEX_FAKE_LOG");
    if (!path || !*path) return;
    int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const std::string text = line + "\n";
    (void)!::write(fd, text.data(), text.size());
    ::close(fd);
}

void front_log_run(const std::vector<std::string>& args) {
    std::string argv = "[";
    for (std::size_t i = 0; i < args.size(); ++i) argv += (i ? ", " : "") + front_quoted(args[i]);
    front_log("{\"type\": \"cli\", \"argv\": " + argv + "], \"pid\": " + std::to_string(::getpid()) + "}");
}

int front_listen(int port, bool reuse) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (reuse) ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

[[noreturn]] void front_serve(int fd) {
    ::signal(SIGPIPE, SIG_IGN);
    for (;;) {
        int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) continue;
        timeval tv{1, 0};
        ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string request;
        char buf[1024];
        while (request.find("\r\n\r\n") == std::string::npos && request.size() < 8192) {
            ssize_t n = ::read(c, buf, sizeof buf);
            if (n <= 0) break;
            request.append(buf, static_cast<std::size_t>(n));
        }
        std::string answer;
        if (request.starts_with("GET /health ")) {
            const std::string body = "{\"service\": \"cor-vex-proxy\", \"pid\": " + std::to_string(::getpid()) + "}";
            answer = "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n" + body;
        } else {
            answer = "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n";
        }
        (void)!::write(c, answer.data(), answer.size());
        ::close(c);
    }
}

int front_port(const std::vector<std::string>& args) {
    for (const auto& a : args)
        if (a.starts_with("--port=")) return std::atoi(a.c_str() + 7);
    return -1;
}

bool front_has(const std::vector<std::string>& args, const char* word) {
    for (const auto& a : args)
        if (a == word) return true;
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    const bool proxy = args.size() >= 2 && args[0] == "proxy";
    if (proxy && args[1] == "serve") {
        front_log_run(args);
        int fd = front_listen(front_port(args), front_has(args, "--reuse"));
        if (fd < 0) return 1;
        std::printf("listening\n");
        std::fflush(stdout);
        front_serve(fd);
    }
    const char* mode = std::getenv("COR_VEX_FAKE_FRONT_PROXY");
    if (proxy && args[1] == "start" && front_has(args, "--detach") && mode && std::string(mode) == "serve") {
        front_log_run(args);
        int fd = front_listen(front_port(args), false);
        if (fd < 0) return 1;
        pid_t first = ::fork();
        if (first < 0) return 1;
        if (first == 0) {
            ::setsid();
            pid_t server = ::fork();
            if (server != 0) _exit(server > 0 ? 0 : 1);
            front_log("{\"type\": \"proxy\", \"pid\": " + std::to_string(::getpid()) + "}");
            int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            front_serve(fd);
        }
        ::close(fd);
        int status = 0;
        ::waitpid(first, &status, 0);
        std::printf("proxy started\n");
        return 0;
    }
    std::vector<char*> exec_args;
    const char* fake = std::getenv("COR_VEX_FAKE_PYTHON");
    if (!fake || !*fake) {
        std::fprintf(stderr, "cor-vex front: COR_VEX_FAKE_PYTHON is not set\n");
        return 127;
    }
    std::string python = "/usr/bin/python3", script = fake;
    exec_args.push_back(python.data());
    exec_args.push_back(script.data());
    for (auto& a : args) exec_args.push_back(a.data());
    exec_args.push_back(nullptr);
    ::execv(python.c_str(), exec_args.data());
    std::perror("cor-vex front");
    return 127;
}
