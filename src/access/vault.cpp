/*
 * Stores, finds and removes secrets in the desktop's Secret Service and hands out the shared
 * vault. SecretVault's methods check the name first, then run the blocking libsecret or D-Bus work
 * through vault_bounded on a detached thread. Inputs are captured by copy and results go into a
 * shared_ptr, because an operation that outlives its limit may still be running after the method
 * has returned. A result may therefore be read only when vault_bounded answered true.
 */
#include "access/vault.hpp"

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gio/gio.h>
#include <libsecret/secret.h>

#include "base/utf8.hpp"

namespace corvex::access {

namespace {

using namespace std::chrono_literals;

// The memset leaves the attribute after `key` with a null name, which ends libsecret's list. The
// schema is static, so the pointer stays good for a thread left behind. Items are matched by
// schema name and both attributes; renaming one of these would leave stored keys unfound.
const SecretSchema* vault_schema() {
    static const SecretSchema schema = [] {
        SecretSchema s;
        std::memset(&s, 0, sizeof s);
        s.name = "com.corvex.workspace.Key";
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0].name = "service";
        s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        s.attributes[1].name = "key";
        s.attributes[1].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        return s;
    }();
    return &schema;
}

// Takes over the error and frees it, so callers must not use it afterwards. Null is allowed and
// gives "unknown failure".
std::string keyring_error(GError* error) {
    std::string text = error && error->message ? error->message : "unknown failure";
    if (error) g_error_free(error);
    return "System keyring: " + text;
}

// What one bounded call gives back.
struct VaultCallState {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
};

// Runs `op` (given a cancellable) on a thread of its own and waits up to
// `limit`. Past the limit the call is cancelled; it answers false then. The
// thread owns what it shares, so a call that ignores the cancel cannot harm
// the caller.
template <class Op>
bool vault_bounded(std::chrono::milliseconds limit, Op op) {
    auto state = std::make_shared<VaultCallState>();
    GCancellable* cancel = g_cancellable_new();
    // One reference for the thread and one for this function, so either can finish first and
    // release its own.
    g_object_ref(cancel);
    std::thread([state, cancel, op = std::move(op)]() mutable {
        op(cancel);
        g_object_unref(cancel);
        // Setting `done` under the mutex after `op` has returned makes what `op` wrote visible to
        // a caller that sees the flag.
        std::lock_guard lock(state->mutex);
        state->done = true;
        state->done_cv.notify_all();
    }).detach();
    std::unique_lock lock(state->mutex);
    bool finished = state->done_cv.wait_for(lock, limit, [&] { return state->done; });
    if (!finished) {
        g_cancellable_cancel(cancel);
        // A cancelled call returns at once; give it a moment, then leave it.
        (void)state->done_cv.wait_for(lock, 2s, [&] { return state->done; });
    }
    g_object_unref(cancel);
    // This is the result of the first wait: work that ends in the two extra seconds still counts
    // as unanswered. A 5 s limit can thus hold the caller for about 7 s.
    return finished;
}

// Rounds up to whole seconds, so 1500 ms reads as 2 and a limit of 1 ms as 1, not 0.
std::string timeout_text(std::chrono::milliseconds limit) {
    return fmt::format("System keyring: no answer within {} s (is it waiting to be unlocked?)",
                       (limit.count() + 999) / 1000);
}

// Counts 2 for a character from U+10000 up and 1 otherwise. SIZE_MAX for undecodable text would
// wrap in check_name's sum, so the utf8::valid tests there have to come first.
std::size_t utf16_units(std::string_view text) {
    std::size_t n = 0, pos = 0;
    while (pos < text.size()) {
        auto c = utf8::next(text, pos);
        if (!c) return SIZE_MAX;
        n += *c >= 0x10000 ? 2 : 1;
    }
    return n;
}

std::mutex g_keychain_mutex;
std::shared_ptr<Vault> g_keychain;

}  // namespace

// A NUL is refused because names are passed on as C strings, where everything after it would be
// cut off. With the service "Corvex" (6 units) and the colon, 32760 units are left for the key
// name.
Status check_name(std::string_view service, std::string_view key) {
    if (key.empty() || key.find('\0') != std::string_view::npos || service.find('\0') != std::string_view::npos ||
        !utf8::valid(key) || !utf8::valid(service))
        return fail(std::string(kBadName));
    // The label "<service>:<key>" with a terminator fits 32768 UTF-16 units.
    if (utf16_units(service) + 1 + utf16_units(key) > 32767) return fail(std::string(kBadName));
    return {};
}

std::string too_long_text() { return fmt::format("The system keyring keeps at most {} bytes per key.", kMaxValueBytes); }

Status check_value(std::string_view value) {
    if (value.empty()) return fail(std::string(kEmptyValue));
    if (value.size() > kMaxValueBytes) return fail(too_long_text());
    return {};
}

SecretVault::SecretVault(std::string service, std::chrono::milliseconds limit)
    : m_service(std::move(service)), m_limit(limit) {}

std::optional<std::string> SecretVault::get(const std::string& key) { return get_within(key, m_limit); }

std::optional<std::string> SecretVault::get_within(const std::string& key, std::chrono::milliseconds limit) {
    auto found = lookup_within(key, limit);
    if (!found) return std::nullopt;
    return std::move(*found);
}

Result<std::optional<std::string>> SecretVault::lookup(const std::string& key) { return lookup_within(key, m_limit); }

