/*
 * Forwards the sign-in's questions about signing keys to the callbacks its caller handed in,
 * testing each one first because calling an empty std::function throws.
 */
#include "cloud/key_binders.hpp"

namespace corvex::cloud_connect {

Result<KeyOffer> key_offer(const KeyBinders& keys, Bindable kind) {
    if (!keys.offer) return fail("The signing keys are not available.");
    return keys.offer(kind);
}

bool key_bound(const KeyBinders& keys, Bindable kind, std::string_view key_id) {
    return keys.is_bound && keys.is_bound(kind, key_id);
}

void mark_key_bound(const KeyBinders& keys, Bindable kind, std::string_view key_id) {
    if (keys.mark_bound) keys.mark_bound(kind, key_id);
}

Result<bool> forget_cleared_key(const KeyBinders& keys, Bindable kind) {
    // False is also the answer for "none was stored", so a caller without keys sees no error here.
    if (!keys.forget_cleared) return false;
    return keys.forget_cleared(kind);
}

void unbind_all_keys(const KeyBinders& keys) {
    if (keys.unbind_all) keys.unbind_all();
}

void reset_damaged_keys(const KeyBinders& keys) {
    if (keys.reset_if_damaged) keys.reset_if_damaged();
}

}  // namespace corvex::cloud_connect
