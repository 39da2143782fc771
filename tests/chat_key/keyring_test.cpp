// The device keys on a real Secret Service (gnome-keyring-daemon on a
// private bus): made, found again, kept apart per kind, bound, reset and
// forgotten through the operations the cloud link calls; a seed never
// leaves the keyring.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "access/vault.hpp"
#include "base/base64.hpp"
#include "base/json_parse.hpp"
#include "chat_key/binding.hpp"
#include "chat_key/keys.hpp"
#include "support/keyring.hpp"

namespace corvex::chat_key {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ChatKeyKeyring : public test::KeyringTest {
protected:
    // Whether `needle` shows in any file of the data folder.
    bool in_data_folder(const std::string& needle) const {
        if (!fs::exists(app_data())) return false;
        for (const auto& f : fs::recursive_directory_iterator(app_data()))
            if (f.is_regular_file() && test::read_file(f.path()).find(needle) != std::string::npos) return true;
        return false;
    }
    std::size_t count_in_data_folder(const std::string& needle) const {
        std::size_t n = 0;
        if (!fs::exists(app_data())) return 0;
        for (const auto& f : fs::recursive_directory_iterator(app_data())) {
            if (!f.is_regular_file()) continue;
            const std::string text = test::read_file(f.path());
            for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
        }
        return n;
    }
};

TEST_F(ChatKeyKeyring, MakesFindsAndKeepsKindsApart) {
    start_keyring(true);
    auto chat = this_computer();
    ASSERT_TRUE(chat) << chat.error().message;
    auto again = this_computer();
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(again->key_id(), chat->key_id());
    auto propose = task_propose_this_computer();
    auto optin = optin_this_computer();
    ASSERT_TRUE(propose && optin);
    EXPECT_NE(propose->key_id(), chat->key_id());
    EXPECT_NE(optin->key_id(), propose->key_id());
    // Each seed sits under its kind's service and account.
    access::SecretVault chat_vault{std::string(CHAT_KIND.service), 20s};
    const auto seed = chat_vault.get(std::string(CHAT_KIND.account));
    ASSERT_TRUE(seed);
    EXPECT_EQ(stored_key(*seed)->key_id(), chat->key_id());
    EXPECT_FALSE(in_data_folder(*seed));

    // Bound, then taken back by the managed enrolment.
    EXPECT_FALSE(is_bound_here(Bindable::Chat, chat->key_id()));
    mark_bound_here(Bindable::Chat, chat->key_id());
    EXPECT_TRUE(is_bound_here(Bindable::Chat, chat->key_id()));
    unbind_all_here();
    EXPECT_FALSE(is_bound_here(Bindable::Chat, chat->key_id()));

    auto offer = optin_bind_offer_here();
    ASSERT_TRUE(offer) << offer.error().message;
    EXPECT_EQ(offer->key_id, optin->key_id());
    EXPECT_EQ(offer->public_key_b64.size(), 43u);
    auto signature = offer->sign("AAAA");
    ASSERT_TRUE(signature);
    EXPECT_EQ(signature->size(), 86u);

    // Cleared by the team: the next use makes a new key.
    auto forgot = forget_cleared_here(Bindable::TaskPropose);
    ASSERT_TRUE(forgot && *forgot);
    auto fresh = task_propose_this_computer();
    ASSERT_TRUE(fresh);
    EXPECT_NE(fresh->key_id(), propose->key_id());
}

TEST_F(ChatKeyKeyring, AMarkerSeedNeverLeavesTheKeyring) {
    start_keyring(true);
    const std::string marker = base64::encode_url("marker-seed-for-the-leak-test-32");
    ASSERT_EQ(marker.size(), 43u);
    access::SecretVault chat_vault{std::string(CHAT_KIND.service), 20s};
    ASSERT_TRUE(chat_vault.set(std::string(CHAT_KIND.account), marker));

    testing::internal::CaptureStderr();
    auto refused = this_computer();  // no origin file names it
    reset_this_computer_if_damaged();
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, CHAT_KIND.damaged_text);
    EXPECT_EQ(refused.error().message.find(marker), std::string::npos);
    EXPECT_EQ(refused.error().detail.find(marker), std::string::npos);
    EXPECT_EQ(err.find(marker), std::string::npos);
    EXPECT_FALSE(in_data_folder(marker));
    EXPECT_FALSE(in_data_folder("marker-seed-for"));
    EXPECT_TRUE(in_data_folder("chat_key.unrecorded"));
    EXPECT_TRUE(in_data_folder("chat_key.reset"));
    // Reset removed it; the next load makes a new key.
    EXPECT_EQ(chat_vault.get(std::string(CHAT_KIND.account)), std::nullopt);
    auto made = this_computer();
    ASSERT_TRUE(made) << made.error().message;
    EXPECT_FALSE(in_data_folder(*chat_vault.get(std::string(CHAT_KIND.account))));
}

// Whether `signature` is the Ed25519 signature of `message` under `public_key`.
bool verifies(const std::array<unsigned char, 32>& public_key, std::string_view message, std::string_view signature) {
    EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size());
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const bool ok = key && ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
                    EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return ok;
}

// A locked keyring is no empty one: the load is refused, the origin file of
// the stored key stays, and once unlocked the same key signs again.
TEST_F(ChatKeyKeyring, ALockedKeyringKeepsTheKeyItHolds) {
    start_keyring(true);
    auto first = this_computer();
    ASSERT_TRUE(first) << first.error().message;
    const fs::path origin = app_data() / std::string(CHAT_KIND.origin_file);
    const std::string recorded = test::read_file(origin);

    lock_login();
    auto locked = this_computer();
    ASSERT_FALSE(locked) << "a key was loaded from a locked keyring";
    EXPECT_EQ(locked.error().message, CHAT_KIND.no_vault_text);
    EXPECT_EQ(test::read_file(origin), recorded);

    unlock_login();
    auto again = this_computer();
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(again->key_id(), first->key_id());
    EXPECT_EQ(test::read_file(origin), recorded);
    auto signature = again->key().sign("a team message");
    ASSERT_TRUE(signature);
    EXPECT_TRUE(verifies(first->key().public_key(), "a team message", *signature));
    EXPECT_EQ(count_in_data_folder("chat_key.created"), 1u) << "one key was ever made";
}

TEST_F(ChatKeyKeyring, NoSessionBus) {
    test::ScopedEnv nowhere("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root() / "no-bus").string());
    auto chat = this_computer();
    ASSERT_FALSE(chat);
    EXPECT_EQ(chat.error().message, CHAT_KIND.no_vault_text);
    auto optin = optin_this_computer();
    ASSERT_FALSE(optin);
    EXPECT_EQ(optin.error().message, OPTIN_KIND.no_vault_text);
    EXPECT_FALSE(fs::exists(app_data() / std::string(CHAT_KIND.origin_file)));
    EXPECT_FALSE(fs::exists(app_data() / std::string(OPTIN_KIND.origin_file)));
}

}  // namespace
}  // namespace corvex::chat_key
