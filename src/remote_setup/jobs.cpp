/*
 * Runs a shell script on a host over ssh, reports its output live and lets another thread cancel
 * it. stream starts the client, registers the job in g_jobs, feeds the script through standard
 * input and reads until exit, cancellation or time limit. JobRun cuts the bytes into lines, sends
 * them out as events and gathers log and marks, which done later turns into an outcome. cancel
 * works from another thread: it and stream share only the registry entry, under g_jobs_mutex, and
 * the generation number tells apart runs that reuse a job name.
 */
#include "remote_setup/jobs.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/fd_io.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "command/call.hpp"
#include "git/runner.hpp"
#include "pty/pty.hpp"
#include "remote/runner.hpp"

namespace corvex::remote_setup {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Limit for a line without an end, so output that never breaks can't grow the buffer without
// bound.
constexpr std::size_t kLineCap = 64 * 1024;

// Registry entry of a running job, present from the client's start until its output is drained.
// cancelled and firm exclude each other: each is set under the mutex only while the other is
// false.
struct Job {
    // A second run under the same name overwrites the entry. The older run then sees a foreign
    // number and leaves the entry alone.
    std::uint64_t generation = 0;
    std::string host;
    // Process id of the shell on the host, unknown until its "@@pid" line has been read.
    std::optional<std::uint32_t> host_pid;
    // Process id of the local ssh client; emptied once that process has been reaped, as the system
    // may give the number to another.
    std::optional<std::uint32_t> local_pid;
    bool cancelled = false;
    // Set by "@@firm yes" from the script; from then on cancel returns without doing anything.
    bool firm = false;
};

std::mutex g_jobs_mutex;
std::map<std::string, Job> g_jobs;       // guarded by g_jobs_mutex
std::uint64_t g_next_generation = 1;     // guarded by g_jobs_mutex
// Told when a job's host pid is noted, it turns firm or it ends.
std::condition_variable g_jobs_changed;
// How long a cancel waits for the job's shell on the host to say who it is.
constexpr auto kHostPidWait = std::chrono::seconds(5);

bool jobs_mark_name(std::string_view n) {
    return std::all_of(n.begin(), n.end(), [](char c) { return text::is_ascii_alnum(c) || c == '_'; });
}

// Turns the raw output of one run into events and a JobOut. It belongs to the thread in stream;
// only the registry entry it updates is shared.
class JobRun {
public:
    JobRun(command::Host* host, std::string job, std::uint64_t generation)
        : m_host(host), m_job(std::move(job)), m_generation(generation), m_last_progress(Clock::now() - 1s) {}

    // A carriage return ends a line too, because progress displays redraw with it. The pair "\r\n"
    // merely adds an empty line, which line() drops.
    void bytes(std::string_view chunk) {
        for (char c : chunk) {
            if (c == '\n' || c == '\r') {
                line(m_carry);
                m_carry.clear();
            } else if (m_carry.size() < kLineCap) {
                m_carry.push_back(c);
            } else {
                // A line with no end is cut here and goes on as a new line.
                line(m_carry);
                m_carry.assign(1, c);
            }
        }
    }
    // Handles a last line that came without a line feed; called once the pipes have been drained.
    void flush() {
        if (!m_carry.empty()) line(m_carry);
        m_carry.clear();
    }
    JobOut& out() { return m_out; }
    void emit(std::string_view kind, std::string_view text = {}, std::uint64_t done = 0, std::uint64_t total = 0) {
        // Without a host there are no events, but log and marks are still collected.
        if (!m_host) return;
        Json ev = Json::object();
        ev["job"] = m_job;
        ev["kind"] = kind;
        ev["text"] = git::mask(text);
        ev["done"] = done;
        ev["total"] = total;
        // A listener that throws must not end the job, so the event is lost and the run goes on.
        try {
            m_host->emit("remote-setup", ev);
        } catch (...) {
        }
    }

private:
    // Spaces progress events more than 120 ms apart, as git and the download loop may print far
    // more often.
    bool progress_due() const { return Clock::now() - m_last_progress > 120ms; }

