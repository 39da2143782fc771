// A real Secret Service for tests: gnome-keyring-daemon on a private session
// bus (dbus-run-session) with a temporary HOME and runtime folder, so
// nothing reaches the person's own keyring. The daemon and its bus end with
// the test.
#pragma once

#include <memory>
#include <optional>

#include "platform/process.hpp"
#include "support/fixtures.hpp"

namespace corvex::test {

class KeyringTest : public TempHomeTest {
protected:
    void TearDown() override;
    // Starts the keyring on a bus of its own; `unlock`: with an unlocked
    // login collection (empty password), else with none. Waits until the
    // service answers (and, unlocked, until an item can be stored).
    void start_keyring(bool unlock);
    // Locks the login collection, as the desktop does on a screen lock.
    void lock_login();
    // Unlocks it with the password `start_keyring` gave, without a prompt
    // (gnome-keyring's own interface for its tools).
    void unlock_login();
    // Whether the login collection is locked now.
    bool login_locked();

    std::optional<process::Child> daemon;
    std::unique_ptr<ScopedEnv> bus;
};

}  // namespace corvex::test
