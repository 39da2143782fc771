// The real executable on a private X server: the window appears, the page
// talks to the native side through the bridge and hears an event, the media
// scheme answers, an iframe is refused, a second copy gives way, and quitting
// leaves no process behind. The shell writes what it saw to a report file
// (CORVEX_E2E_REPORT); the test reads the screen itself through Xlib.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "platform/process.hpp"
#include "base/state_file.hpp"
#include "support/display.hpp"
#include "support/fake_corvex.hpp"
#include "support/fixtures.hpp"

// Xlib last: it defines macros (Status among them) that would clash with ours.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef Status

namespace corvex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using JsonDoc = nlohmann::json;

// Waits until `ready` is true or the time is up; true when it became ready.
template <class F>
bool wait_until(std::chrono::milliseconds limit, F ready) {
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        if (ready()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return ready();
}

int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

// The X side of the test: finding windows by title, closing them as a window
// manager would, typing a shortcut, and taking a screenshot.
class Screen {
public:
    explicit Screen(const std::string& display) : m_display(XOpenDisplay(display.c_str())) {
        XSetErrorHandler(ignore_x_errors);
    }
    ~Screen() {
        if (m_display) XCloseDisplay(m_display);
    }
    Screen(const Screen&) = delete;
    Screen& operator=(const Screen&) = delete;
    bool open() const { return m_display != nullptr; }

    // The viewable top-level window titled exactly `title`, or 0.
    Window find(const std::string& title) {
        XSync(m_display, False);
        return search(DefaultRootWindow(m_display), title);
    }

    // The height of the window's own area (its frame not counted).
    int height_of(Window w) {
        XWindowAttributes attrs{};
        XSync(m_display, False);
        return XGetWindowAttributes(m_display, w, &attrs) ? attrs.height : 0;
    }

    void close(Window w) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = w;
        event.xclient.message_type = XInternAtom(m_display, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(XInternAtom(m_display, "WM_DELETE_WINDOW", False));
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(m_display, w, False, NoEventMask, &event);
        XFlush(m_display);
    }

    // Destroys the window from outside, as `xdotool windowclose` does.
    void destroy(Window w) {
        XDestroyWindow(m_display, w);
        XFlush(m_display);
    }

    // Types a shortcut into the window as a keyboard would (the XTEST extension).
    void press(Window w, std::initializer_list<KeySym> keys) {
        XSetInputFocus(m_display, w, RevertToParent, CurrentTime);
        XSync(m_display, False);
        std::this_thread::sleep_for(200ms);
        for (KeySym k : keys) XTestFakeKeyEvent(m_display, XKeysymToKeycode(m_display, k), True, CurrentTime);
        for (auto it = std::rbegin(keys); it != std::rend(keys); ++it)
            XTestFakeKeyEvent(m_display, XKeysymToKeycode(m_display, *it), False, CurrentTime);
        XFlush(m_display);
    }

    // Saves the whole screen as a PNG; the number of distinct colours in the
    // window's area below its top `skip` pixels (0 when the screenshot failed).
    size_t screenshot(const fs::path& png, Window inside, int skip) {
        Window root = DefaultRootWindow(m_display);
        XWindowAttributes attrs{};
        XGetWindowAttributes(m_display, root, &attrs);
        XImage* image = XGetImage(m_display, root, 0, 0, static_cast<unsigned>(attrs.width),
                                  static_cast<unsigned>(attrs.height), AllPlanes, ZPixmap);
        if (!image) return 0;
        GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, attrs.width, attrs.height);
        guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
        int stride = gdk_pixbuf_get_rowstride(pixbuf);
        for (int y = 0; y < attrs.height; ++y) {
            for (int x = 0; x < attrs.width; ++x) {
                unsigned long p = XGetPixel(image, x, y);
                guchar* out = pixels + y * stride + x * 3;
                out[0] = static_cast<guchar>((p & image->red_mask) >> 16);
                out[1] = static_cast<guchar>((p & image->green_mask) >> 8);
                out[2] = static_cast<guchar>(p & image->blue_mask);
            }
        }
        int wx = 0, wy = 0;
        Window child = 0;
        XWindowAttributes wa{};
        XGetWindowAttributes(m_display, inside, &wa);
        XTranslateCoordinates(m_display, inside, root, 0, 0, &wx, &wy, &child);
        std::set<unsigned long> colours;
        for (int y = std::max(0, wy + skip); y < std::min(attrs.height, wy + wa.height); y += 2) {
            for (int x = std::max(0, wx); x < std::min(attrs.width, wx + wa.width); x += 2) colours.insert(XGetPixel(image, x, y));
        }
        XDestroyImage(image);
        gdk_pixbuf_save(pixbuf, png.c_str(), "png", nullptr, nullptr);
        g_object_unref(pixbuf);
        return colours.size();
    }

private:
    std::string title_of(Window w) {
        std::string title;
        Atom utf8 = XInternAtom(m_display, "UTF8_STRING", False);
        Atom net_name = XInternAtom(m_display, "_NET_WM_NAME", False);
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(m_display, w, net_name, 0, 1024, False, utf8, &type, &format, &count, &after, &data) ==
                Success &&
            data) {
            title.assign(reinterpret_cast<char*>(data), count);
            XFree(data);
            return title;
        }
        char* name = nullptr;
        if (XFetchName(m_display, w, &name) && name) {
            title = name;
            XFree(name);
        }
        return title;
    }

    Window search(Window w, const std::string& title) {
        XWindowAttributes attrs{};
        if (XGetWindowAttributes(m_display, w, &attrs) && attrs.map_state == IsViewable && title_of(w) == title)
            return w;
        Window root = 0, parent = 0, *children = nullptr;
        unsigned int n = 0;
        if (!XQueryTree(m_display, w, &root, &parent, &children, &n)) return 0;
        Window found = 0;
        for (unsigned int i = 0; i < n && !found; ++i) found = search(children[i], title);
        if (children) XFree(children);
        return found;
    }

    Display* m_display;
};

