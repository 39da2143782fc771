// The device key store over an in-memory vault: every state a kind's seed
// and origin file can be in, every failure on the way to a new key, the
// removal of damaged and cleared keys, and the bound state.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/base64.hpp"
#include "base/json_parse.hpp"
#include "chat_key/binding.hpp"
#include "chat_key/keys.hpp"
#include "support/fixtures.hpp"
#include "support/memory_vault.hpp"

namespace corvex::chat_key {
namespace {

namespace fs = std::filesystem;

// The in-memory vault with hooks for what another program or a failing
// keyring does between our calls.
class ScriptedVault final : public access::Vault {
public:
    // Collapses a failed lookup into nullopt, so a caller of get cannot tell a locked keyring from
    // an empty one. Code that must know the difference has to call lookup.
    std::optional<std::string> get(const std::string& key) override {
        auto found = lookup(key);
        return found ? *found : std::nullopt;
    }
    // The order matters: the lookup is counted first, so the hook sees its own number in gets,
    // starting at 1. The hook then runs before the store is read, so an entry it plants is found
    // by this same lookup. With cannot_say_from at 2, lookup 1 answers and lookups 2, 3 and so on
    // fail.
    Result<std::optional<std::string>> lookup(const std::string& key) override {
        ++gets;
        if (before_get) before_get(*this);
        if (cannot_say_from && gets >= *cannot_say_from) return fail(std::string(access::kVaultLocked));
        return store.get(key);
    }
    // Reports the result of the first write even when after_set then removes or replaces the
    // entry. The caller is told its value was stored and can learn otherwise only by reading it
    // back. A refused write skips the tampering.
    Status set(const std::string& key, const std::string& value) override {
        auto stored = store.set(key, value);
        if (stored && after_set) {
            if (after_set->empty()) {
                (void)store.remove(key);
            } else {
                (void)store.set(key, *after_set);
            }
        }
        return stored;
    }
    Status remove(const std::string& key) override { return store.remove(key); }
    bool available() override { return store.answers; }

    test::MemoryVault store;
    int gets = 0;
    std::function<void(ScriptedVault&)> before_get;
    // From this lookup on, the keyring cannot say what it holds (locked).
    std::optional<int> cannot_say_from;
    // What a successful set leaves behind: unset keeps the written value, an empty string makes
    // the entry vanish, and other text takes the value's place.
    std::optional<std::string> after_set;
};

// A well-formed seed: 32 bytes are 256 bits, which take 43 base64url characters without padding.
// Its value is fixed, so tests can plant it and know the key id in advance.
const std::string kSeedText = base64::encode_url(std::string(32, '\x07'));

// "true", "false" or the error sentence.
std::string answer(const Result<bool>& r) { return r ? (*r ? "true" : "false") : r.error().message; }

// Dereferences the parse result unchecked, so pass only text that is known to be a readable seed.
std::string id_of(std::string_view seed_text) { return stored_key(seed_text)->key_id(); }

// Each test works on two pieces of state: the vault, which holds the seeds, and the data folder,
// which holds the origin files and the logbook. Tests that need a clean start halfway must renew
// both, since a new vault leaves the files of the old one in place.
class ChatKeyStore : public test::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        vault = std::make_shared<ScriptedVault>();
    }
    fs::path dir() const { return app_data(); }
    fs::path origin_path(const KindFacts& facts = CHAT_KIND) const { return dir() / std::string(facts.origin_file); }
    // Builds the seed store and the origin object anew on each call, so a second load knows
    // nothing but what the vault and the data folder hold.
    Result<SigningKey> load(const KindFacts& facts = CHAT_KIND, const RandomSource& random = system_random()) {
        VaultSeeds seeds(vault, facts);
        auto origin = origin_of(facts);
        return load_or_create_with(facts, seeds, origin, random);
    }
    // Writes to the inner store directly, past the hooks and the lookup count. A failed assertion
    // here ends this helper, not the test that called it.
    void put_seed(const std::string& text, const KindFacts& facts = CHAT_KIND) {
        ASSERT_TRUE(vault->store.set(std::string(facts.account), text));
    }
    void put_origin(const std::string& id, const KindFacts& facts = CHAT_KIND) {
        test::write_file(origin_path(facts), fmt::format(R"({{"key_id":"{}","created_at":1}})", id));
    }
    // Also reads the inner store directly, so looking at the seed neither shifts the numbering
    // that before_get and cannot_say_from depend on nor fails while the keyring is scripted as
    // locked.
    std::optional<std::string> seed(const KindFacts& facts = CHAT_KIND) { return vault->store.get(std::string(facts.account)); }
    // Every logbook event written so far, in order.
    std::vector<Json> events() const {
        // No logbook folder means no events. Text is taken up to each line feed, so a last piece
        // without one is not returned.
        std::vector<Json> out;
        const fs::path book = dir() / "logbook";
        if (!fs::exists(book)) return out;
        for (const auto& f : fs::directory_iterator(book)) {
            const std::string text = test::read_file(f.path());
            for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
                out.push_back(*parse_json(text.substr(start, end - start)));
        }
        return out;
    }
    // Removes the whole logbook folder, so that later checks on the number of events or on the
    // first one see just what follows.
    void clear_events() { fs::remove_all(dir() / "logbook"); }

