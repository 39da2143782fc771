// The main window: a GTK window hosting the web view that shows the embedded
// front end, with the bridge, the two URI schemes, the navigation guard, the
// menu bar and the first-show and fit rules. GTK types stay opaque here so
// that this header stays light.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/json.hpp"
#include "command/call.hpp"
#include "shell/first_show.hpp"
#include "shell/menu.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace corvex::command {
class Dispatcher;
}  // namespace corvex::command

namespace corvex::shell {

class E2eReport;

// The shell's own calls ("plugin:..."), answered on the GTK thread. `answer`
// may be called later, from any thread, exactly once.
using PluginAnswer = std::function<void(Result<Json>)>;
using PluginHandler = std::function<void(const std::string& name, const Json& args, PluginAnswer answer)>;

struct WindowOptions {
    std::filesystem::path data_dir;
    std::filesystem::path cache_dir;
    std::string version;
    // The end-to-end test's report, or null. Shared: whoever writes through
    // the window (terminal readers too) may outlive the maker's scope.
    std::shared_ptr<E2eReport> report;
    // WebDriver may drive the web view: the context allows automation, the
    // session's browsing context is this window's view, and closing that view
    // quits the app.
    bool automation = false;
};

// The browser name the automation session reports; WebDriver's capabilities
// must name the same.
inline constexpr const char* AUTOMATION_BROWSER_NAME = "corvex-workspace";

// While output streams, a batch goes to the page at most this long after the
// one before (a frame of the page's): every batch costs the page and the
// window a fixed amount, whatever its size. An answer goes as soon as the
// page has run the batch before, and so does what follows it (a key's echo);
// an event waits with the output, or a flood's events would let it through
// more often.
inline constexpr int OUTPUT_GAP_MS = 16;

class MainWindow final : public command::Host, public first_show::Window {
public:
    // Builds the hidden window and its web view. GTK must be initialised.
    static std::unique_ptr<MainWindow> create(WindowOptions options);
    ~MainWindow() override;
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

    // command::Host: emits to the page from any thread. Events and answers wait in
    // one queue, in order; each hop to the GTK thread hands all that waits to
    // the page in one call (shell/bridge's batches).
    void deliver(command::Event event, const Json& payload) override;
    void deliver_written(command::Event event, std::string text) override;
    // command::Host: terminal output through the same queue, its record written
    // straight from the Base64 text; the receipt is kept until the page has
    // run the batch.
    void emit_output(const std::string& id, std::string_view bytes, std::shared_ptr<void> receipt) override;
    // The same for a key's echo, which goes to the page at once.
    void emit_echo(const std::string& id, std::string_view bytes, std::shared_ptr<void> receipt) override;
    // command::Host: an exit with `code`, from any thread; nothing holds it.
    void request_exit(int code) override;
    // command::Host: the data folder this window was made for.
    std::optional<std::filesystem::path> data_dir() const override { return m_options.data_dir; }

    // first_show::Window, on the GTK thread.
    bool set_window_ground(first_show::Rgba colour) override;
    void set_view_ground(first_show::Rgba colour) override;
    [[nodiscard]] Status show() override;
    void run_later(std::chrono::milliseconds delay, std::function<void()> job) override;

    first_show::FirstShow& first_show() { return m_first_show; }

    // Where front-end commands go; set before the page loads.
    void set_dispatcher(command::Dispatcher* dispatcher) { m_dispatcher = dispatcher; }
    void set_plugins(PluginHandler plugins) { m_plugins = std::move(plugins); }
    // Called on the GTK thread when the person or the page asks to quit
    // (none: no exit code, the editor may hold it).
    void set_exit_handler(std::function<void(std::optional<int>)> handler) { m_on_exit = std::move(handler); }
    // The person asks to quit (close button, Quit, a signal): an exit without
    // a code, from any thread.
    void request_close();

    // Shrinks and centres the window when it does not fit its monitor's work
    // area, now and once more when it is first mapped, with the window
    // manager's frame measured.
    void fit_to_monitor();

    // Puts the menu bar above the web view; the app's own entries raise their
    // events, the standard ones act on the window.
    [[nodiscard]] Status install_menu(const menu::Menu& menu);
    // Activates the menu entry with `id` as a click would; false when there is none.
    bool activate_menu(const std::string& id);

    // Starts loading the front end's index page (with "?selftest" for the end-to-end test).
    void load_front_end();

    // Tears the window and its web view down (the web processes end with it).
    void destroy();

    GtkWidget* widget() const { return m_window; }
    WebKitWebView* view() const { return m_view; }
    E2eReport* report() const { return m_options.report.get(); }
    const WindowOptions& options() const { return m_options; }

    // The GTK thread, on which the window was made.
    bool on_gtk_thread() const { return std::this_thread::get_id() == m_gtk_thread; }

    struct Impl;  // the signal handlers' view of the window (window.cpp)

private:
    explicit MainWindow(WindowOptions options);
    void fit_now();
    void queue_output(const std::string& id, std::string_view bytes, std::shared_ptr<void> receipt, bool echo);

    WindowOptions m_options;
    std::thread::id m_gtk_thread;
    GtkWidget* m_window = nullptr;
    GtkWidget* m_box = nullptr;
    GtkWidget* m_menu_bar = nullptr;
    WebKitWebView* m_view = nullptr;
    void* m_css = nullptr;  // GtkCssProvider of the window's ground colour
    std::string m_bridge_key;
    command::Dispatcher* m_dispatcher = nullptr;
    PluginHandler m_plugins;
    std::function<void(std::optional<int>)> m_on_exit;
    first_show::FirstShow m_first_show{*this};
    std::unique_ptr<Impl> m_impl;
};

}  // namespace corvex::shell
