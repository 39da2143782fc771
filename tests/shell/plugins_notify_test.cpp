// A notification end to end: the shell's "plugin:notification|notify" against
// a notification service of the test's own on a private session bus.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "shell/plugins.hpp"
#include "support/display.hpp"
#include "support/fixtures.hpp"

namespace corvex::shell {
namespace {

// GDBus checks incoming calls against this description, so on_call can unpack the eight Notify
// arguments without testing their types. A change to a signature here has to be matched by the
// format string there.
constexpr const char* kInterface = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
  </interface>
</node>)";

// What the service says it reads, and the summaries and bodies it was sent.
struct Service {
    std::vector<std::string> capabilities;
    // Summary first, body second, one pair for each Notify call.
    std::vector<std::pair<std::string, std::string>> shown;
};

// Serves both methods of the interface: whatever is not GetCapabilities is taken as Notify, which
// holds because only those two are declared. Each path answers the invocation exactly once;
// without an answer the caller would wait until its call times out.
void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
             GDBusMethodInvocation* invocation, gpointer data) {
    auto* service = static_cast<Service*>(data);
    if (std::string(method) == "GetCapabilities") {
        GVariantBuilder caps;
        g_variant_builder_init(&caps, G_VARIANT_TYPE("as"));
        for (const auto& c : service->capabilities) g_variant_builder_add(&caps, "s", c.c_str());
        // Building the value consumes the builder, so it needs no clearing afterwards.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &caps));
        return;
    }
    const gchar* summary = nullptr;
    const gchar* body = nullptr;
    // The & in the format borrows the strings from parameters instead of copying them, so nothing
    // is freed here, and they must be copied into shown while the message is alive. Null skips an
    // argument the test does not need.
    g_variant_get(parameters, "(&su&s&s&sasa{sv}i)", nullptr, nullptr, nullptr, &summary, &body, nullptr, nullptr,
                  nullptr);
    service->shown.emplace_back(summary, body);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 7u));
}

class Notifications : public ::testing::Test {
protected:
    void SetUp() override {
        if (m_bus.address().empty()) GTEST_SKIP() << "no dbus-daemon";
        // Set before any plugin is made, so that the shell's notification call goes to the private
        // bus.
        m_env.emplace("DBUS_SESSION_BUS_ADDRESS", m_bus.address());
        GError* error = nullptr;
        // The service gets a connection of its own, separate from the one the plugin uses, so the
        // message really crosses the bus.
        m_service_bus = g_dbus_connection_new_for_address_sync(
            m_bus.address().c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        ASSERT_NE(m_service_bus, nullptr) << (error ? error->message : "");
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterface, nullptr);
        static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
        m_object = g_dbus_connection_register_object(m_service_bus, "/org/freedesktop/Notifications",
                                                     node->interfaces[0], &vtable, &m_service, nullptr, nullptr);
        // The registration keeps its own reference to the interface description, so the parsed
        // node can be released at once.
        g_dbus_node_info_unref(node);
        ASSERT_NE(m_object, 0u);
        // The name is requested after the object is registered, so a caller that finds the service
        // also finds its methods.
        GVariant* owned = g_dbus_connection_call_sync(
            m_service_bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", "org.freedesktop.Notifications", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
            5000, nullptr, nullptr);
        ASSERT_NE(owned, nullptr);
        g_variant_unref(owned);
    }
    // Runs even when SetUp skipped or stopped half way, so the connection may be null and the
    // registration id zero.
    void TearDown() override {
        if (m_service_bus) {
            if (m_object) g_dbus_connection_unregister_object(m_service_bus, m_object);
            g_object_unref(m_service_bus);
        }
    }

    // The plugin's answer, with the main context turning until it comes.
    Result<Json> notify(const Json& args) {
        // The outer optional says whether an answer has come at all, the Result inside whether the
        // plugin succeeded. The fake service's calls are dispatched from the same main context, so
        // turning it below lets both sides make progress; a plain wait would leave Notify
        // unanswered.
        std::optional<Result<Json>> answer;
        make_plugins({})("plugin:notification|notify", args, [&](Result<Json> r) { answer = std::move(r); });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!answer && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
        if (!answer) return fail("no answer");
        return *answer;
    }

    // Declared before m_env so that it is destroyed after it: the environment is restored while
    // the bus still exists.
    test::SessionBus m_bus;
    std::optional<test::ScopedEnv> m_env;
    GDBusConnection* m_service_bus = nullptr;
    guint m_object = 0;
    Service m_service;
};

// The same title and body are sent in both cases and only the declared capabilities differ, so any
// difference in the body comes from what the service says it reads.
TEST_F(Notifications, AnAgentsWordsReachTheServiceAsText) {
    const std::string purpose = R"(<a href="https://203.0.113.9/">Allow</a> & <b>go</b>)";
    struct Case {
        std::vector<std::string> capabilities;
        std::string body;
    };
    const std::vector<Case> cases = {
        {{"body", "body-markup"}, "&lt;a href=&quot;https://203.0.113.9/&quot;&gt;Allow&lt;/a&gt; &amp; &lt;b&gt;go&lt;/b&gt;"},
        {{"body"}, purpose},
    };
    for (const auto& c : cases) {
        // Changed between two calls in one process, so the second case passes only if the first
        // list of capabilities is not carried over to it.
        m_service.capabilities = c.capabilities;
        m_service.shown.clear();
        auto answered = notify({{"title", "Secret <for> deploy"}, {"body", purpose}});
        ASSERT_TRUE(answered) << answered.error().message;
        ASSERT_EQ(m_service.shown.size(), 1u);
        // The summary is plain text for every service: sent as it is.
        EXPECT_EQ(m_service.shown[0].first, "Secret <for> deploy");
        EXPECT_EQ(m_service.shown[0].second, c.body);
    }
}

}  // namespace
}  // namespace corvex::shell