// The plainest window manager that frames windows as desktops with title bars
// do: it grants every map, size and place asked for, publishes a frame of
// fixed extents for each window it maps (_NET_FRAME_EXTENTS, set before the
// map as real ones do) and a work area (_NET_WORKAREA). It draws no frame and
// runs on a connection and thread of its own until destroyed.
class FramingWindowManager {
public:
    struct Extents {
        long left, right, top, bottom;
    };

    FramingWindowManager(const std::string& display, Extents frame, int work_width, int work_height)
        : m_display(XOpenDisplay(display.c_str())), m_frame(frame) {
        if (!m_display) return;
        Window root = DefaultRootWindow(m_display);
        auto atom = [&](const char* name) { return XInternAtom(m_display, name, False); };
        m_frame_extents = atom("_NET_FRAME_EXTENTS");
        m_request_extents = atom("_NET_REQUEST_FRAME_EXTENTS");
        // The check window proves to clients that a manager that follows the
        // desktop conventions is running; without it they ignore the rest.
        Window check = XCreateSimpleWindow(m_display, root, -1, -1, 1, 1, 0, 0, 0);
        for (Window w : {root, check})
            XChangeProperty(m_display, w, atom("_NET_SUPPORTING_WM_CHECK"), XA_WINDOW, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(&check), 1);
        Atom supported[] = {atom("_NET_SUPPORTING_WM_CHECK"), m_frame_extents, m_request_extents,
                            atom("_NET_WORKAREA")};
        XChangeProperty(m_display, root, atom("_NET_SUPPORTED"), XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(supported), 4);
        long work_area[] = {0, 0, work_width, work_height};
        XChangeProperty(m_display, root, atom("_NET_WORKAREA"), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(work_area), 4);
        XSelectInput(m_display, root, SubstructureRedirectMask | SubstructureNotifyMask);
        XSync(m_display, False);
        m_thread = std::thread([this] { run(); });
    }
    ~FramingWindowManager() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        if (m_display) XCloseDisplay(m_display);
    }
    FramingWindowManager(const FramingWindowManager&) = delete;
    FramingWindowManager& operator=(const FramingWindowManager&) = delete;
    bool running() const { return m_display != nullptr; }