    std::shared_ptr<ScriptedVault> vault;
};

TEST_F(ChatKeyStore, FirstUseMakesAKeyAndTheSecondFindsIt) {
    auto made = load();
    ASSERT_TRUE(made) << made.error().message;
    const std::string id = made->key_id();
    const auto stored = seed();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->size(), 43u);
    EXPECT_EQ(id_of(*stored), id);
    auto origin = parse_json(test::read_file(origin_path()));
    ASSERT_TRUE(origin);
    // Comparing the whole dump fixes the order of the members and rules out extra ones. The time
    // cannot be predicted, so it is copied from the file under test and given a lower bound
    // separately.
    EXPECT_EQ(origin->dump(), fmt::format(R"({{"key_id":"{}","created_at":{}}})", id, (*origin)["created_at"].get<std::int64_t>()));
    EXPECT_GT((*origin)["created_at"].get<std::int64_t>(), 1700000000);
    // The mask keeps the permission bits and drops the rest of the mode. Neither the file nor the
    // folder may be open to group or others.
    EXPECT_EQ(test::mode_of(origin_path()) & 0777, 0600u);
    EXPECT_EQ(test::mode_of(dir()) & 0777, 0700u);
    const auto ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0]["kind"], "chat_key.created");
    EXPECT_EQ(ev[0]["key"], id);
    EXPECT_EQ(ev[0]["state"], "system keyring");
    EXPECT_EQ(ev[0]["summary"], "This computer's chat key was made and kept in the system keyring.");
    // No seed text anywhere in the data folder.
    for (const auto& f : fs::recursive_directory_iterator(dir())) {
        if (f.is_regular_file()) {
            EXPECT_EQ(test::read_file(f.path()).find(*stored), std::string::npos) << f.path();
        }
    }

    // The text is compared byte by byte, since finding an existing key must not rewrite its origin
    // file, and the event count must stay at one for the same reason.
    const std::string before = test::read_file(origin_path());
    auto again = load();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->key_id(), id);
    EXPECT_EQ(again->public_key(), made->public_key());
    EXPECT_EQ(test::read_file(origin_path()), before);
    EXPECT_EQ(events().size(), 1u);
    // The three kinds keep three keys apart.
    auto propose = load(TASK_PROPOSE_KIND);
    auto optin = load(OPTIN_KIND);
    ASSERT_TRUE(propose && optin);
    EXPECT_NE(propose->key_id(), id);
    EXPECT_NE(optin->key_id(), propose->key_id());
    // Three items show that the kinds use three different accounts; a shared account would have
    // left fewer.
    EXPECT_EQ(vault->store.items().size(), 3u);
}

