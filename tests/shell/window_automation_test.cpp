// The automation switch, on the real window in this process under a private X
// server: only with it may WebDriver drive the web view, and only then does
// closing the view (what the driver does at a session's end) quit the app.
#include "shell/window.hpp"

#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <optional>

#include "support/display.hpp"
#include "support/fixtures.hpp"

namespace corvex::shell {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class WindowAutomation : public test::TempHomeTest {
protected:
    void SetUp() override {
        test::TempHomeTest::SetUp();
        ASSERT_TRUE(m_x.error().empty()) << m_x.error();
        auto runtime = root() / "runtime";
        std::filesystem::create_directories(runtime);
        std::filesystem::permissions(runtime, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
        m_env.push_back(std::make_unique<test::ScopedEnv>("XDG_RUNTIME_DIR", runtime.string()));
        m_env.push_back(std::make_unique<test::ScopedEnv>("DISPLAY", m_x.display()));
        if (!m_bus.address().empty())
            m_env.push_back(std::make_unique<test::ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", m_bus.address()));
        m_env.push_back(std::make_unique<test::ScopedEnv>("WAYLAND_DISPLAY", std::nullopt));
        m_env.push_back(std::make_unique<test::ScopedEnv>("GDK_BACKEND", "x11"));
        m_env.push_back(std::make_unique<test::ScopedEnv>("NO_AT_BRIDGE", "1"));
        m_env.push_back(std::make_unique<test::ScopedEnv>("GTK_A11Y", "none"));
        m_env.push_back(std::make_unique<test::ScopedEnv>("WEBKIT_DISABLE_COMPOSITING_MODE", "1"));
        if (!test::web_sandbox_possible())
            m_env.push_back(std::make_unique<test::ScopedEnv>("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1"));
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display at " << m_x.display();
    }

    void TearDown() override {
        m_env.clear();
        test::TempHomeTest::TearDown();
    }

    std::unique_ptr<MainWindow> make(bool automation, const std::string& name) {
        return MainWindow::create({.data_dir = root() / name / "data",
                                   .cache_dir = root() / name / "cache",
                                   .version = "0.5.2",
                                   .report = nullptr,
                                   .automation = automation});
    }

    // Runs the main loop until `ready` or the limit, then whatever is already due.
    template <class F>
    bool spin_until(F ready, std::chrono::milliseconds limit) {
        const auto deadline = Clock::now() + limit;
        guint tick = g_timeout_add(50, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
        while (!ready() && Clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
        g_source_remove(tick);
        while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
        return ready();
    }

    // Asks the view to close as the driver does; true once its "close" was
    // emitted. `exit` holds the exit the window asked for by then.
    bool close_view(MainWindow& window, std::optional<std::optional<int>>& exit) {
        window.set_exit_handler([&exit](std::optional<int> code) { exit = code; });
        bool loaded = false;
        bool closed = false;
        g_signal_connect(window.view(), "load-changed",
                         G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer flag) {
                             if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(flag) = true;
                         }),
                         &loaded);
        g_signal_connect(window.view(), "close",
                         G_CALLBACK(+[](WebKitWebView*, gpointer flag) { *static_cast<bool*>(flag) = true; }), &closed);
        webkit_web_view_load_uri(window.view(), "about:blank");
        EXPECT_TRUE(spin_until([&] { return loaded; }, 30s)) << "about:blank did not load";
        webkit_web_view_try_close(window.view());
        // The window's own handler runs before ours, so its exit hop is queued by now.
        bool emitted = spin_until([&] { return closed; }, 30s);
        g_signal_handlers_disconnect_by_data(window.view(), &loaded);
        g_signal_handlers_disconnect_by_data(window.view(), &closed);
        return emitted;
    }

private:
    test::XServer m_x;
    test::SessionBus m_bus;
    std::vector<std::unique_ptr<test::ScopedEnv>> m_env;
};

TEST_F(WindowAutomation, OnlyTheSwitchLetsWebDriverDriveTheViewAndItsCloseQuits) {
    // Without the switch first: WebKit lets one context of a process allow automation.
    struct Case {
        bool automation;
        const char* name;
    };
    for (const Case c : {Case{false, "plain"}, Case{true, "driven"}}) {
        SCOPED_TRACE(c.name);
        auto window = make(c.automation, c.name);
        ASSERT_TRUE(window && window->view());
        WebKitWebContext* context = webkit_web_view_get_context(window->view());
        EXPECT_EQ(webkit_web_context_is_automation_allowed(context), c.automation ? TRUE : FALSE);
        EXPECT_EQ(webkit_web_view_is_controlled_by_automation(window->view()), c.automation ? TRUE : FALSE);
        const guint started = g_signal_lookup("automation-started", WEBKIT_TYPE_WEB_CONTEXT);
        EXPECT_EQ(g_signal_has_handler_pending(context, started, 0, FALSE) != FALSE, c.automation);

        std::optional<std::optional<int>> exit;
        ASSERT_TRUE(close_view(*window, exit));
        if (c.automation) {
            ASSERT_TRUE(exit.has_value()) << "closing the driven view did not ask for an exit";
            EXPECT_EQ(*exit, std::optional<int>(0)) << "an exit with a code, which unsaved files do not hold";
        } else {
            EXPECT_FALSE(exit.has_value()) << "closing the view quit the app without the switch";
        }
        window->destroy();
        spin_until([] { return false; }, 200ms);
    }
}

}  // namespace
}  // namespace corvex::shell