private:
    void frame(Window w) {
        long extents[] = {m_frame.left, m_frame.right, m_frame.top, m_frame.bottom};
        XChangeProperty(m_display, w, m_frame_extents, XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(extents), 4);
    }

    void run() {
        pollfd pfd{ConnectionNumber(m_display), POLLIN, 0};
        while (!m_stop) {
            if (XPending(m_display) == 0) {
                ::poll(&pfd, 1, 50);
                continue;
            }
            XEvent event{};
            XNextEvent(m_display, &event);
            if (event.type == MapRequest) {
                frame(event.xmaprequest.window);
                XMapWindow(m_display, event.xmaprequest.window);
            } else if (event.type == ConfigureRequest) {
                const XConfigureRequestEvent& r = event.xconfigurerequest;
                XWindowChanges changes{r.x, r.y, r.width, r.height, r.border_width, r.above, r.detail};
                XConfigureWindow(m_display, r.window, static_cast<unsigned>(r.value_mask), &changes);
            } else if (event.type == ClientMessage && event.xclient.message_type == m_request_extents) {
                frame(event.xclient.window);
            }
            XFlush(m_display);
        }
    }

    Display* m_display;
    Extents m_frame;
    Atom m_frame_extents = 0;
    Atom m_request_extents = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// The report the shell writes, read afresh on every look.
class Report {
public:
    explicit Report(fs::path path) : m_path(std::move(path)) {}
    std::vector<JsonDoc> lines() const {
        std::vector<JsonDoc> out;
        std::ifstream in(m_path);
        std::string line;
        while (std::getline(in, line)) {
            auto doc = JsonDoc::parse(line, nullptr, false);
            if (!doc.is_discarded()) out.push_back(doc);
        }
        return out;
    }
    std::vector<JsonDoc> of_kind(const std::string& kind) const {
        std::vector<JsonDoc> out;
        for (auto& l : lines()) {
            if (l.value("kind", "") == kind) out.push_back(l);
        }
        return out;
    }
    std::optional<JsonDoc> page(const std::string& stage) const {
        for (auto& l : of_kind("page")) {
            if (l.value("stage", "") == stage) return l;
        }
        return std::nullopt;
    }
    // The payload of the first `event` the page reported hearing.
    std::optional<JsonDoc> heard(const std::string& event) const {
        for (auto& l : of_kind("page")) {
            if (l.value("stage", "") == "event" && l.value("event", "") == event) return l["payload"];
        }
        return std::nullopt;
    }
    std::string text() const { return test::read_file(m_path); }

private:
    fs::path m_path;
};

// The text of /proc/<pid>/stat; empty when the process is gone.
std::string proc_stat(pid_t pid) {
    auto bytes = state_file::read_bytes("/proc/" + std::to_string(pid) + "/stat");
    return bytes && *bytes ? **bytes : std::string();
}

// Every process below `pid`, from /proc.
std::vector<pid_t> descendants_of(pid_t pid) {
    std::map<pid_t, std::vector<pid_t>> children;
    if (DIR* dir = ::opendir("/proc")) {
        while (dirent* entry = ::readdir(dir)) {
            pid_t p = static_cast<pid_t>(std::atoi(entry->d_name));
            if (p <= 0) continue;
            std::string text = proc_stat(p);
            auto close = text.rfind(')');
            if (close == std::string::npos) continue;
            std::istringstream rest(text.substr(close + 2));
            char state = 0;
            pid_t parent = 0;
            rest >> state >> parent;
            children[parent].push_back(p);
        }
        ::closedir(dir);
    }
    std::vector<pid_t> out;
    std::vector<pid_t> todo{pid};
    while (!todo.empty()) {
        pid_t p = todo.back();
        todo.pop_back();
        for (pid_t c : children[p]) {
            out.push_back(c);
            todo.push_back(c);
        }
    }
    return out;
}

