// The start: exec → first painted frame of the workspace (the built program,
// started as a person starts it) against a bare WebKitGTK page served from the
// same scheme with the same policy (this program started again with
// CORVEX_BENCH_BARE_PAGE set: a GTK window, a web view, one static page), in
// the same run and in turns. A frame counts as painted when the window's area
// below its menu bar shows more than its ground (text has many colours). A
// second benchmark counts the script the page must run before its first
// frame: the entry script and everything it imports statically, as embedded
// (gzip).
//
// Runs under a private Xvfb, session bus and HOME that it starts itself; the
// web sandbox is turned off (through WebKit's own variable) only where
// bubblewrap cannot run. Reports min/median/max of each side as counters.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/off_main.hpp"
#include "platform/process.hpp"
#include "shell/assets.hpp"

// Xlib last: its macros (Status among them) clash with ours.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status

namespace {

using namespace corvex;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kBareEnv = "CORVEX_BENCH_BARE_PAGE";
constexpr const char* kBareTitle = "Corvex Bare Page";
constexpr const char* kAppTitle = "Corvex Code";
constexpr int kSkipTop = 40;  // the app's menu bar
// Starts of each side (CORVEX_BENCH_RUNS, 11 by default). One start moves by
// 100 ms and more with the machine; on four cores the ratio of two medians of
// five spanned 0.98-1.15 between runs, of eleven 0.98-1.06.
constexpr int kDefaultRuns = 11;
int runs() {
    const char* given = std::getenv("CORVEX_BENCH_RUNS");
    const int n = given ? std::atoi(given) : kDefaultRuns;
    return n > 0 ? n : kDefaultRuns;
}

// ---- The bare page: what a WebKitGTK window costs with nothing of ours in it.

constexpr const char* kBarePage =
    "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Bare</title></head>"
    "<body style=\"font: 14px sans-serif; margin: 12px\"><h1>Corvex Code</h1><p>No session is open here.</p></body></html>";

int bare_page_main() {
    if (!gtk_init_check(nullptr, nullptr)) return 1;
    WebKitWebContext* context = webkit_web_context_new();
    webkit_web_context_set_sandbox_enabled(context, TRUE);
    webkit_web_context_register_uri_scheme(
        context, "corvex",
        [](WebKitURISchemeRequest* request, gpointer) {
            GInputStream* stream = g_memory_input_stream_new_from_data(kBarePage, static_cast<gssize>(std::strlen(kBarePage)), nullptr);
            WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(std::strlen(kBarePage)));
            webkit_uri_scheme_response_set_content_type(response, "text/html; charset=utf-8");
            SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
            soup_message_headers_append(headers, "Content-Security-Policy", std::string(shell::page_policy()).c_str());
            soup_message_headers_append(headers, "Content-Type", "text/html; charset=utf-8");
            webkit_uri_scheme_response_set_http_headers(response, headers);
            webkit_uri_scheme_request_finish_with_response(request, response);
            g_object_unref(response);
            g_object_unref(stream);
        },
        nullptr, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), "corvex");
    GtkWidget* view = webkit_web_view_new_with_context(context);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), kBareTitle);
    gtk_window_set_default_size(GTK_WINDOW(window), 1480, 920);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    g_unix_signal_add(SIGTERM, +[](gpointer) -> gboolean { gtk_main_quit(); return G_SOURCE_REMOVE; }, nullptr);
    gtk_widget_show_all(window);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "corvex://localhost/index.html");
    gtk_main();
    return 0;
}

// Started again as the bare page: run it instead of the benchmarks.
[[maybe_unused]] const int g_bare = [] {
    if (std::getenv(kBareEnv)) std::exit(bare_page_main());
    return 0;
}();

// ---- The stage: a private X server, bus and HOME for every program started.