// One row per state or failure: what was there, the answer, the one
// logbook entry (kind and summary) and what is left.
TEST_F(ChatKeyStore, StatesAndFailures) {
    const std::string id = id_of(kSeedText);
    const std::string label_damaged(CHAT_KIND.damaged_text);
    const std::string unrecorded_summary =
        "This computer's chat key was made by an earlier install or another copy of Corvex Code, not with this app's "
        "data, so it is not used. Connecting this computer again replaces it.";
    const std::string unreadable_summary = "This computer's chat key could not be read as a key.";
    std::string upper_id = id;
    // The cast is needed because toupper is undefined for negative values other than EOF, which a
    // signed char can hold.
    for (auto& c : upper_id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const auto random_fails = [](std::span<unsigned char>) -> Status { return fail("no entropy"); };
    // Setup runs after the vault and folder are renewed, so its lambdas must reach the vault
    // through the fixture rather than hold a copy of the pointer. Rows that leave out random use
    // the system's source.
    struct Row {
        const char* what;
        std::function<void()> setup;
        std::string error;  // empty: the key loads
        std::string logged;  // kind of the one entry, or empty for none
        std::string summary;
        RandomSource random = system_random();
    };
    // Seeds are judged before origin files: the 31-byte and 33-byte rows have no origin file, yet
    // are logged as damaged and not as unrecorded. Blanks around a seed are accepted, padding is
    // not: the same 32 bytes written with a closing equals sign make 44 characters and are
    // refused, although the origin file names the right key.
    const Row rows[] = {
        {"made", [&] { put_seed(kSeedText); put_origin(id); }, "", "", ""},
        {"bound", [&] { put_seed(kSeedText); test::write_file(origin_path(), fmt::format(R"({{"key_id":"{}","created_at":1,"bound_at":2}})", id)); }, "", "", ""},
        {"trailing line feed", [&] { put_seed(kSeedText + "\n"); put_origin(id); }, "", "", ""},
        {"surrounding blanks", [&] { put_seed("  " + kSeedText + " \t"); put_origin(id); }, "", "", ""},
        {"unrecorded", [&] { put_seed(kSeedText); }, label_damaged, "chat_key.unrecorded", unrecorded_summary},
        {"other key id", [&] { put_seed(kSeedText); put_origin("0000000000000000"); }, label_damaged, "chat_key.unrecorded", unrecorded_summary},
        {"upper-case key id", [&] { put_seed(kSeedText); put_origin(upper_id); }, label_damaged, "chat_key.unrecorded", unrecorded_summary},
        {"origin not JSON", [&] { put_seed(kSeedText); test::write_file(origin_path(), "{key_id"); }, label_damaged, "chat_key.unrecorded", unrecorded_summary},
        {"origin a link", [&] {
             // The link leads to a file with the right key id, so the content would pass. The row
             // fails to load just because the origin path is a link.
             put_seed(kSeedText);
             put_origin(id);
             fs::rename(origin_path(), dir() / "real.json");
             fs::create_symlink(dir() / "real.json", origin_path());
         }, label_damaged, "chat_key.unrecorded", unrecorded_summary},
        {"origin a folder", [&] { put_seed(kSeedText); fs::create_directories(origin_path()); }, label_damaged, "chat_key.unrecorded", unrecorded_summary},
        {"44 characters padded", [&] { put_seed(base64::encode(std::string(32, '\x07'))); put_origin(id); }, label_damaged, "chat_key.damaged", unreadable_summary},
        {"31 bytes", [&] { put_seed(base64::encode_url(std::string(31, '\x07'))); }, label_damaged, "chat_key.damaged", unreadable_summary},
        {"33 bytes", [&] { put_seed(base64::encode_url(std::string(33, '\x07'))); }, label_damaged, "chat_key.damaged", unreadable_summary},
        {"unavailable", [&] { vault->store.answers = false; }, std::string(CHAT_KIND.no_vault_text), "", ""},
        {"add refused", [&] { vault->store.refuse_writes = true; }, std::string(CHAT_KIND.no_vault_text), "", ""},
        {"foreign entry", [&] {
             // A load that creates a key looks three times: the first read, the check before
             // adding, and the read back. Planting the entry at lookup 2 lets the first read find
             // nothing and the check find something. The literal must equal the account name of
             // the chat kind.
             vault->before_get = [](ScriptedVault& v) {
                 if (v.gets == 2) (void)v.store.set("device-chat-key-v1", "foreign");
             };
         }, label_damaged, "chat_key.damaged", "Another program put a chat key where this app keeps its own, so it is not used."},
        {"changed after write", [&] { vault->after_set = kSeedText; }, label_damaged, "chat_key.damaged", "This computer's chat key changed right after it was made, so it is not used."},
        {"gone after write", [&] { vault->after_set = ""; }, std::string(CHAT_KIND.not_kept_text), "", ""},
        {"no randomness", [] {}, std::string(CHAT_KIND.not_made_text), "", "", random_fails},
        {"origin not writable", [&] { fs::create_directories(dir().parent_path()); test::write_file(dir(), "a file"); }, std::string(CHAT_KIND.not_kept_text), "", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        vault = std::make_shared<ScriptedVault>();
        // Also clears the case where a row has put a regular file at the folder's own path, which
        // would block the rows after it.
        fs::remove_all(dir());
        row.setup();
        // Taken after setup and before the load. Rows where the entry appears during the load
        // therefore have no value here, and the comparison at the end of the loop passes them
        // over.
        const auto seed_before = seed();
        auto r = load(CHAT_KIND, row.random);
        if (row.error.empty()) {
            ASSERT_TRUE(r) << r.error().message;
            EXPECT_EQ(r->key_id(), id);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message, row.error);
        }
        // In the row that puts a file where the data folder belongs, there is no place for a
        // logbook, so the events are taken as none.
        const auto ev = fs::is_directory(dir()) ? events() : std::vector<Json>{};
        if (row.logged.empty()) {
            EXPECT_TRUE(ev.empty()) << (ev.empty() ? "" : ev[0].dump());
        } else {
            ASSERT_EQ(ev.size(), 1u);
            EXPECT_EQ(ev[0]["kind"], row.logged);
            EXPECT_EQ(ev[0]["summary"], row.summary);
            // An unrecorded seed can still be read, so its key id is known and logged. Entries for
            // damaged keys carry no id, even when the text that replaced the seed is itself well
            // formed.
            if (row.logged == "chat_key.unrecorded") {
                EXPECT_EQ(ev[0]["key"], id);
            }
            if (row.logged == "chat_key.damaged") {
                EXPECT_FALSE(ev[0].contains("key"));
            }
        }
        // A stored seed is never replaced by a load.
        if (seed_before) {
            EXPECT_EQ(seed(), seed_before);
        }
    }
}

// The stages share one data folder and depend on their order: the checks that no origin file
// exists must come before the refused store, which leaves one behind.
TEST_F(ChatKeyStore, FailuresLeaveTheDocumentedTraces) {
    // Unavailable: no origin file.
    vault->store.answers = false;
    EXPECT_FALSE(load());
    EXPECT_FALSE(fs::exists(origin_path()));
    // No randomness: nothing written.
    vault->store.answers = true;
    EXPECT_FALSE(load(CHAT_KIND, [](std::span<unsigned char>) -> Status { return fail("none"); }));
    EXPECT_FALSE(fs::exists(origin_path()));
    EXPECT_TRUE(vault->store.items().empty());
    // A refused store: the origin file names the new key, no seed; the next
    // load makes another key.
    vault->store.refuse_writes = true;
    EXPECT_FALSE(load());
    // The file exists although the store refused, which shows that the origin is recorded before
    // the seed is added. An interrupted creation can thus leave a record without a seed, but not a
    // seed without a record.
    const auto first = parse_json(test::read_file(origin_path()));
    ASSERT_TRUE(first);
    EXPECT_TRUE(vault->store.items().empty());
    vault->store.refuse_writes = false;
    auto made = load();
    ASSERT_TRUE(made);
    // The leftover record is not taken up again: its seed was never kept, so the next load draws a
    // new key and names that one instead.
    EXPECT_NE(made->key_id(), (*first)["key_id"].get<std::string>());
    // A foreign entry stays, and later loads find it unrecorded.
    vault = std::make_shared<ScriptedVault>();
    vault->before_get = [](ScriptedVault& v) {
        // Unlike the foreign text in the table of states, this seed is well formed. The later load
        // can therefore read it and gets as far as comparing its id with the origin file, which
        // names another key.
        if (v.gets == 2) (void)v.store.set("device-chat-key-v1", kSeedText);
    };
    EXPECT_FALSE(load());
    vault->before_get = nullptr;
    EXPECT_EQ(seed(), kSeedText);
    auto later = load();
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().message, CHAT_KIND.damaged_text);
    // The logbook still holds the entries of the earlier stages, so the newest one is checked.
    EXPECT_EQ(events().back()["kind"], "chat_key.unrecorded");
}