    void log_plain(std::string text) {
        m_out.log.push_back(git::mask(text));
        // Drops lines in blocks: with 400 kept, one more makes 401 and the oldest 100 go, leaving
        // 301.
        if (m_out.log.size() > 400) m_out.log.erase(m_out.log.begin(), m_out.log.begin() + 100);
    }

    // Cleaning comes first, so colour codes before "@@" can't hide a marker. Markers don't reach
    // the log as plain lines. Git progress becomes an event and is logged only if it contains
    // "100%", so the log keeps one closing line for a phase and not each redraw.
    void line(std::string_view raw) {
        std::string l = clean_line(raw);
        if (l.empty()) return;
        if (l.starts_with("@@")) return marker(l);
        if (auto p = git_progress(l)) {
            // An overall value of 100 is sent even when the last event was just now, so the
            // display can reach the end.
            if (progress_due() || *p == 100) {
                emit("progress", l, *p, 100);
                m_last_progress = Clock::now();
            }
            if (l.find("100%") == std::string::npos) return;
        }
        emit("line", l);
        log_plain(std::move(l));
    }

    // Splits "@@fail curl is missing" into the name "fail" and the value "curl is missing". Names
    // with a meaning here are handled directly, "upcheck" is dropped, and other names made of
    // letters, digits and underscores become marks.
    void marker(const std::string& l) {
        std::string_view rest = std::string_view(l).substr(2);
        auto sp = rest.find(' ');
        std::string_view name = rest.substr(0, sp);
        std::string_view value = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
        if (name == "pid") {
            auto v = text::parse_u64(utf8::trim(value));
            if (v && *v <= 0xffffffffULL) {
                std::lock_guard lock(g_jobs_mutex);
                // The entry may be gone or belong to a newer run of the same name; this run's pid
                // must not be written there.
                if (auto it = g_jobs.find(m_job); it != g_jobs.end() && it->second.generation == m_generation) {
                    it->second.host_pid = static_cast<std::uint32_t>(*v);
                }
            }
            g_jobs_changed.notify_all();
        } else if (name == "step") {
            emit("step", value);
            m_out.log.push_back(git::mask(value));
        } else if (name == "progress") {
            // "@@progress 1024 4096" gives 1024 done of 4096. The trim is needed because some
            // versions of wc pad their number with blanks. A part that is missing or no number
            // counts as 0.
            std::string_view v = utf8::trim(value);
            auto sp2 = v.find_first_of(" \t");
            auto a = text::parse_u64(v.substr(0, sp2));
            auto b = sp2 == std::string_view::npos ? std::nullopt : text::parse_u64(utf8::trim(v.substr(sp2)));
            if (progress_due()) {
                emit("progress", "", a.value_or(0), b.value_or(0));
                m_last_progress = Clock::now();
            }
        } else if (name == "firm") {
            if (utf8::trim(value) != "yes") return;
            bool now_firm = false;
            {
                std::lock_guard lock(g_jobs_mutex);
                if (auto it = g_jobs.find(m_job); it != g_jobs.end() && it->second.generation == m_generation &&
                                                   !it->second.cancelled && !it->second.firm) {
                    // Refused once a cancel has been noted, so cancel and firm can't both win;
                    // whichever takes the mutex first decides.
                    it->second.firm = true;
                    now_firm = true;
                }
            }
            g_jobs_changed.notify_all();
            // Sent after the mutex is released, so a listener that calls back into the registry
            // does not lock up.
            if (now_firm) emit("firm");
        } else if (name == "upcheck") {
        } else if (jobs_mark_name(name)) {
            // A repeated name keeps its last value.
            m_out.marks[std::string(name)] = git::mask(value);
        }
    }

    command::Host* m_host;
    std::string m_job;
    std::uint64_t m_generation;
    Clock::time_point m_last_progress;
    std::string m_carry;
    JobOut m_out;
};

// Whole minutes, rounded down: 600 s reads "10 minutes", 60 s "1 minute". The plural starts at 120
// s, matching the division.
std::string jobs_minutes(std::chrono::seconds limit) {
    const long long m = limit.count() / 60;
    return fmt::format("This took longer than {} minute{} and was stopped.", m, limit.count() >= 120 ? "s" : "");
}

}  // namespace

