#include "app/quit_agents.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>

#include "acp/conn.hpp"
#include "acp/session.hpp"
#include "base/unique_fd.hpp"
#include "claude/stream.hpp"
#include "platform/agent_jobs.hpp"

namespace corvex::app {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Room left at the end of the wait to end by force what a driver's own stop
// has not ended yet, and to see it go.
constexpr auto kForceRoom = 500ms;
constexpr auto kPoll = 10ms;

bool next_number(std::string_view& rest, auto& out) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), out);
    if (ec != std::errc()) return false;
    rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
    return true;
}

bool skip_field(std::string_view& rest) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    if (rest.empty()) return false;
    const auto space = rest.find(' ');
    rest.remove_prefix(space == std::string_view::npos ? rest.size() : space);
    return true;
}

std::optional<ProcessEntry> read_entry(std::int32_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return std::nullopt;
    char buf[1024];
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    ProcessEntry entry;
    if (!parse_stat(std::string_view(buf, static_cast<std::size_t>(n)), entry)) return std::nullopt;
    return entry;
}

std::vector<ProcessEntry> process_table() {
    std::vector<ProcessEntry> out;
    DIR* dir = ::opendir("/proc");
    if (!dir) return out;
    while (const dirent* e = ::readdir(dir)) {
        std::int32_t pid = 0;
        const std::string_view name(e->d_name);
        auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (ec != std::errc() || end != name.data() + name.size() || pid <= 0) continue;
        if (auto entry = read_entry(pid)) out.push_back(*entry);
    }
    ::closedir(dir);
    return out;
}

// Still the same process and not yet dead: a zombie has ended, only its
// parent has not collected it.
bool still_there(const ProcessEntry& p) {
    auto now = read_entry(p.pid);
    return now && now->started == p.started && now->state != 'Z' && now->state != 'X';
}

// The start time is checked just before the signal, so an id handed to
// another process since is left alone.
std::size_t end_left(const std::vector<ProcessEntry>& procs) {
    std::size_t left = 0;
    for (const auto& p : procs) {
        if (!still_there(p)) continue;
        ++left;
        ::kill(p.pid, SIGKILL);
    }
    return left;
}

std::size_t count_left(const std::vector<ProcessEntry>& procs) {
    return static_cast<std::size_t>(std::count_if(procs.begin(), procs.end(), still_there));
}

struct Session {
    std::string id;
    std::optional<std::int32_t> pid;
};

std::vector<Session> claude_sessions() {
    std::vector<std::pair<std::string, claude_stream::ConnRef>> open;
    if (auto held = claude_stream::conns::C().lock()) {
        for (const auto& [id, conn] : **held) open.emplace_back(id, conn);
    }
    std::vector<Session> out;
    for (const auto& [id, conn] : open) {
        auto pid = conn->pid();
        out.push_back({id, pid && *pid > 0 ? std::optional<std::int32_t>(static_cast<std::int32_t>(*pid)) : std::nullopt});
    }
    return out;
}

std::vector<Session> acp_sessions() {
    std::vector<std::pair<std::string, std::shared_ptr<acp::Conn>>> open;
    if (auto held = acp::conns().lock()) {
        for (const auto& [id, conn] : **held) open.emplace_back(id, conn);
    }
    std::vector<Session> out;
    for (const auto& [id, conn] : open) {
        std::optional<std::int32_t> pid;
        if (auto child = conn->child.lock(); child && **child && (**child)->running()) pid = (**child)->pid();
        out.push_back({id, pid});
    }
    return out;
}

}  // namespace

bool parse_stat(std::string_view text, ProcessEntry& out) {
    // The command name may hold spaces and parentheses: the fields follow the last ')'.
    const auto open = text.find(" (");
    const auto close = text.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return false;
    std::string_view pid_text = text.substr(0, open);
    ProcessEntry e;
    if (!next_number(pid_text, e.pid) || !pid_text.empty()) return false;
    std::string_view rest = text.substr(close + 1);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    if (rest.empty()) return false;
    e.state = rest.front();
    rest.remove_prefix(1);
    if (!next_number(rest, e.ppid) || !next_number(rest, e.pgrp) || !next_number(rest, e.sid)) return false;
    // tty, terminal group, flags, four fault counts, four times, priority,
    // nice, threads and the interval timer come before the start time.
    for (int i = 0; i < 15; ++i)
        if (!skip_field(rest)) return false;
    if (!next_number(rest, e.started)) return false;
    out = e;
    return true;
}