// Running, or stopped but not yet reaped by whoever adopted it.
bool still_running(pid_t pid) {
    std::string text = proc_stat(pid);
    auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

class WindowEndToEnd : public test::TempHomeTest {
protected:
    process::Command app_command(const fs::path& report, const fs::path& log) {
        process::Command command(CORVEX_BINARY);
        command.set_env("DISPLAY", x.display())
            .set_env("CORVEX_E2E_REPORT", report.string())
            .set_env("XDG_RUNTIME_DIR", runtime_dir().string())
            .set_env("NO_AT_BRIDGE", "1")
            .set_env("GTK_A11Y", "none")
            .unset_env("WAYLAND_DISPLAY")
            .unset_env("TERM");  // as a desktop launcher starts it
        if (!bus.address().empty()) command.set_env("DBUS_SESSION_BUS_ADDRESS", bus.address());
        if (!sandbox_on) command.set_env("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1");
        // Under a bare X server the composited layer is not what the window shows.
        command.set_env("WEBKIT_DISABLE_COMPOSITING_MODE", "1");
        // In the sanitizer build: the web view's script engine keeps its heap,
        // and what the page's handlers hold, until the process ends; a leak
        // check of the app would report only that.
        command.set_env("ASAN_OPTIONS", "detect_leaks=0");
        m_logs.push_back(std::make_unique<UniqueFd>(::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)));
        command.out = process::Stdio::from_fd(m_logs.back()->get());
        command.err = process::Stdio::from_fd(m_logs.back()->get());
        return command;
    }

    fs::path runtime_dir() {
        auto dir = root() / "runtime";
        fs::create_directories(dir);
        fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
        return dir;
    }

    test::XServer x;
    test::SessionBus bus;
    bool sandbox_on = test::web_sandbox_possible();

private:
    std::vector<std::unique_ptr<UniqueFd>> m_logs;
};

