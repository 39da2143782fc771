// Binding the device keys to the person's team: the binding statement and
// its signature, the bound state kept in the origin files, and forgetting a
// key the team cleared. The cloud link calls these when it connects.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "chat_key/keys.hpp"
#include "cloud/key_binders.hpp"

namespace corvex::chat_key {

inline constexpr std::string_view kUnreadableInstanceKey = "The key of the computer to pair with could not be read.";

// The kinds the sign-in binds are the sign-in's own names for these keys.
using Bindable = cloud_connect::Bindable;

const KindFacts& facts_of(Bindable kind);

// The statement a key signs to bind itself to the instance key: the kind's
// binding prefix and {"alg","instance_public_key","key_id","public_key","scope"}.
// None when the instance key text is empty or not Base64 (standard padded,
// or URL-safe unpadded).
std::optional<std::string> binding_statement(const KindFacts& facts, const SigningKey& key,
                                             std::string_view instance_public_key);

// The binding signature; no lock.
[[nodiscard]] Result<std::string> bind_signature_with(const KindFacts& facts, const SigningKey& key,
                                                      std::string_view instance_public_key);

// The task pickup key's offer for binding; `sign` owns its copy of the key,
// which is wiped with the offer.
struct BindOffer {
    std::string public_key_b64;
    std::string key_id;
    std::function<Result<std::string>(std::string_view instance_public_key)> sign;
};
[[nodiscard]] Result<BindOffer> optin_bind_offer_here();

// True when the kind's origin file names `key_id` and holds a non-negative
// integer `bound_at`. Takes `MAKING`.
bool is_bound_here(Bindable kind, std::string_view key_id);
bool is_bound_with(Origin& origin, std::string_view key_id);

// Records the binding; errors are printed as "<label>: <error>". Take `MAKING`.
void mark_bound_here(Bindable kind, std::string_view key_id);
void unbind_here(Bindable kind);
void unbind_all_here();

// Under the caller's hold of `MAKING`. True when written; false when the
// origin file is missing, unreadable or names another key (resp. holds no
// `bound_at`); the write error otherwise.
[[nodiscard]] Result<bool> mark_bound_with(Origin& origin, std::string_view key_id);
[[nodiscard]] Result<bool> unmark_bound_with(Origin& origin);

// Removes a key the person's team cleared (seed, then origin file) and logs
// ".reset". False when no seed was stored (a stray origin file is removed).
[[nodiscard]] Result<bool> forget_cleared_here(Bindable kind);
[[nodiscard]] Result<bool> forget_cleared_with(const KindFacts& facts, SeedStore& seeds, Origin& origin);

// The sign-in's key binders (cloud/key_binders, handed in by its callers)
// over these keys: the chat and task proposal keys loaded or made here, the
// task pickup key's offer, and the bound state, forgetting, unbinding and
// damage check above.
cloud_connect::KeyBinders binders();

}  // namespace corvex::chat_key
