#include "support/keyring.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "access/vault.hpp"

namespace corvex::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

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
    for (int i = 0; i < 100 && !fs::exists(address); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(fs::exists(address));
    bus = std::make_unique<ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", read_file(address));
    // A call that reaches the daemon before it has made the login keyring
    // from the password leaves that collection missing for good, so wait
    // for the file first.
    if (unlock) {
        const fs::path login = data_home() / "keyrings" / "login.keyring";
        for (const auto until = std::chrono::steady_clock::now() + 30s;
             !fs::exists(login) && std::chrono::steady_clock::now() < until;)
            std::this_thread::sleep_for(50ms);
        ASSERT_TRUE(fs::exists(login));
    }
    access::SecretVault probe{std::string(access::kService)};
    for (const auto until = std::chrono::steady_clock::now() + 30s;
         !probe.available() && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(probe.available());
    if (!unlock) return;
    // The login collection is made from the password a moment after the
    // service answers.
    // A loaded machine can take seconds more, so wait on a deadline.
    Status made = fail("not tried");
    for (const auto until = std::chrono::steady_clock::now() + 30s;
         !(made = probe.set("ready-probe", "ready")) && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(made) << made.error().message;
    ASSERT_TRUE(probe.remove("ready-probe"));
}

}  // namespace corvex::test
