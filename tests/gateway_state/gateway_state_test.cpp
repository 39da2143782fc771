/*
 * Feeds hand-written companion answers, record files and clock values to the gateway state code
 * and checks what comes out. parse turns an answer into a view plus, for a usable "ready", a key;
 * record_refusal turns a view into a small file with an expiry, and active_refusal_at reads that
 * file back. The cached key and the last state live in the module, tied to the account epoch, so
 * the fixture resets them around a test, and init has to name the data folder before
 * active_refusal, which takes no path, can find a record.
 */
#include "gateway_state/gateway_state.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "base/state_file.hpp"
#include "cloud/account_scope.hpp"
#include "support/fixtures.hpp"

namespace corvex::gateway_state {
namespace {

// In microseconds, the unit of the expiry values below. The expiry texts are read against it:
// 08:10:00Z is 600 s, or 600'000'000 units, ahead.
constexpr std::int64_t kNow = 1'800'000'000LL * 1'000'000;  // 2027-01-15T08:00:00Z
constexpr const char* kNowText = "2027-01-15T08:00:00Z";

// A "local-read/1" key answer with the given members over a ready default.
std::string gs_answer(Json over = Json::object()) {
    // The blanks around base_url and expires_at matter: the ready case holds only if parse trims
    // both.
    Json doc = {{"contract", "local-read/1"},
                {"kind", "cloud.gateway.key"},
                {"state", "ready"},
                {"available", true},
                {"gateway",
                 {{"base_url", "  https://gw.example/v1 "}, {"key", "gk_live_ABC123"}, {"expires_at", " 2027-01-15T08:10:00Z "}}}};
    // Replaces whole top-level members and merges nothing below them: a case that passes "gateway"
    // must bring all three of its fields, and nullptr leaves the member in place as a JSON null.
    for (auto& [k, v] : over.items()) doc[k] = v;
    // The extra line in front makes parse find the document behind other output.
    return "banner line\n" + doc.dump() + "\n";
}

// Gives a gateway member that would be accepted with an ordinary key, so a refusal comes from the
// one value a case changes.
Json gs_gateway(const std::string& key, const std::string& url = "https://gw.example",
                const std::string& expires = "2027-01-15T08:10:00Z") {
    return {{"base_url", url}, {"key", key}, {"expires_at", expires}};
}

TEST(GatewayParse, AnswersAndTheirReadings) {
    struct Case {
        std::string label;
        std::string output;
        Json view;
        bool key;
    };
    // The two fallbacks differ in meaning. failed() is for an answer of the known contract that
    // cannot be used, such as a bad key or another refusal; unavailable() is for one that is not
    // recognised at all, by contract, kind, state or lack of JSON. record_refusal treats them
    // differently too.
    const Json failed_v = failed();
    const Json unavailable_v = unavailable();
    // The retry time is capped at 3600 s, so 99999 and 7200 both come out as 3600, while -1 is
    // dropped. The next step top_up stays with "stopped" and is dropped for "too_many_keys".
    // "available" has to be a real boolean: the string "true" makes a ready answer fail. An expiry
    // 90 s ahead is under the 120 s margin, so that key is refused although it has not expired.
    const Case cases[] = {
        {"ready", gs_answer(), view(true, true, "ready", std::nullopt, std::nullopt, "2027-01-15T08:10:00Z"), true},
        {"expires in 90 s", gs_answer({{"gateway", gs_gateway("k", "https://gw.example", "2027-01-15T08:01:30Z")}}),
         failed_v, false},
        {"key with a space", gs_answer({{"gateway", gs_gateway("a b")}}), failed_v, false},
        {"key of 4097 bytes", gs_answer({{"gateway", gs_gateway(std::string(4097, 'k'))}}), failed_v, false},
        {"empty key", gs_answer({{"gateway", gs_gateway("")}}), failed_v, false},
        {"key with a control", gs_answer({{"gateway", gs_gateway("ab\x7f")}}), failed_v, false},
        {"plain http", gs_answer({{"gateway", gs_gateway("k", "http://gw.example")}}), failed_v, false},
        {"bare scheme", gs_answer({{"gateway", gs_gateway("k", "https://")}}), failed_v, false},
        {"ready but not available", gs_answer({{"available", "true"}}), failed_v, false},
        {"ready without gateway", gs_answer({{"gateway", nullptr}}), failed_v, false},
        {"capital state", gs_answer({{"state", "READY"}}), unavailable_v, false},
        {"unknown state", gs_answer({{"state", "model_credit"}}), unavailable_v, false},
        {"other kind", gs_answer({{"kind", "cloud.gateway"}}), unavailable_v, false},
        {"other contract", gs_answer({{"contract", "local-read/2"}}), unavailable_v, false},
        {"no JSON", "cor-vex: not signed in\n", unavailable_v, false},
        {"stopped keeps top_up", gs_answer({{"state", "stopped"}, {"next_step", "top_up"}, {"retry_after_s", 30}}),
         view(true, true, "stopped", "top_up", 30), false},
        {"too_many_keys drops top_up",
         gs_answer({{"state", "too_many_keys"}, {"next_step", "top_up"}, {"retry_after_s", 99999}}),
         view(true, true, "too_many_keys", std::nullopt, 3600), false},
        {"forbidden not available", gs_answer({{"state", "forbidden"}, {"available", false}, {"retry_after_s", -1}}),
         view(true, false, "forbidden"), false},
        {"rate limit of keys",
         gs_answer({{"kind", "error"},
                    {"error", {{"code", "rate_limited"}, {"reason", "gateway_keys"}, {"retry_after_s", 5}}},
                    {"retry_after_s", 7200}}),
         view(true, true, "too_many_keys", std::nullopt, 3600), false},
        {"rate limit, reason in details, retry in error",
         gs_answer({{"kind", "error"},
                    {"error", {{"code", "rate_limited"}, {"details", {{"reason", "gateway_keys"}}}, {"retry_after_s", 9}}}}),
         view(true, true, "too_many_keys", std::nullopt, 9), false},
        {"rate limit of something else",
         gs_answer({{"kind", "error"}, {"error", {{"code", "rate_limited"}, {"reason", "other"}}}, {"reason", "gateway_keys"}}),
         failed_v, false},
        {"other refusal", gs_answer({{"kind", "error"}, {"error", {{"code", "not_signed_in"}}}}), failed_v, false},
    };
    for (const auto& c : cases) {
        auto [v, key] = parse(c.output, kNow);
        // Comparing dumped text is stricter than comparing values: nlohmann holds 30 and 30.0
        // equal, but their dumps differ.
        EXPECT_EQ(v.dump(), c.view.dump()) << c.label;
        EXPECT_EQ(key.has_value(), c.key) << c.label;
    }
    // The default answer once more, now for the contents of the key: trimmed URL, key unchanged,
    // expiry turned into microseconds.
    auto [v, key] = parse(gs_answer(), kNow);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->base_url, "https://gw.example/v1");
    EXPECT_EQ(key->key, "gk_live_ABC123");
    EXPECT_EQ(key->expires_us, kNow + 600'000'000);
}

TEST(GatewayParse, KeyOfNeedsMoreThanTheMarginLeft) {
    // 120 s is the margin: exactly at it the key is refused, a second later taken.
    EXPECT_FALSE(key_of(gs_gateway("k", "https://g.example", "2027-01-15T08:02:00Z"), kNow));
    EXPECT_TRUE(key_of(gs_gateway("k", "https://g.example", "2027-01-15T08:02:01Z"), kNow));
    // A clock at the end of time saturates instead of wrapping into the past.
    EXPECT_FALSE(key_of(gs_gateway("k", "https://g.example", "2027-01-15T08:10:00Z"),
                        std::numeric_limits<std::int64_t>::max()));
    // An expiry that is no timestamp, or a gateway that is no object, yields no key instead of an
    // exception.
    EXPECT_FALSE(key_of(gs_gateway("k", "https://g.example", "tomorrow"), kNow));
    EXPECT_FALSE(key_of(Json::array(), kNow));
}

TEST(GatewayParse, UrlCheck) {
    const std::pair<std::string, bool> cases[] = {
        {"https://a", true},
        {"https://", false},
        {"http://gw.example", false},
        {"HTTPS://gw.example", false},
        {"https://gw.example/a b", false},
        {"https://gw.example/\ta", false},
        {"https://gw.example/\xc2\xa0", false},      // no-break space
        {"https://gw.example/\xe2\x80\x83", false},  // em space
        {"https://" + std::string(2040, 'a'), true},
        {"https://" + std::string(2041, 'a'), false},
    };
    for (const auto& [text, ok] : cases) EXPECT_EQ(gateway_url_ok(text), ok) << text.substr(0, 40);
}

// GoogleTest prints values through operator<< when a comparison fails, so a printer that showed
// the key would put it into test logs. Both ways of turning the key into text are checked.
TEST(GatewayParse, TheKeyPrintsRedacted) {
    GatewayKey key{"https://gw.example", "gk_secret_marker", 5};
    std::ostringstream out;
    out << key;
    EXPECT_EQ(out.str().find("gk_secret_marker"), std::string::npos) << out.str();
    EXPECT_NE(out.str().find("<redacted>"), std::string::npos);
    EXPECT_EQ(to_string(key).find("gk_secret_marker"), std::string::npos);
}

// Gives a test the path of a record file under its own root, with the module's state cleared
// before and after. The state is process-wide, so a folder, clock or cached key left behind would
// reach the next test.
class GatewayRecord : public test::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        // This is a corvex namespace, which hides GoogleTest's ::testing here.
        testing::reset();
        path = root() / kRecordName;
    }
    void TearDown() override {
        testing::reset();
        TempHomeTest::TearDown();
    }
    // Null stands for a failed read as well as for no file. Text that is there but is not JSON
    // makes Json::parse throw, which fails the test.
    Json record() const {
        auto text = state_file::read_bytes(path, 4096);
        if (!text || !*text) return nullptr;
        return Json::parse(**text);
    }
    fs::path path;
};

