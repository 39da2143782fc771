// The sync document: its five shapes from the companion's answers, the
// vault rows, the problem record of a row's error, and the account-scoped
// cache of a minute.
#include "cloud/sync_state.hpp"

#include <gtest/gtest.h>

#include "../companion/companion_fixture.hpp"
#include "cloud/account_scope.hpp"
#include "companion/cloud_run.hpp"

namespace corvex::sync_state {
namespace {

using namespace std::chrono_literals;

// The argument list does two jobs: answer() scripts the fake's reply for it, and runs() counts the
// calls made with it. The cache tests compare that count with the returned document to tell a
// fresh read from a kept one.
const std::vector<std::string> kArgs = {"cloud", "sync", "status", "--json"};

// The members come after the contract and the kind and would replace them. Rows that need another
// contract or kind write their document out in full.
Json sync_doc(Json members) {
    Json doc = {{"contract", "local-read/1"}, {"kind", "cloud.sync"}};
    for (auto it = members.begin(); it != members.end(); ++it) doc[it.key()] = it.value();
    return doc;
}

// Puts the fake ahead on PATH and gives the cache a clock that moves only when a test moves it.
// The kept document is forgotten on both sides of a test.
class SyncState : public test::CompanionTest {
protected:
    void SetUp() override {
        CompanionTest::SetUp();
        // The system profile sets PATH afresh for a login shell.
        test::write_file(home() / ".profile", "PATH='" + bin().string() + "':\"$PATH\"; export PATH\n");
        // The kept document belongs to the process, not to the fixture. One left by an earlier
        // test could answer the first state(false) without a run and put the counts out.
        forget(account_scope::epoch());
        // The clock captures this fixture, so TearDown has to take it away again before the object
        // is gone.
        account_scope::testing::set_clock([this] { return m_start + m_offset; });
    }
    void TearDown() override {
        forget(account_scope::epoch());
        account_scope::testing::set_clock({});
        instance::testing::set_shell_limit(0ns);
        CompanionTest::TearDown();
    }
    // Replaces the scenario with this one reply. It changes what the next run answers, not the
    // document already kept, which is how a test sees whether a read took place.
    void answer(Json reply) {
        reply["args"] = kArgs;
        fake->scenario({{"cli", Json::array({reply})}});
    }
    // Steps add up: after(59s) and then after(1s) stand at 60 seconds from the start.
    void after(std::chrono::seconds by) { m_offset += by; }
    // A total over the whole test. A new answer() does not set it back, so two reads with
    // different replies count as 2.
    int runs() const { return fake->count(kArgs); }

private:
    // Taken once, so real time spent in a slow run does not age the kept document.
    account_scope::Clock::time_point m_start = account_scope::Clock::now();
    std::chrono::seconds m_offset{0};
};

TEST_F(SyncState, TheShapesInTheirKeyOrder) {
    // A document of another contract or kind, and output that is not JSON, all give available
    // false without a reason. Only the error kind adds its code and message. In the full document
    // a value of the wrong type becomes null, as running does for "yes", and a vault row fills its
    // absent members with null, 0 or false.
    const struct {
        Json reply;
        const char* document;
    } rows[] = {
        {{{"json", sync_doc({{"running", true},
                             {"interval_s", 30},
                             {"last_pass_at", " 2026-01-02T03:04:05Z "},
                             {"vaults", {{{"vault", "Notes"}, {"pending", 2}}}}})}},
         R"({"ok":true,"available":true,"running":true,"interval_s":30,"last_pass_at":"2026-01-02T03:04:05Z",)"
         R"("vaults":[{"vault":"Notes","vault_id":null,"failures":0,"pending":2,"rejected":0,"last_ok_at":null,)"
         R"("last_sync_at":null,"next_attempt_at":null,"parked":false,"needs_login":false,"error":null,)"
         R"("problem":null}]})"},
        // Read whatever the exit status; a missing or odd `vaults` is an empty list.
        {{{"json", sync_doc({{"running", "yes"}, {"vaults", {{"a", 1}}}})}, {"exit", 3}},
         R"({"ok":true,"available":true,"running":null,"interval_s":null,"last_pass_at":null,"vaults":[]})"},
        {{{"json", {{"contract", "local-read/1"}, {"kind", "error"},
                    {"error", {{"code", "not_signed_in"}, {"message", "Sign in first."}}}}}},
         R"({"ok":true,"available":false,"code":"not_signed_in","error":"Sign in first.","vaults":[]})"},
        {{{"stdout", "sync is not a command\n"}, {"exit", 2}}, R"({"ok":true,"available":false,"vaults":[]})"},
        {{{"json", {{"contract", "local-read/2"}, {"kind", "cloud.sync"}, {"vaults", Json::array()}}}},
         R"({"ok":true,"available":false,"vaults":[]})"},
        {{{"json", {{"contract", "local-read/1"}, {"kind", "cloud.status"}}}},
         R"({"ok":true,"available":false,"vaults":[]})"},
    };
    for (const auto& r : rows) {
        answer(r.reply);
        // Dumped texts are compared, so the order of the members counts as well as their values.
        // Parsing the expected text first evens out its spacing.
        EXPECT_EQ(load().dump(), Json::parse(r.document).dump()) << r.reply;
    }
}

// A run that does not finish gives ok false, while a run with an unusable answer gives ok true and
// available false. The cache keeps the second and not the first.
TEST_F(SyncState, ARunnerFailureIsNotRunWithItsSentence) {
    // The fake hangs for good, so this limit is what ends the read.
    instance::testing::set_shell_limit(3s);
    answer({{"hang", true}});
    EXPECT_EQ(load().dump(), R"({"ok":false,"available":false,"error":"cor-vex did not answer in time"})");
}

TEST_F(SyncState, TopLevelFields) {
    const struct {
        Json interval;
        Json expected;
    } rows[] = {
        {30, 30}, {0, 0}, {30.5, nullptr}, {30.0, nullptr}, {-1, nullptr}, {"30", nullptr}, {true, nullptr},
    };
    for (const auto& r : rows) {
        answer({{"json", sync_doc({{"interval_s", r.interval}, {"last_pass_at", "  "}})}});
        const Json doc = load();
        EXPECT_EQ(doc["interval_s"], r.expected) << r.interval;
        // A text of spaces alone is null after trimming, not an empty string.
        EXPECT_EQ(doc["last_pass_at"], nullptr);
    }
}

TEST_F(SyncState, RowsAndTheTopLevelSignIn) {
    // Four entries give two rows. The first has a blank name and takes its trimmed id, "v-1", as
    // its name. The second has neither a name nor an id and is dropped despite its failures, and
    // the bare string is dropped as no object.
    answer({{"json", sync_doc({{"needs_login", true},
                               {"vaults",
                                {{{"vault", "  "}, {"vault_id", " v-1 "}, {"needs_login", false}},
                                 {{"vault_id", ""}, {"failures", 3}},
                                 "not an entry",
                                 {{"vault", "B"}, {"parked", true}, {"needs_login", "yes"}}}}})}});
    const Json doc = load();
    // An ASSERT, because the rows are indexed below.
    ASSERT_EQ(doc["vaults"].size(), 2u) << doc;
    EXPECT_EQ(doc["vaults"][0]["vault"], "v-1");
    EXPECT_EQ(doc["vaults"][0]["vault_id"], "v-1");
    EXPECT_EQ(doc["vaults"][0]["needs_login"], true) << "the top level's true wins over the entry's false";
    EXPECT_EQ(doc["vaults"][1]["vault"], "B");
    EXPECT_EQ(doc["vaults"][1]["parked"], true);
    // "yes" is no boolean and would not count by itself; the true comes from the top level.
    EXPECT_EQ(doc["vaults"][1]["needs_login"], true);

    // The other direction: a top-level false does not clear an entry's own true, and an entry that
    // says nothing stays false. A row needs a login when either level says true.
    answer({{"json", sync_doc({{"needs_login", false}, {"vaults", {{{"vault", "A"}, {"needs_login", true}},
                                                                  {{"vault", "B"}}}}})}});
    const Json own = load();
    EXPECT_EQ(own["vaults"][0]["needs_login"], true);
    EXPECT_EQ(own["vaults"][1]["needs_login"], false);
}

// A negative number gives no count, even -0.5, which would otherwise round to 0. Fractions round
// to the nearest whole, so 2.5 gives 3 and 2.4 gives 2. A string may have outer spaces and one
// plus sign, but nothing else besides digits.
TEST(SyncRow, Counts) {
    const struct {
        Json value;
        // No count is kept apart from a count of zero. At the top of the range the kinds differ:
        // the number 1e30 is held at 18446744073709551615, while a string one above that value
        // gives nothing.
        std::optional<std::uint64_t> count;
    } rows[] = {
        {3, 3},
        {"3", 3},
        {" +3 ", 3},
        {2.5, 3},
        {2.4, 2},
        {1e30, 18446744073709551615u},
        {18446744073709551615u, 18446744073709551615u},
        {"18446744073709551615", 18446744073709551615u},
        {"18446744073709551616", std::nullopt},
        {-1, std::nullopt},
        {-0.5, std::nullopt},
        {"3a", std::nullopt},
        {"+", std::nullopt},
        {"", std::nullopt},
        {"-3", std::nullopt},
        {true, std::nullopt},
        {nullptr, std::nullopt},
    };
    for (const auto& r : rows) EXPECT_EQ(num_of(Json{{"n", r.value}}, "n"), r.count) << r.value;
    EXPECT_EQ(num_of(Json{{"m", 1}}, "n"), std::nullopt);
    // A value that is no object has no members to read, so the lookup gives nothing instead of
    // throwing.
    EXPECT_EQ(num_of(Json::array({1}), "n"), std::nullopt);

    // Dereferencing the row unchecked is fine here because the name "A" is enough for a row to
    // exist. The row turns a missing count into 0, as the -1 and "x" lines show.
    auto failures = [](Json v) { return (*row(Json{{"vault", "A"}, {"failures", v}}))["failures"]; };
    EXPECT_EQ(failures("3"), 3);
    EXPECT_EQ(failures(2.5), 3);
    EXPECT_EQ(failures(-1), 0);
    EXPECT_EQ(failures("x"), 0);
    // This member is counted by the length of its list: two elements give 2, while the bare number
    // 2 is no list and gives 0.
    EXPECT_EQ((*row(Json{{"vault", "A"}, {"rejected", {1, 2}}}))["rejected"], 2);
    EXPECT_EQ((*row(Json{{"vault", "A"}, {"rejected", 2}}))["rejected"], 0);
    // A blank name and a numeric id leave nothing to call the row by; the 7 is not turned into
    // text.
    EXPECT_FALSE(row(Json{{"vault", " "}, {"vault_id", 7}}));
}

TEST(SyncRow, TheErrorTextAndItsProblem) {
    const std::string long_text(300, 'x');
    // A string error is cleaned of control characters, trimmed and cut to 240. For an object the
    // message comes first and then its code, which is passed on with its spaces. The entry's own
    // code is used only if the error gives no text and has no code member: {"code":5} blocks it
    // and ends in null, {"other":1} lets it through. An error that is a number is null.
    const struct {
        Json entry;
        Json error;
    } rows[] = {
        {{{"error", "disk\nfull"}}, "diskfull"},
        {{{"error", "  \x01 quota\x7f hit \xc2\x85 "}}, "quota hit"},
        {{{"error", long_text}}, std::string(240, 'x')},
        {{{"error", {{"message", "Upload slot goes out in 9 seconds"}, {"code", "x"}}}},
         "Upload slot goes out in 9 seconds"},
        {{{"error", {{"code", " storage full "}}}}, " storage full "},  // unchanged
        {{{"error", {{"message", " \n "}, {"code", "rate_limited"}}}}, "rate_limited"},
        {{{"error", {{"code", 5}}}, {"code", "rate_limited"}}, nullptr},  // the object's code hides the entry's
        {{{"error", {{"other", 1}}}, {"code", "rate_limited"}}, "rate_limited"},
        {{{"error", ""}, {"code", "quota_exceeded"}}, "quota_exceeded"},
        {{{"error", 5}}, nullptr},
        {Json::object(), nullptr},
    };
    for (const auto& r : rows) {
        Json entry = r.entry;
        // Without a name the entry would give no row, and the dereference below would have nothing
        // to read.
        entry["vault"] = "A";
        const Json out = *row(entry);
        EXPECT_EQ(out["error"], r.error) << entry;
        // A problem record exists exactly when there is an error text.
        EXPECT_EQ(out["problem"].is_null(), r.error.is_null()) << entry;
    }
    // The inner words and the space between them do not form a known code, and a stated code is
    // not read as a sentence, so the storage words in it have no effect.
    const Json coded = *row(Json{{"vault", "A"}, {"error", {{"code", " storage full "}}}});
    EXPECT_EQ(coded["problem"]["code"], "other") << "an unknown stated code";
    EXPECT_EQ(coded["problem"]["cloud_code"], nullptr);
    // The seconds come from the sentence and the limit from the entry, in one record.
    const Json slot = *row(Json{{"vault", "A"}, {"error", "Upload slot goes out in 9 seconds"}, {"limit", 4}});
    EXPECT_EQ(slot["problem"]["code"], "upload_rate_limited");
    EXPECT_EQ(slot["problem"]["retry_after_s"], 9);
    EXPECT_EQ(slot["problem"]["limit"], 4) << "the entry is the second source";
}

// The text is the error sentence, and the two sources are where stated members are looked up. The
// expected record lists every member, with null where nothing was found.
struct ProblemCase {
    const char* text;
    // A null here is passed on as a null pointer. Where the primary has a code member it hides the
    // entry's, even if unusable: with 42 in the primary and "rate_limited" in the entry, the text
    // decides.
    Json primary;    // null: none
    // Consulted after the primary, member by member. In the row with both, the blank resource
    // gives way to the primary's own feature, "storage", before the entry's "transfer" is reached,
    // while reset_at comes from the entry.
    Json secondary;  // the entry
    const char* record;
};

// A code stated as a string settles the matter without the text: a known one is translated and
// also kept in cloud_code, and an unknown one such as "E42" gives "other" even when the sentence
// says storage full. A code that is no string leaves the choice to the sentence. There, words
// about full storage outrank a rate limit, and upper case is accepted.
TEST(SyncProblem, TheRecord) {
    // Because of the combining dot the lowered text does not contain "limit of", so the 5 is not
    // taken as a limit. The string is named so that it outlives the pointer the row keeps into it.
    const std::string dotted_i = "L\xc4\xb0MIT OF 5";  // U+0130 lowers to "i" and a combining dot
    // Stated members beat numbers in the text, one by one: "5 of 10" with used 7 gives 7 of 10. An
    // unusable one, such as -5 seconds, falls back to the text. Only the first "retry in " is
    // looked at, so "retry in x, retry in 5" finds nothing. A pair "n of m" may be followed by
    // marks such as ".", ":" or ";" but not by a comma, and a pair that overflows is passed over
    // for the next, here 4 of 9.
    const ProblemCase rows[] = {
        {"Upload slot goes out in 90 seconds", nullptr, Json::object(),
         R"({"code":"upload_rate_limited","resource":null,"limit":null,"used":null,"reset_at":null,"retry_after_s":90,"reason":null,"next_step":"wait","cloud_code":null})"},
        {"Rate limited. Retry in 30s.", nullptr, Json::object(),
         R"({"code":"rate_limited","resource":null,"limit":null,"used":null,"reset_at":null,"retry_after_s":30,"reason":null,"next_step":"wait","cloud_code":null})"},
        {"upload_rate_limited: retry in 12", nullptr, Json::object(),
         R"({"code":"upload_rate_limited","resource":null,"limit":null,"used":null,"reset_at":null,"retry_after_s":12,"reason":null,"next_step":"wait","cloud_code":null})"},
        {"retry in soon", nullptr, Json::object(),
         R"({"code":"other","resource":null,"limit":null,"used":null,"reset_at":null,"retry_after_s":null,"reason":null,"next_step":null,"cloud_code":null})"},
        {"retry in x, retry in 5", nullptr, Json::object(),
         R"({"code":"other","resource":null,"limit":null,"used":null,"reset_at":null,"retry_after_s":null,"reason":null,"next_step":null,"cloud_code":null})"},
        {"Storage quota exceeded: used 950 of 1000.", nullptr, Json::object(),
         R"({"code":"storage_quota_exceeded","resource":null,"limit":1000,"used":950,"reset_at":null,"retry_after_s":null,"reason":null,"next_step":null,"cloud_code":null})"},
        {"rate_limited while storage is full", nullptr, Json::object(),
         R"({"code":"storage_quota_exceeded","resource":null,"limit":null,"used":null,"reset_at":null,"retry_after_s":null,"reason":null,"next_step":null,"cloud_code":null})"},
        {"Monthly quota reached (limit of 5000)", nullptr, Json::object(),
         R"({"code":"quota_exceeded","resource":null,"limit":5000,"used":null,"reset_at":null,"retry_after_s":null,"reason":null,"next_step":null,"cloud_code":null})"},
        {"5 of 10,", nullptr, Json::object(),
         R"({"code":"other","resource":null,"limit":null,"used":null,"reset_at":null,"retry_after_s":null,"reason":null,"next_step":null,"cloud_code":null})"},
        {"nothing to see", nullptr, Json::object(),
         R"({"code":"other","resource":null,"limit":null,"used":null,"reset_at":null,"retry_after_s":null,"reason":null,"next_step":null,"cloud_code":null})"},
        {"rate limited", nullptr, {{"code", " storage_full "}},
         R"({"code":"storage_quota_exceeded","resource":null,"limit":null,"used":null,"reset_at":null,"retry_after_s":null,"reason":null,"next_step":null,"cloud_code":"storage_full"})"},
        {"storage full", nullptr, {{"code", "E42"}},
         R"({"code":"other","resource":null,"limit":null,"used":null,"reset_at":null,"retry_after_s":null,"reason":null,"next_step":null,"cloud_code":null})"},
        {"storage full", nullptr, {{"code", 42}},
         R"({"code":"storage_quota_exceeded","resource":null,"limit":null,"used":null,"reset_at":null,"retry_after_s":null,"reason":null,"next_step":null,"cloud_code":null})"},
        {"retry in 20", nullptr, {{"code", "rate_limited"}},
         R"({"code":"rate_limited","resource":null,"limit":null,"used":null,"reset_at":null,"retry_after_s":null,"reason":null,"next_step":"wait","cloud_code":"rate_limited"})"},
        {"x", nullptr, {{"retry_after_s", "45"}},
         R"({"code":"other","resource":null,"limit":null,"used":null,"reset_at":null,"retry_after_s":"45","reason":null,"next_step":null,"cloud_code":null})"},
        {"retry in 7", nullptr, {{"retry_after_s", -5}},
         R"({"code":"rate_limited","resource":null,"limit":null,"used":null,"reset_at":null,"retry_after_s":7,"reason":null,"next_step":"wait","cloud_code":null})"},
        {"x", nullptr, {{"limit", 10.4}},
         R"({"code":"other","resource":null,"limit":10,"used":null,"reset_at":null,"retry_after_s":null,"reason":null,"next_step":null,"cloud_code":null})"},
        {"5 of 10", nullptr, {{"used", 7}},
         R"({"code":"other","resource":null,"limit":10,"used":7,"reset_at":null,"retry_after_s":null,"reason":null,"next_step":null,"cloud_code":null})"},
        {"storage full", {{"code", 42}}, {{"code", "rate_limited"}},
         R"({"code":"storage_quota_exceeded","resource":null,"limit":null,"used":null,"reset_at":null,"retry_after_s":null,"reason":null,"next_step":null,"cloud_code":null})"},
        // Members of both sources, the primary first; reason and reset_at as strings.
        {"quota", {{"resource", "  "}, {"feature", "storage"}, {"reason", " plan "}, {"next_step", " wait "}},
         {{"resource", "transfer"}, {"reset_at", " 2026-02-01 "}, {"code", "quota_exceeded"}, {"retry_after_s", 60.5}},
         R"({"code":"quota_exceeded","resource":"storage","limit":null,"used":null,"reset_at":"2026-02-01","retry_after_s":61,"reason":"plan","next_step":"wait","cloud_code":"quota_exceeded"})"},
        // Code words: the longest wins, the later on a tie; the storage words replace one.
        {"storage_full then rate_limited", nullptr, Json::object(),
         R"({"code":"storage_quota_exceeded","resource":null,"limit":null,"used":null,"reset_at":null,"retry_after_s":null,"reason":null,"next_step":null,"cloud_code":null})"},
        {"RATE_LIMITED and STORAGE_FULL now", nullptr, Json::object(),
         R"({"code":"storage_quota_exceeded","resource":null,"limit":null,"used":null,"reset_at":null,"retry_after_s":null,"reason":null,"next_step":null,"cloud_code":null})"},
        {"upload_rate_limited and quota_exceeded; 1 of 2:;.", nullptr, Json::object(),
         R"({"code":"upload_rate_limited","resource":null,"limit":2,"used":1,"reset_at":null,"retry_after_s":null,"reason":null,"next_step":null,"cloud_code":null})"},
        {"quota_exceeded this month", nullptr, Json::object(),
         R"({"code":"quota_exceeded","resource":null,"limit":null,"used":null,"reset_at":null,"retry_after_s":null,"reason":null,"next_step":null,"cloud_code":null})"},
        {"used +3 of 18446744073709551616 then 4 of +9.", nullptr, Json::object(),
         R"({"code":"other","resource":null,"limit":9,"used":4,"reset_at":null,"retry_after_s":null,"reason":null,"next_step":null,"cloud_code":null})"},
        {"retry in 18446744073709551616", nullptr, Json::object(),
         R"({"code":"other","resource":null,"limit":null,"used":null,"reset_at":null,"retry_after_s":null,"reason":null,"next_step":null,"cloud_code":null})"},
        {"rate_limited", nullptr, {{"code", std::string(41, 'a')}},
         R"({"code":"other","resource":null,"limit":null,"used":null,"reset_at":null,"retry_after_s":null,"reason":null,"next_step":null,"cloud_code":null})"},
        {dotted_i.c_str(), nullptr, Json::object(),
         R"({"code":"other","resource":null,"limit":null,"used":null,"reset_at":null,"retry_after_s":null,"reason":null,"next_step":null,"cloud_code":null})"},
    };
    for (const auto& r : rows) {
        // Points into the row, which stays alive for the whole loop.
        const Json* primary = r.primary.is_null() ? nullptr : &r.primary;
        EXPECT_EQ(problem(r.text, primary, r.secondary).dump(), Json::parse(r.record).dump())
            << r.text << " | " << r.primary << " | " << r.secondary;
    }
}

TEST(SyncProblem, PhrasesAndCodes) {
    // The digits must follow the phrase at once and end at the first other character, so "30s"
    // gives 30. Leading zeros are accepted, a plus sign is not, and a number beyond 64 bits gives
    // nothing instead of wrapping round.
    EXPECT_EQ(number_after("retry in 30s", "retry in "), 30u);
    EXPECT_EQ(number_after("retry in 007", "retry in "), 7u);
    EXPECT_EQ(number_after("retry in 18446744073709551615", "retry in "), 18446744073709551615u);
    EXPECT_EQ(number_after("retry in 18446744073709551616", "retry in "), std::nullopt);
    EXPECT_EQ(number_after("retry in +3", "retry in "), std::nullopt);
    EXPECT_EQ(number_after("no phrase", "retry in "), std::nullopt);
    // Outer white space is dropped, and the result is the name used in the record, not the one
    // stated. Case must match here, unlike for code words found inside a sentence.
    EXPECT_EQ(known_code(" storage_full\t"), "storage_quota_exceeded");
    EXPECT_EQ(known_code("Rate_limited"), std::nullopt);
    EXPECT_EQ(known_code("quota_exceeded"), "quota_exceeded");
}

TEST_F(SyncState, AMinuteOfCacheOnTheInjectedClock) {
    answer({{"json", sync_doc({{"running", true}})}});
    const Json first = state(false);
    ASSERT_EQ(first["ok"], true) << first;
    // The limit is exclusive: a document 59 seconds old is served and one 60 seconds old is read
    // again.
    after(59s);
    EXPECT_EQ(state(false), first);
    EXPECT_EQ(runs(), 1) << "59 s: from the cache";
    after(1s);
    answer({{"json", sync_doc({{"running", false}})}});
    EXPECT_EQ(state(false)["running"], false);
    EXPECT_EQ(runs(), 2) << "60 s: read again";
}

// The clock stands still throughout, so the first document is still fresh and only the force can
// explain the second run.
TEST_F(SyncState, ForceReadsAndReplaces) {
    answer({{"json", sync_doc({{"running", true}})}});
    ASSERT_EQ(state(false)["running"], true);
    answer({{"json", sync_doc({{"running", false}})}});
    EXPECT_EQ(state(true)["running"], false);
    EXPECT_EQ(runs(), 2);
    EXPECT_EQ(state(false)["running"], false) << "the forced read replaced the kept one";
    EXPECT_EQ(runs(), 2);
}

TEST_F(SyncState, AnAccountSwitchForgetsTheKeptDocument) {
    answer({{"json", sync_doc({{"running", true}})}});
    ASSERT_EQ(state(false)["ok"], true);
    account_scope::advance();  // calls the sync state's forget slot with the ended epoch
    // No time has passed on the injected clock, so without the switch the first document would
    // still be served and runs() would stay at 1.
    answer({{"json", sync_doc({{"running", false}})}});
    EXPECT_EQ(state(false)["running"], false);
    EXPECT_EQ(runs(), 2);
}

TEST_F(SyncState, NotRunIsNeverKeptAndLeavesTheOlderDocument) {
    answer({{"json", sync_doc({{"running", true}})}});
    const Json kept = state(false);
    answer({{"hang", true}});
    // Each read must reach the fake before the limit, and a loaded machine
    // can stretch the fake's start past any fixed limit: the limit doubles
    // until the fake has seen the read.
    const auto failed_read = [&](bool force) {
        // Compared with the count after each try, to tell a read that reached the fake from one
        // cut off before the fake had started.
        const int before = runs();
        // Tries limits of 3, 6, 12, 24, 48 and 96 seconds and stops once a run is counted. If none
        // reaches the fake, the total at the end of the test does not match.
        for (std::chrono::seconds limit = 3s; runs() == before && limit <= 96s; limit *= 2) {
            instance::testing::set_shell_limit(limit);
            EXPECT_EQ(state(force)["ok"], false);
        }
    };
    // Forced, because the kept document is still fresh and would otherwise be served without a
    // run.
    failed_read(true);
    EXPECT_EQ(state(false), kept) << "the older document is still served";
    // Past the minute the older document no longer covers for a failure, so both calls below hand
    // out ok false.
    after(60s);
    failed_read(false);
    failed_read(false);
    // One good read, one forced failure and two failures after the minute make 4.
    EXPECT_EQ(runs(), 4) << "a failed read is asked again every time";
}

// An answer with available false still has ok true, so it is kept for the minute like a full
// document, and the second call starts no run.
TEST_F(SyncState, NotOfferedIsKeptToo) {
    answer({{"stdout", "no json\n"}});
    EXPECT_EQ(state(false)["available"], false);
    EXPECT_EQ(state(false)["available"], false);
    EXPECT_EQ(runs(), 1);
}

}  // namespace
}  // namespace corvex::sync_state