std::string first_line(int fd, std::chrono::milliseconds limit) {
    std::string out;
    const auto deadline = Clock::now() + limit;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    while (Clock::now() < deadline && out.find('\n') == std::string::npos) {
        char buf[256];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) out.append(buf, static_cast<size_t>(n));
        else std::this_thread::sleep_for(10ms);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

class Stage {
public:
    static Stage& get() {
        static Stage stage;
        return stage;
    }
    const std::string& error() const { return m_error; }
    Display* display() const { return m_display; }
    const fs::path& root() const { return m_root; }

    ~Stage() {
        if (m_display) XCloseDisplay(m_display);
        m_children.clear();  // each Child ends its process
        std::error_code ignored;
        fs::remove_all(m_root, ignored);
    }

private:
    Stage() : m_root(fs::temp_directory_path() / fmt::format("corvex-first-frame-{}", ::getpid())) {
        for (const char* d : {"home", "data", "config", "cache", "state", "runtime"}) fs::create_directories(m_root / d);
        fs::permissions(m_root / "runtime", fs::perms::owner_all, fs::perm_options::replace);
        process::Command x("Xvfb", {"-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"});
        x.out = process::Stdio::pipe();
        auto xs = process::Child::start(std::move(x));
        if (!xs) {
            m_error = "Xvfb could not be started: " + xs.error().message;
            return;
        }
        std::string number = first_line(xs->stdout_fd().get(), 20s);
        m_children.push_back(std::move(*xs));
        if (number.empty()) {
            m_error = "Xvfb gave no display number";
            return;
        }
        process::Command bus("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
        bus.out = process::Stdio::pipe();
        if (auto b = process::Child::start(std::move(bus))) {
            ::setenv("DBUS_SESSION_BUS_ADDRESS", first_line(b->stdout_fd().get(), 10s).c_str(), 1);
            m_children.push_back(std::move(*b));
        }
        ::setenv("DISPLAY", (":" + number).c_str(), 1);
        ::unsetenv("WAYLAND_DISPLAY");
        ::setenv("GDK_BACKEND", "x11", 1);
        ::setenv("NO_AT_BRIDGE", "1", 1);
        ::setenv("GTK_A11Y", "none", 1);
        ::setenv("HOME", (m_root / "home").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (m_root / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (m_root / "config").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (m_root / "cache").c_str(), 1);
        ::setenv("XDG_STATE_HOME", (m_root / "state").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (m_root / "runtime").c_str(), 1);
        process::Command probe("bwrap", {"--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc", "--unshare-pid",
                                         "--unshare-ipc", "--unshare-uts", "--unshare-net", "true"});
        auto ran = off_main::output_within(std::move(probe), 10s);
        if (!ran || !ran->status.success()) ::setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
        m_display = XOpenDisplay(nullptr);
        if (!m_display) m_error = "no connection to the X server";
        XSetErrorHandler(+[](Display*, XErrorEvent*) { return 0; });
    }

    fs::path m_root;
    std::vector<process::Child> m_children;
    Display* m_display = nullptr;
    std::string m_error;
};

// ---- Looking at the screen.

std::string title_of(Display* d, Window w) {
    Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    Atom net_name = XInternAtom(d, "_NET_WM_NAME", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string title;
    if (XGetWindowProperty(d, w, net_name, 0, 1024, False, utf8, &type, &format, &count, &after, &data) == Success && data) {
        title.assign(reinterpret_cast<char*>(data), count);
        XFree(data);
    }
    return title;
}

Window find_viewable(Display* d, Window w, const std::string& title) {
    XWindowAttributes attrs{};
    if (XGetWindowAttributes(d, w, &attrs) && attrs.map_state == IsViewable && title_of(d, w) == title) return w;
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d, w, &root, &parent, &children, &n)) return 0;
    Window found = 0;
    for (unsigned int i = 0; i < n && !found; ++i) found = find_viewable(d, children[i], title);
    if (children) XFree(children);
    return found;
}

// More than the ground below the menu bar: the page has painted.
bool painted(Display* d, Window w) {
    XWindowAttributes attrs{};
    if (!XGetWindowAttributes(d, w, &attrs) || attrs.height <= kSkipTop) return false;
    XImage* image = XGetImage(d, w, 0, kSkipTop, static_cast<unsigned>(attrs.width),
                              static_cast<unsigned>(attrs.height - kSkipTop), AllPlanes, ZPixmap);
    if (!image) return false;
    std::set<unsigned long> colours;
    for (int y = 0; y < image->height && colours.size() <= 2; y += 3)
        for (int x = 0; x < image->width && colours.size() <= 2; x += 3) colours.insert(XGetPixel(image, x, y));
    XDestroyImage(image);
    return colours.size() > 2;
}

// The window as it was when it counted as painted, as a PPM file (with
// CORVEX_BENCH_SHOTS naming a folder), to see what the first frame was.
void keep_shot(Display* d, Window w, const std::string& name) {
    const char* folder = std::getenv("CORVEX_BENCH_SHOTS");
    if (!folder) return;
    XWindowAttributes attrs{};
    if (!XGetWindowAttributes(d, w, &attrs)) return;
    XImage* image = XGetImage(d, w, 0, 0, static_cast<unsigned>(attrs.width), static_cast<unsigned>(attrs.height),
                              AllPlanes, ZPixmap);
    if (!image) return;
    if (FILE* f = std::fopen((fs::path(folder) / (name + ".ppm")).c_str(), "wb")) {
        std::fprintf(f, "P6\n%d %d\n255\n", image->width, image->height);
        for (int y = 0; y < image->height; ++y)
            for (int x = 0; x < image->width; ++x) {
                unsigned long p = XGetPixel(image, x, y);
                const unsigned char rgb[3] = {static_cast<unsigned char>((p & image->red_mask) >> 16),
                                              static_cast<unsigned char>((p & image->green_mask) >> 8),
                                              static_cast<unsigned char>(p & image->blue_mask)};
                std::fwrite(rgb, 1, 3, f);
            }
        std::fclose(f);
    }
    XDestroyImage(image);
}

// Starts the program and answers the time until its window shows a painted
// page, then ends it (SIGTERM: the app's orderly exit) and waits for its end.
struct FirstFrame {
    double shown;    // the window became viewable
    double painted;  // it showed a painted page
};

std::optional<FirstFrame> exec_to_first_frame(bool bare, std::string& error) {
    Display* d = Stage::get().display();
    const std::string program = bare ? fs::read_symlink("/proc/self/exe").string() : CORVEX_BINARY;
    process::Command command(program);
    if (bare) command.set_env(kBareEnv, "1");
    command.out = process::Stdio::null();
    command.err = process::Stdio::null();
    const auto start = Clock::now();
    auto child = process::Child::start(std::move(command));
    if (!child) {
        error = child.error().message;
        return std::nullopt;
    }
    const std::string title = bare ? kBareTitle : kAppTitle;
    std::optional<FirstFrame> took;
    Window w = 0;
    double shown = 0;
    auto since_start = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
    while (Clock::now() - start < 60s) {
        XSync(d, False);
        if (!w && (w = find_viewable(d, DefaultRootWindow(d), title))) shown = since_start();
        if (w && painted(d, w)) {
            took = FirstFrame{shown, since_start()};
            keep_shot(d, w, bare ? "bare" : "workspace");
            break;
        }
        std::this_thread::sleep_for(1ms);
    }
    if (!took) error = fmt::format("{} showed no painted page within 60 s", title);
    ::kill(child->pid(), SIGTERM);
    auto ended = child->wait_for(20000ms);
    if (!ended || !*ended) {
        ::kill(child->pid(), SIGKILL);
        (void)child->wait_for(5000ms);
    }
    // The window must be gone before the next start looks for its own.
    const auto gone_by = Clock::now() + 10s;
    while (Clock::now() < gone_by && find_viewable(d, DefaultRootWindow(d), title)) std::this_thread::sleep_for(10ms);
    return took;
}

struct Spread {
    double min, median, max;
};

Spread spread_of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v.front(), v[v.size() / 2], v.back()};
}

