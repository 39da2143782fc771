// Terminal output end to end: a program prints a pseudo-random stream into a
// raw pseudo-terminal; the real terminal registry reads it and emits
// "pty-output" to a real window, whose page listener takes every event's
// Uint8Array and checks every byte against the same generator. The yardstick is bare 64 KiB
// reads of the same terminal program in the same run. A second benchmark
// streams 256 MiB and samples the resident memory of this process (the main
// process) and of the web process against their idle figures, during the
// stream and in the seconds after it, and streams 1 GiB likewise.
//
// Runs under a private Xvfb that it starts itself; the web sandbox is turned
// off (through WebKit's own variable) only where bubblewrap cannot run.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include "base/json.hpp"
#include "base/unique_fd.hpp"
#include "platform/off_main.hpp"
#include "platform/process.hpp"
#include "pty/pty.hpp"
#include "shell/window.hpp"
#include "terminals/pty_hooks.hpp"

namespace {

using namespace corvex;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// One period of the stream; longer streams print the same file again.
constexpr size_t kPeriod = 64 * 1024 * 1024;
constexpr std::uint32_t kSeed = 0x9E3779B9u;

// xorshift32, four bytes per step, little end first; the page runs the same.
std::string stream_period() {
    std::string data(kPeriod, '\0');
    std::uint32_t s = kSeed;
    for (size_t i = 0; i < kPeriod; i += 4) {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        for (size_t k = 0; k < 4; ++k) data[i + k] = static_cast<char>((s >> (8 * k)) & 0xFF);
    }
    return data;
}

// This run's scratch folder: the page's data and runtime folders and the
// stream file. Named by the process, so a folder whose process is gone was
// left by a run that was killed outright; the next run removes it.
fs::path scratch_root(pid_t pid = ::getpid()) {
    return fs::temp_directory_path() / fmt::format("corvex-page-bench-{}", pid);
}

void remove_scratch() {
    std::error_code ignored;
    fs::remove_all(scratch_root(), ignored);
}

// Folders (and the stream files kept beside them before) of runs that ended
// without removing them.
void remove_stale_scratch() {
    std::error_code ec;
    for (fs::directory_iterator it(fs::temp_directory_path(), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        constexpr std::string_view kPrefix = "corvex-page-bench-";
        if (!name.starts_with(kPrefix)) continue;
        std::string_view digits = std::string_view(name).substr(kPrefix.size());
        if (digits.ends_with(".bin")) digits.remove_suffix(4);
        if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) continue;
        const auto pid = static_cast<pid_t>(std::stol(std::string(digits)));
        if (pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
        std::error_code ignored;
        fs::remove_all(it->path(), ignored);
    }
}

// The Xvfb this run started, which a signal's end does not reach otherwise
// when only this process was signalled.
std::atomic<pid_t> g_xserver_pid{0};

// The scratch folder goes however the run ends short of SIGKILL: at exit,
// and on SIGTERM, SIGINT or SIGHUP (a time limit ends the run with SIGTERM).
// The handler only writes the signal's number to a pipe; a thread of its own
// removes the folder, outside the handler's limits, and then ends the
// process by the same signal, so its parent still sees how it ended.
void remove_scratch_on_any_end() {
    static std::once_flag once;
    std::call_once(once, [] {
        remove_stale_scratch();
        std::atexit(remove_scratch);
        static int pipe_fds[2] = {-1, -1};
        if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
        std::thread([] {
            unsigned char sig = 0;
            while (::read(pipe_fds[0], &sig, 1) < 0 && errno == EINTR) {
            }
            remove_scratch();
            if (pid_t x = g_xserver_pid.load(); x > 0) ::kill(x, SIGTERM);
            ::signal(sig, SIG_DFL);
            ::raise(sig);
            ::_exit(128 + sig);
        }).detach();
        struct sigaction action {};
        action.sa_handler = [](int sig) {
            const auto byte = static_cast<unsigned char>(sig);
            [[maybe_unused]] auto n = ::write(pipe_fds[1], &byte, 1);
        };
        ::sigemptyset(&action.sa_mask);
        for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &action, nullptr);
    });
}

// The stream's file, in the scratch folder. Its path is made anew each time
// it is asked for: a static path read by an exit handler was destroyed by
// then (static objects go before the exit handlers registered while they
// were being made), so the file was never removed.
fs::path stream_file() {
    static const bool written = [] {
        remove_scratch_on_any_end();
        fs::create_directories(scratch_root());
        std::ofstream(scratch_root() / "stream.bin", std::ios::binary) << stream_period();
        return true;
    }();
    (void)written;
    return scratch_root() / "stream.bin";
}

std::vector<std::string> writer_argv(size_t periods) {
    std::string cat = "stty raw -echo; exec cat";
    for (size_t i = 0; i < periods; ++i) cat += " \"$0\"";
    return {"/bin/sh", "-c", cat, stream_file().string()};
}

// The page's listener: decodes each event of the terminal under test and
// compares every byte with the generator; reports once all bytes are in, or
// at the first wrong byte.
constexpr const char* kListener = R"JS((() => {
  const PERIOD = 64 * 1024 * 1024, SEED = 0x9E3779B9 | 0;
  const run = { id: null, want: 0, got: 0, pos: 0, s: SEED, word: 0, events: 0, bad: -1, done: false };
  const finish = () => {
    run.done = true;
    window.corvex.invoke("plugin:bench|done", { got: run.got, events: run.events, bad: run.bad });
  };
  window.__bench = {
    begin(id, want) { Object.assign(run, { id, want, got: 0, pos: 0, s: SEED, word: 0, events: 0, bad: -1, done: false }); },
  };
  window.corvex.listen("pty-output", ({ payload }) => {
    if (payload.id !== run.id || run.done) return;
    const data = payload.data;
    if (!(data instanceof Uint8Array)) { run.bad = run.got; finish(); return; }
    let { s, word, pos } = run;
    const n = data.length;
    for (let i = 0; i < n; i++) {
      if ((pos & 3) === 0) { s ^= s << 13; s ^= s >>> 17; s ^= s << 5; word = s; }
      if (data[i] !== ((word >>> ((pos & 3) << 3)) & 255)) { run.bad = run.got + i; finish(); return; }
      if (++pos === PERIOD) { pos = 0; s = SEED; }
    }
    Object.assign(run, { s, word, pos });
    run.got += n;
    run.events++;
    if (run.got >= run.want) finish();
  });
})();)JS";