TEST_F(WindowEndToEnd, TheWindowComesUpTalksThroughTheBridgeAndQuitsCleanly) {
    ASSERT_TRUE(x.error().empty()) << x.error();
    if (!sandbox_on) std::printf("note: this machine cannot make the web sandbox's namespaces; the test runs without it\n");
    Screen screen(x.display());
    ASSERT_TRUE(screen.open()) << "no connection to " << x.display();

    // An interrupted save of an earlier run left its temporary behind.
    const fs::path leftover = app_data() / ".workspace.json.tmp-1-0";
    fs::create_directories(app_data());
    fs::permissions(app_data(), fs::perms::owner_all, fs::perm_options::replace);
    test::write_file(leftover, "half a workspace");
    // An attached image for the page's media check; the companion (the shared
    // fake, on the login shell's PATH) reads it as binary and lets it show.
    std::string probe = "\x89PNG\r\n\x1a\n";
    probe.resize(100, '\0');
    test::write_file(app_data() / "attachments" / "probe.png", probe);
    test::FakeCorvex corvex(bin(), root());
    test::write_file(home() / ".profile", "PATH='" + bin().string() + "':\"$PATH\"; export PATH\n");
    fs::last_write_time(leftover, fs::file_time_type::clock::now() - std::chrono::minutes(5));

    Report report(root() / "report.jsonl");
    auto log = root() / "app.log";
    auto started = process::Child::start(app_command(root() / "report.jsonl", log));
    ASSERT_TRUE(started) << started.error().message;
    process::Child app = std::move(*started);
    auto context = [&] { return "\n--- report ---\n" + report.text() + "\n--- app output ---\n" + test::read_file(log); };

    // The window shows up, titled as the person knows the app.
    Window main_window = 0;
    ASSERT_TRUE(wait_until(60s, [&] { return (main_window = screen.find("Corvex Code")) != 0; }))
        << "no window titled Corvex Code" << context();

    // The page ran its checks through the bridge and is listening for events.
    ASSERT_TRUE(wait_until(60s, [&] { return report.page("listening").has_value(); })) << context();
    auto setup = report.of_kind("setup-done");
    ASSERT_EQ(setup.size(), 1u) << context();
    EXPECT_EQ(setup[0]["data_dir"], app_data().string());
    EXPECT_FALSE(fs::exists(leftover));
    // The data folder holds tokens and keys: ours alone, although the web view
    // keeps its own data inside it.
    EXPECT_EQ(test::mode_of(app_data()), 0700u);
    EXPECT_TRUE(fs::is_directory(app_data() / "webview"));
    auto selftest = report.page("selftest").value()["results"];
    EXPECT_EQ(selftest["info"]["version"], "0.5.2");
    EXPECT_EQ(selftest["info"]["dataDir"], app_data().string());
    // Commands of the dispatcher: one answered on the window's thread, one from a worker thread.
    EXPECT_EQ(selftest["info"]["ground"], JsonDoc::parse(R"({"resolved":null})"));
    EXPECT_TRUE(selftest["info"]["computer"]["resolved"].contains("hosts")) << selftest.dump();
    EXPECT_EQ(selftest["notFound"]["rejected"], "Command no_such_command not found");
    EXPECT_EQ(selftest["badArgs"]["rejected"],
              "invalid args `light` for command `window_ground`: invalid type: string \"yes\", expected a boolean");
    EXPECT_EQ(report.of_kind("shown").size(), 1u) << context();

    // The media scheme answered an unknown token, under its policy.
    EXPECT_EQ(selftest["media"]["status"], 404) << selftest.dump();
    EXPECT_EQ(selftest["media"]["body"], "");
    EXPECT_EQ(selftest["media"]["csp"], "default-src 'none'; style-src 'unsafe-inline'; sandbox");
    // An attached image got a token, and the page loaded its bytes by it.
    const std::string token = selftest["mediaInfo"]["resolved"]["token"].get<std::string>();
    EXPECT_EQ(token.size(), 32u) << selftest.dump();
    EXPECT_EQ(selftest["mediaBytes"]["status"], 200) << selftest.dump();
    EXPECT_EQ(selftest["mediaBytes"]["size"], 100);
    EXPECT_EQ(selftest["mediaBytes"]["type"], "image/png");
    EXPECT_EQ(report.of_kind("media-request").size(), 2u);

    // The iframe had no bridge; what it posted itself was refused and never ran.
    EXPECT_EQ(selftest["frame"]["corvex"], "undefined") << selftest.dump();
    EXPECT_EQ(selftest["frame"]["rtcFixed"], 9) << "the guard runs in nested frames too";
    EXPECT_EQ(selftest["frame"]["posted"], true) << selftest.dump();
    // Calls of the page that could not be read were answered with a sentence.
    EXPECT_EQ(selftest["halfPair"]["rejected"],
              "Corvex Code refused this call: its arguments are not well-formed text (half of a surrogate pair, for "
              "example).")
        << selftest.dump();
    EXPECT_EQ(selftest["tooDeep"]["rejected"],
              "Corvex Code refused this call: its arguments are nested deeper than 256 levels.")
        << selftest.dump();
    EXPECT_EQ(selftest["tooDeepToWrite"]["rejected"],
              "Corvex Code refused this call: its arguments are nested deeper than 256 levels.")
        << selftest.dump();
    std::vector<JsonDoc> refused;
    for (auto& r : report.of_kind("refused"))
        if (!r.contains("answered")) refused.push_back(r);
    ASSERT_EQ(refused.size(), 1u) << context();
    EXPECT_EQ(refused[0]["reason"], "the message carries the wrong key");
    size_t version_calls = 0;
    for (auto& c : report.of_kind("call")) version_calls += c["name"] == "plugin:app|version";
    EXPECT_EQ(version_calls, 1u) << "only the page's own call may reach the native side" << context();
    // A frame that tried to leave the app was stopped.
    auto stopped = report.of_kind("navigation-refused");
    ASSERT_EQ(stopped.size(), 1u) << context();
    EXPECT_EQ(stopped[0]["uri"], "https://example.invalid/");

    // The menu's shortcut Ctrl+, raises "menu-settings", which the page hears.
    screen.press(main_window, {XK_Control_L, XK_comma});
    ASSERT_TRUE(wait_until(60s, [&] { return report.heard("menu-settings").has_value(); })) << context();
    EXPECT_TRUE(report.heard("menu-settings")->is_null());

    // A screenshot, kept with the build.
    auto artifacts = fs::path(CORVEX_BINARY).parent_path() / "test-artifacts";
    fs::create_directories(artifacts);
    auto png = artifacts / "window.png";
    // The page paints a moment after it runs; below the menu bar there must be more than the ground.
    size_t colours = 0;
    wait_until(60s, [&] { return (colours = screen.screenshot(png, main_window, 40)) > 2; });
    std::printf("screenshot: %s\n", png.c_str());
    EXPECT_TRUE(fs::exists(png));
    EXPECT_GT(colours, 2u) << "the page looks empty; see " << png;

    // A second copy gives way: it says so, and once the box is closed it ends with code 0.
    auto lock_before = fs::last_write_time(app_data() / "instance.lock");
    Report second_report(root() / "second.jsonl");
    auto second_started = process::Child::start(app_command(root() / "second.jsonl", root() / "second.log"));
    ASSERT_TRUE(second_started) << second_started.error().message;
    process::Child second = std::move(*second_started);
    Window warning = 0;
    ASSERT_TRUE(wait_until(30s, [&] { return (warning = screen.find("Corvex is already open")) != 0; }))
        << test::read_file(root() / "second.log");
    screen.close(warning);
    auto second_status = second.wait_for(60000ms);
    ASSERT_TRUE(second_status && *second_status) << "the second copy did not end";
    EXPECT_EQ((*second_status)->code, 0);
    EXPECT_TRUE(second_report.of_kind("load-finished").empty()) << "the second copy must not load the front end";
    EXPECT_EQ(fs::last_write_time(app_data() / "instance.lock"), lock_before);
    EXPECT_NE(screen.find("Corvex Code"), 0u) << "the first copy must keep running";

    // A copy that is asked to end while its box is up ends at once, box and all.
    auto third_started = process::Child::start(app_command(root() / "third.jsonl", root() / "third.log"));
    ASSERT_TRUE(third_started) << third_started.error().message;
    process::Child third = std::move(*third_started);
    ASSERT_TRUE(wait_until(30s, [&] { return screen.find("Corvex is already open") != 0; }))
        << test::read_file(root() / "third.log");
    ::kill(third.pid(), SIGTERM);
    auto third_status = third.wait_for(60000ms);
    ASSERT_TRUE(third_status && *third_status) << "SIGTERM did not end the copy showing the box\n"
                                               << test::read_file(root() / "third.log");
    EXPECT_EQ((*third_status)->code, 0);
    EXPECT_EQ(test::read_file(root() / "third.log").find("assertion"), std::string::npos)
        << test::read_file(root() / "third.log");
    EXPECT_TRUE(wait_until(30s, [&] { return screen.find("Corvex is already open") == 0; }));
    EXPECT_NE(screen.find("Corvex Code"), 0u) << "the first copy must keep running";

    // Closing while the editor holds two unsaved files keeps the app open and tells the page.
    auto helpers = descendants_of(app.pid());
    EXPECT_FALSE(helpers.empty()) << "the web view runs in processes of its own";
    screen.close(main_window);
    ASSERT_TRUE(wait_until(60s, [&] { return report.page("saved").has_value(); })) << context();
    EXPECT_EQ(report.heard("code-quit-asked"), JsonDoc(2));
    auto held = app.wait_for(500ms);
    ASSERT_TRUE(held);
    EXPECT_FALSE(*held) << "the app quit although files were unsaved";
    EXPECT_TRUE(report.of_kind("exit").empty());

    // With nothing unsaved, the close button ends the process and every process it started.
    screen.close(main_window);
    auto status = app.wait_for(60000ms);
    ASSERT_TRUE(status && *status) << "the app did not quit" << context();
    EXPECT_EQ((*status)->code, 0) << context();
    EXPECT_EQ(report.of_kind("exit").size(), 1u);
    std::vector<pid_t> left;
    wait_until(30s, [&] {
        left.clear();
        for (pid_t p : helpers) {
            if (still_running(p)) left.push_back(p);
        }
        return left.empty();
    });
    EXPECT_TRUE(left.empty()) << left.size() << " processes outlived the app";
}

