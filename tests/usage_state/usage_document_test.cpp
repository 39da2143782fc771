/*
 * Checks how the cloud's usage answer becomes the document the application keeps, and how long it
 * is kept. The parse tests start from one good answer and change a single part at a time, so that
 * each outcome has one cause. The credit tests call the smaller readers directly, without a
 * surrounding document. The cache tests replace the clock and the loader, then count loads to see
 * when a new read was made. Clock, loader and cached document outlive a single call, so the
 * fixture sets them up and clears them around each test.
 */
#include <gtest/gtest.h>

#include "cloud/account_scope.hpp"
#include "support/fixtures.hpp"
#include "usage_state/usage_state.hpp"

namespace corvex::usage_state {
namespace {

// Gives the text of an answer that parse accepts. The body sits under "usage", or is spread over
// the top level when top_level is set, since both layouts are read.
std::string usage_answer(Json more = Json::object(), bool top_level = false) {
    Json body = {{"schema", "corvex.cloud.usage/v1"},
                 {"quotas", {{"bus_messages", {{"limit", 1000}, {"used", 10}}}}},
                 {"gateway_base_url", " https://gw.example "}};
    Json doc = {{"contract", "local-read/1"}, {"kind", "cloud.usage"}};
    if (top_level) {
        for (auto& [k, v] : body.items()) doc[k] = v;
    } else {
        doc["usage"] = body;
    }
    // Applied last, so a member of the same name is replaced whole, not merged: passing "usage"
    // throws away the complete body. Changes inside the body have to be made on the parsed text
    // instead.
    for (auto& [k, v] : more.items()) doc[k] = v;
    return doc.dump();
}

// The order of the checks shows where two could apply: an answer of kind "error" gives its own
// code, not the null code of a wrong kind. An error member that is present but null is still a
// refusal, with the code "internal". Optional members of the wrong type are passed over, so
// "available" as text or "features" as text does not stop the read.
TEST(UsageParse, ChecksInOrder) {
    const Json null_code = unavailable(std::nullopt);
    struct Case {
        std::string label;
        std::string text;
        Json expected;  // null: a read document
    };
    // A different schema name is refused, while a schema that is not text, such as the number 2
    // below, is passed over.
    Json other_schema = Json::parse(usage_answer());
    other_schema["usage"]["schema"] = "corvex.cloud.usage/v2";
    Json number_schema = Json::parse(usage_answer());
    number_schema["usage"]["schema"] = 2;
    // Both layouts at once, with the nested one broken: the read succeeds only if the top-level
    // quotas are taken.
    Json both = Json::parse(usage_answer({}, true));
    both["usage"] = {{"quotas", "not an object"}};
    // Neither entry makes a row: model credit with a limit of 0 has none, and "unknown" is not a
    // resource that is looked up. With no rows left the whole document counts as unavailable.
    Json no_rows = Json::parse(usage_answer());
    no_rows["usage"]["quotas"] = {{"model_credit_usd_micros", {{"limit", 0}, {"used", 0}}}, {"unknown", {{"limit", 1}, {"used", 0}}}};
    const Case cases[] = {
        {"read", usage_answer(), nullptr},
        {"no JSON", "oops", null_code},
        {"other contract", usage_answer({{"contract", "x"}}), null_code},
        {"refusal", usage_answer({{"kind", "error"}, {"error", {{"code", "not_signed_in"}}}}), unavailable("not_signed_in")},
        {"refusal without code", usage_answer({{"error", nullptr}}), unavailable("internal")},
        {"other kind", usage_answer({{"kind", "cloud.status"}}), null_code},
        {"not available", usage_answer({{"available", false}}), null_code},
        {"available as text", usage_answer({{"available", "no"}}), nullptr},
        {"features with usage", usage_answer({{"features", {"vaults", "usage"}}}), nullptr},
        {"features without usage", usage_answer({{"features", {"vaults"}}}), unavailable("not_offered")},
        {"features empty", usage_answer({{"features", Json::array()}}), unavailable("not_offered")},
        {"features as text", usage_answer({{"features", "usage"}}), nullptr},
        {"top-level quotas", usage_answer({}, true), nullptr},
        {"top-level quotas win", both.dump(), nullptr},
        {"other schema", other_schema.dump(), null_code},
        {"number schema", number_schema.dump(), nullptr},
        {"no body", usage_answer({{"usage", "x"}}), null_code},
        {"no usable row", no_rows.dump(), null_code},
    };
    for (const auto& c : cases) {
        const Json got = parse(c.text);
        if (c.expected.is_null()) {
            EXPECT_EQ(got["ok"], true) << c.label << got.dump();
            EXPECT_EQ(got["available"], true) << c.label;
            // The answer carries spaces around this address, so the match also shows the trimming.
            EXPECT_EQ(got["gateway_base_url"], "https://gw.example") << c.label;
        } else {
            EXPECT_EQ(got.dump(), c.expected.dump()) << c.label;
        }
    }
    // The order of the members is part of the result, hence the list of keys instead of a lookup.
    const Json read = parse(usage_answer());
    std::vector<std::string> keys;
    for (auto& [k, v] : read.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"ok", "available", "quotas", "model_credit", "gateway_base_url"}));
    // The gateway address stays on the native side; the other four members go to the web view.
    EXPECT_EQ(for_webview(read).contains("gateway_base_url"), false);
    EXPECT_EQ(for_webview(read).size(), 4u);
    // A plain http gateway is not handed on; the member is there but null.
    Json bad_url = Json::parse(usage_answer());
    bad_url["usage"]["gateway_base_url"] = "http://gw.example";
    EXPECT_TRUE(parse(bad_url.dump())["gateway_base_url"].is_null());
}