// The resident size of a process in bytes (0 when it is gone), and of it
// the pages that are not shared (its own heaps) when `own` is given.
size_t rss_of(pid_t pid, size_t* own = nullptr) {
    std::ifstream in(fmt::format("/proc/{}/statm", pid));
    size_t total = 0, resident = 0, shared = 0;
    if (!(in >> total >> resident >> shared)) return 0;
    const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    if (own) *own = (resident - std::min(shared, resident)) * page;
    return resident * page;
}

// The threads of a process (0 when it is gone): a web worker is one of them.
size_t threads_of(pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/status", pid));
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("Threads:")) return static_cast<size_t>(std::atol(line.c_str() + 8));
    return 0;
}

// User and system CPU time of a process so far, in seconds.
double cpu_seconds_of(pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/stat", pid));
    std::string line;
    std::getline(in, line);
    auto close = line.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::string comm_of(pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/comm", pid));
    std::string name;
    std::getline(in, name);
    return name;
}

pid_t parent_of(pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/stat", pid));
    std::string line;
    std::getline(in, line);
    auto close = line.rfind(')');
    if (close == std::string::npos) return 0;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &ppid) != 2) return 0;
    return static_cast<pid_t>(ppid);
}

// The web process below this one (inside the sandbox's helper when there is one).
pid_t find_web_process() {
    std::map<pid_t, pid_t> parents;
    if (DIR* dir = ::opendir("/proc")) {
        while (dirent* e = ::readdir(dir)) {
            pid_t p = static_cast<pid_t>(std::atoi(e->d_name));
            if (p > 0) parents[p] = parent_of(p);
        }
        ::closedir(dir);
    }
    const pid_t self = ::getpid();
    for (auto [pid, parent] : parents) {
        if (!comm_of(pid).starts_with("WebKitWebProces")) continue;
        for (pid_t up = parent; up > 1; up = parents.contains(up) ? parents[up] : 0)
            if (up == self) return pid;
    }
    return 0;
}