// A keyring that cannot say what it holds (locked, the unlock dismissed, no
// answer in time) is not an empty one: nothing is made, written or logged.
TEST_F(ChatKeyStore, AKeyringThatCannotSayChangesNothing) {
    const std::string id = id_of(kSeedText);
    struct Row {
        const char* what;
        bool stored;   // a seed and its origin file are there
        int from;      // the first lookup that cannot say
    };
    // The numbers follow the lookups of a load: 1 is the first read, 2 the check before adding, 3
    // the read back. A stored key is tested at 1, since finding it takes no creation.
    const Row rows[] = {
        {"stored key, the read", true, 1},
        {"nothing stored, the check before adding", false, 2},
        {"nothing stored, the read back", false, 3},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        vault = std::make_shared<ScriptedVault>();
        fs::remove_all(dir());
        if (row.stored) {
            put_seed(kSeedText);
            put_origin(id);
        }
        const std::string origin_before = row.stored ? test::read_file(origin_path()) : "";
        // Set after the setup, which does not count as lookups, so the number refers to the
        // lookups of the load that follows.
        vault->cannot_say_from = row.from;
        auto r = load();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, CHAT_KIND.no_vault_text);
        // The message is the sentence for the user, while the vault's own reason travels along in
        // the detail.
        EXPECT_EQ(r.error().detail, access::kVaultLocked);
        EXPECT_TRUE((fs::is_directory(dir()) ? events() : std::vector<Json>{}).empty());
        if (row.stored) {
            EXPECT_EQ(test::read_file(origin_path()), origin_before);
            EXPECT_EQ(seed(), kSeedText);
            // Same vault and folder, now answering: getting the old id back shows that the refused
            // load damaged neither half of the key.
            vault->cannot_say_from.reset();
            auto again = load();
            ASSERT_TRUE(again) << again.error().message;
            EXPECT_EQ(again->key_id(), id);
        } else if (row.from == 2) {
            EXPECT_TRUE(vault->store.items().empty()) << "stored over an item that may be there";
        }
    }
    // The reset cannot tell a damaged key either, so it removes nothing.
    vault = std::make_shared<ScriptedVault>();
    fs::remove_all(dir());
    // A seed of 31 bytes is one that a reset would remove if it could read it, so its survival
    // comes from the failed lookup and not from being healthy.
    put_seed(base64::encode_url(std::string(31, '\x07')));
    vault->cannot_say_from = 1;
    VaultSeeds seeds(vault, CHAT_KIND);
    auto origin = origin_of(CHAT_KIND);
    const KindFacts* const only[] = {&CHAT_KIND};
    // The callbacks hand out references, so the seed store and the origin must outlive the call. A
    // failure does not end in an error but in a note made of the kind's label and its sentence.
    auto notes = reset_damaged_with(
        only, [&](const KindFacts&) -> SeedStore& { return seeds; }, [&](const KindFacts&) -> Origin& { return origin; });
    EXPECT_EQ(notes, std::vector<std::string>{"chat key: " + std::string(CHAT_KIND.no_vault_text)});
    EXPECT_EQ(seed(), base64::encode_url(std::string(31, '\x07')));
}

