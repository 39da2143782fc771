// The vault against a real Secret Service: gnome-keyring-daemon on a private
// session bus (dbus-run-session), with a temporary HOME. Nothing here reaches
// the person's own keyring.
#include "access/vault.hpp"

#include <gtest/gtest.h>

#include <libsecret/secret.h>

#include <cstring>
#include <thread>

#include "platform/process.hpp"
#include "support/fixtures.hpp"
#include "support/keyring.hpp"

namespace corvex::access {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Adds a way to plant an item past SecretVault, with contents that SecretVault::set would not
// write, such as an empty value. The keyring itself is started, locked and unlocked through the
// base fixture, so a test has to call start_keyring before it uses store_raw.
class AccessKeyring : public test::KeyringTest {
protected:
    // Stores raw bytes under our schema as another program could.
    static bool store_raw(const std::string& key, const std::string& bytes) {
        SecretSchema schema;
        // libsecret reads the attribute array up to the first entry with a null name. Zeroing the
        // struct supplies that end after "key" and leaves the flags at none, so the schema name
        // takes part in matching too.
        std::memset(&schema, 0, sizeof schema);
        schema.name = "com.corvex.workspace.Key";
        schema.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        schema.attributes[1] = {"key", SECRET_SCHEMA_ATTRIBUTE_STRING};
        // The length is passed explicitly, so an empty string is stored as zero bytes and nothing
        // depends on a terminator.
        SecretValue* value = secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()), "text/plain");
        GError* error = nullptr;
        // The attributes are variadic name and value pairs closed by a null pointer; without that
        // last argument the call would read on past its arguments.
        const gboolean ok = secret_password_store_binary_sync(&schema, SECRET_COLLECTION_DEFAULT, "Corvex:raw", value,
                                                              nullptr, &error, "service", "Corvex", "key", key.c_str(),
                                                              nullptr);
        // The reference from secret_value_new still belongs to this function after the store,
        // whether it worked or not.
        secret_value_unref(value);
        if (error) g_error_free(error);
        return ok;
    }

};

TEST_F(AccessKeyring, RoundTripLimitsAndDeletes) {
    start_keyring(true);
    SecretVault vault{std::string(kService), 20s};
    EXPECT_EQ(vault.get("anthropic"), std::nullopt);
    ASSERT_TRUE(vault.set("anthropic", "sk-first-12345"));
    // A second set under the same name replaces the value: the get below sees only the newer one.
    ASSERT_TRUE(vault.set("anthropic", "sk-second-12345"));
    EXPECT_EQ(vault.get("anthropic"), "sk-second-12345");
    EXPECT_EQ(vault.get("openai"), std::nullopt);

    const std::string most(2560, 'k');
    ASSERT_TRUE(vault.set("big", most));
    EXPECT_EQ(vault.get("big"), most);
    // One byte over the limit, 2561, is refused as a whole. The get that follows shows that the
    // earlier 2560 bytes were neither cut nor cleared.
    auto refused = vault.set("big", most + "k");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "The system keyring keeps at most 2560 bytes per key.");
    EXPECT_EQ(vault.get("big"), most);
    // Measured in bytes: 1281 two-byte characters are 2562 bytes.
    std::string wide;
    for (int i = 0; i < 1281; ++i) wide += "\xc3\xa9";
    EXPECT_FALSE(vault.set("wide", wide));
    EXPECT_EQ(vault.set("anthropic", "").error().message, kEmptyValue);
    EXPECT_EQ(vault.set("", "v").error().message, kBadName);
    // The explicit length keeps the NUL inside the name. Built from the literal alone, the string
    // would end at "a" and be an ordinary name.
    EXPECT_EQ(vault.set(std::string("a\0b", 3), "v").error().message, kBadName);

    ASSERT_TRUE(vault.remove("anthropic"));
    // Removing a name that is already gone succeeds, so callers need not look first.
    ASSERT_TRUE(vault.remove("anthropic"));
    EXPECT_EQ(vault.get("anthropic"), std::nullopt);
    // The other service's items are apart from ours.
    SecretVault other("Elsewhere", 20s);
    ASSERT_TRUE(other.set("big", "other-value"));
    EXPECT_EQ(vault.get("big"), most);
}

TEST_F(AccessKeyring, ItemsNotUtf8OrEmptyReadAsNothing) {
    start_keyring(true);
    // 0xE9 opens a three-byte sequence in UTF-8, and the "-" after it cannot continue one, so
    // these bytes are not valid text.
    ASSERT_TRUE(store_raw("latin1", "caf\xe9-key"));
    ASSERT_TRUE(store_raw("empty", ""));
    SecretVault vault{std::string(kService), 20s};
    EXPECT_EQ(vault.get("latin1"), std::nullopt);
    EXPECT_EQ(vault.get("empty"), std::nullopt);
}

// A locked collection cannot say what it holds: `lookup` fails for an item
// that is there, while one that no collection holds is still plainly none.
TEST_F(AccessKeyring, LookupTellsALockedItemFromAMissingOne) {
    start_keyring(true);
    SecretVault vault{std::string(kService), 20s};
    ASSERT_TRUE(vault.set("anthropic", "sk-kept-12345"));
    lock_login();
    auto locked = vault.lookup("anthropic");
    // The message is built only when the assertion fails, that is when lookup did return a value;
    // `*locked` is then the optional and `**locked` the key.
    ASSERT_FALSE(locked) << (*locked ? **locked : "none");
    EXPECT_EQ(locked.error().message, kVaultLocked);
    auto missing = vault.lookup("openai");
    ASSERT_TRUE(missing) << missing.error().message;
    EXPECT_EQ(*missing, std::nullopt);
    // `get` folds the locked error into "none", so code that must tell the two apart has to call
    // `lookup`.
    EXPECT_EQ(vault.get("anthropic"), std::nullopt);
    unlock_login();
    auto back = vault.lookup("anthropic");
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, "sk-kept-12345");
}

TEST_F(AccessKeyring, NoBus) {
    // Points the session bus at a socket path under the temporary root, and no keyring is started.
    // `get` still answers with nothing, while lookup, set and remove each report an error; only
    // its prefix is compared.
    test::ScopedEnv nowhere("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root() / "no-bus").string());
    SecretVault vault{std::string(kService), 10s};
    EXPECT_FALSE(vault.available());
    EXPECT_EQ(vault.get("anthropic"), std::nullopt);
    auto looked = vault.lookup("anthropic");
    ASSERT_FALSE(looked);
    EXPECT_TRUE(looked.error().message.starts_with("System keyring: ")) << looked.error().message;
    auto set = vault.set("anthropic", "sk-1234567890");
    ASSERT_FALSE(set);
    EXPECT_TRUE(set.error().message.starts_with("System keyring: ")) << set.error().message;
    auto removed = vault.remove("anthropic");
    ASSERT_FALSE(removed);
    EXPECT_TRUE(removed.error().message.starts_with("System keyring: ")) << removed.error().message;
}

TEST_F(AccessKeyring, NoUnlockedCollection) {
    // With false the daemon runs but has no unlocked collection, so being available does not
    // promise that a set will work.
    start_keyring(false);
    SecretVault vault{std::string(kService), 5s};
    EXPECT_TRUE(vault.available());  // it answers; nothing was unlocked to say so
    auto set = vault.set("anthropic", "sk-1234567890");
    ASSERT_FALSE(set);
    EXPECT_TRUE(set.error().message.starts_with("System keyring: ")) << set.error().message;
    EXPECT_EQ(vault.get("anthropic"), std::nullopt);
}

}  // namespace
}  // namespace corvex::access
