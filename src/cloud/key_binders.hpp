// How the sign-in reaches this computer's signing keys. The keys and their
// bound state are chat_key/'s, which keeps its seeds in a session folder's
// vault, above the cloud; the callers of the sign-in and the enrollment hand
// in `chat_key::binders()`. With an empty member no key can be loaded, none
// is bound, and marking, forgetting, unbinding and the damage check do
// nothing.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace corvex::cloud_connect {

// The keys a sign-in binds.
enum class Bindable { Chat = 0, TaskPropose = 1, Optin = 2 };

// One key ready for binding; `sign` signs the binding statement over an
// instance key with its own copy of the key.
struct KeyOffer {
    std::string public_key_b64;
    std::string key_id;
    std::function<Result<std::string>(std::string_view instance_public_key)> sign;
};

// What the owner of the keys answers to the sign-in.
struct KeyBinders {
    // Loads (or makes) the key of `kind`.
    std::function<Result<KeyOffer>(Bindable kind)> offer;
    // Whether `key_id` is recorded as bound.
    std::function<bool(Bindable kind, std::string_view key_id)> is_bound;
    // Records the binding; failures are the owner's to print.
    std::function<void(Bindable kind, std::string_view key_id)> mark_bound;
    // Removes a key the team cleared; false when none was stored.
    std::function<Result<bool>(Bindable kind)> forget_cleared;
    // Forgets every binding (a new team).
    std::function<void()> unbind_all;
    // Removes damaged keys before a sign-in.
    std::function<void()> reset_if_damaged;
};

// The binders' answers (see the header comment for an empty member).
[[nodiscard]] Result<KeyOffer> key_offer(const KeyBinders& keys, Bindable kind);
bool key_bound(const KeyBinders& keys, Bindable kind, std::string_view key_id);
void mark_key_bound(const KeyBinders& keys, Bindable kind, std::string_view key_id);
[[nodiscard]] Result<bool> forget_cleared_key(const KeyBinders& keys, Bindable kind);
void unbind_all_keys(const KeyBinders& keys);
void reset_damaged_keys(const KeyBinders& keys);

}  // namespace corvex::cloud_connect