TEST_F(ChatKeyStore, ResetRemovesOnlyDamagedKeys) {
    const KindFacts* const order[] = {&CHAT_KIND, &OPTIN_KIND, &TASK_PROPOSE_KIND};
    // Fills both vectors completely before any reference is handed out, since growing them could
    // move the elements.
    const auto reset = [&] {
        std::vector<VaultSeeds> seeds;
        std::vector<KindOriginFile> origins;
        for (const KindFacts* s : order) {
            seeds.emplace_back(vault, *s);
            origins.push_back(origin_of(*s));
        }
        // Finds a kind by the address of its constant, and the index must match its place in
        // order: the chat kind gives 0, the opt-in kind 1, the task proposal kind 2. Reordering
        // one without the other would pair a kind with another's files.
        auto at = [&](const KindFacts& s) { return &s == &CHAT_KIND ? 0 : &s == &OPTIN_KIND ? 1 : 2; };
        return reset_damaged_with(
            order, [&](const KindFacts& s) -> SeedStore& { return seeds[at(s)]; },
            [&](const KindFacts& s) -> Origin& { return origins[at(s)]; });
    };
    // Healthy: nothing changes, nothing is logged.
    for (const KindFacts* s : order) ASSERT_TRUE(load(*s));
    clear_events();
    const auto items = vault->store.items();
    EXPECT_TRUE(reset().empty());
    EXPECT_EQ(vault->store.items(), items);
    EXPECT_TRUE(events().empty());

    // An unreadable chat seed and an unrecorded task pickup key go; the
    // task proposal key stays.
    put_seed("not a seed");
    // This seed is readable, but the origin file still names the key loaded above, so the reset
    // takes it as unrecorded rather than unreadable.
    put_seed(kSeedText, OPTIN_KIND);
    // An empty list means that no removal failed, not that nothing was removed.
    EXPECT_TRUE(reset().empty());
    EXPECT_FALSE(seed());
    EXPECT_FALSE(fs::exists(origin_path()));
    EXPECT_FALSE(seed(OPTIN_KIND));
    EXPECT_FALSE(fs::exists(origin_path(OPTIN_KIND)));
    EXPECT_TRUE(seed(TASK_PROPOSE_KIND));
    const auto ev = events();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0]["kind"], "chat_key.reset");
    EXPECT_FALSE(ev[0].contains("key"));
    EXPECT_EQ(ev[0]["summary"],
              "This computer's damaged chat key was removed when the computer was connected again. The next team "
              "message makes a new one.");
    EXPECT_EQ(ev[1]["kind"], "optin_key.reset");
    // The logged id is that of the seed found in the keyring, not the one the origin file
    // recorded.
    EXPECT_EQ(ev[1]["key"], id_of(kSeedText));
    // Longer than the logbook keeps: stored cut, ending in "…".
    const std::string full =
        "This computer's task pickup key was made by an earlier install or another copy of Corvex Code, so it was "
        "replaced when the computer was connected again. The next turn-on of task pickup makes a new one.";
    // Makes sure the sentence is long enough to be cut; otherwise the checks below would prove
    // nothing.
    ASSERT_GT(full.size(), 200u);
    const std::string kept = ev[1]["summary"].get<std::string>();
    EXPECT_TRUE(kept.ends_with("\xe2\x80\xa6"));
    // The ellipsis takes three bytes in UTF-8, so dropping three leaves the part that must match
    // the start of the full sentence.
    EXPECT_TRUE(full.starts_with(kept.substr(0, kept.size() - 3)));
    // The next load makes a new key.
    clear_events();
    ASSERT_TRUE(load());
    EXPECT_EQ(events().at(0)["kind"], "chat_key.created");

    // A seed that cannot be removed keeps its origin file: one note.
    put_seed("broken", TASK_PROPOSE_KIND);
    vault->store.refuse_writes = true;
    const auto notes = reset();
    // One note is right for three kinds: the chat key was just made and is healthy, and the opt-in
    // kind has nothing stored, so neither needs a removal that could be refused.
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0], fmt::format("task proposal key: {}", TASK_PROPOSE_KIND.no_vault_text));
    EXPECT_TRUE(fs::exists(origin_path(TASK_PROPOSE_KIND)));
}