// Peak resident sizes of two processes, sampled every 10 ms on a thread of its own.
class PeakSampler {
public:
    PeakSampler(pid_t main, pid_t web) : m_thread([this, main, web] {
        while (!m_stop) {
            m_main = std::max(m_main.load(), rss_of(main));
            size_t own = 0;
            const size_t all = rss_of(web, &own);
            if (all > m_web) {
                m_web = all;
                m_web_own = own;
            }
            std::this_thread::sleep_for(10ms);
        }
    }) {}
    ~PeakSampler() {
        m_stop = true;
        m_thread.join();
    }
    size_t main_peak() const { return m_main; }
    size_t web_peak() const { return m_web; }
    // What of the web process's peak was its own pages, not shared ones.
    size_t web_peak_own() const { return m_web_own; }

private:
    std::atomic<bool> m_stop{false};
    std::atomic<size_t> m_main{0}, m_web{0}, m_web_own{0};
    std::thread m_thread;
};

double mib(size_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }
double mib_signed(size_t now, size_t idle) { return (static_cast<double>(now) - static_cast<double>(idle)) / (1024.0 * 1024.0); }

// The private X server, the window and its loaded page, made once.
class Stage {
public:
    // Made once and left to the end of the process: GTK is not torn down.
    static Stage& get() {
        static Stage* stage = new Stage;
        return *stage;
    }
    const std::string& error() const { return m_error; }
    shell::MainWindow& window() { return *m_window; }
    pid_t web_pid() const { return m_web_pid; }
    // Resident sizes of both processes with the page loaded, before any stream.
    size_t fresh_main() const { return m_fresh_main; }
    size_t fresh_web() const { return m_fresh_web; }

    // Runs the main loop until `ready` or the limit; true when ready.
    template <class F>
    bool spin_until(F ready, std::chrono::milliseconds limit) {
        const auto deadline = Clock::now() + limit;
        guint tick = g_timeout_add(50, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
        while (!ready() && Clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
        g_source_remove(tick);
        return ready();
    }
    void spin_for(std::chrono::milliseconds time) {
        const auto until = Clock::now() + time;
        spin_until([&] { return Clock::now() >= until; }, time + 1s);
    }

    void run_script(const std::string& script) {
        webkit_web_view_evaluate_javascript(m_window->view(), script.c_str(), static_cast<gssize>(script.size()),
                                            nullptr, nullptr, nullptr, nullptr, nullptr);
    }

    // The page's report of the last run, once it came.
    std::optional<nlohmann::json> done;

private:
    Stage() {
        remove_scratch_on_any_end();
        m_root = scratch_root();
        fs::create_directories(m_root / "runtime");
        fs::permissions(m_root / "runtime", fs::perms::owner_all, fs::perm_options::replace);
        process::Command x("Xvfb", {"-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"});
        x.out = process::Stdio::pipe();
        auto child = process::Child::start(std::move(x));
        if (!child) {
            m_error = "Xvfb could not be started: " + child.error().message;
            return;
        }
        xserver().emplace(std::move(*child));
        g_xserver_pid = xserver()->pid();
        std::string number;
        const auto deadline = Clock::now() + 20s;
        int fd = xserver()->stdout_fd().get();
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        while (Clock::now() < deadline && number.find('\n') == std::string::npos) {
            char buf[64];
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n > 0) number.append(buf, static_cast<size_t>(n));
            else std::this_thread::sleep_for(20ms);
        }
        while (!number.empty() && (number.back() == '\n' || number.back() == ' ')) number.pop_back();
        if (number.empty()) {
            m_error = "Xvfb gave no display number";
            return;
        }
        ::setenv("DISPLAY", (":" + number).c_str(), 1);
        ::unsetenv("WAYLAND_DISPLAY");
        ::setenv("GDK_BACKEND", "x11", 1);
        ::setenv("NO_AT_BRIDGE", "1", 1);
        ::setenv("GTK_A11Y", "none", 1);
        ::setenv("XDG_RUNTIME_DIR", (m_root / "runtime").c_str(), 1);
        ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
        process::Command probe("bwrap", {"--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc", "--unshare-pid",
                                         "--unshare-ipc", "--unshare-uts", "--unshare-net", "true"});
        auto ran = off_main::output_within(std::move(probe), 10s);
        if (!ran || !ran->status.success()) ::setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);

        if (!gtk_init_check(nullptr, nullptr)) {
            m_error = "GTK could not open the display";
            return;
        }
        m_window = shell::MainWindow::create(
            {.data_dir = m_root / "data", .cache_dir = m_root / "cache", .version = "bench", .report = nullptr});
        m_window->set_plugins([this](const std::string& name, const Json& args, shell::PluginAnswer answer) {
            if (name == "plugin:bench|done") done = nlohmann::json::parse(args.dump());
            answer(Json(nullptr));
        });
        bool loaded = false;
        g_signal_connect(m_window->view(), "load-changed",
                         G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer flag) {
                             if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(flag) = true;
                         }),
                         &loaded);
        m_window->load_front_end();
        (void)m_window->show();
        if (!spin_until([&] { return loaded; }, 60s)) {
            m_error = "the page did not load";
            return;
        }
        g_signal_handlers_disconnect_by_data(m_window->view(), &loaded);
        run_script(kListener);
        // Let the page settle (its own start-up calls) before anything is measured.
        spin_for(2s);
        m_web_pid = find_web_process();
        if (m_web_pid == 0) m_error = "no web process found";
        m_fresh_main = rss_of(::getpid());
        m_fresh_web = rss_of(m_web_pid);
    }

    // Ended with the process (its handle ends and reaps it).
    static std::optional<process::Child>& xserver() {
        static std::optional<process::Child> x;
        return x;
    }

    fs::path m_root;
    std::unique_ptr<shell::MainWindow> m_window;
    pid_t m_web_pid = 0;
    size_t m_fresh_main = 0, m_fresh_web = 0;
    std::string m_error;
};

