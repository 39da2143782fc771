/*
 * Checks how a session is placed on the model gateway, on the person's own subscription, or
 * stopped, and what follows from that choice. The fixture fixes the clock and replaces the usage
 * document and the companion's answer with members that a test can change, counting each time the
 * companion is asked. Most decisions go through for_session, which weighs the recorded refusal,
 * the plan's credit, the cached key and finally a newly minted one. The remaining tests need no
 * fixture: they cover key helper lifetimes, the reasons cut from hints, roles off the gateway, and
 * planning the settings again when the helper could not be written.
 */
#include "gateway_state/decision.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cloud/account_scope.hpp"
#include "gateway_state/gateway_state.hpp"
#include "gateway_state/helper.hpp"
#include "support/fixtures.hpp"
#include "usage_state/usage_state.hpp"

namespace corvex::gateway_state {
namespace {

// Times here are in microseconds since the epoch. Durations added to this value follow suit, so
// 600'000'000 is ten minutes.
constexpr std::int64_t kDecNow = 1'800'000'000LL * 1'000'000;  // 2027-01-15T08:00:00Z

// A read usage document with the given credit block and gateway address.
Json dec_usage(Json credit, Json url = nullptr) {
    return {{"ok", true},
            {"available", true},
            {"quotas", Json::array({{{"resource", "bus_messages"}, {"limit", 10}, {"used", 1}}})},
            {"model_credit", std::move(credit)},
            {"gateway_base_url", std::move(url)}};
}

// The amount left stays at 100 whatever the state, so a test that ends in Stopped does so because
// of the state and not because of the balance.
Json dec_credit(const std::string& state, std::int64_t limit = 5'000'000) {
    return {{"left_usd_micros", 100}, {"state", state}, {"limit_usd_micros", limit}};
}

// The mint's address differs from those used for the cached key and the usage document, so a
// result shows which source supplied it.
std::string dec_key_answer(const std::string& expires) {
    return Json({{"contract", "local-read/1"},
                 {"kind", "cloud.gateway.key"},
                 {"state", "ready"},
                 {"available", true},
                 {"gateway", {{"base_url", "https://mint.example"}, {"key", "gk_mint"}, {"expires_at", expires}}}})
        .dump();
}

// Extra fields are laid over the base document and replace a field of the same name.
std::string dec_state_answer(const std::string& state, Json more = Json::object()) {
    Json doc = {{"contract", "local-read/1"}, {"kind", "cloud.gateway.key"}, {"state", state}, {"available", true}};
    for (auto& [k, v] : more.items()) doc[k] = v;
    return doc.dump();
}

class GatewayDecision : public test::TempHomeTest {
protected:
    void SetUp() override {
        // The hooks are set after both resets, because testing::reset drops the clock and the ask
        // hook. They capture this, so changing usage or answer in a test changes what they return
        // later, and TearDown resets again before the fixture goes away.
        TempHomeTest::SetUp();
        testing::reset();
        usage_state::testing::reset();
        fs::create_directories(app_data());
        init(app_data());
        testing::set_now([] { return kDecNow; });
        usage_state::testing::set_loader([this] { return usage; });
        testing::set_ask([this]() -> std::expected<std::string, std::string> {
            ++asks;
            // An empty answer stands for a companion that is not installed. The call is still
            // counted, so asks tells how often it was tried and not how often it succeeded.
            if (answer.empty()) return std::unexpected(std::string("cor-vex was not found on this computer"));
            return answer;
        });
    }
    void TearDown() override {
        testing::reset();
        usage_state::testing::reset();
        TempHomeTest::TearDown();
    }
    fs::path record() const { return app_data() / kRecordName; }
    // Writes a refusal that stays in force for ten minutes after the fixed clock, in the form the
    // code itself reads back.
    void refusal(const std::string& state) const {
        test::write_file(record(), Json({{"state", state}, {"expires_at_us", kDecNow + 600'000'000}}).dump());
    }
    // Stores the key under the account epoch read at this moment, so it belongs to the current
    // account. Its expiry is the one thing that varies between tests.
    void cache_key(std::int64_t expires_us) const {
        store_if_current(account_scope::epoch(), [&](const auto&) {
            return Cached{GatewayKey{"https://cached.example", "gk_cached", expires_us}, Json{{"state", "ready"}}};
        });
    }
    // Wanted, offered, no overriding settings and a working helper: the inputs under which the
    // decision depends on usage, record, cache and companion.
    Balance decide() const { return for_session(true, true, {}, true); }