std::vector<ProcessEntry> trees_of(const std::vector<std::int32_t>& roots, const std::vector<ProcessEntry>& table,
                                   std::int32_t self) {
    std::set<std::int32_t> wanted;
    for (std::int32_t r : roots)
        if (r > 1 && r != self) wanted.insert(r);
    std::set<std::int32_t> in;
    for (const auto& p : table)
        if (wanted.contains(p.pid) || wanted.contains(p.pgrp) || wanted.contains(p.sid)) in.insert(p.pid);
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& p : table)
            if (in.contains(p.ppid) && in.insert(p.pid).second) grew = true;
    }
    std::vector<ProcessEntry> out;
    for (const auto& p : table)
        if (in.contains(p.pid) && p.pid > 1 && p.pid != self) out.push_back(p);
    return out;
}

AgentsStopped stop_agents(std::chrono::milliseconds limit) {
    const auto start = Clock::now();
    const auto deadline = start + limit;
    const auto force_at = deadline - std::min<std::chrono::milliseconds>(kForceRoom, limit / 2);

    const auto claude = claude_sessions();
    const auto acp = acp_sessions();
    // Every run's mark, that of a session whose agent ended by itself too:
    // the jobs it left went on all the same.
    const auto marks = agent_jobs::remembered();
    AgentsStopped result{.agents = claude.size() + acp.size()};
    if (result.agents == 0 && marks.empty()) return result;

    // Taken before any stop: once a leader has gone its descendants belong
    // to init, and a tool started detached is no longer found by its group.
    std::vector<std::int32_t> roots;
    for (const auto* list : {&claude, &acp})
        for (const auto& s : *list)
            if (s.pid) roots.push_back(*s.pid);
    const auto procs = trees_of(roots, process_table(), ::getpid());

    // The headless driver ends its tree on a thread of its own and returns.
    for (const auto& s : claude) claude_stream::stop(s.id);

    // A protocol agent's stop answers its open asks, ends its terminals and
    // waits for it: each on a thread, so that they wait together.
    struct Waits {
        std::mutex lock;
        std::condition_variable cv;
        std::vector<bool> done;
    };
    auto waits = std::make_shared<Waits>();
    waits->done.assign(acp.size(), false);
    std::vector<std::thread> stoppers;
    std::vector<std::size_t> unstarted;
    for (std::size_t i = 0; i < acp.size(); ++i) {
        try {
            stoppers.emplace_back([waits, i, id = acp[i].id] {
                acp::stop(id);
                std::lock_guard guard(waits->lock);
                waits->done[i] = true;
                waits->cv.notify_all();
            });
        } catch (const std::system_error&) {
            unstarted.push_back(i);
        }
    }
    // Without a thread the stop runs here; the force below still bounds what is left.
    for (std::size_t i : unstarted) {
        acp::stop(acp[i].id);
        std::lock_guard guard(waits->lock);
        waits->done[i] = true;
    }
    {
        std::unique_lock guard(waits->lock);
        waits->cv.wait_until(guard, force_at,
                             [&] { return std::all_of(waits->done.begin(), waits->done.end(), [](bool d) { return d; }); });
    }

    // What the drivers' stops did not reach (a tool outside the agent's
    // group, an agent slow to stop, a job that left the tree) ends now.
    (void)end_left(procs);
    const std::size_t jobs_left = agent_jobs::end(marks, deadline);
    if (jobs_left == 0)
        for (const auto& mark : marks) agent_jobs::forget(mark);
    while (count_left(procs) > 0 && Clock::now() < deadline) std::this_thread::sleep_for(kPoll);
    result.left = end_left(procs) + jobs_left;

    // A stop still waiting (a process the kernel holds) finishes on its own.
    std::vector<bool> done;
    {
        std::lock_guard guard(waits->lock);
        done = waits->done;
    }
    std::size_t t = 0;
    for (std::size_t i = 0; i < acp.size(); ++i) {
        if (std::find(unstarted.begin(), unstarted.end(), i) != unstarted.end()) continue;
        auto& thread = stoppers[t++];
        if (done[i]) thread.join();
        else thread.detach();
    }
    return result;
}

}  // namespace corvex::app