void BM_ExecToFirstFrame(benchmark::State& state) {
    auto& stage = Stage::get();
    if (!stage.error().empty()) {
        state.SkipWithError(stage.error().c_str());
        return;
    }
    std::string error;
    // Once each first: the data folder, the web view's caches and the font cache are made.
    for (bool bare : {true, false}) {
        if (!exec_to_first_frame(bare, error)) {
            state.SkipWithError(error.c_str());
            return;
        }
    }
    std::vector<double> bare_runs, app_runs, bare_shown, app_shown;
    for (auto _ : state) {
        auto bare = exec_to_first_frame(true, error);
        auto app = bare ? exec_to_first_frame(false, error) : std::nullopt;
        if (!bare || !app) {
            state.SkipWithError(error.c_str());
            return;
        }
        bare_runs.push_back(bare->painted);
        app_runs.push_back(app->painted);
        bare_shown.push_back(bare->shown);
        app_shown.push_back(app->shown);
        state.SetIterationTime(app->painted);
    }
    const Spread b = spread_of(bare_runs), a = spread_of(app_runs);
    state.counters["bare_min_ms"] = b.min * 1e3;
    state.counters["bare_median_ms"] = b.median * 1e3;
    state.counters["bare_max_ms"] = b.max * 1e3;
    state.counters["app_min_ms"] = a.min * 1e3;
    state.counters["app_median_ms"] = a.median * 1e3;
    state.counters["app_max_ms"] = a.max * 1e3;
    state.counters["ratio_median"] = a.median / b.median;
    state.counters["ratio_min"] = a.min / b.min;
    state.counters["bare_shown_median_ms"] = spread_of(bare_shown).median * 1e3;
    state.counters["app_shown_median_ms"] = spread_of(app_shown).median * 1e3;
    std::printf("window viewable (medians): bare page %.0f ms, workspace %.0f ms\n", spread_of(bare_shown).median * 1e3,
                spread_of(app_shown).median * 1e3);
    std::printf("exec -> first painted frame over %zu runs (ms, min/median/max): bare page %.0f/%.0f/%.0f, "
                "workspace %.0f/%.0f/%.0f; workspace/bare %.2fx (medians), %.2fx (minimums); budget 1.10x\n",
                app_runs.size(), b.min * 1e3, b.median * 1e3, b.max * 1e3, a.min * 1e3, a.median * 1e3, a.max * 1e3,
                a.median / b.median, a.min / b.min);
}
BENCHMARK(BM_ExecToFirstFrame)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(runs());