Json Done::to_json() const {
    Json j = Json::object();
    j["ok"] = ok;
    j["say"] = say;
    j["version"] = version ? Json(*version) : Json(nullptr);
    Json m = Json::object();
    for (const auto& [k, v] : marks) m[k] = v;
    j["marks"] = std::move(m);
    j["detail"] = detail;
    return j;
}

// Removes terminal escapes and control characters, then trailing white space; leading blanks stay.
// "ESC[32mok ESC[0m" becomes "ok": after "ESC[" it skips to the closing letter, here the m, and
// the blank left at the end is cut.
std::string clean_line(std::string_view bytes) {
    const std::string text = utf8::lossy(bytes);
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '\x1b' && i + 1 < text.size()) {
            const char k = text[i + 1];
            i += 2;
            if (k == '[') {
                while (i < text.size() && !text::is_ascii_alpha(text[i]) && text[i] != '~') ++i;
                if (i < text.size()) ++i;
            } else if (k == ']') {
                while (i < text.size() && text[i] != '\x07') ++i;
                if (i < text.size()) ++i;
            }
            continue;
        }
        // An escape character as the very last byte has nothing after it to interpret and is
        // dropped alone.
        if (c == '\x1b') {
            ++i;
            continue;
        }
        std::size_t pos = i;
        auto cp = utf8::next(text, pos);
        // Tests code points, not bytes: 0x80 to 0x9f also occur as bytes inside ordinary UTF-8
        // characters, which have to survive. Tabs are kept.
        if (cp && ((*cp < 0x20 && *cp != '\t') || (*cp >= 0x7f && *cp <= 0x9f))) {
            i = pos;
            continue;
        }
        out.append(text, i, pos - i);
        i = pos;
    }
    std::size_t keep = 0, pos = 0;
    while (pos < out.size()) {
        auto cp = utf8::next(out, pos);
        // pos already stands behind the character just read, so keep ends up behind the last one
        // that is not white space. A line of blanks leaves 0 and becomes empty.
        if (cp && !utf8::is_space(*cp)) keep = pos;
    }
    out.resize(keep);
    return out;
}

// Maps git's separate phases onto one scale: counting and compressing fill 0 to 10, receiving 10
// to 90, deltas and checkout 90 to 100. "Receiving objects: 50%" gives 10 + 50 * 4 / 5 = 50, and
// "Resolving deltas: 50%" gives 95. A percentage in other text answers nothing, so that line is
// treated as normal output.
std::optional<std::uint64_t> git_progress(std::string_view line) {
    std::string_view before = line.substr(0, line.find('%'));
    std::size_t d = before.size();
    while (d > 0 && text::is_ascii_digit(before[d - 1])) --d;
    auto value = text::parse_u64(before.substr(d));
    if (d == before.size() || !value) return std::nullopt;
    const std::uint64_t p = std::min<std::uint64_t>(*value, 100);
    const std::string low = text::lower_ascii(line);
    auto has = [&](std::string_view s) { return low.find(s) != std::string::npos; };
    if (has("receiving objects")) return 10 + p * 4 / 5;
    if (has("resolving deltas") || has("updating files") || has("checking out")) return 90 + p / 10;
    if (has("compressing objects") || has("counting objects")) return p / 10;
    return std::nullopt;
}