struct PageRun {
    double seconds = 0;
    size_t events = 0;
    std::string error;
};

// Streams `periods` periods through a terminal to the page and waits for the
// page's report, running the GTK loop meanwhile.
PageRun stream_to_page(Stage& stage, pty::PtyManager& mgr, const std::string& id, size_t periods) {
    PageRun out;
    stage.done.reset();
    stage.run_script(fmt::format("window.__bench.begin({}, {});", nlohmann::json(id).dump(), periods * kPeriod));
    stage.spin_for(100ms);
    const auto start = Clock::now();
    auto pid = mgr.spawn(&stage.window(), id, pty::SpawnPlan{.argv = writer_argv(periods)});
    if (!pid) {
        out.error = pid.error().message;
        return out;
    }
    if (!stage.spin_until([&] { return stage.done.has_value(); }, 600s)) {
        out.error = "the page did not report within 10 minutes";
        (void)mgr.kill(id);
        return out;
    }
    out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const auto& done = *stage.done;
    out.events = done.value("events", size_t{0});
    if (done.value("bad", -1) >= 0)
        out.error = fmt::format("the page saw a wrong byte at offset {}", done.value("bad", -1));
    else if (done.value("got", size_t{0}) != periods * kPeriod)
        out.error = fmt::format("the page got {} bytes of {}", done.value("got", size_t{0}), periods * kPeriod);
    (void)mgr.kill(id);
    return out;
}