// The entries are given in another order than the rows must come out in, and each has figures at
// some edge of the reading rules.
TEST(UsageParse, QuotaRowsInTheFixedOrderWithHugeValues) {
    Json doc = Json::parse(usage_answer());
    doc["usage"]["quotas"] = {
        {"model_credit_usd_micros", {{"limit", 10}, {"used", 9}}},
        {"bus_messages", {{"limit", 1000}, {"used", 800}}},
        {"registered_instances", {{"limit", 18446744073709551615ULL}, {"used", 18446744073709551615ULL}}},
        {"storage_bytes", {{"limit", 1e30}, {"used", 1e18}}},
        {"private_vaults", {{"limit", -1.0}, {"used", 0}}},
        {"transfer_bytes", {{"limit", 10.5}, {"used", -5}}},
    };
    const Json rows = parse(doc.dump())["quotas"];
    std::vector<std::string> order;
    for (const auto& r : rows) order.push_back(r["resource"]);
    // Five rows from six entries: the limit of -1.0 is a negative fraction, so private_vaults
    // drops out and the rest close up.
    EXPECT_EQ(order, (std::vector<std::string>{"registered_instances", "storage_bytes", "transfer_bytes",
                                               "bus_messages", "model_credit_usd_micros"}));
    EXPECT_EQ(rows[0]["state"], "full");
    // 1e30 is cut to the 64-bit maximum; 1e18 used is then about 5 percent, hence ok.
    EXPECT_EQ(rows[1]["limit"], 18446744073709551615ULL);
    EXPECT_EQ(rows[1]["state"], "ok");
    // 10.5 rounds up to 11, and the integer -5 counts as 0.
    EXPECT_EQ(rows[2]["limit"], 11u);
    EXPECT_EQ(rows[2]["used"], 0u);
    // 800 of 1000 is exactly 80 percent, the lowest fill that warns.
    EXPECT_EQ(rows[3]["state"], "warn");
    EXPECT_EQ(rows[4]["state"], "warn");
}