// The page's scripts that run before its first frame: index.html's module
// scripts and preloads, and every file they import statically, transitively.
// Dynamic imports (the lazy chunks) are not followed.
void BM_ScriptBeforeFirstFrame(benchmark::State& state) {
    std::set<std::string> files;
    for (auto _ : state) {
        files.clear();
        auto index = shell::find_asset("/index.html");
        if (!index) {
            state.SkipWithError("no embedded index.html");
            return;
        }
        const std::string html = shell::inflate(*index);
        static const std::regex tag(R"re(<(?:script[^>]*\ssrc|link[^>]*rel="modulepreload"[^>]*\shref)="\./([^"]+\.js)")re");
        static const std::regex import(R"re((?:\bimport|\bexport)\s*(?:[\w*{}\s,$]*?from\s*)?["']\./([^"']+\.js)["'])re");
        std::vector<std::string> todo;
        for (std::sregex_iterator it(html.begin(), html.end(), tag), end; it != end; ++it) todo.push_back((*it)[1]);
        while (!todo.empty()) {
            std::string file = todo.back();
            todo.pop_back();
            if (!files.insert(file).second) continue;
            auto asset = shell::find_asset("/" + file);
            if (!asset) continue;
            const std::string text = shell::inflate(*asset);
            const std::string folder = fs::path(file).parent_path().string();
            for (std::sregex_iterator it(text.begin(), text.end(), import), end; it != end; ++it)
                todo.push_back((fs::path(folder) / std::string((*it)[1])).lexically_normal().string());
        }
    }
    std::size_t gzip = 0, raw = 0;
    for (const auto& f : files) {
        if (auto asset = shell::find_asset("/" + f)) {
            gzip += asset->compressed.size();
            raw += asset->size;
        }
    }
    state.counters["files"] = static_cast<double>(files.size());
    state.counters["gzip_kb"] = static_cast<double>(gzip) / 1024.0;
    state.counters["raw_kb"] = static_cast<double>(raw) / 1024.0;
    std::printf("script before the first frame: %zu files, %.1f KB gzip (%.1f KB as files); budget 150 KB gzip\n",
                files.size(), static_cast<double>(gzip) / 1024.0, static_cast<double>(raw) / 1024.0);
}
BENCHMARK(BM_ScriptBeforeFirstFrame)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