std::expected<JobOut, std::string> stream(command::Host* host, const std::string& alias, const std::string& job,
                                          const std::string& script, std::chrono::seconds limit) {
    if (!remote::alias_ok(alias)) return std::unexpected(std::string("invalid host"));
    // "exec 2>&1" merges the script's errors into its output in the order they occur, leaving the
    // client's error pipe to ssh's own messages. The pid line comes before the script, so a cancel
    // can find the shell early.
    const std::string input =
        std::string(remote::kPrelude) + "\nexec 2>&1\necho \"@@pid $$\"\n" + script;
    process::Command c = remote::ssh();
    c.arg("-T").arg(alias).arg("--").arg("bash").arg("-s");
    // This thread waits for the client to the end: an app that quits
    // mid-job takes the client with it.
    c.die_with_parent = true;
    c.in = process::Stdio::pipe();
    c.out = process::Stdio::pipe();
    c.err = process::Stdio::pipe();
    auto started = process::Child::start(std::move(c));
    if (!started) return std::unexpected(remote::explain_spawn("ssh", started.error()));
    process::Child child = std::move(*started);

    std::uint64_t generation;
    {
        std::lock_guard lock(g_jobs_mutex);
        generation = g_next_generation++;
        // Registered only after the client has started, so the entry has a local pid from the
        // beginning. A failed start leaves nothing to clean up.
        g_jobs[job] = Job{.generation = generation, .host = alias, .host_pid = std::nullopt,
                          .local_pid = static_cast<std::uint32_t>(child.pid()), .cancelled = false, .firm = false};
    }
    // The writer: nobody waits for it; a host that stops reading ends it.
    std::thread([fd = std::move(child.stdin_fd()), input]() mutable {
        (void)fd_io::write_all(fd.get(), input, fd_io::Sink::Pipe);
        // The end of input tells "bash -s" that the script is complete.
        fd.reset();
    }).detach();
    UniqueFd out_fd = std::move(child.stdout_fd());
    UniqueFd err_fd = std::move(child.stderr_fd());
    // A read after poll must not block, or the loop below would miss cancellation and the time
    // limit.
    for (int fd : {out_fd.get(), err_fd.get()}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::string err_text;

    JobRun run(host, job, generation);
    auto read_some = [&](int wait_ms) {
        // A closed pipe is passed as -1, which poll ignores.
        pollfd p[2] = {{out_fd.valid() ? out_fd.get() : -1, POLLIN, 0}, {err_fd.valid() ? err_fd.get() : -1, POLLIN, 0}};
        if (::poll(p, 2, wait_ms) <= 0) return;
        char buf[8192];
        if (out_fd.valid() && p[0].revents) {
            ssize_t n = ::read(out_fd.get(), buf, sizeof buf);
            if (n > 0) run.bytes(std::string_view(buf, static_cast<std::size_t>(n)));
            else if (n == 0 || errno != EAGAIN) out_fd.reset();
        }
        if (err_fd.valid() && p[1].revents) {
            ssize_t n = ::read(err_fd.get(), buf, sizeof buf);
            // Beyond 1 MiB the error text is still read but thrown away; leaving it in the pipe
            // would make the client block once the pipe is full.
            if (n > 0 && err_text.size() < (1u << 20)) err_text.append(buf, static_cast<std::size_t>(n));
            else if (n == 0 || (n < 0 && errno != EAGAIN)) err_fd.reset();
        }
    };

    const auto start = Clock::now();
    std::optional<int> status;
    for (;;) {
        read_some(30);
        bool cancelled = false;
        std::optional<process::ExitStatus> ended;
        bool check_failed = false;
        {
            // Reaping the client and clearing its pid happen under one lock, so a cancel that
            // reads the entry afterwards does not find the number of a process already gone.
            std::lock_guard lock(g_jobs_mutex);
            auto st = child.try_wait();
            if (!st) check_failed = true;
            else if (*st) ended = **st;
            auto it = g_jobs.find(job);
            if (it != g_jobs.end() && it->second.generation == generation) {
                if (ended) it->second.local_pid.reset();
                cancelled = it->second.cancelled;
            }
        }
        if (ended) {
            status = ended->shell_code();
            break;
        }
        // status stays empty on this path, which is how the code after the loop knows that the
        // client did not end by itself.
        if (check_failed || cancelled || Clock::now() - start >= limit) {
            child.signal_group(SIGKILL);
            (void)child.wait();
            break;
        }
    }
    // Output may still be in the pipes after the client has ended. The deadline is needed because
    // another process that inherited a pipe could hold it open.
    const auto drain_until = Clock::now() + 2s;
    while ((out_fd.valid() || err_fd.valid()) && Clock::now() < drain_until) read_some(30);
    run.flush();

    bool cancelled = false;
    {
        // Reading the flag and erasing the entry in one step settles a late cancel: it either is
        // seen here or finds no job.
        std::lock_guard lock(g_jobs_mutex);
        if (auto it = g_jobs.find(job); it != g_jobs.end() && it->second.generation == generation) {
            cancelled = it->second.cancelled;
            g_jobs.erase(it);
        }
    }
    // Wakes a cancel still waiting for the host pid, which then sees that the job is gone.
    g_jobs_changed.notify_all();
    // Sent before the result is judged, so cancelled, overdue and finished runs all close with the
    // same event.
    run.emit("end");
    if (cancelled) return std::unexpected(std::string("Cancelled. Nothing half-done was left in place."));
    // ssh uses 255 for its own failures, but a script can return it too. Only with an empty log is
    // it taken as a connection problem; the pid marker does not count, as it is never logged.
    if (status == 255 && run.out().log.empty()) {
        return std::unexpected(remote::explain(alias, utf8::valid(err_text) ? utf8::trim(err_text) : std::string_view()));
    }
    if (!status) return std::unexpected(jobs_minutes(limit));
    run.out().ok = *status == 0;
    return std::move(run.out());
}

// Success needs both exit status 0 and no fail mark. Otherwise the sentence is the fail mark, then
// the last log line that is not blank, then a fixed one. The detail holds the last 40 lines: with
// 100 in the log it starts at index 60.
Done done(const JobOut& out, std::string_view say_when_ok) {
    Done d;
    const std::size_t from = out.log.size() > 40 ? out.log.size() - 40 : 0;
    for (std::size_t i = from; i < out.log.size(); ++i) d.detail += (i > from ? "\n" : "") + out.log[i];
    auto fail = out.marks.find("fail");
    if (out.ok && fail == out.marks.end()) {
        d.ok = true;
        d.say = std::string(say_when_ok);
    } else if (fail != out.marks.end()) {
        d.say = fail->second;
    } else {
        for (auto it = out.log.rbegin(); it != out.log.rend(); ++it) {
            if (!utf8::trim(*it).empty()) {
                d.say = *it;
                break;
            }
        }
        if (d.say.empty()) d.say = "It did not finish.";
    }
    if (auto v = out.marks.find("version"); v != out.marks.end()) d.version = v->second;
    d.marks = out.marks;
    return d;
}

void cancel(const std::string& job) {
    std::string host;
    std::optional<std::uint32_t> host_pid, local_pid;
    {
        std::unique_lock lock(g_jobs_mutex);
        auto it = g_jobs.find(job);
        if (it == g_jobs.end() || it->second.firm) return;
        // Until the job's shell on the host has said who it is, only the
        // connection could be ended, and the work there would go on.
        const std::uint64_t generation = it->second.generation;
        // The wait gives up the mutex, so stream can store the pid or finish meanwhile. It ends
        // early when the job is gone, replaced or firm.
        g_jobs_changed.wait_for(lock, kHostPidWait, [&] {
            auto at = g_jobs.find(job);
            return at == g_jobs.end() || at->second.generation != generation || at->second.host_pid || at->second.firm;
        });
        // Looked up again because the entry may have been erased during the wait, which makes the
        // old iterator invalid.
        it = g_jobs.find(job);
        if (it == g_jobs.end() || it->second.generation != generation || it->second.firm) return;
        // Set before any signal goes out, so stream reports a cancellation and not a failed
        // script. The values are copied because the signals are sent without the mutex; the remote
        // call may take 10 s.
        it->second.cancelled = true;
        host = it->second.host;
        host_pid = it->second.host_pid;
        local_pid = it->second.local_pid;
    }
    // Ids 0 and 1 are refused here and for the session on the host. The signal goes to the shell's
    // whole session, so programs the script started are reached as well; if the shell is already
    // gone, ps prints nothing and no signal is sent.
    if (host_pid && *host_pid >= 2) {
        (void)remote::run(host,
                          fmt::format("s=$(ps -o sid= -p {} 2>/dev/null | tr -d ' '); if [ -n \"$s\" ] && [ \"$s\" "
                                      "-gt 1 ]; then pkill -TERM -s \"$s\"; fi; true",
                                      *host_pid),
                          10s);
    }
    if (local_pid && *local_pid >= 2) pty::kill_group("TERM", *local_pid);
}

namespace testing {

bool registered(const std::string& job) {
    std::lock_guard lock(g_jobs_mutex);
    return g_jobs.contains(job);
}

}  // namespace testing

}  // namespace corvex::remote_setup