    Json usage = dec_usage(dec_credit("ok"));
    std::string answer;
    int asks = 0;
};

// The lifetime is the fourth variable. For another outcome the returned text fails the comparison
// and says why, instead of the test reading a missing entry.
std::string dec_ttl(const Balance& b) {
    const auto* g = std::get_if<Gateway>(&b);
    if (!g || g->env.size() != 4) return "not on the gateway";
    return g->env[3].second;
}

// The cached key has an hour left and would otherwise serve, so this shows that a refusal in force
// is looked at before the cache.
TEST_F(GatewayDecision, RefusalInForceFallsBackWithoutAsking) {
    cache_key(kDecNow + 3'600'000'000LL);
    refusal("too_many_keys");
    const Balance b = decide();
    EXPECT_EQ(b, Balance(Fallback{why_not("too_many_keys") + ", so this session uses your own subscription.\r\n"}));
    EXPECT_EQ(asks, 0);
    EXPECT_TRUE(fs::exists(record())) << "a fallback leaves the record alone";
}

TEST_F(GatewayDecision, PlansWithoutCreditAndUsedUpCredit) {
    struct Case {
        Json credit;
        Balance expected;
    };
    // A plan counts as having credit through either limit. Zero dollars with two agent hours still
    // reaches the gateway, while zero in both is a plan without credit.
    Json hours2 = dec_credit("ok", 0);
    hours2["limit_agent_hours"] = 2;
    answer = dec_key_answer("2027-01-15T08:10:00Z");
    // The state is "hard" here too, yet the expected answer is a fallback and not Stopped: the
    // check for a plan without credit comes before the one for used-up credit.
    Json zero = dec_credit("hard", 0);
    zero["limit_agent_hours"] = 0;
    const Case cases[] = {
        {zero, Fallback{"Your Corvex plan has no model credit, so this session uses your own subscription.\r\n"}},
        {dec_credit("hard"), Stopped{std::string(kUsedUp)}},
        {hours2, Gateway{claude_vars({"https://cached.example", kDecNow + 3'600'000'000LL}, kDecNow)}},
    };
    for (const auto& c : cases) {
        // Each row needs a fresh start, since a used-up row drops the cached key. The reset also
        // removes the clock and the ask hook, so both are installed again; the usage loader
        // belongs to another module and stays.
        testing::reset();
        init(app_data());
        testing::set_now([] { return kDecNow; });
        testing::set_ask([this]() -> std::expected<std::string, std::string> {
            ++asks;
            return answer;
        });
        asks = 0;
        cache_key(kDecNow + 3'600'000'000LL);
        usage = dec_usage(c.credit);
        EXPECT_EQ(decide(), c.expected) << c.credit.dump();
    }
    // Used-up credit drops the cached key as well.
    usage = dec_usage(dec_credit("hard"));
    // The last row ended on the gateway and left its key in the cache, so there is a key here for
    // this decision to drop.
    decide();
    EXPECT_FALSE(with_tagged(kDecNow));
    EXPECT_EQ(last_mint_state(), "stopped");
}

TEST_F(GatewayDecision, KeyLifetimesAndTheUsageAddress) {
    usage = dec_usage(dec_credit("soft"), " https://usage.example ");
    refusal("forbidden");
    // Overwrites the record just made with one that expired long before the fixed clock. It no
    // longer blocks the gateway, and the file is still there to be removed.
    test::write_file(record(), Json({{"state", "forbidden"}, {"expires_at_us", 5}}).dump());  // expired
    auto b = decide();
    ASSERT_TRUE(std::holds_alternative<Gateway>(b));
    // The address comes from the usage document with its spaces trimmed, and the companion is not
    // asked for a key. With no expiry known, the lifetime is the standard 3,480 seconds.
    EXPECT_EQ(std::get<Gateway>(b).env,
              (EnvPairs{{"ANTHROPIC_BASE_URL", "https://usage.example"},
                        {"ANTHROPIC_AUTH_TOKEN", ""},
                        {"ANTHROPIC_API_KEY", ""},
                        {"CLAUDE_CODE_API_KEY_HELPER_TTL_MS", "3480000"}}));
    EXPECT_FALSE(fs::exists(record())) << "ending on the gateway removes the record";
    EXPECT_EQ(asks, 0);

    usage = dec_usage(dec_credit("ok"));
    // The lifetime is the time left minus 120 seconds, held between one minute and one hour. 600 s
    // gives 480 s; 150 s would give 30 s and is raised to 60 s; 100,000 s is cut to 3,600 s.
    const std::pair<std::int64_t, std::string> cached[] = {
        {600, "480000"}, {150, "60000"}, {100'000, "3600000"}};
    for (const auto& [secs, ttl] : cached) {
        cache_key(kDecNow + secs * 1'000'000);
        EXPECT_EQ(dec_ttl(decide()), ttl) << secs;
    }
    EXPECT_EQ(asks, 0) << "a cached key with time left is used";
    // 100 s left: the key is not used, a new one is minted.
    cache_key(kDecNow + 100'000'000);
    // The new key expires 30 minutes after the fixed clock: 1,800 s minus 120 s is 1,680,000 ms.
    answer = dec_key_answer("2027-01-15T08:30:00Z");
    EXPECT_EQ(dec_ttl(decide()), "1680000");
    EXPECT_EQ(asks, 1);
}

TEST_F(GatewayDecision, MintRefusalsAreRecordedAndTheCompanionMissingKeepsAGoodKey) {
    answer = dec_state_answer("forbidden");
    EXPECT_EQ(decide(), Balance(Fallback{hint_for("forbidden")}));
    EXPECT_EQ(active_refusal(), "forbidden");
    EXPECT_EQ(asks, 1);
    // The second decision comes from the record written by the first, which is why the count does
    // not move.
    EXPECT_EQ(decide(), Balance(Fallback{hint_for("forbidden")}));
    EXPECT_EQ(asks, 1) << "a recorded refusal is not asked again";

    // The recorded refusal would decide before the companion is asked, so it has to go for the
    // "stopped" answer to be seen. That answer stops the session and leaves no record.
    fs::remove(record());
    answer = dec_state_answer("stopped", {{"next_step", "top_up"}});
    EXPECT_EQ(decide(), Balance(Stopped{std::string(kUsedUp)}));
    EXPECT_FALSE(fs::exists(record()));

    // The companion gone: a key of this account with time left still serves.
    answer.clear();
    cache_key(kDecNow + 100'000'000);  // too short to be reused, long enough to be kept
    EXPECT_EQ(decide(), Balance(Fallback{hint_for(std::nullopt)}));
    cache_key(kDecNow + 400'000'000);
    testing::set_now([] { return kDecNow; });
    // The failed ask just before gave a fallback but put no refusal in force; otherwise the
    // session would fall back here in spite of the cached key.
    EXPECT_TRUE(std::holds_alternative<Gateway>(decide()));
}

// The account changes while the companion is being asked, so the "forbidden" answer belongs to the
// account that was left. The session falls back without that reason, and neither the record nor
// the cache takes it over, or the new account would inherit a refusal meant for another.
TEST_F(GatewayDecision, AReadingOvertakenByAnAccountSwitchIsNeitherKeptNorRecorded) {
    testing::set_ask([this]() -> std::expected<std::string, std::string> {
        ++asks;
        account_scope::advance();
        return dec_state_answer("forbidden");
    });
    EXPECT_EQ(decide(), Balance(Fallback{hint_for(std::nullopt)}));
    EXPECT_FALSE(fs::exists(record()));
    EXPECT_FALSE(testing::cache());
}

TEST_F(GatewayDecision, TheTableBeforeTheCompanion) {
    struct Case {
        bool wanted, offered;
        std::vector<std::string> overrides;
        bool helper;
        Balance expected;
    };
    // The rows follow the order of the checks. Not wanting the balance wins over everything else,
    // and a gateway that is not offered is reported before overriding settings are. Control
    // characters are removed from setting names, so the escape byte goes while the "[31m" after it
    // stays. An unavailable helper ends in a fallback without asking the companion.
    const Case cases[] = {
        {false, false, {"X"}, false, Own{}},
        {true, false, {"X"}, false, Fallback{std::string(kNotOffered)}},
        {true, true, {"A in x", "B\x1b[31m in y"}, false,
         Fallback{"Claude's own settings set A in x, B[31m in y, which would replace Corvex's model gateway, so this "
                  "session uses your own subscription. Remove them to use your Corvex balance.\r\n"}},
        {true, true, {}, false,
         Fallback{"Corvex did not hand over a key for your balance, so this session uses your own subscription.\r\n"}},
    };
    for (const auto& c : cases) EXPECT_EQ(for_session(c.wanted, c.offered, c.overrides, c.helper), c.expected);
    EXPECT_EQ(asks, 0);
}

TEST(GatewayDecisionTexts, TtlAndReasons) {
    // An odd 999 microseconds does not change the result, and an expiry in the past gives the
    // one-minute floor. The two extreme values guard the arithmetic: the smallest 64-bit number
    // minus the clock does not fit in 64 bits, yet must still end at the floor.
    const std::pair<std::optional<std::int64_t>, std::int64_t> ttls[] = {
        {std::nullopt, 3'480'000},
        {kDecNow + 600'000'000, 480'000},
        {kDecNow + 600'000'999, 480'000},
        {kDecNow + 150'000'000, 60'000},
        {kDecNow - 1'000'000'000, 60'000},
        {std::numeric_limits<std::int64_t>::max(), 3'600'000},
        {std::numeric_limits<std::int64_t>::min(), 60'000},
    };
    for (const auto& [exp, ms] : ttls) EXPECT_EQ(ttl_ms({"https://g.example", exp}, kDecNow), ms);
    // A reason is the hint without its consequence, so that it can be put inside another sentence:
    // the part from ", so this session" on is dropped. A text without that part loses just its
    // trailing dots, spaces and line end.
    EXPECT_EQ(reason_of(override_hint({"A", "B"})), "Claude's own settings set A, B, which would replace Corvex's model gateway");
    EXPECT_EQ(reason_of(std::string(kNotOffered)), "Corvex models are not available for Claude Code yet");
    EXPECT_EQ(reason_of("No ending here... \r\n"), "No ending here");
    EXPECT_EQ(reason_of(std::string(kSettingsNotWritten)),
              "The app could not write this session's settings for your Corvex balance");
}

// "note:" and the note, "none", or "refused:" and the refusal.
std::string dec_off(const std::expected<std::optional<std::string>, std::string>& r) {
    if (!r) return "refused:" + r.error();
    return *r ? "note:" + **r : "none";
}

TEST(GatewayDecisionTexts, OffTheGateway) {
    roles::Role corvex_role{.id = "r", .name = "Reviewer", .model = "glm-4.6"};
    corvex_role.source = roles::ModelSource::Corvex;
    roles::Role own_role{.id = "o", .name = "Mine"};
    own_role.source = roles::ModelSource::Own;
    const std::string note = hint_for("forbidden");
    // The defaults describe a plain session that is no orchestrator. The lists callback accepts
    // every model, so a refusal in this test never comes from a model missing from a list.
    auto ctx = [](std::optional<roles::Role> role, bool orchestrator = false, bool on_corvex = false) {
        return OffContext{.orchestrator = orchestrator,
                          .orchestrator_on_corvex = on_corvex,
                          .role = std::move(role),
                          .lists = [](const Json&, const std::string&) { return true; }};
    };
    // A role that runs on Corvex models cannot move to the own subscription, so the fallback
    // becomes a refusal with its reason in brackets. A role with its own model, or no role, starts
    // and passes the note on.
    auto refused = off_gateway(Fallback{note}, ctx(corvex_role));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("(" + why_not("forbidden") + ")"), std::string::npos) << refused.error();
    EXPECT_EQ(dec_off(off_gateway(Fallback{note}, ctx(own_role))), "note:" + note);
    EXPECT_EQ(dec_off(off_gateway(Fallback{note}, ctx(std::nullopt))), "note:" + note);
    EXPECT_EQ(dec_off(off_gateway(Own{}, ctx(own_role))), "none");
    auto own_refused = off_gateway(Own{}, ctx(corvex_role));
    ASSERT_FALSE(own_refused);
    EXPECT_EQ(own_refused.error().find("("), std::string::npos) << "no reason without a note";
    // Used-up credit refuses the session even without a role, and its text is handed on unchanged.
    EXPECT_EQ(dec_off(off_gateway(Stopped{"used up"}, ctx(std::nullopt))), "refused:used up");
    EXPECT_EQ(dec_off(off_gateway(Fallback{note}, ctx(std::nullopt, true, false))), "note:" + note);
    // An orchestrator set to run on Corvex is refused like a Corvex role, while the one above, not
    // on Corvex, just gets the note.
    EXPECT_FALSE(off_gateway(Fallback{note}, ctx(std::nullopt, true, true)));
    EXPECT_FALSE(off_gateway(Gateway{}, ctx(std::nullopt, true, true)));
}

TEST(GatewayDecisionTexts, PlanningFallsBackWhenTheHelperCouldNotBeWritten) {
    const access::SessionAccess balance{"claude", "Corvex balance", false, {}};
    std::vector<std::optional<std::string>> planned;
    bool written = false;
    PlanSteps steps{
        .plan = [&](const std::optional<access::SessionAccess>& a) {
            planned.push_back(a ? std::optional<std::string>(a->provider) : std::nullopt);
            attach::ClaudePlan p;
            // Stands for the settings writer: a helper is reported when written is true and the
            // plan is for the balance. Both are read at call time, so the later parts of the test
            // reuse the same steps.
            p.api_key_helper = written && a && a->provider == "Corvex balance";
            return p;
        },
        .own_env = [] { return access::EnvList{{"ANTHROPIC_API_KEY", "own"}}; },
        .access_again = [&] { return std::optional<access::SessionAccess>(balance); }};
    auto [plan, own] = plan_claude_settings(balance, steps);
    EXPECT_EQ(own, (std::optional<access::EnvList>{{{"ANTHROPIC_API_KEY", "own"}}}));
    // The first plan asks for the balance and comes back without a helper. The second is made
    // without any access, and the own environment is returned to go with it.
    EXPECT_EQ(planned, (std::vector<std::optional<std::string>>{"Corvex balance", std::nullopt}));

    planned.clear();
    written = true;
    auto [plan2, own2] = plan_claude_settings(balance, steps);
    EXPECT_FALSE(own2);
    EXPECT_EQ(planned.size(), 1u);
    planned.clear();
    // This plan has no helper either, but the provider is not the balance, so nothing is planned
    // again and no own environment is returned.
    auto [plan3, own3] = plan_claude_settings(access::SessionAccess{"claude", "Anthropic", false, {}}, steps);
    EXPECT_FALSE(own3);
    EXPECT_EQ(planned.size(), 1u);
}

}  // namespace
}  // namespace corvex::gateway_state
