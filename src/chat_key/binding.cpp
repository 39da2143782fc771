/*
 * Signs the statement that ties one of this computer's keys to a service instance, and notes the
 * tie as "bound_at" in the key's origin document. An offer carries the public key and a sign
 * function, which later receives the instance's key; marking is a separate call after that. The
 * _with functions work on what they are handed and take no lock. The _here functions that open an
 * origin hold MAKING from the read to the write, so two changes cannot overwrite each other.
 * binders() hands these operations to cloud_connect.
 */
#include "chat_key/binding.hpp"

#include <cstdio>
#include <memory>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <nlohmann/json.hpp>

#include "base/base64.hpp"

namespace corvex::chat_key {
namespace {

// The label is a view and need not end in a zero byte, so it is printed by its length, which %.*
// takes as an int.
void print_kind_error(const KindFacts& facts, const Error& e) {
    std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(facts.label.size()), facts.label.data(), e.message.c_str());
}

// Only a test: the text goes into the statement as it came, in whichever of the two alphabets it
// uses.
bool is_base64_either(std::string_view text) {
    return base64::decode(text).has_value() || base64::decode_url(text).has_value();
}

}  // namespace

const KindFacts& facts_of(Bindable kind) {
    switch (kind) {
    case Bindable::Chat: return CHAT_KIND;
    case Bindable::TaskPropose: return TASK_PROPOSE_KIND;
    case Bindable::Optin: return OPTIN_KIND;
    }
    return CHAT_KIND;
}

// The text is the kind's prefix followed directly by one line of JSON, its members in alphabetical
// order. The signature covers these exact bytes, so another order or an added space would make a
// different statement.
std::optional<std::string> binding_statement(const KindFacts& facts, const SigningKey& key,
                                             std::string_view instance_public_key) {
    // This test is what allows the value to stand between quotes unescaped below: a quote or
    // backslash is not Base64.
    if (instance_public_key.empty() || !is_base64_either(instance_public_key)) return std::nullopt;
    // Every value is Base64, hex or a fixed word, so nothing needs escaping
    // and this text is already canonical.
    return fmt::format("{}{{\"alg\":\"ed25519\",\"instance_public_key\":\"{}\",\"key_id\":\"{}\",\"public_key\":\"{}\","
                       "\"scope\":\"{}\"}}",
                       facts.bind_prefix, instance_public_key, key.key_id(), key.public_key_b64(), facts.scope);
}

Result<std::string> bind_signature_with(const KindFacts& facts, const SigningKey& key, std::string_view instance_public_key) {
    auto statement = binding_statement(facts, key, instance_public_key);
    // An empty or unreadable instance key ends here, before anything is signed.
    if (!statement) return fail(std::string(kUnreadableInstanceKey));
    return signature_text(key, *statement);
}

Result<std::string> ChatKey::bind_signature(std::string_view instance_public_key) const {
    return bind_signature_with(CHAT_KIND, m_key, instance_public_key);
}

Result<std::string> TaskProposeKey::bind_signature(std::string_view instance_public_key) const {
    return bind_signature_with(TASK_PROPOSE_KIND, m_key, instance_public_key);
}

Result<BindOffer> optin_bind_offer_here() {
    TRY(auto key, optin_this_computer());
    BindOffer offer;
    offer.public_key_b64 = key.public_key_b64();
    offer.key_id = key.key_id();
    // The local key is gone once this returns, so the function holds its own copy; copies of the
    // function share that one through the pointer.
    offer.sign = [held = std::make_shared<const SigningKey>(key.key())](std::string_view instance_public_key) {
        return bind_signature_with(OPTIN_KIND, *held, instance_public_key);
    };
    return offer;
}

bool is_bound_with(Origin& origin, std::string_view key_id) {
    auto doc = origin.read();
    if (!doc || !doc->is_object()) return false;
    auto id = doc->find("key_id");
    // A mark counts only for the key it was made for: after a new key is made, an old key_id here
    // means not bound.
    if (id == doc->end() || !id->is_string() || id->get_ref<const std::string&>() != key_id) return false;
    auto at = doc->find("bound_at");
    if (at == doc->end()) return false;
    // The JSON library keeps integers as signed or unsigned, depending on how they were set, so
    // both are taken: 1700000000 counts either way, while -1, 1.5 and null do not.
    return at->is_number_unsigned() || (at->is_number_integer() && at->get<std::int64_t>() >= 0);
}

bool is_bound_here(Bindable kind, std::string_view key_id) {
    std::lock_guard lock(MAKING);
    auto origin = origin_of(facts_of(kind));
    return is_bound_with(origin, key_id);
}

// False means nothing was written: there is no readable document, or it names another key, as when
// the key was replaced between signing and marking. An error means the write failed.
Result<bool> mark_bound_with(Origin& origin, std::string_view key_id) {
    auto doc = origin.read();
    if (!doc || !doc->is_object()) return false;
    auto id = doc->find("key_id");
    if (id == doc->end() || !id->is_string() || id->get_ref<const std::string&>() != key_id) return false;
    // Replaced in its place when present, else appended; other members stay.
    (*doc)["bound_at"] = unix_now();
    TRY_VOID(origin.write(*doc));
    return true;
}

