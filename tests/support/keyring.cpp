#include "support/keyring.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include <gio/gio.h>

#include "access/vault.hpp"

namespace corvex::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kSecrets = "org.freedesktop.secrets";
constexpr const char* kSecretsPath = "/org/freedesktop/secrets";
constexpr const char* kLogin = "/org/freedesktop/secrets/collection/login";
constexpr const char* kPassword = "test-password";

// A connection of its own to the test's bus; a session opened on it lasts
// as long as the connection.
struct SecretsBus {
    GDBusConnection* connection = nullptr;
    std::string error;
    SecretsBus() {
        GError* e = nullptr;
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &e);
        if (address) {
            connection = g_dbus_connection_new_for_address_sync(
                address,
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, &e);
            g_free(address);
        }
        if (e) {
            error = e->message;
            g_error_free(e);
        }
    }
    ~SecretsBus() {
        if (connection) {
            (void)g_dbus_connection_close_sync(connection, nullptr, nullptr);
            g_object_unref(connection);
        }
    }
    // The reply, or null with `error` set.
    GVariant* call(const char* path, const char* interface, const char* method, GVariant* args) {
        GError* e = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(connection, kSecrets, path, interface, method, args, nullptr,
                                                      G_DBUS_CALL_FLAGS_NONE, 20000, nullptr, &e);
        if (e) {
            error = e->message;
            g_error_free(e);
        }
        return reply;
    }
};

// Polls until `ready` holds, and gives up at once when the keyring's bus has
// ended. A loaded machine can take many seconds at each step: the bound only
// ends a test that fails.
bool wait_ready(process::Child& daemon, const std::function<bool()>& ready) {
    for (const auto until = std::chrono::steady_clock::now() + 90s; std::chrono::steady_clock::now() < until;) {
        if (ready()) return true;
        if (auto ended = daemon.try_wait(); !ended || *ended) break;
        std::this_thread::sleep_for(50ms);
    }
    return ready();
}

}  // namespace


void KeyringTest::lock_login() {
    SecretsBus secrets;
    ASSERT_TRUE(secrets.connection) << secrets.error;
    const gchar* objects[] = {kLogin, nullptr};
    GVariant* reply = secrets.call(kSecretsPath, "org.freedesktop.Secret.Service", "Lock",
                               g_variant_new("(^ao)", objects));
    ASSERT_TRUE(reply) << secrets.error;
    g_variant_unref(reply);
    ASSERT_TRUE(login_locked());
}

void KeyringTest::unlock_login() {
    SecretsBus secrets;
    ASSERT_TRUE(secrets.connection) << secrets.error;
    GVariant* opened = secrets.call(kSecretsPath, "org.freedesktop.Secret.Service", "OpenSession",
                                g_variant_new("(sv)", "plain", g_variant_new_string("")));
    ASSERT_TRUE(opened) << secrets.error;
    const gchar* session = nullptr;
    g_variant_get(opened, "(v&o)", nullptr, &session);
    const std::string session_path = session;
    g_variant_unref(opened);
    GVariant* master = g_variant_new(
        "(o@ay@ays)", session_path.c_str(), g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, kPassword, std::strlen(kPassword), 1), "text/plain");
    GVariant* reply = secrets.call(kSecretsPath, "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
                               "UnlockWithMasterPassword", g_variant_new("(o@(oayays))", kLogin, master));
    ASSERT_TRUE(reply) << secrets.error;
    g_variant_unref(reply);
    ASSERT_FALSE(login_locked());
}

bool KeyringTest::login_locked() {
    SecretsBus secrets;
    if (!secrets.connection) return false;
    GVariant* reply = secrets.call(kLogin, "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"));
    if (!reply) return false;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    const bool locked = g_variant_get_boolean(value);
    g_variant_unref(value);
    g_variant_unref(reply);
    return locked;
}

void KeyringTest::TearDown() {
    if (daemon) daemon->terminate();
    bus.reset();
    TempHomeTest::TearDown();
}

void KeyringTest::start_keyring(bool unlock) {
    const fs::path address = root() / "bus-address";
    // A runtime folder of its own: daemons of tests running side by side
    // must not find each other's control socket.
    const fs::path runtime = root() / "runtime";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    const std::string script = "export XDG_RUNTIME_DIR='" + runtime.string() + "'\n" +
                               "printf '%s' \"$DBUS_SESSION_BUS_ADDRESS\" > '" + address.string() + "'\n" +
                               (unlock ? "printf 'test-password' | gnome-keyring-daemon --foreground --unlock"
                                       : "gnome-keyring-daemon --foreground </dev/null") +
                               " --components=secrets >/dev/null 2>&1\n";
    // A bus that starts nothing on demand: a call that came before our daemon
    // owned the secrets name would otherwise start a second daemon, one
    // without the password, whose login collection stays locked.
    const fs::path config = root() / "session.conf";
    write_file(config,
               "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig>\n  <type>session</type>\n  <listen>unix:tmpdir=/tmp</listen>\n"
               "  <auth>EXTERNAL</auth>\n  <policy context=\"default\">\n"
               "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n    <allow eavesdrop=\"true\"/>\n"
               "    <allow own=\"*\"/>\n  </policy>\n</busconfig>\n");
    process::Command c("dbus-run-session", {"--config-file=" + config.string(), "--", "sh", "-c", script});
    c.err = process::Stdio::null();
    auto child = process::Child::start(std::move(c));
    ASSERT_TRUE(child) << child.error().message;
    daemon.emplace(std::move(*child));
    ASSERT_TRUE(wait_ready(*daemon, [&] { return fs::exists(address); }));
    bus = std::make_unique<ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", read_file(address));
    // A call that reaches the daemon before it has made the login keyring
    // from the password leaves that collection missing for good, so wait
    // for the file first.
    if (unlock) {
        const fs::path login = data_home() / "keyrings" / "login.keyring";
        ASSERT_TRUE(wait_ready(*daemon, [&] { return fs::exists(login); }));
    }
    // Ready once it answers on the bus, asked without the app's own bound of
    // a few seconds, which a loaded machine can outlast at every try.
    ASSERT_TRUE(wait_ready(*daemon, [] {
        SecretsBus secrets;
        if (!secrets.connection) return false;
        GVariant* reply = secrets.call(kSecretsPath, "org.freedesktop.DBus.Peer", "Ping", nullptr);
        if (reply) g_variant_unref(reply);
        return reply != nullptr;
    }));
    access::SecretVault probe{std::string(access::kService)};
    ASSERT_TRUE(probe.available());
    if (!unlock) return;
    // The login collection is made from the password a moment after the
    // service answers: the first store that goes through says it is there.
    Status made = fail("not tried");
    ASSERT_TRUE(wait_ready(*daemon, [&] { return bool(made = probe.set("ready-probe", "ready")); }))
        << made.error().message;
    ASSERT_TRUE(probe.remove("ready-probe"));
}

}  // namespace corvex::test
