// The key store every holder of keys and secrets is written against, and the
// app's own: the desktop's Secret Service (the system keyring). Nothing of a
// key is ever written to the app's files.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace corvex::access {

// The key store's name as the person sees it.
inline constexpr std::string_view kVaultName = "system keyring";
inline constexpr std::string_view kVaultMissing =
    "API keys need the system keyring (Secret Service), and it did not answer. Corvex stores no keys elsewhere.";
inline constexpr std::string_view kBadName = "Not a name the system keyring takes.";
inline constexpr std::string_view kEmptyValue = "The key is empty. Paste the whole key.";
inline constexpr std::size_t kMaxValueBytes = 2560;
// The service every item of this app is kept under.
inline constexpr std::string_view kService = "Corvex";
// What `lookup` fails with when the item's collection stays locked.
inline constexpr std::string_view kVaultLocked = "System keyring: the keyring is locked.";

class Vault {
public:
    virtual ~Vault() = default;
    // The stored text; none when missing, unreadable, empty or not UTF-8,
    // and also when the store could not say (see `lookup`).
    virtual std::optional<std::string> get(const std::string& key) = 0;
    // As `get`, but a store that could not say whether the item is there
    // (locked and not unlocked, the unlock prompt dismissed, no answer in
    // time, its own failure) answers an error instead of none, so a caller
    // that would make a new item in place of a missing one can hold back.
    [[nodiscard]] virtual Result<std::optional<std::string>> lookup(const std::string& key) { return get(key); }
    // Creates or replaces the item.
    [[nodiscard]] virtual Status set(const std::string& key, const std::string& value) = 0;
    // Removing a missing item succeeds.
    [[nodiscard]] virtual Status remove(const std::string& key) = 0;
    // Whether the store answers at all.
    virtual bool available() = 0;
};

// The name and value rules every vault keeps: a key name that is empty,
// holds a NUL, is not UTF-8 or makes a label (service, ":", name) longer than
// 32767 UTF-16 units is refused; a value must be 1 to 2560 bytes.
[[nodiscard]] Status check_name(std::string_view service, std::string_view key);
[[nodiscard]] Status check_value(std::string_view value);
// "The system keyring keeps at most 2560 bytes per key."
std::string too_long_text();

// The Secret Service through libsecret. Items use the schema
// "com.corvex.workspace.Key" with the attributes `service` and `key`, are
// labelled "<service>:<key>" and go to the default collection. Each call is
// bounded by `limit`, since the service may wait for the person to unlock.
class SecretVault final : public Vault {
public:
    explicit SecretVault(std::string service, std::chrono::milliseconds limit = std::chrono::seconds(60));
    std::optional<std::string> get(const std::string& key) override;
    // Searches every collection, asks once to unlock the item's collection
    // when it is locked, and fails with "System keyring: ..." when it stays
    // locked, the request fails or `limit` passes.
    Result<std::optional<std::string>> lookup(const std::string& key) override;
    Status set(const std::string& key, const std::string& value) override;
    Status remove(const std::string& key) override;
    // A Secret Service answers a ping on the session bus (nothing is
    // unlocked and nobody is asked).
    bool available() override;

    // `get` with a limit of its own (a session start waits less than the
    // settings page).
    std::optional<std::string> get_within(const std::string& key, std::chrono::milliseconds limit);
    [[nodiscard]] Result<std::optional<std::string>> lookup_within(const std::string& key,
                                                                   std::chrono::milliseconds limit);

private:
    std::string m_service;
    std::chrono::milliseconds m_limit;
};

// The app's key store: the system keyring under "Corvex". Tests replace it.
std::shared_ptr<Vault> keychain();

namespace testing {
// Installs `vault` as `keychain()` (null: the system keyring again).
void set_keychain(std::shared_ptr<Vault> vault);
}  // namespace testing

}  // namespace corvex::access