TEST_F(GatewayRecord, HoldTimesByState) {
    struct Case {
        Json view;
        std::int64_t hold_s;  // -1: no file
    };
    // The hold for "too_many_keys" follows the retry time with a floor of 60 s, and is 600 s
    // without one: 5 becomes 60, 1800 stays. "forbidden" and "not_configured" hold for 3600 s. The
    // last three views are no refusal to remember.
    const Case cases[] = {
        {view(true, true, "too_many_keys", std::nullopt, 5), 60},
        {view(true, true, "too_many_keys"), 600},
        {view(true, true, "too_many_keys", std::nullopt, 1800), 1800},
        {view(true, true, "too_many_keys", std::nullopt, 3600), 3600},
        {view(true, true, "forbidden"), 3600},
        {view(true, false, "not_configured"), 3600},
        {view(true, true, "ready"), -1},
        {view(true, true, "stopped"), -1},
        {unavailable(), -1},
    };
    for (const auto& c : cases) {
        // An earlier record is put down first, so that "no file" proves a removal and not merely
        // that nothing was written.
        test::write_file(path, R"({"state":"forbidden","expires_at_us":1})");
        record_refusal(path, c.view, kNow);
        const Json r = record();
        if (c.hold_s < 0) {
            EXPECT_TRUE(r.is_null()) << c.view.dump();
            continue;
        }
        ASSERT_TRUE(r.is_object()) << c.view.dump();
        // For a retry time of 5 this expects kNow + 60 * 1'000'000.
        EXPECT_EQ(r.dump(), Json({{"state", c.view["state"]}, {"expires_at_us", kNow + c.hold_s * 1'000'000}}).dump());
        // The record is readable and writable by its owner alone.
        EXPECT_EQ(test::mode_of(path) & 0777, 0600u);
    }
    // A reading that could not be understood leaves the record alone.
    test::write_file(path, R"({"state":"forbidden","expires_at_us":7})");
    record_refusal(path, failed(), kNow);
    // The 7 lies far in the past, yet the file stays: record_refusal does not judge the age of
    // what it finds.
    EXPECT_EQ(record()["expires_at_us"], 7);
    // The end of time saturates.
    record_refusal(path, view(true, true, "forbidden"), std::numeric_limits<std::int64_t>::max() - 5);
    EXPECT_EQ(record()["expires_at_us"], std::numeric_limits<std::int64_t>::max());
}