TEST_F(WindowEndToEnd, AFramedWindowIsFittedIntoTheWorkAreaFrameIncluded) {
    ASSERT_TRUE(x.error().empty()) << x.error();
    // The window's own size (1480 x 920) fits the work area; with its title
    // bar and borders it is 14 pixels too tall.
    const FramingWindowManager::Extents frame{4, 4, 30, 4};
    const int work_height = 940;
    FramingWindowManager manager(x.display(), frame, 1600, work_height);
    ASSERT_TRUE(manager.running());
    Screen screen(x.display());
    ASSERT_TRUE(screen.open());

    auto log = root() / "app.log";
    auto started = process::Child::start(app_command(root() / "report.jsonl", log));
    ASSERT_TRUE(started) << started.error().message;
    process::Child app = std::move(*started);
    Window main_window = 0;
    ASSERT_TRUE(wait_until(60s, [&] { return (main_window = screen.find("Corvex Code")) != 0; }))
        << test::read_file(log);
    int outer_height = 0;
    const bool fits = wait_until(60s, [&] {
        outer_height = screen.height_of(main_window) + static_cast<int>(frame.top + frame.bottom);
        return outer_height <= work_height;
    });
    EXPECT_TRUE(fits) << "the framed window is " << outer_height << " pixels tall in a work area of " << work_height;
    EXPECT_EQ(outer_height, work_height) << "shrunk just enough";

    // Asked to end as a session's end asks it: nothing the page holds keeps it open.
    ::kill(app.pid(), SIGTERM);
    auto status = app.wait_for(60000ms);
    ASSERT_TRUE(status && *status) << "the app did not quit";
    EXPECT_EQ((*status)->code, 0);
}

