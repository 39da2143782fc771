#include "support/fake_corvex.hpp"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/unique_fd.hpp"
#include "platform/process.hpp"
#include "platform/procs.hpp"
#include "support/leftovers.hpp"

namespace corvex::test {

using namespace std::chrono_literals;

namespace {

bool accepts(const fs::path& socket) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

// A service started by this fake: its command line still says so.
bool is_fake_service(pid_t pid) {
    auto cmd = procs::command_line(static_cast<procs::Pid>(pid));
    return cmd && cmd->find("--_foreground-daemon") != std::string::npos;
}

// True while any thread of `pid` has not ended. A killed service's main
// thread can show as a zombie while its other threads still hold the
// listening socket open, so the process's own state does not settle it.
bool any_thread_left(pid_t pid) {
    std::error_code ec;
    const fs::path tasks = fs::path("/proc") / std::to_string(pid) / "task";
    for (fs::directory_iterator it(tasks, ec), end; !ec && it != end; it.increment(ec)) {
        std::ifstream stat(it->path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;  // gone meanwhile
        const auto close = line.rfind(')');
        if (close == std::string::npos || close + 2 >= line.size()) continue;
        const char state = line[close + 2];
        if (state != 'Z' && state != 'X') return true;
    }
    return false;
}

}  // namespace

FakeCorvex::FakeCorvex(const fs::path& bin, const fs::path& work)
    : m_program(bin / "cor-vex"),
      m_data(work / "cor-vex-data"),
      m_scenario(work / "cor-vex-scenario.json"),
      m_log(work / "cor-vex-log.jsonl") {
    fs::create_directories(bin);
    fs::create_directories(m_data);
    fs::remove(m_program);
    fs::create_symlink(source(), m_program);
    m_env.push_back(std::make_unique<ScopedEnv>("COR_VEX_FAKE_SCENARIO", m_scenario.string()));
    m_env.push_back(std::make_unique<ScopedEnv>("COR_VEX_FAKE_LOG", m_log.string()));
    m_env.push_back(std::make_unique<ScopedEnv>("COR_VEX_DATA_DIR", m_data.string()));
    // The compiled front hands every call it does not serve to this file.
    m_env.push_back(std::make_unique<ScopedEnv>("COR_VEX_FAKE_PYTHON", source().string()));
}

FakeCorvex::~FakeCorvex() {
    stop_services();
    // A scenario's "child_holds_stdout" leaves a sleeper behind on purpose;
    // it carries the scenario's path in its environment.
    (void)end_matching(m_scenario.string(), "time.sleep(");
}

fs::path FakeCorvex::front() { return fs::path(CORVEX_FAKE_FRONT); }

void FakeCorvex::use_front() const {
    fs::remove(m_program);
    fs::create_symlink(front(), m_program);
}

fs::path FakeCorvex::source() { return fs::path(CORVEX_SOURCE_DIR) / "tests" / "fakes" / "cor-vex"; }

void FakeCorvex::scenario(const Json& doc) const {
    // Written whole and renamed, so a running service never reads half a file.
    fs::path tmp = m_scenario;
    tmp += ".tmp";
    write_file(tmp, doc.dump(2));
    fs::rename(tmp, m_scenario);
}

std::vector<Json> FakeCorvex::log() const {
    std::vector<Json> out;
    std::ifstream in(m_log);
    std::string line;
    while (std::getline(in, line)) {
        // A line without its newline is an entry the fake is still writing.
        if (in.eof()) break;
        if (line.empty()) continue;
        out.push_back(Json::parse(line, nullptr, false));
    }
    return out;
}

std::vector<Json> FakeCorvex::run_entries() const {
    std::vector<Json> out;
    for (auto& e : log()) {
        if (e.value("type", "") != "cli") continue;
        const auto& argv = e["argv"];
        if (argv.size() >= 2 && argv[1] == "--_foreground-daemon") continue;
        out.push_back(std::move(e));
    }
    return out;
}

std::vector<std::vector<std::string>> FakeCorvex::runs() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& e : run_entries()) out.push_back(e["argv"].get<std::vector<std::string>>());
    return out;
}

int FakeCorvex::count(const std::vector<std::string>& argv) const {
    int n = 0;
    for (const auto& r : runs()) n += r == argv ? 1 : 0;
    return n;
}

std::vector<Json> FakeCorvex::requests() const {
    std::vector<Json> out;
    for (auto& e : log()) {
        if (e.value("type", "") == "http") out.push_back(std::move(e));
    }
    return out;
}

std::vector<Json> FakeCorvex::requests_to(const std::string& path) const {
    std::vector<Json> out;
    for (auto& e : requests()) {
        if (e.value("path", "") == path) out.push_back(std::move(e));
    }
    return out;
}

pid_t FakeCorvex::start_service() const {
    process::Command c(m_program.string(), {"serve", "--_foreground-daemon"});
    c.group = process::Group::NewSession;
    auto child = process::Child::start(std::move(c));
    if (!child) {
        ADD_FAILURE() << "the fake service did not start: " << child.error().message;
        return -1;
    }
    const pid_t pid = child->pid();
    child->release();
    // A bound for a machine that is very busy, not for a slow fake: the
    // wait ends as soon as the service listens.
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
        bool logged = false;
        for (const auto& e : log()) {
            if (e.value("type", "") == "daemon" && e.value("pid", 0) == pid) logged = true;
        }
        if (logged && accepts(socket())) return pid;
        std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "the fake service did not listen within 30 s";
    return pid;
}

void FakeCorvex::stop_services() const {
    std::vector<pid_t> pids;
    for (const auto& e : log()) {
        if (e.value("type", "") == "daemon") pids.push_back(e.value("pid", 0));
    }
    std::vector<pid_t> killed;
    std::error_code ec;
    const fs::path front_program = fs::canonical(front(), ec);
    for (const auto& e : log()) {
        if (e.value("type", "") != "proxy") continue;
        const pid_t pid = e.value("pid", 0);
        std::error_code exe_ec;
        const fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", exe_ec);
        if (pid > 1 && !exe_ec && exe == front_program && ::kill(pid, SIGKILL) == 0) killed.push_back(pid);
    }
    for (pid_t pid : pids) {
        if (pid > 1 && is_fake_service(pid) && ::kill(pid, SIGKILL) == 0) killed.push_back(pid);
    }
    // Its command line is gone before its socket is closed; only the end of
    // every thread of the process (zombies at most) says the socket is closed too.
    const auto until = std::chrono::steady_clock::now() + 10s;
    for (pid_t pid : killed) {
        while (any_thread_left(pid) && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(10ms);
        }
    }
}

}  // namespace corvex::test