// A block needs a numeric left_usd_micros and a state of exactly "ok", "soft" or "hard"; case and
// spaces count here, unlike in a quota row's trimmed state. If either fails there is no block at
// all, whereas an unusable optional member is only left out.
TEST(UsageCredit, Block) {
    struct Case {
        Json in;
        Json out;  // null: no block
    };
    // The amount left is signed: 1.5 becomes 2, -1.5 becomes -2, and values beyond the signed
    // 64-bit range stop at its ends. A percentage is held to 0 through 100, so 150 gives 100 and
    // -3 gives 0, but 40.5 is left out. A limit of -3 is kept, while 1.0 is not taken as a limit.
    // The output order is fixed, whatever order the input has.
    const Case cases[] = {
        {{{"left_usd_micros", 5}, {"state", "ok"}}, {{"left_usd_micros", 5}, {"state", "ok"}}},
        {{{"left_usd_micros", 5}, {"state", "OK"}}, nullptr},
        {{{"left_usd_micros", 5}, {"state", " ok"}}, nullptr},
        {{{"state", "ok"}}, nullptr},
        {{{"left_usd_micros", "5"}, {"state", "ok"}}, nullptr},
        {{{"left_usd_micros", 1.5}, {"state", "soft"}}, {{"left_usd_micros", 2}, {"state", "soft"}}},
        {{{"left_usd_micros", -1.5}, {"state", "hard"}}, {{"left_usd_micros", -2}, {"state", "hard"}}},
        {{{"left_usd_micros", 18446744073709551615ULL}, {"state", "ok"}},
         {{"left_usd_micros", 9223372036854775807LL}, {"state", "ok"}}},
        {{{"left_usd_micros", -1e300}, {"state", "ok"}}, {{"left_usd_micros", std::numeric_limits<std::int64_t>::min()}, {"state", "ok"}}},
        {{{"used_pct", 150}, {"state", "ok"}, {"left_usd_micros", 0}, {"limit_agent_hours", 12}, {"reset_at", "x"},
          {"limit_usd_micros", -3}, {"allowance_usd_micros", -1}, {"topup_available_usd_micros", 7},
          {"left_agent_hours", 1.5}},
         {{"left_usd_micros", 0}, {"state", "ok"}, {"left_agent_hours", 1.5}, {"reset_at", "x"},
          {"limit_usd_micros", -3}, {"limit_agent_hours", 12.0}, {"topup_available_usd_micros", 7}, {"used_pct", 100}}},
        {{{"left_usd_micros", 0}, {"state", "ok"}, {"used_pct", -3}, {"limit_usd_micros", 1.0},
          {"allowance_usd_micros", 18446744073709551615ULL}},
         {{"left_usd_micros", 0}, {"state", "ok"}, {"used_pct", 0}}},
        {{{"left_usd_micros", 0}, {"state", "ok"}, {"used_pct", 40.5}}, {{"left_usd_micros", 0}, {"state", "ok"}}},
    };
    for (const auto& c : cases) {
        auto block = model_credit(c.in);
        if (c.out.is_null()) {
            EXPECT_FALSE(block) << c.in.dump();
        } else {
            ASSERT_TRUE(block) << c.in.dump();
            EXPECT_EQ(block->dump(), c.out.dump());
        }
    }
    // Hours are written as a fraction even when they arrive as an integer: 12 comes out as 12.0.
    // Only the text shows it, because the two numbers compare equal.
    EXPECT_EQ(Json(12.0).dump(), model_credit({{"left_usd_micros", 0}, {"state", "ok"}, {"limit_agent_hours", 12}})
                                     ->at("limit_agent_hours")
                                     .dump());
    // True needs an integer limit of 0 and no usable hours: absent, 0 and the text "2" all count
    // as none, the number 2 does not. A limit of 0.0 or no limit at all gives false.
    const std::pair<Json, bool> none[] = {
        {{{"limit_usd_micros", 0}}, true},
        {{{"limit_usd_micros", 0}, {"limit_agent_hours", 0}}, true},
        {{{"limit_usd_micros", 0}, {"limit_agent_hours", "2"}}, true},
        {{{"limit_usd_micros", 0}, {"limit_agent_hours", 2}}, false},
        {{{"limit_usd_micros", 0.0}}, false},
        {Json::object(), false},
    };
    for (const auto& [in, result] : none) EXPECT_EQ(no_model_credit(in), result) << in.dump();
}