// The desktop's ways to end the app besides its close button: the menu's
// Quit by its key, which unsaved files hold as they hold a close, and the
// window destroyed by another program, after which nothing is left to hold
// it. Either way the process ends in order, its helpers with it, and the
// instance lock is free for the next start.
TEST_F(WindowEndToEnd, CtrlQAndAWindowDestroyedFromOutsideEndTheApp) {
    ASSERT_TRUE(x.error().empty()) << x.error();
    Screen screen(x.display());
    ASSERT_TRUE(screen.open());
    struct Way {
        std::string name;
        std::function<void(Window)> end;
        bool held_by_unsaved_files;
    };
    const std::vector<Way> ways{
        {"ctrl-q", [&](Window w) { screen.press(w, {XK_Control_L, XK_q}); }, true},
        {"destroyed", [&](Window w) { screen.destroy(w); }, false},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        Report report(root() / (way.name + ".jsonl"));
        auto log = root() / (way.name + ".log");
        auto started = process::Child::start(app_command(root() / (way.name + ".jsonl"), log));
        ASSERT_TRUE(started) << started.error().message;
        process::Child app = std::move(*started);
        auto context = [&] { return "\n--- report ---\n" + report.text() + "\n--- app output ---\n" + test::read_file(log); };
        Window main_window = 0;
        ASSERT_TRUE(wait_until(60s, [&] { return (main_window = screen.find("Corvex Code")) != 0; })) << context();
        // The page holds two unsaved files once it listens.
        ASSERT_TRUE(wait_until(60s, [&] { return report.page("listening").has_value(); })) << context();
        auto helpers = descendants_of(app.pid());

        way.end(main_window);
        if (way.held_by_unsaved_files) {
            ASSERT_TRUE(wait_until(60s, [&] { return report.page("saved").has_value(); })) << context();
            EXPECT_EQ(report.heard("code-quit-asked"), JsonDoc(2));
            auto held = app.wait_for(500ms);
            ASSERT_TRUE(held);
            EXPECT_FALSE(*held) << "Ctrl+Q quit although files were unsaved";
            way.end(main_window);
        }
        auto status = app.wait_for(60000ms);
        ASSERT_TRUE(status && *status) << "the app did not end" << context();
        EXPECT_EQ((*status)->code, 0) << context();
        EXPECT_EQ(report.of_kind("exit").size(), 1u) << context();
        EXPECT_EQ(report.of_kind("window-destroyed").size(), way.held_by_unsaved_files ? 0u : 1u) << context();
        std::vector<pid_t> left;
        wait_until(30s, [&] {
            left.clear();
            for (pid_t p : helpers)
                if (still_running(p)) left.push_back(p);
            return left.empty();
        });
        EXPECT_TRUE(left.empty()) << left.size() << " processes outlived the app";
        EXPECT_TRUE(wait_until(30s, [&] { return screen.find("Corvex Code") == 0; }));
    }
}