TEST_F(GatewayRecord, RecordsInAndOutOfForce) {
    const std::int64_t in_hour = kNow + 3'600'000'000LL;
    // A record counts while its expiry is later than now and at most 61 minutes ahead: kNow is
    // out, kNow + 1 is in, 3'660'000'000 ahead is in and one microsecond more is out. That leaves
    // a minute over the longest hold of 3600 s, so a far-off expiry cannot block the gateway for
    // long. A state that is not a refusal, a quoted number, cut-off JSON and a file above 4096
    // bytes are ignored too.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {Json({{"state", "forbidden"}, {"expires_at_us", in_hour}}).dump(), "forbidden"},
        {Json({{"state", "too_many_keys"}, {"expires_at_us", kNow + 1}}).dump(), "too_many_keys"},
        {Json({{"state", "not_configured"}, {"expires_at_us", kNow + 61LL * 60'000'000}}).dump(), "not_configured"},
        {Json({{"state", "not_configured"}, {"expires_at_us", kNow + 61LL * 60'000'000 + 1}}).dump(), std::nullopt},
        {Json({{"state", "forbidden"}, {"expires_at_us", kNow + 7'200'000'000LL}}).dump(), std::nullopt},
        {Json({{"state", "forbidden"}, {"expires_at_us", kNow}}).dump(), std::nullopt},
        {Json({{"state", "stopped"}, {"expires_at_us", in_hour}}).dump(), std::nullopt},
        {Json({{"state", "forbidden"}, {"expires_at_us", 1.5e15}}).dump(), std::nullopt},
        {Json({{"state", "forbidden"}, {"expires_at_us", std::to_string(in_hour)}}).dump(), std::nullopt},
        {"{\"state\":\"forbidden\",", std::nullopt},
        {"{\"state\":\"forbidden\",\"expires_at_us\":" + std::to_string(in_hour) + ",\"pad\":\"" +
             std::string(4096, 'x') + "\"}",
         std::nullopt},
        {"{\"state\":\"forbidden\xff\",\"expires_at_us\":1}", std::nullopt},
    };
    for (const auto& [text, state] : cases) {
        test::write_file(path, text);
        EXPECT_EQ(active_refusal_at(path, kNow), state) << text.substr(0, 80);
    }
    // An expired record is ignored, not removed.
    test::write_file(path, Json({{"state", "forbidden"}, {"expires_at_us", 1}}).dump());
    EXPECT_FALSE(active_refusal_at(path, kNow));
    EXPECT_TRUE(fs::exists(path));
    // Without a data folder there is no record at all.
    EXPECT_FALSE(active_refusal());
    init(root());
    // active_refusal takes no time, so the clock has to be fixed for in_hour to lie ahead.
    testing::set_now([] { return kNow; });
    test::write_file(path, Json({{"state", "forbidden"}, {"expires_at_us", in_hour}}).dump());
    EXPECT_EQ(active_refusal(), "forbidden");
}

TEST_F(GatewayRecord, TheCacheBelongsToOneAccount) {
    init(root());
    auto [v, key] = parse(gs_answer(), kNow);
    ASSERT_TRUE(key);
    // Kept for the end of the test, where the same epoch has become a stale one.
    const auto e = account_scope::epoch();
    ASSERT_TRUE(store_if_current(e, [&](const auto&) { return Cached{key, v}; }));
    EXPECT_EQ(with_tagged(kNow), key);
    EXPECT_EQ(last_mint_state(), "ready");
    // 120 s before the expiry the key is no longer handed out.
    EXPECT_TRUE(with_tagged(key->expires_us - kMarginUs - 1));
    EXPECT_FALSE(with_tagged(key->expires_us - kMarginUs));

    note_state(std::string("no_credit"));
    EXPECT_EQ(last_mint_state(), "no_credit");
    EXPECT_EQ(with_tagged(kNow), key) << "a noted state keeps the key of the same account";

    // The record is still in force for 1 ms, so its disappearance below comes from the switch and
    // not from its age.
    test::write_file(path, Json({{"state", "forbidden"}, {"expires_at_us", kNow + 1000}}).dump());
    account_scope::advance();  // the account switch forgets the old epoch's pair and the record
    EXPECT_FALSE(with_tagged(kNow));
    EXPECT_FALSE(last_mint_state());
    EXPECT_FALSE(fs::exists(path));
    // A state noted after the switch keeps no key from the old account.
    note_state(std::string("forbidden"));
    EXPECT_FALSE(with_tagged(kNow));
    // A store under an ended epoch is refused.
    EXPECT_FALSE(store_if_current(e, [&](const auto&) { return Cached{key, v}; }));
    EXPECT_FALSE(with_tagged(kNow));
}

TEST(GatewayTexts, WhyNot) {
    EXPECT_EQ(why_not("stopped"),
              "Your model credit and top-up balance are used up (buy extra usage in Settings › Agents & models)");
    EXPECT_EQ(why_not("no_credit"), "Your Corvex plan has no model credit");
    EXPECT_EQ(why_not("forbidden"), "You may not use your team's Corvex balance (ask an owner of the team)");
    EXPECT_EQ(why_not("too_many_keys"),
              "Too many sessions on this computer use your Corvex balance at once (end one, or try again in a few "
              "minutes)");
    // A refusal without a text of its own, a state that is no refusal and no state at all share
    // one general sentence, so a caller has something to show in each case.
    for (auto s : {std::optional<std::string>("not_configured"), std::optional<std::string>("ready"),
                   std::optional<std::string>()})
        EXPECT_EQ(why_not(s), "Corvex did not hand over a key for your balance");
}

}  // namespace
}  // namespace corvex::gateway_state