// The same program in the same kind of terminal, read in 64 KiB reads and
// dropped: what the terminal itself can give.
double bare_reads_seconds(size_t periods) {
    int m = -1, s = -1;
    if (::openpty(&m, &s, nullptr, nullptr, nullptr) != 0) return 0;
    UniqueFd master(m), slave(s);
    ::fcntl(master.get(), F_SETFD, FD_CLOEXEC);
    ::fcntl(slave.get(), F_SETFD, FD_CLOEXEC);
    auto argv = writer_argv(periods);
    process::Command cmd(argv[0], {argv.begin() + 1, argv.end()});
    cmd.in = cmd.out = cmd.err = process::Stdio::from_fd(slave.get());
    cmd.group = process::Group::NewSession;
    cmd.controlling_tty = true;
    const auto start = Clock::now();
    auto child = process::Child::start(std::move(cmd));
    if (!child) return 0;
    slave.reset();
    std::string buf(65536, '\0');
    size_t total = 0;
    for (;;) {
        ssize_t n = ::read(master.get(), buf.data(), buf.size());
        if (n <= 0) break;
        total += static_cast<size_t>(n);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    (void)child->wait();
    return total == periods * kPeriod ? seconds : 0;
}

int g_run = 0;

void BM_TerminalToPage(benchmark::State& state) {
    Stage& stage = Stage::get();
    if (!stage.error().empty()) {
        state.SkipWithError(stage.error().c_str());
        return;
    }
    stream_file();
    pty::PtyManager mgr{pty::EndHooks{}, terminals::reader_hooks()};  // the readers as in the app
    double bare = 0, page = 0, main_cpu = 0, web_cpu = 0;
    size_t events = 0;
    for (auto _ : state) {
        const double bare_s = bare_reads_seconds(1);
        if (bare_s <= 0) {
            state.SkipWithError("the bare reads did not get the whole stream");
            return;
        }
        const double main_before = cpu_seconds_of(::getpid()), web_before = cpu_seconds_of(stage.web_pid());
        auto run = stream_to_page(stage, mgr, fmt::format("bench-{}", ++g_run), 1);
        main_cpu += cpu_seconds_of(::getpid()) - main_before;
        web_cpu += cpu_seconds_of(stage.web_pid()) - web_before;
        if (!run.error.empty()) {
            state.SkipWithError(run.error.c_str());
            return;
        }
        state.SetIterationTime(run.seconds);
        bare += bare_s;
        page += run.seconds;
        events += run.events;
    }
    const double n = static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPeriod));
    state.counters["page_MiB/s"] = mib(kPeriod) * n / page;
    state.counters["bare_MiB/s"] = mib(kPeriod) * n / bare;
    state.counters["page/bare_%"] = 100.0 * bare / page;
    state.counters["events"] = static_cast<double>(events) / n;
    state.counters["main_cpu_s"] = main_cpu / n;
    state.counters["web_cpu_s"] = web_cpu / n;
}
BENCHMARK(BM_TerminalToPage)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// 256 MiB and 1 GiB (the argument, in 64 MiB periods) through one terminal:
// resident memory of both processes above their idle figures at the peak and
// 1, 3, 5 and 15 s after the page has all. The web process should grow with
// the stream's rate, not its total: the two peaks are alike.
void BM_TerminalToPageMemory(benchmark::State& state) {
    Stage& stage = Stage::get();
    if (!stage.error().empty()) {
        state.SkipWithError(stage.error().c_str());
        return;
    }
    stream_file();
    const auto kPeriods = static_cast<size_t>(state.range(0));
    pty::PtyManager mgr{pty::EndHooks{}, terminals::reader_hooks()};  // the readers as in the app
    for (auto _ : state) {
        stage.spin_for(2s);
        const pid_t self = ::getpid(), web = stage.web_pid();
        size_t idle_web_own = 0;
        const size_t idle_main = rss_of(self), idle_web = rss_of(web, &idle_web_own);
        const size_t idle_threads = threads_of(web);
        PageRun run;
        size_t peak_main = 0, peak_web = 0, peak_web_own = 0;
        {
            PeakSampler sampler(self, web);
            run = stream_to_page(stage, mgr, fmt::format("bench-{}", ++g_run), kPeriods);
            peak_main = sampler.main_peak();
            peak_web = sampler.web_peak();
            peak_web_own = sampler.web_peak_own();
        }
        if (!run.error.empty()) {
            state.SkipWithError(run.error.c_str());
            return;
        }
        state.SetIterationTime(run.seconds);
        state.counters["page_MiB/s"] = mib(kPeriods * kPeriod) / run.seconds;
        state.counters["idle_main_MiB"] = mib(idle_main);
        state.counters["idle_web_MiB"] = mib(idle_web);
        state.counters["peak_main+MiB"] = mib_signed(peak_main, idle_main);
        state.counters["peak_web+MiB"] = mib_signed(peak_web, idle_web);
        // Of that, the web process's own pages (its heaps, the page's and the
        // worker's), and the threads it started meanwhile.
        state.counters["peak_web_own+MiB"] = mib_signed(peak_web_own, idle_web_own);
        state.counters["web_threads+"] = static_cast<double>(threads_of(web)) - static_cast<double>(idle_threads);
        // Against the fresh window, before any stream: what the first streams left behind shows here.
        state.counters["fresh_main_MiB"] = mib(stage.fresh_main());
        state.counters["fresh_web_MiB"] = mib(stage.fresh_web());
        state.counters["peak_main+fresh_MiB"] = mib_signed(peak_main, stage.fresh_main());
        state.counters["peak_web+fresh_MiB"] = mib_signed(peak_web, stage.fresh_web());
        const std::pair<const char*, std::chrono::milliseconds> marks[] = {{"1s", 1s}, {"3s", 3s}, {"5s", 5s}, {"15s", 15s}};
        auto since = std::chrono::milliseconds(0);
        for (auto [name, at] : marks) {
            stage.spin_for(at - since);
            since = at;
            state.counters[fmt::format("main+MiB@{}", name)] = mib_signed(rss_of(self), idle_main);
            state.counters[fmt::format("web+MiB@{}", name)] = mib_signed(rss_of(web), idle_web);
            if (at == 15s) state.counters["main+fresh_MiB@15s"] = mib_signed(rss_of(self), stage.fresh_main());
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPeriods * kPeriod));
}
BENCHMARK(BM_TerminalToPageMemory)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace
