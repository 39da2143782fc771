/*
 * Makes, loads and resets the device's Ed25519 signing keys, one for each KindFacts. The seed is
 * kept in the keyring through VaultSeeds and its key id in an origin file through KindOriginFile;
 * a stored seed is used only when the two agree. load_or_create_with returns such a key, refuses a
 * damaged or unrecorded one, or makes a new one when none is stored, and the three *this_computer
 * functions run it under MAKING. reset_damaged_with removes what would be refused, so that the
 * next load can make a new key.
 */
#include "chat_key/keys.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "base/json_parse.hpp"
#include "base/secure_random.hpp"
#include "base/state_file.hpp"
#include "base/utf8.hpp"
#include "chat_key/prefixes.hpp"
#include "chat_key/seed_vault.hpp"
#include "logbook/logbook.hpp"
#include "platform/nofollow.hpp"
#include "platform/platform.hpp"

namespace corvex::chat_key {

// The keyring's name in these sentences (elsewhere the desktop's Credential
// Manager would be named).
#define CORVEX_KEYRING_WORDS "the system keyring (Secret Service)"

// The values are matched to fields by position, and the neighbouring sentences have the same type,
// so a swapped pair still compiles. The account and origin file names find existing keys: with a
// changed account the stored seed is no longer found, and a new key is made in its place.
const KindFacts CHAT_KIND{
    "Corvex chat key",
    "device-chat-key-v1",
    "chat-key-origin.json",
    "chat_key",
    kChatSignPrefix,
    kChatBindPrefix,
    "person_publish.v1",
    "chat key",
    "This computer's chat key is damaged, so no team message can be sent. Remove this computer's chat key on the "
    "web, then connect this computer again.",
    "This computer could not make a chat key. Nothing was sent.",
    "This computer's chat key could not be kept. Nothing was sent; send the message again.",
    "Team messages need " CORVEX_KEYRING_WORDS " to keep this computer's chat key, and it did not answer. Nothing "
    "was sent.",
    "The next team message makes a new one.",
    "A team message",
};

const KindFacts TASK_PROPOSE_KIND{
    "Corvex task proposal key",
    "device-task-propose-key-v1",
    "task-propose-key-origin.json",
    "task_propose_key",
    kTaskProposeSignPrefix,
    kTaskProposeBindPrefix,
    "task_propose_person.v1",
    "task proposal key",
    "This computer's task proposal key is damaged, so the task was not proposed. Connect this computer again.",
    "This computer could not make a task proposal key. The task was not proposed.",
    "This computer's task proposal key could not be kept. The task was not proposed; propose it again.",
    "Task proposals need " CORVEX_KEYRING_WORDS " to keep this computer's task proposal key, and it did not "
    "answer. The task was not proposed.",
    "The next task proposal makes a new one.",
    "A task proposal",
};

const KindFacts OPTIN_KIND{
    "Corvex task pickup key",
    "device-optin-key-v1",
    "optin-key-origin.json",
    "optin_key",
    kOptinSignPrefix,
    kOptinBindPrefix,
    "optin.v1",
    "task pickup key",
    "This computer's task pickup key is damaged, so task pickup was not turned on. Connect this computer again.",
    "This computer could not make a task pickup key. Task pickup was not turned on.",
    "This computer's task pickup key could not be kept. Task pickup was not turned on; turn it on again.",
    "Task pickup needs " CORVEX_KEYRING_WORDS " to keep this computer's task pickup key, and it did not answer. "
    "Task pickup was not turned on.",
    "The next turn-on of task pickup makes a new one.",
    "A turn-on of task pickup",
};

#undef CORVEX_KEYRING_WORDS

// Held across a whole load, creation or reset, because each reads the keyring and the origin file
// and then acts on both. It is not recursive: code that holds it must not call a function that
// takes it.
std::mutex MAKING;

namespace {

namespace fs = std::filesystem;

// An origin file holds a few dozen bytes; anything large is not ours.
constexpr std::uintmax_t kOriginMaxBytes = 64 * 1024;

// Secret text that is overwritten with zeros when it goes.
class Wiped {
public:
    Wiped() = default;
    explicit Wiped(std::string text) : m_text(std::move(text)) {}
    // Copying is barred so that a second copy of the secret can't arise unnoticed.
    Wiped(const Wiped&) = delete;
    Wiped& operator=(const Wiped&) = delete;
    ~Wiped() { wipe(); }
    void wipe() {
        // The overwrite comes before clear(), which resets the length but need not touch the
        // bytes. OPENSSL_cleanse is used since a plain memset before release may be optimized
        // away.
        if (!m_text.empty()) OPENSSL_cleanse(m_text.data(), m_text.size());
        m_text.clear();
    }
    void assign(std::string text) {
        // The old text is wiped first; the move below could release its buffer with the secret
        // still in it.
        wipe();
        m_text = std::move(text);
    }
    const std::string& text() const { return m_text; }

private:
    std::string m_text;
};

// Frees the OpenSSL key on each way out, early returns included.
struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

Pkey private_key(const std::array<unsigned char, 32>& seed) {
    return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
}

std::string this_computers(const KindFacts& facts) { return fmt::format("This computer's {}", facts.label); }

// A missing origin file, one that isn't an object, and a key_id that isn't a string all give
// false, so the caller treats the key as unrecorded.
bool names_key(const std::optional<Json>& origin, const std::string& id) {
    if (!origin || !origin->is_object()) return false;
    auto it = origin->find("key_id");
    return it != origin->end() && it->is_string() && it->get_ref<const std::string&>() == id;
}

// The kind and suffix join into the event name: "chat_key" and ".created" give "chat_key.created".
Json key_entry(const KindFacts& facts, std::string_view suffix) {
    Json e = Json::object();
    e["kind"] = std::string(facts.kind) + std::string(suffix);
    return e;
}

}  // namespace

// Derives the public half from the seed. On failure the half-built key goes out of scope and its
// destructor wipes the seed copy.
std::optional<SigningKey> SigningKey::from_seed(std::span<const unsigned char, 32> seed) {
    SigningKey key;
    std::copy(seed.begin(), seed.end(), key.m_seed.begin());
    Pkey pkey = private_key(key.m_seed);
    if (!pkey) return std::nullopt;
    // OpenSSL reads this as the buffer size and writes back the length it used, which is why it is
    // tested afterwards.
    std::size_t length = key.m_public.size();
    if (EVP_PKEY_get_raw_public_key(pkey.get(), key.m_public.data(), &length) != 1 || length != 32)
        return std::nullopt;
    return key;
}

// A copy holds its own seed, and its own destructor wipes it, so one copy can outlive another.
SigningKey::SigningKey(const SigningKey& other) : m_seed(other.m_seed), m_public(other.m_public) {}

SigningKey& SigningKey::operator=(const SigningKey& other) {
    m_seed = other.m_seed;
    m_public = other.m_public;
    return *this;
}

SigningKey::~SigningKey() { OPENSSL_cleanse(m_seed.data(), m_seed.size()); }

std::string SigningKey::public_key_b64() const {
    return base64::encode_url(std::string_view(reinterpret_cast<const char*>(m_public.data()), m_public.size()));
}

std::string SigningKey::key_id() const { return key_id_of(m_public); }

std::optional<std::string> SigningKey::sign(std::string_view message) const {
    // The OpenSSL key is made for this signature only; freeing it clears its
    // copy of the private key.
    Pkey pkey = private_key(m_seed);
    if (!pkey) return std::nullopt;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // Ed25519 does its own hashing, so the digest argument must be null; naming one makes the call
    // fail.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return std::nullopt;
    std::string signature(64, '\0');
    std::size_t length = signature.size();
    // Ed25519 signs in one call over the whole message, as OpenSSL offers no update steps for it.
    // A signature is 64 bytes, and any other length counts as failure.
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
        length != 64)
        return std::nullopt;
    return signature;
}

// The raw signature is 64 arbitrary bytes, so it is encoded to be carried as text.
Result<std::string> signature_text(const SigningKey& key, std::string_view message) {
    auto signature = key.sign(message);
    if (!signature) return fail("This computer could not sign. Nothing was signed.", "EVP_DigestSign failed");
    return base64::encode_url(*signature);
}

std::string key_id_of(std::span<const unsigned char, 32> public_key) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(public_key.data(), public_key.size(), digest, &length, EVP_sha256(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string id;
    // The id is the first 8 bytes of the SHA-256 digest as 16 lowercase hex digits; a byte 0xA3
    // adds a and then 3. Origin files store this text, so a changed length or letter case would
    // make existing keys look unrecorded.
    for (int i = 0; i < 8; ++i) {
        id.push_back(kHex[digest[i] >> 4]);
        id.push_back(kHex[digest[i] & 15]);
    }
    return id;
}

// Turns keyring text back into a key, or gives none when it isn't URL-safe Base64 of exactly 32
// bytes. White space around the text is ignored.
std::optional<SigningKey> stored_key(std::string_view text) {
    auto decoded = base64::decode_url(utf8::trim(text));
    if (!decoded) return std::nullopt;
    Wiped bytes(std::move(*decoded));
    if (bytes.text().size() != 32) return std::nullopt;
    std::array<unsigned char, 32> seed{};
    std::copy(bytes.text().begin(), bytes.text().end(), seed.begin());
    auto key = SigningKey::from_seed(seed);
    // The array is plain memory with no destructor to clear it, so it is wiped by hand whether or
    // not the key could be made.
    OPENSSL_cleanse(seed.data(), seed.size());
    return key;
}

// The address of `facts` is kept, so it has to outlive this object; the kinds defined above last
// for the whole program.
VaultSeeds::VaultSeeds(std::shared_ptr<access::Vault> vault, const KindFacts& facts)
    : m_vault(std::move(vault)), m_facts(&facts) {}

bool VaultSeeds::available() { return m_vault->available(); }

// Three outcomes must stay apart: an error when the keyring gave no answer, an empty optional when
// nothing is stored, and the text otherwise.
Result<std::optional<std::string>> VaultSeeds::read() {
    if (!m_vault->available()) return fail(std::string(m_facts->no_vault_text));
    // A keyring that could not say (locked, the unlock dismissed, no answer
    // in time) is no empty one: reading it as empty would make a new key and
    // replace the origin file of the seed that is still stored.
    auto stored = m_vault->lookup(std::string(m_facts->account));
    if (!stored) return fail(std::string(m_facts->no_vault_text), stored.error().message);
    return std::move(*stored);
}

// An existing entry is never replaced knowingly: it is looked up first, and finding one gives
// AlreadyThere with the new text unused. load_or_create_with still reads the entry back
// afterwards.
Result<SeedStore::Added> VaultSeeds::add(const std::string& text) {
    const std::string account(m_facts->account);
    if (!m_vault->available()) return fail(std::string(m_facts->no_vault_text));
    auto there = m_vault->lookup(account);
    if (!there) return fail(std::string(m_facts->no_vault_text), there.error().message);
    if (*there) {
        // The text found isn't needed, but it is a secret, so it is taken over here to be wiped.
        Wiped wipe(std::move(**there));
        return Added::AlreadyThere;
    }
    auto stored = m_vault->set(account, text);
    if (!stored) return fail(std::string(m_facts->no_vault_text), stored.error().message);
    return Added::Kept;
}

Status VaultSeeds::remove() {
    if (!m_vault->available()) return fail(std::string(m_facts->no_vault_text));
    auto removed = m_vault->remove(std::string(m_facts->account));
    if (!removed) return fail(std::string(m_facts->no_vault_text), removed.error().message);
    return {};
}

KindOriginFile::KindOriginFile(fs::path dir, std::string file, std::string not_kept_text)
    : m_dir(std::move(dir)), m_file(std::move(file)), m_not_kept_text(std::move(not_kept_text)) {}

// Any failure gives none, whether the file is missing, too large, unreadable or not JSON. Callers
// then see a key without a record and refuse it.
std::optional<Json> KindOriginFile::read() {
    const fs::path path = m_dir / m_file;
    // The name itself is looked at first: a link (even to a good file) or a
    // folder counts as no origin file.
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    auto bytes = state_file::read_bytes(path, kOriginMaxBytes, state_file::Links::Refuse);
    if (!bytes || !*bytes) return std::nullopt;
    auto doc = parse_json(**bytes);
    if (!doc) return std::nullopt;
    return std::move(*doc);
}

Status KindOriginFile::write(const Json& value) {
    // The folder is made first, as the write needs it, and both folder and file are open to their
    // owner alone.
    if (auto made = nofollow::make_folders(m_dir, 0700); !made)
        return fail(m_not_kept_text, made.error().message);
    // With `replace`, invalid UTF-8 in a string is substituted; the default handler would throw.
    const std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
    auto written = state_file::write_atomic(m_dir / m_file, text, {.mode = 0600});
    if (!written) return fail(m_not_kept_text, written.error().message);
    return {};
}

Status KindOriginFile::remove() {
    const fs::path path = m_dir / m_file;
    // A file that is already gone counts as removed, so calling this twice succeeds.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return fail(m_not_kept_text, fmt::format("{}: {}", path.string(), os_error_text(errno)));
    return {};
}

KindOriginFile origin_of(const KindFacts& facts, std::optional<fs::path> dir) {
    return KindOriginFile(dir ? *dir : platform::app_data_dir(), std::string(facts.origin_file),
                          std::string(facts.not_kept_text));
}

namespace {
std::mutex g_seed_vault_mutex;
std::shared_ptr<access::Vault> g_seed_vault;
}  // namespace

// A vault that has been set serves all kinds, which stay apart in it by their account names.
// Otherwise each call opens a keyring vault under the kind's own service name.
VaultSeeds seeds_of(const KindFacts& facts) {
    {
        std::lock_guard lock(g_seed_vault_mutex);
        if (g_seed_vault) return VaultSeeds(g_seed_vault, facts);
    }
    return VaultSeeds(std::make_shared<access::SecretVault>(std::string(facts.service)), facts);
}

void set_seed_vault_for_tests(std::shared_ptr<access::Vault> vault) {
    std::lock_guard lock(g_seed_vault_mutex);
    g_seed_vault = std::move(vault);
}

RandomSource system_random() {
    return [](std::span<unsigned char> out) { return secure_random::fill(out); };
}

// A clock set before 1970 gives 0, so a recorded time is not negative.
std::int64_t unix_now() {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
    return s < 0 ? 0 : static_cast<std::int64_t>(s);
}

// A failed append is printed and otherwise ignored, so logging can't make a key operation fail.
void logbook(const Json& event) {
    auto appended = logbook::append(logbook::dir(platform::app_data_dir()), event);
    if (!appended) std::fprintf(stderr, "logbook: %s\n", appended.error().message.c_str());
}

// Writes the particular cause to the logbook and returns the kind's general sentence for the
// person.
Error damaged(const KindFacts& facts, std::string_view summary) {
    Json e = key_entry(facts, ".damaged");
    e["summary"] = std::string(summary);
    logbook(e);
    return Error(std::string(facts.damaged_text));
}

// Takes no lock itself; callers hold MAKING. The stores and the random source are passed in, so
// the steps don't depend on where the seed and its record are kept.
Result<SigningKey> load_or_create_with(const KindFacts& facts, SeedStore& seeds, Origin& origin,
                                       const RandomSource& random) {
    if (!seeds.available()) return fail(std::string(facts.no_vault_text));
    // A read error ends here. Going on as though nothing were stored would replace the record of a
    // seed that may still be there.
    TRY(auto stored, seeds.read());
    if (stored) {
        Wiped text(std::move(*stored));
        auto key = stored_key(text.text());
        if (!key) return fail(damaged(facts, this_computers(facts) + " could not be read as a key."));
        const std::string id = key->key_id();
        // The stored seed is accepted only if the origin file names its id. A readable seed
        // without that record is logged as unrecorded and refused with the same sentence as a
        // damaged one.
        if (names_key(origin.read(), id)) return std::move(*key);
        Json e = key_entry(facts, ".unrecorded");
        e["key"] = id;
        e["summary"] = this_computers(facts) +
                       " was made by an earlier install or another copy of Corvex Code, not with this app's data, "
                       "so it is not used. Connecting this computer again replaces it.";
        logbook(e);
        return fail(std::string(facts.damaged_text));
    }

    std::array<unsigned char, 32> seed{};
    // An empty function counts as a failed draw, so no key is ever built from the zeros the array
    // starts with.
    const bool drawn = random && random(seed).has_value();
    std::optional<SigningKey> key;
    Wiped text;
    if (drawn) {
        key = SigningKey::from_seed(seed);
        text.assign(base64::encode_url(std::string_view(reinterpret_cast<const char*>(seed.data()), seed.size())));
    }
    // Wiped before the failure test, so that the early return leaves no seed in the array.
    OPENSSL_cleanse(seed.data(), seed.size());
    if (!drawn || !key) return fail(std::string(facts.not_made_text));
    const std::string id = key->key_id();

    // The origin file first: a seed is never stored that no origin file names.
    Json record = Json::object();
    record["key_id"] = id;
    record["created_at"] = unix_now();
    // A failure here leaves the keyring untouched. If a later step fails before the seed is
    // stored, the file names a key that doesn't exist; the next call finds no seed, makes a new
    // key and overwrites the file.
    TRY_VOID(origin.write(record));

    // An entry can have appeared since the read above. It is left in place, and because the origin
    // file now names the new id, later loads refuse that entry until a reset removes it.
    TRY(auto added, seeds.add(text.text()));
    if (added == SeedStore::Added::AlreadyThere)
        return fail(damaged(facts, fmt::format("Another program put a {} where this app keeps its own, so it is not used.",
                                              facts.label)));
    // The seed is read back before the key is handed out, because a key that wasn't kept would be
    // gone at the next start. No answer, an empty entry and a different text each have their own
    // error.
    if (!seeds.available()) return fail(std::string(facts.no_vault_text));
    auto back = seeds.read();
    if (!back) return fail(Error(std::string(facts.no_vault_text), back.error().detail));
    if (!*back) return fail(std::string(facts.not_kept_text));
    Wiped back_text(std::move(**back));
    if (utf8::trim(back_text.text()) != text.text())
        return fail(damaged(facts, this_computers(facts) + " changed right after it was made, so it is not used."));

    // Logged once the read-back has matched, so this event stands for a key that was really kept.
    Json e = key_entry(facts, ".created");
    e["key"] = id;
    e["state"] = std::string(seeds.place());
    e["summary"] = fmt::format("{} was made and kept in the {}.", this_computers(facts), seeds.place());
    logbook(e);
    return std::move(*key);
}

Result<ChatKey> this_computer() {
    // Without the lock, two threads could both find no seed and both write the origin file. The
    // slower one would get AlreadyThere, and the file could name its key while the keyring holds
    // the other.
    std::lock_guard lock(MAKING);
    auto seeds = seeds_of(CHAT_KIND);
    auto origin = origin_of(CHAT_KIND);
    TRY(auto key, load_or_create_with(CHAT_KIND, seeds, origin));
    return ChatKey(std::move(key));
}

Result<TaskProposeKey> task_propose_this_computer() {
    // The same lock serves all kinds, so making one key also waits for work on another.
    std::lock_guard lock(MAKING);
    auto seeds = seeds_of(TASK_PROPOSE_KIND);
    auto origin = origin_of(TASK_PROPOSE_KIND);
    TRY(auto key, load_or_create_with(TASK_PROPOSE_KIND, seeds, origin));
    return TaskProposeKey(std::move(key));
}

Result<OptinKey> optin_this_computer() {
    std::lock_guard lock(MAKING);
    auto seeds = seeds_of(OPTIN_KIND);
    auto origin = origin_of(OPTIN_KIND);
    TRY(auto key, load_or_create_with(OPTIN_KIND, seeds, origin));
    return OptinKey(std::move(key));
}

// Checks each kind on its own: an error becomes a note and the loop goes on to the next. No new
// key is made here; the next load does that. The caller holds MAKING.
std::vector<std::string> reset_damaged_with(std::span<const KindFacts* const> all_facts,
                                            const std::function<SeedStore&(const KindFacts&)>& seeds_for,
                                            const std::function<Origin&(const KindFacts&)>& origin_for) {
    std::vector<std::string> notes;
    for (const KindFacts* facts : all_facts) {
        SeedStore& seeds = seeds_for(*facts);
        Origin& origin = origin_for(*facts);
        const auto note = [&](const Error& e) { notes.push_back(fmt::format("{}: {}", facts->label, e.message)); };
        auto stored = seeds.read();
        // A keyring that gave no answer is no proof of damage, so nothing is removed.
        if (!stored) {
            note(stored.error());
            continue;
        }
        if (!*stored) continue;
        Wiped text(std::move(**stored));
        auto key = stored_key(text.text());
        // The key now holds what is needed, so the text is wiped before the file work below.
        text.wipe();
        std::optional<std::string> id;
        if (key) id = key->key_id();
        // A readable key that its origin file names is healthy and stays. An unreadable one has no
        // id and falls through to removal.
        if (id && names_key(origin.read(), *id)) continue;
        // The seed goes before the origin file. Stopping in between leaves a file without a seed,
        // which the next creation overwrites; the other way round, a seed without a record would
        // remain, and load_or_create_with refuses that.
        if (auto removed = seeds.remove(); !removed) {
            note(removed.error());
            continue;
        }
        if (auto removed = origin.remove(); !removed) {
            note(removed.error());
            continue;
        }
        Json e = key_entry(*facts, ".reset");
        e["summary"] = id ? fmt::format("{} was made by an earlier install or another copy of Corvex Code, so it was "
                                        "replaced when the computer was connected again. {}",
                                        this_computers(*facts), facts->next_one_text)
                          : fmt::format("This computer's damaged {} was removed when the computer was connected "
                                        "again. {}",
                                        facts->label, facts->next_one_text);
        // An id could be worked out only for a readable key, so the entry for a damaged one has no
        // "key" member.
        if (id) e["key"] = *id;
        logbook(e);
    }
    return notes;
}

void reset_this_computer_if_damaged() {
    std::lock_guard lock(MAKING);
    static const KindFacts* const kOrder[] = {&CHAT_KIND, &OPTIN_KIND, &TASK_PROPOSE_KIND};
    // Both lists are filled before any reference into them is handed out, as a later push_back
    // could move the elements.
    std::vector<VaultSeeds> seeds;
    std::vector<KindOriginFile> origins;
    for (const KindFacts* facts : kOrder) {
        seeds.push_back(seeds_of(*facts));
        origins.push_back(origin_of(*facts));
    }
    // Finds a kind by address, not by content, so it must be given one of the objects listed in
    // kOrder; a copy would match no entry and the search would not end.
    const auto index = [&](const KindFacts& facts) {
        std::size_t i = 0;
        while (kOrder[i] != &facts) ++i;
        return i;
    };
    auto notes = reset_damaged_with(
        kOrder, [&](const KindFacts& s) -> SeedStore& { return seeds[index(s)]; },
        [&](const KindFacts& s) -> Origin& { return origins[index(s)]; });
    // The notes are printed and not returned, so a failed reset doesn't stop the caller.
    for (const auto& n : notes) std::fprintf(stderr, "%s\n", n.c_str());
}

}  // namespace corvex::chat_key
