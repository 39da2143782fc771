// This computer's three device signing keys (the chat key, the task
// proposal key and the task pickup key): Ed25519 keys made on first use from
// 32 random bytes, whose seeds live only in the system keyring, each with a
// small origin file in the data folder naming the key this copy of the app
// made. Every use loads the key afresh and checks seed and origin file
// belong together; a key that fails is damaged and never signs.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "access/vault.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "chat_key/checks.hpp"

namespace corvex::chat_key {

// The fixed record of one key kind.
struct KindFacts {
    std::string_view service;      // the keyring service of the kind's seed
    std::string_view account;      // the seed's `key` attribute
    std::string_view origin_file;  // in the data folder
    std::string_view kind;         // first part of the logbook kinds
    std::string_view sign_prefix;
    std::string_view bind_prefix;
    std::string_view scope;        // purpose tag of the binding statement
    std::string_view label;        // the key in sentences
    std::string_view damaged_text;
    std::string_view not_made_text;
    std::string_view not_kept_text;
    std::string_view no_vault_text;
    std::string_view next_one_text;
    std::string_view signed_what;  // what the key signs, in log summaries
};

extern const KindFacts CHAT_KIND;
extern const KindFacts TASK_PROPOSE_KIND;
extern const KindFacts OPTIN_KIND;

// Where seeds are kept, as the logbook names it.
inline constexpr std::string_view kPlace = access::kVaultName;

// One Ed25519 key (RFC 8032): the seed and its public key. The seed is
// wiped when the value goes; OpenSSL's key object lives only while signing.
class SigningKey {
public:
    // None when OpenSSL cannot make a key of the seed.
    static std::optional<SigningKey> from_seed(std::span<const unsigned char, 32> seed);
    SigningKey(const SigningKey& other);
    SigningKey& operator=(const SigningKey& other);
    ~SigningKey();