// Only the mark goes; key_id and the rest stay, so the same key can be marked again. Without a
// mark nothing is written, and a repeated call changes nothing.
Result<bool> unmark_bound_with(Origin& origin) {
    auto doc = origin.read();
    if (!doc || !doc->is_object() || !doc->contains("bound_at")) return false;
    doc->erase("bound_at");
    TRY_VOID(origin.write(*doc));
    return true;
}

void mark_bound_here(Bindable kind, std::string_view key_id) {
    std::lock_guard lock(MAKING);
    const KindFacts& facts = facts_of(kind);
    auto origin = origin_of(facts);
    // Only an error is printed. A false, where the document names another key, passes silently.
    if (auto done = mark_bound_with(origin, key_id); !done) print_kind_error(facts, done.error());
}

void unbind_here(Bindable kind) {
    std::lock_guard lock(MAKING);
    const KindFacts& facts = facts_of(kind);
    auto origin = origin_of(facts);
    if (auto done = unmark_bound_with(origin); !done) print_kind_error(facts, done.error());
}

void unbind_all_here() {
    // One lock covers the three kinds, so unmark_bound_with is called directly: unbind_here takes
    // MAKING itself. A failure is printed and the next kind still gets its turn.
    std::lock_guard lock(MAKING);
    for (Bindable kind : {Bindable::Chat, Bindable::TaskPropose, Bindable::Optin}) {
        const KindFacts& facts = facts_of(kind);
        auto origin = origin_of(facts);
        if (auto done = unmark_bound_with(origin); !done) print_kind_error(facts, done.error());
    }
}

// True only when a stored seed was removed; false when there was none.
Result<bool> forget_cleared_with(const KindFacts& facts, SeedStore& seeds, Origin& origin) {
    // Without a usable store it is unknown whether a seed exists, so the origin document is left
    // alone too.
    if (!seeds.available()) return fail(std::string(facts.no_vault_text));
    TRY(auto stored, seeds.read());
    if (!stored) {
        // An origin document without a seed describes no key, so it goes as well, with no logbook
        // entry.
        TRY_VOID(origin.remove());
        return false;
    }
    std::optional<std::string> id;
    // The id is read before the seed is wiped and serves only the logbook entry. A seed that
    // yields no key is removed all the same, and the entry then has no "key" member.
    if (auto key = stored_key(*stored)) id = key->key_id();
    // Overwrites this copy in memory; a plain memset on memory no longer read could be optimised
    // away.
    if (!stored->empty()) OPENSSL_cleanse(stored->data(), stored->size());
    // The seed goes first. If removing the origin then fails, the next call finds no seed and
    // removes the origin in the branch above.
    TRY_VOID(seeds.remove());
    TRY_VOID(origin.remove());
    Json e = Json::object();
    e["kind"] = std::string(facts.kind) + ".reset";
    e["summary"] = fmt::format("Your team removed this computer's {}, so it was removed here too. {}", facts.label,
                               facts.next_one_text);
    if (id) e["key"] = *id;
    // Written after both removals, so the entry does not report one that failed.
    logbook(e);
    return true;
}

Result<bool> forget_cleared_here(Bindable kind) {
    std::lock_guard lock(MAKING);
    const KindFacts& facts = facts_of(kind);
    auto seeds = seeds_of(facts);
    auto origin = origin_of(facts);
    return forget_cleared_with(facts, seeds, origin);
}

namespace {

// A loaded key's offer, signing as the kind of `facts` with its own copy.
template <class Loaded>
cloud_connect::KeyOffer offer_of(const Loaded& loaded, const KindFacts& facts) {
    // The key is copied, but `facts` is held by reference and must outlive the offer; the callers
    // pass the lasting kind constants.
    return {.public_key_b64 = loaded.public_key_b64(),
            .key_id = loaded.key_id(),
            .sign = [&facts, key = std::make_shared<const SigningKey>(loaded.key())](std::string_view instance) {
                return bind_signature_with(facts, *key, instance);
            }};
}

Result<cloud_connect::KeyOffer> offer_here(Bindable kind) {
    switch (kind) {
    case Bindable::Chat: {
        TRY(auto chat, this_computer());
        return offer_of(chat, CHAT_KIND);
    }
    case Bindable::TaskPropose: {
        TRY(auto task, task_propose_this_computer());
        return offer_of(task, TASK_PROPOSE_KIND);
    }
    case Bindable::Optin: {
        // The opt-in key comes as a BindOffer that can already sign, so its members are moved
        // across instead of going through offer_of.
        TRY(auto offer, optin_bind_offer_here());
        return cloud_connect::KeyOffer{.public_key_b64 = std::move(offer.public_key_b64),
                                       .key_id = std::move(offer.key_id),
                                       .sign = std::move(offer.sign)};
    }
    }
    // Reached only by a value outside the enum.
    return fail("Unknown key kind.");
}

}  // namespace

cloud_connect::KeyBinders binders() {
    // Nothing is captured here, neither a key nor an origin: is_bound and mark_bound open the
    // origin anew at each call and so see later changes.
    return {
        .offer = offer_here,
        .is_bound = [](Bindable kind, std::string_view key_id) { return is_bound_here(kind, key_id); },
        .mark_bound = [](Bindable kind, std::string_view key_id) { mark_bound_here(kind, key_id); },
        .forget_cleared = forget_cleared_here,
        .unbind_all = unbind_all_here,
        .reset_if_damaged = reset_this_computer_if_damaged,
    };
}

}  // namespace corvex::chat_key