TEST_F(ChatKeyStore, ForgetClearedAndTheBoundState) {
    auto made = load(TASK_PROPOSE_KIND);
    ASSERT_TRUE(made);
    const std::string id = made->key_id();
    // This object is used to the end of the test while the file is rewritten behind it. The checks
    // work because the file is read again on each call.
    auto origin = origin_of(TASK_PROPOSE_KIND);
    // Bound state.
    EXPECT_FALSE(is_bound_with(origin, id));
    // An id that the origin file does not name is answered with false, which is a normal outcome
    // and not an error.
    EXPECT_EQ(answer(mark_bound_with(origin, "0000000000000000")), "false");
    EXPECT_EQ(answer(mark_bound_with(origin, id)), "true");
    EXPECT_TRUE(is_bound_with(origin, id));
    // Replaced in place, other members kept.
    auto doc = *origin.read();
    doc["extra"] = "kept";
    ASSERT_TRUE(origin.write(doc));
    ASSERT_EQ(answer(mark_bound_with(origin, id)), "true");
    std::vector<std::string> keys;
    const Json reread = *origin.read();
    for (auto it = reread.begin(); it != reread.end(); ++it) keys.push_back(it.key());
    // The member keeps its place before the extra one. Removing and adding it again would have
    // moved it to the end.
    EXPECT_EQ(keys, (std::vector<std::string>{"key_id", "created_at", "bound_at", "extra"}));
    // A key counts as bound only if the value is a whole number that is not negative; a fraction,
    // a string or null does not count.
    for (const char* bound_at : {"-1", "1.5", "\"1\"", "null"}) {
        test::write_file(origin_path(TASK_PROPOSE_KIND), fmt::format(R"({{"key_id":"{}","bound_at":{}}})", id, bound_at));
        EXPECT_FALSE(is_bound_with(origin, id)) << bound_at;
    }
    // Zero is a valid time, so the test for being bound must look at type and range, not at
    // whether the value is nonzero.
    test::write_file(origin_path(TASK_PROPOSE_KIND), fmt::format(R"({{"key_id":"{}","bound_at":0}})", id));
    EXPECT_TRUE(is_bound_with(origin, id));
    // Shares the first 15 characters with the real id, so a comparison that stopped early would be
    // caught.
    EXPECT_FALSE(is_bound_with(origin, id.substr(0, 15) + "x"));
    EXPECT_EQ(answer(unmark_bound_with(origin)), "true");
    EXPECT_EQ(test::read_file(origin_path(TASK_PROPOSE_KIND)), fmt::format(R"({{"key_id":"{}"}})", id));
    // With no mark left there is nothing to take back, which gives false rather than an error.
    EXPECT_EQ(answer(unmark_bound_with(origin)), "false");
    // A write that fails is the origin file's sentence, and the file stays.
    ASSERT_EQ(answer(mark_bound_with(origin, id)), "true");
    const std::string before = test::read_file(origin_path(TASK_PROPOSE_KIND));
    ::chmod(dir().c_str(), 0500);
    // The folder is made read-only just for this call and restored before the assertions, so a
    // failed one cannot leave a folder that the cleanup is unable to empty.
    auto refused = unmark_bound_with(origin);
    ::chmod(dir().c_str(), 0700);
    // Root is not held back by permission bits, so for root the call is not refused and there is
    // nothing to check.
    if (::geteuid() != 0) {
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message, TASK_PROPOSE_KIND.not_kept_text);
        EXPECT_EQ(test::read_file(origin_path(TASK_PROPOSE_KIND)), before);
    }

    // Forgetting a cleared key: seed and origin file go, ".reset" logged.
    clear_events();
    VaultSeeds seeds(vault, TASK_PROPOSE_KIND);
    EXPECT_EQ(answer(forget_cleared_with(TASK_PROPOSE_KIND, seeds, origin)), "true");
    EXPECT_FALSE(seed(TASK_PROPOSE_KIND));
    EXPECT_FALSE(fs::exists(origin_path(TASK_PROPOSE_KIND)));
    auto ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0]["kind"], "task_propose_key.reset");
    EXPECT_EQ(ev[0]["key"], id);
    EXPECT_EQ(ev[0]["summary"],
              "Your team removed this computer's task proposal key, so it was removed here too. The next task proposal "
              "makes a new one.");
    // Nothing stored: false, and a stray origin file goes.
    put_origin(id, TASK_PROPOSE_KIND);
    EXPECT_EQ(answer(forget_cleared_with(TASK_PROPOSE_KIND, seeds, origin)), "false");
    EXPECT_FALSE(fs::exists(origin_path(TASK_PROPOSE_KIND)));
    vault->store.answers = false;
    // An error here, not false: the caller can tell a keyring that did not answer from one that
    // holds no key.
    auto unavailable = forget_cleared_with(TASK_PROPOSE_KIND, seeds, origin);
    ASSERT_FALSE(unavailable);
    EXPECT_EQ(unavailable.error().message, TASK_PROPOSE_KIND.no_vault_text);
    // The next load makes a new, unbound key.
    vault->store.answers = true;
    clear_events();
    auto fresh = load(TASK_PROPOSE_KIND);
    ASSERT_TRUE(fresh);
    EXPECT_NE(fresh->key_id(), id);
    EXPECT_EQ(events().at(0)["kind"], "task_propose_key.created");
    // The binding belongs to one key id and is not carried over to the key that replaces it.
    EXPECT_FALSE(is_bound_with(origin, fresh->key_id()));
}