Result<std::optional<std::string>> SecretVault::lookup_within(const std::string& key, std::chrono::milliseconds limit) {
    // `set` refuses the same names, so it cannot have stored an item under one: the answer is "not
    // there", not an error.
    if (!check_name(m_service, key)) return std::optional<std::string>{};
    struct Found {
        std::optional<std::string> value;
        bool locked = false;
        std::optional<std::string> error;
    };
    auto found = std::make_shared<Found>();
    const bool finished = vault_bounded(limit, [service = m_service, key, found](GCancellable* cancel) {
        GError* error = nullptr;
        SecretService* secrets = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, cancel, &error);
        if (!secrets) {
            found->error = keyring_error(error);
            return;
        }
        GHashTable* attributes =
            secret_attributes_build(vault_schema(), "service", service.c_str(), "key", key.c_str(), nullptr);
        // Locked items match too; the unlock is asked for once, and an item
        // that stays locked is told apart from one that is not there, since a
        // caller may otherwise make a new one over it.
        GList* items = secret_service_search_sync(
            secrets, vault_schema(), attributes,
            static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS),
            cancel, &error);
        g_hash_table_unref(attributes);
        g_object_unref(secrets);
        if (error) {
            g_list_free_full(items, g_object_unref);
            found->error = keyring_error(error);
            return;
        }
        // Goes on past locked and unreadable items until one gives a value, so a usable item in
        // another collection still wins.
        for (GList* at = items; at && !found->value; at = at->next) {
            SecretItem* item = SECRET_ITEM(at->data);
            if (secret_item_get_locked(item)) {
                found->locked = true;
                continue;
            }
            SecretValue* value = secret_item_get_secret(item);
            if (!value) {
                // Unlocked, yet its secret did not come with the search: it is
                // there, so this is no "nothing stored" either.
                found->error = "System keyring: the item's secret could not be read.";
                continue;
            }
            gsize length = 0;
            const gchar* bytes = secret_value_get(value, &length);
            // The bytes belong to `value`, so they are copied before the unref. An empty or
            // non-UTF-8 secret is passed over without an error and by itself reads as nothing
            // stored.
            if (bytes && length > 0) {
                std::string text(bytes, length);
                if (utf8::valid(text)) found->value = std::move(text);
            }
            secret_value_unref(value);
        }
        g_list_free_full(items, g_object_unref);
    });
    // Tested first, since after a timeout the thread may still be writing to `found`. Then a value
    // outranks errors and locks met on other items, and an error outranks a lock.
    if (!finished) return fail(timeout_text(limit));
    if (found->value) return std::move(found->value);
    if (found->error) return fail(*found->error);
    if (found->locked) return fail(std::string(kVaultLocked));
    return std::optional<std::string>{};
}

// `outcome` stays none on success. Storing under the same attributes replaces the item in the
// default collection, so a second `set` for a key does not add another there.
Status SecretVault::set(const std::string& key, const std::string& value) {
    TRY_VOID(check_name(m_service, key));
    TRY_VOID(check_value(value));
    auto outcome = std::make_shared<std::optional<std::string>>();
    const std::string label = m_service + ":" + key;
    const bool finished = vault_bounded(m_limit, [service = m_service, key, value, label, outcome](GCancellable* cancel) {
        SecretValue* secret = secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain");
        GError* error = nullptr;
        const gboolean ok =
            secret_password_store_binary_sync(vault_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret, cancel,
                                              &error, "service", service.c_str(), "key", key.c_str(), nullptr);
        secret_value_unref(secret);
        if (!ok || error) *outcome = keyring_error(error);
    });
    if (!finished) return fail(timeout_text(m_limit));
    if (*outcome) return fail(**outcome);
    return {};
}

Status SecretVault::remove(const std::string& key) {
    TRY_VOID(check_name(m_service, key));
    auto outcome = std::make_shared<std::optional<std::string>>();
    const bool finished = vault_bounded(m_limit, [service = m_service, key, outcome](GCancellable* cancel) {
        GError* error = nullptr;
        // False without an error: nothing was stored, which is success.
        (void)secret_password_clear_sync(vault_schema(), cancel, &error, "service", service.c_str(), "key",
                                         key.c_str(), nullptr);
        if (error) *outcome = keyring_error(error);
    });
    if (!finished) return fail(timeout_text(m_limit));
    if (*outcome) return fail(**outcome);
    return {};
}

bool SecretVault::available() {
    if (!check_name(m_service, "\x01probe")) return false;
    auto answered = std::make_shared<bool>(false);
    // Uses 5 s of its own instead of m_limit, as a ping does not wait for an unlock; the ping
    // itself gives up after 3000 ms.
    const bool finished = vault_bounded(5s, [answered](GCancellable* cancel) {
        GError* error = nullptr;
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, cancel, &error);
        if (!address) {
            if (error) g_error_free(error);
            return;
        }
        // A private connection, so closing it below leaves the process's shared session bus
        // connection alone.
        GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, cancel, &error);
        g_free(address);
        if (!bus) {
            if (error) g_error_free(error);
            return;
        }
        // Ping returns no data, so the arrival of a reply is the whole answer. With no flag
        // against it, the bus may start the service for this call.
        GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                                      "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr,
                                                      G_DBUS_CALL_FLAGS_NONE, 3000, cancel, &error);
        if (reply) {
            *answered = true;
            g_variant_unref(reply);
        }
        if (error) g_error_free(error);
        (void)g_dbus_connection_close_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
    });
    // `finished` comes first so that `*answered` is not read while a late thread may write it.
    return finished && *answered;
}

// The vault is made on first use. Callers share ownership, so one they hold stays alive when
// set_keychain installs another.
std::shared_ptr<Vault> keychain() {
    std::lock_guard lock(g_keychain_mutex);
    if (!g_keychain) g_keychain = std::make_shared<SecretVault>(std::string(kService));
    return g_keychain;
}

namespace testing {
void set_keychain(std::shared_ptr<Vault> vault) {
    std::lock_guard lock(g_keychain_mutex);
    g_keychain = std::move(vault);
}
}  // namespace testing

}  // namespace corvex::access
