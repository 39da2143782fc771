#include "cloud/key_binders.hpp"

#include <memory>

#include "base/slot.hpp"

namespace corvex::cloud_connect {
namespace {

// None: no key can be loaded and none is bound.
Slot<std::shared_ptr<const KeyBinders>> g_binders{"cloud/key_binders", nullptr};

// The filled binders, taken under the slot's lock and called outside it.
std::shared_ptr<const KeyBinders> held_binders() { return g_binders.get(); }

}  // namespace

void set_key_binders(KeyBinders binders) { g_binders.fill(std::make_shared<const KeyBinders>(std::move(binders))); }

void testing::reset_key_binders() { g_binders.reset(); }

Result<KeyOffer> key_offer(Bindable kind) {
    auto b = held_binders();
    if (!b || !b->offer) return fail("The signing keys are not available.");
    return b->offer(kind);
}

bool key_bound(Bindable kind, std::string_view key_id) {
    auto b = held_binders();
    return b && b->is_bound && b->is_bound(kind, key_id);
}

void mark_key_bound(Bindable kind, std::string_view key_id) {
    if (auto b = held_binders(); b && b->mark_bound) b->mark_bound(kind, key_id);
}

Result<bool> forget_cleared_key(Bindable kind) {
    auto b = held_binders();
    if (!b || !b->forget_cleared) return false;
    return b->forget_cleared(kind);
}

void unbind_all_keys() {
    if (auto b = held_binders(); b && b->unbind_all) b->unbind_all();
}

void reset_damaged_keys() {
    if (auto b = held_binders(); b && b->reset_if_damaged) b->reset_if_damaged();
}

}  // namespace corvex::cloud_connect