    const std::array<unsigned char, 32>& public_key() const { return m_public; }
    std::string public_key_b64() const;
    std::string key_id() const;
    // The 64-byte signature (R then S) of `message`; none only when OpenSSL
    // fails to allocate.
    std::optional<std::string> sign(std::string_view message) const;

private:
    SigningKey() = default;
    std::array<unsigned char, 32> m_seed{};
    std::array<unsigned char, 32> m_public{};
};

// The signature of `message` as URL-safe unpadded Base64, or a sentence.
[[nodiscard]] Result<std::string> signature_text(const SigningKey& key, std::string_view message);

// What the task proposal key is asked to sign against: what the person typed.
struct TypedProposal {
    std::string title;
    std::string acceptance;
    std::optional<std::string> goal;
    std::optional<std::string> role;
};

class ChatKey {
public:
    explicit ChatKey(SigningKey key) : m_key(std::move(key)) {}
    const SigningKey& key() const { return m_key; }
    std::string public_key_b64() const { return m_key.public_key_b64(); }
    std::string key_id() const { return m_key.key_id(); }
    [[nodiscard]] Result<std::string> bind_signature(std::string_view instance_public_key) const;
    [[nodiscard]] Result<std::string> sign_person_publish(std::string_view signing_input_b64,
                                                          const PersonPublish& message,
                                                          std::string_view instance_id) const;

private:
    SigningKey m_key;
};

class TaskProposeKey {
public:
    explicit TaskProposeKey(SigningKey key) : m_key(std::move(key)) {}
    const SigningKey& key() const { return m_key; }
    std::string public_key_b64() const { return m_key.public_key_b64(); }
    std::string key_id() const { return m_key.key_id(); }
    [[nodiscard]] Result<std::string> bind_signature(std::string_view instance_public_key) const;
    [[nodiscard]] Result<std::string> sign_proposal(std::string_view signing_input_b64, std::string_view body_b64,
                                                    const TypedProposal& asked, std::string_view instance_id) const;

private:
    SigningKey m_key;
};

class OptinKey {
public:
    explicit OptinKey(SigningKey key) : m_key(std::move(key)) {}
    const SigningKey& key() const { return m_key; }
    std::string public_key_b64() const { return m_key.public_key_b64(); }
    std::string key_id() const { return m_key.key_id(); }
    [[nodiscard]] Result<std::string> sign_turn_on(const Json& statement, std::string_view instance_id) const;

private:
    SigningKey m_key;
};

// SHA-256 of the public key, first 8 bytes as 16 lowercase hex digits.
std::string key_id_of(std::span<const unsigned char, 32> public_key);

// The key of stored seed text: trimmed of Unicode white space, strict
// URL-safe unpadded Base64 of exactly 32 bytes; else none.
std::optional<SigningKey> stored_key(std::string_view text);

// The seed store of one kind.
class SeedStore {
public:
    enum class Added { Kept, AlreadyThere };
    virtual ~SeedStore() = default;
    virtual bool available() = 0;
    // The stored text, or none when nothing usable is stored.
    [[nodiscard]] virtual Result<std::optional<std::string>> read() = 0;
    // Never replaces an entry that is there.
    [[nodiscard]] virtual Result<Added> add(const std::string& text) = 0;
    // A missing entry is no error.
    [[nodiscard]] virtual Status remove() = 0;
    // Where seeds are kept, for the logbook.
    virtual std::string_view place() const = 0;
};

// Seeds in a vault under the kind's account; every failure is the kind's
// `no_vault_text` (the vault's own error is not shown).
class VaultSeeds final : public SeedStore {
public:
    VaultSeeds(std::shared_ptr<access::Vault> vault, const KindFacts& facts);
    bool available() override;
    Result<std::optional<std::string>> read() override;
    Result<Added> add(const std::string& text) override;
    Status remove() override;
    std::string_view place() const override { return kPlace; }

private:
    std::shared_ptr<access::Vault> m_vault;
    const KindFacts* m_facts;
};

// The origin file of one kind.
class Origin {
public:
    virtual ~Origin() = default;
    // The parsed object, or none when absent, a link or folder, unreadable
    // or not JSON.
    virtual std::optional<Json> read() = 0;
    [[nodiscard]] virtual Status write(const Json& value) = 0;
    // A missing file is no error.
    [[nodiscard]] virtual Status remove() = 0;
};

class KindOriginFile final : public Origin {
public:
    KindOriginFile(std::filesystem::path dir, std::string file, std::string not_kept_text);
    std::optional<Json> read() override;
    Status write(const Json& value) override;
    Status remove() override;
    std::filesystem::path path() const { return m_dir / m_file; }

private:
    std::filesystem::path m_dir;
    std::string m_file;
    std::string m_not_kept_text;
};

// The origin file of a kind in `dir` (the data folder when none).
KindOriginFile origin_of(const KindFacts& facts, std::optional<std::filesystem::path> dir = std::nullopt);

// The seed store of a kind in the system keyring.
VaultSeeds seeds_of(const KindFacts& facts);

// Serialises every access to seeds and origin files in this process. Not
// re-entrant: the operations named "..._with" never take it.
extern std::mutex MAKING;

// Fills its buffer with secure random bytes.
using RandomSource = std::function<Status(std::span<unsigned char>)>;
RandomSource system_random();

// Loads the kind's key, or makes one when none is stored. The caller holds
// `MAKING`.
[[nodiscard]] Result<SigningKey> load_or_create_with(const KindFacts& facts, SeedStore& seeds, Origin& origin,
                                                     const RandomSource& random = system_random());

// Each takes `MAKING` for its whole run.
[[nodiscard]] Result<ChatKey> this_computer();
[[nodiscard]] Result<TaskProposeKey> task_propose_this_computer();
[[nodiscard]] Result<OptinKey> optin_this_computer();

// Removes every damaged stored key (chat, task pickup, task proposal);
// errors go to stderr, one line each. Takes `MAKING`.
void reset_this_computer_if_damaged();
// The same over the given stores, under the caller's hold of `MAKING`; the
// noted errors in the order noted.
std::vector<std::string> reset_damaged_with(std::span<const KindFacts* const> all_facts,
                                            const std::function<SeedStore&(const KindFacts&)>& seeds,
                                            const std::function<Origin&(const KindFacts&)>& origin);

// Logs the ".damaged" entry with `summary` and answers `damaged_text`.
Error damaged(const KindFacts& facts, std::string_view summary);

// Appends to the data folder's logbook; a failure is printed on stderr as
// "logbook: " and the error, and never reaches the caller.
void logbook(const Json& entry);

// Unix seconds now; 0 before 1970.
std::int64_t unix_now();

}  // namespace corvex::chat_key