// The operations the cloud link calls, on the data folder's origin files.
TEST_F(ChatKeyStore, BindingHereChangesOnlyTheNamedKey) {
    // The capture spans a call without origin files and a mark for an id that the file does not
    // name. Neither may print a complaint, since both are ordinary situations.
    testing::internal::CaptureStderr();
    unbind_all_here();  // no origin files at all
    put_origin("00000000000000aa");
    const std::string before = test::read_file(origin_path());
    mark_bound_here(Bindable::Chat, "00000000000000bb");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(test::read_file(origin_path()), before);
    EXPECT_FALSE(fs::exists(origin_path(OPTIN_KIND)));
    // Gives no result to check, so its effect is read through is_bound_here. No seed is stored in
    // this test: the binding rests on the origin file alone.
    mark_bound_here(Bindable::Chat, "00000000000000aa");
    EXPECT_TRUE(is_bound_here(Bindable::Chat, "00000000000000aa"));
    EXPECT_FALSE(is_bound_here(Bindable::Optin, "00000000000000aa"));
    unbind_here(Bindable::Chat);
    EXPECT_FALSE(is_bound_here(Bindable::Chat, "00000000000000aa"));
    // Marking and unbinding must give back the exact bytes, which also holds the app to the
    // compact form and member order that put_origin writes.
    EXPECT_EQ(test::read_file(origin_path()), before);
}

// A prefix is what keeps a signature made for one purpose from being valid for another, so no two
// kinds or uses may share one.
TEST(ChatKeyKinds, PrefixesAreDistinctAndEndInALineFeed) {
    std::vector<std::string_view> all;
    for (const KindFacts* s : {&CHAT_KIND, &TASK_PROPOSE_KIND, &OPTIN_KIND}) {
        all.push_back(s->sign_prefix);
        all.push_back(s->bind_prefix);
    }
    for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_TRUE(all[i].ends_with('\n'));
        // Where char is signed, a byte of 0x80 or above is negative and would pass the comparison
        // without the cast.
        for (char c : all[i]) EXPECT_TRUE(static_cast<unsigned char>(c) < 0x80);
        // Comparing with earlier entries alone covers each pair once: six prefixes give 15 pairs.
        for (std::size_t j = 0; j < i; ++j) EXPECT_NE(all[i], all[j]);
    }
    EXPECT_EQ(CHAT_KIND.no_vault_text,
              "Team messages need the system keyring (Secret Service) to keep this computer's chat key, and it did not "
              "answer. Nothing was sent.");
}

}  // namespace
}  // namespace corvex::chat_key