// A start that cannot write its data folder says why in a box, since whoever
// started it from the menu reads no standard error, with the cause in the
// words of the system; once the box is closed it ends with code 1.
TEST_F(WindowEndToEnd, AStartThatCannotWriteItsFilesSaysWhyInABox) {
    ASSERT_TRUE(x.error().empty()) << x.error();
    Screen screen(x.display());
    ASSERT_TRUE(screen.open());
    // A folder stands where the agent endpoint file goes.
    fs::create_directories(app_data() / "agent-endpoint.json");
    auto log = root() / "app.log";
    auto started = process::Child::start(app_command(root() / "report.jsonl", log));
    ASSERT_TRUE(started) << started.error().message;
    process::Child app = std::move(*started);
    Window box = 0;
    ASSERT_TRUE(wait_until(60s, [&] { return (box = screen.find("Corvex could not start")) != 0; }))
        << test::read_file(log);
    EXPECT_NE(test::read_file(log).find(
                  "Failed to setup app: Could not save agent-endpoint.json (errno 21: Is a directory). Corvex keeps "
                  "its files in " + app_data().string() + "."),
              std::string::npos)
        << test::read_file(log);
    // The page loads and asks for its ground while the box waits; the window
    // stays hidden behind it all the same.
    Report report(root() / "report.jsonl");
    const auto ground_answered = [&] {
        for (auto& a : report.of_kind("answer"))
            if (a["name"] == "window_ground") return true;
        return false;
    };
    ASSERT_TRUE(wait_until(60s, ground_answered)) << report.text();
    EXPECT_TRUE(report.of_kind("shown").empty()) << report.text();
    EXPECT_EQ(screen.find("Corvex Code"), Window{0}) << "the main window showed behind the box";
    auto held = app.wait_for(300ms);
    ASSERT_TRUE(held);
    EXPECT_FALSE(*held) << "the app ended before the box was closed";
    screen.close(box);
    auto status = app.wait_for(60000ms);
    ASSERT_TRUE(status && *status) << "closing the box did not end the app\n" << test::read_file(log);
    EXPECT_EQ((*status)->code, 1);
    EXPECT_TRUE(report.of_kind("shown").empty()) << report.text();
}

}  // namespace
}  // namespace corvex