// The host may be corvex.dev or a name below it, in any case, and the address comes back trimmed
// but otherwise as spelled. The scheme must be lower-case https; a port, a user name, a space or a
// backslash refuses it. The last two cases sit at the length limit: 19 characters before the path
// letters plus 2029 make 2048, which passes, and one more does not.
TEST(UsageCredit, TopUpAddress) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {" https://corvex.dev/billing?x=1 ", "https://corvex.dev/billing?x=1"},
        {"https://CLOUD.Corvex.dev/Top", "https://CLOUD.Corvex.dev/Top"},
        {"https://staging.cloud.corvex.dev#a", "https://staging.cloud.corvex.dev#a"},
        {"http://corvex.dev/billing", std::nullopt},
        {"HTTPS://corvex.dev/billing", std::nullopt},
        {"https://corvex.dev:443/billing", std::nullopt},
        {"https://me@corvex.dev/billing", std::nullopt},
        {"https://corvex.dev/a b", std::nullopt},
        {"https://corvex.dev/a\\b", std::nullopt},
        {"https://corvex.dev.evil.example/", std::nullopt},
        {"https://corvex.dev/" + std::string(2030, 'a'), std::nullopt},
        {"https://corvex.dev/" + std::string(2029, 'a'), "https://corvex.dev/" + std::string(2029, 'a')},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(top_up_url(in), out) << in.substr(0, 50);
}

// Time stands still at m_start and moves only when a test sets m_later, so the ages below are
// exact and no test waits.
class UsageCache : public test::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        testing::reset();
        account_scope::testing::set_clock([this] { return m_start + m_later; });
        // Reads next at the time of the call, so a test can change the answer between two asks.
        testing::set_loader([this] {
            ++loads;
            return next;
        });
    }
    void TearDown() override {
        testing::reset();
        // The clock function holds a pointer to this fixture and must be gone before the fixture
        // is destroyed.
        account_scope::testing::set_clock({});
        TempHomeTest::TearDown();
    }
    Json next = parse(usage_answer());
    int loads = 0;
    std::chrono::seconds m_later{0};
    account_scope::Clock::time_point m_start = account_scope::Clock::now();
};

TEST_F(UsageCache, OneAskAMinutePerAccount) {
    state(false);
    // One second short of the minute, the first document is still served.
    m_later = std::chrono::seconds(59);
    state(false);
    EXPECT_EQ(loads, 1);
    state(true);
    EXPECT_EQ(loads, 2) << "force always asks";
    // Exactly 60 seconds after the forced read: a document of that age is already too old.
    m_later = std::chrono::seconds(59 + 60);
    state(false);
    EXPECT_EQ(loads, 3);
    account_scope::advance();
    state(false);
    EXPECT_EQ(loads, 4) << "an account switch forgets the document";
    next = unavailable("not_offered");
    state(true);
    state(false);
    EXPECT_EQ(loads, 5) << "the unavailable form is kept";
}

// A read that could not run says nothing about the account, so it is returned but asked again at
// the next call: two calls, two loads.
TEST_F(UsageCache, NotRunAndOvertakenReadsAreNeverKept) {
    next = not_run("cor-vex was not found on this computer");
    EXPECT_EQ(state(false), next);
    EXPECT_EQ(state(false), next);
    EXPECT_EQ(loads, 2);
    // This loader switches the account while its own read is under way, so the document it returns
    // belongs to the account before.
    testing::set_loader([this] {
        ++loads;
        account_scope::advance();
        return parse(usage_answer());
    });
    EXPECT_EQ(state(false).dump(), R"({"ok":false,"available":false,"code":"account_changed","quotas":[]})");
    // One call added two loads, from 2 to 4: an overtaken read is tried once more, and when that
    // is overtaken too the call answers account_changed.
    EXPECT_EQ(loads, 4);
}

}  // namespace
}  // namespace corvex::usage_state
