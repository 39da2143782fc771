// The model catalogue: the state of one companion answer, the questions
// asked of it, and the cache per account epoch against the shared fake
// companion's service.
#include "agents/models_catalog.hpp"
#include "cloud/account_scope.hpp"

#include <gtest/gtest.h>

#include "../gateway/gateway_fixture.hpp"
#include "agents/neighbours.hpp"

namespace corvex::models_catalog {
namespace {

// Tests compare this with dump() as text, so the order of the keys counts as well as their values.
// A new key in the state has to be added here at the same place.
const char* kAbsent =
    R"({"ok":true,"offered":false,"verified":false,"subscription":false,"gateway":false,)"
    R"("paths":{"claude":false,"openai":false},"document":null})";

// A model that lists() accepts as it stands: available, of an open family and with one complete
// host. Keys in `more` replace whole top-level values, so giving `hosts` swaps the entire array
// and drops the default host. That default host repeats the id as its upstream_model.
Json model(const std::string& id, Json more = Json::object()) {
    Json m = {{"id", id},
              {"display_name", id},
              {"vendor", "acme"},
              {"status", "available"},
              {"hosts", Json::array({{{"provider", "p"}, {"host_country", "DE"}, {"upstream_model", id}}})}};
    for (auto& [k, v] : more.items()) m[k] = v;
    return m;
}

// The one gateway path is anthropic-messages, which is why the states built from it have the
// claude path open and the openai path closed.
Json catalogue(Json models = Json::array({model("glm-4.6")})) {
    return {{"schema", "corvex.cloud.model-catalog/v1"},
            {"gateway_paths", Json::array({"anthropic-messages"})},
            {"models", std::move(models)}};
}

// An answer that state_of() accepts in full. `more` sets top-level keys only; a test that needs a
// change deeper down, such as the catalogue's schema, edits the returned value instead.
Json answer(Json more = Json::object()) {
    Json a = {{"contract", "local-read/1"},
              {"kind", "cloud.models.catalog"},
              {"verified", true},
              {"models_subscription", true},
              {"gateway_base_url", "https://gw.example"},
              {"catalog", catalogue()}};
    for (auto& [k, v] : more.items()) a[k] = v;
    return a;
}

TEST(ModelCatalog, TheStateOfAnAnswer) {
    EXPECT_EQ(absent().dump(), kAbsent);
    EXPECT_EQ(state_of(answer()).dump(),
              R"({"ok":true,"offered":true,"verified":true,"subscription":true,"gateway":true,)"
              R"("paths":{"claude":true,"openai":false},"document":)" +
                  catalogue().dump() + "}");
    // Each answer is wrong in a single field, and one wrong field is enough to give the whole
    // absent state. Nothing of the answer is carried over, not even the subscription. The last
    // case has a catalogue that is an array instead of an object.
    for (const Json& refused : {answer({{"contract", "local-read/2"}}), answer({{"error", "no"}}),
                                answer({{"kind", "error"}}), answer({{"kind", "cloud.models.other"}}),
                                answer({{"catalog", Json::array()}})}) {
        EXPECT_EQ(state_of(refused).dump(), kAbsent) << refused.dump();
    }
    // An explicit false closes both paths, while a missing `verified` key leaves the claude path
    // open. The two must not be folded into one check with a default of false.
    EXPECT_EQ(state_of(answer({{"verified", false}}))["paths"].dump(), R"({"claude":false,"openai":false})");
    Json unverified = answer();
    unverified.erase("verified");
    EXPECT_EQ(state_of(unverified)["paths"].dump(), R"({"claude":true,"openai":false})");
    // The address needs the https scheme, at least one character after it and no blanks, the
    // no-break space U+00A0 included. A value that is no string, here 7, gives false instead of
    // throwing.
    for (const auto& [url, ok] : std::vector<std::pair<Json, bool>>{{"https://gw.example", true},
                                                                     {"http://gw.example", false},
                                                                     {"https://gw example", false},
                                                                     {"https://gw\u00a0x", false},
                                                                     {"https://", false},
                                                                     {"https://x", true},
                                                                     {7, false}}) {
        EXPECT_EQ(gateway({{"gateway_base_url", url}}), ok) << url.dump();
    }
}

TEST(ModelCatalog, ClosedFamiliesAndListedModels) {
    // A family name counts at the start of the id or after a vendor prefix, and must end there or
    // be followed by a hyphen: o1 and o3-mini are closed, o3x and gpt4 are not. An empty prefix,
    // as in /claude, or one in capitals does not match.
    for (const auto& [id, closed] : std::vector<std::pair<std::string, bool>>{
             {"o3-mini", true}, {"gpt-4o", true}, {"claude", true}, {"chatgpt-4o-latest", true}, {"o1", true},
             {"acme/claude-x", true}, {"opus", false}, {"o3x", false}, {"gpt4", false}, {"ACME/claude-x", false},
             {"/claude", false}}) {
        EXPECT_EQ(closed_id(id), closed) << id;
    }
    // In free text the family has to stand as a word of its own. Blanks and hyphens part words but
    // an underscore does not, so a-gpt-b is closed and x_gpt is not.
    for (const auto& [text, closed] : std::vector<std::pair<std::string, bool>>{
             {"my claude model", true}, {"claudette", false}, {"x_gpt", false}, {"gpt", true}, {"a-gpt-b", true}}) {
        EXPECT_EQ(closed_name(text), closed) << text;
    }
    EXPECT_TRUE(open_weights("acme/gpt-oss-120b"));
    EXPECT_FALSE(open_weights("xgpt-oss"));
    // The vendor, the id or a host's upstream_model can each mark a model as closed. The vendor is
    // matched despite capitals and text after it, and k2 is closed through its host alone.
    EXPECT_TRUE(closed_model(model("k2", {{"vendor", "Anthropic"}})));
    EXPECT_TRUE(closed_model(model("k2", {{"vendor", "OpenAI, via x"}})));
    EXPECT_TRUE(closed_model(model("acme/claude-x")));
    // The open-weights name wins over the gpt- beginning that closes gpt-4o. The hosts are emptied
    // so that the id and the vendor decide without the default host's copy of the id.
    EXPECT_FALSE(closed_model(model("acme/gpt-oss-120b", {{"hosts", Json::array()}})));
    EXPECT_TRUE(closed_model(model("k2", {{"hosts", Json::array({{{"upstream_model", "gpt-5"}}})}})));

    // Four models that differ in one respect each: only glm-4.6 can be listed. The others are
    // retired, have a host without country and upstream model, or belong to a closed family.
    const Json s = state_of(answer({{"catalog", catalogue(Json::array({
                                                             model("glm-4.6"),
                                                             model("gone", {{"status", "retired"}}),
                                                             model("nowhere", {{"hosts", Json::array({{{"provider", "p"}}})}}),
                                                             model("acme/claude-x"),
                                                         }))}}));
    // Blanks around the asked id are trimmed, but its case has to match. An id of blanks alone is
    // never listed.
    EXPECT_TRUE(lists(s, "  glm-4.6 "));
    EXPECT_FALSE(lists(s, "GLM-4.6"));
    EXPECT_FALSE(lists(s, "gone"));
    EXPECT_FALSE(lists(s, "nowhere"));
    EXPECT_FALSE(lists(s, "acme/claude-x"));
    EXPECT_FALSE(lists(s, "   "));
    // Without the subscription, or with an unknown schema, no model is listed, although glm-4.6 is
    // still in the document.
    EXPECT_FALSE(lists(state_of(answer({{"models_subscription", false}})), "glm-4.6"));
    Json wrong = answer();
    wrong["catalog"]["schema"] = "other";
    EXPECT_FALSE(lists(state_of(wrong), "glm-4.6"));
}

// Runs the cache against the fake companion with a clock the tests can move. The hooks and the
// cached state outlive a single test, so they are reset on both sides of it.
class CatalogService : public test::GatewayTest {
protected:
    void SetUp() override {
        GatewayTest::SetUp();
        testing::reset();
        // Real time plus m_later, so a test ages the cache without sleeping. The function holds
        // `this`, which is why TearDown resets while the fixture still exists.
        testing::set_clock([this] { return testing::Clock::now() + m_later; });
    }
    void TearDown() override {
        testing::reset();
        GatewayTest::TearDown();
    }
    // The route has to be named in the capabilities as well as served: the first says that the
    // catalogue is offered, the second holds the document.
    void serve(const Json& doc) {
        service_up({{"service",
                     {{"capabilities", caps({get_route("cloud.models.catalog", "/v1/local/models/catalog")})},
                      {"routes", {{{"method", "GET"}, {"path", "/v1/local/models/catalog"}, {"json", doc}}}}}}});
    }
    // Counts requests that reached the fake service. A count that stays the same after state()
    // shows that the answer came from the cache.
    std::size_t reads() const { return fake->requests_to("/v1/local/models/catalog").size(); }
    std::chrono::seconds m_later{0};
};

TEST_F(CatalogService, WithoutTheServiceTheStateIsAbsent) {
    service_down();
    fake->scenario({{"cli", Json::array({{{"args", {"capabilities", "--json"}},
                                          {"json", {{"kind", "capabilities"}, {"kinds", {"cloud.models.catalog"}}}}}})}});
    EXPECT_EQ(state(false).dump(), kAbsent);
    // Offered by the command line only: it is asked what it offers, never for the catalogue.
    EXPECT_GE(runs_of({"capabilities", "--json"}), 1);
    for (const auto& run : fake->runs()) {
        EXPECT_TRUE(run.front() == "capabilities" || run.front() == "serve") << run.front();
    }
}

TEST_F(CatalogService, KeptUnderAMinutePerAccountEpoch) {
    serve(answer());
    const Json first = state(false);
    EXPECT_EQ(first["offered"], true);
    EXPECT_EQ(state(false), first);
    EXPECT_EQ(reads(), 1u);
    // The clock keeps running, so the real time since the first read is added to these 59 seconds;
    // the test has just under one second to spare before the entry expires.
    m_later = std::chrono::seconds(59);
    EXPECT_EQ(state(false), first);
    EXPECT_EQ(reads(), 1u);
    (void)state(true);
    EXPECT_EQ(reads(), 2u);
    // Sixty seconds after the forced read at 59, which had started a new period. An entry is
    // therefore kept for less than 60 seconds, and at 60 it is read again.
    m_later = std::chrono::seconds(59 + 60);
    (void)state(false);
    EXPECT_EQ(reads(), 3u);

    // An account switch forgets the state of the ended epoch.
    (void)account_scope::advance();
    (void)state(false);
    EXPECT_EQ(reads(), 4u);
    forget(account_scope::epoch() - 1);  // another epoch's: kept
    (void)state(false);
    EXPECT_EQ(reads(), 4u);
    forget(account_scope::epoch());
    (void)state(false);
    EXPECT_EQ(reads(), 5u);
}

TEST_F(CatalogService, ASwitchDuringAReadReadsAgainASecondGivesTheAbsentStateUncached) {
    serve(answer());
    // The hook runs after each read and ends the epoch while the counter is above zero. With 1,
    // the first read is overtaken by a switch and the second is not, which makes two reads, and
    // the second is kept.
    int switches = 1;
    testing::set_after_read([&] {
        if (switches-- > 0) (void)account_scope::advance();
    });
    EXPECT_EQ(state(false)["offered"], true);
    EXPECT_EQ(reads(), 2u);
    EXPECT_EQ(state(false)["offered"], true);
    EXPECT_EQ(reads(), 2u) << "the second read was kept";

    // Now both reads are overtaken: 2 + 2 = 4 reads and the absent state. state(true) is needed
    // because the kept answer would otherwise be returned without a read.
    switches = 2;
    EXPECT_EQ(state(true).dump(), kAbsent);
    EXPECT_EQ(reads(), 4u);
    testing::set_after_read({});
    EXPECT_EQ(state(false)["offered"], true);
    EXPECT_EQ(reads(), 5u) << "the absent state was not kept";
}

TEST_F(CatalogService, TheGatewayDecisionReadsTheStateOnlyWhenItMatters) {
    serve(answer());
    // Records what for_session is given on each call. The session without any wish is recorded
    // too, so the three later calls are entries 1 to 3.
    std::vector<std::tuple<bool, bool, std::vector<std::string>>> asked;
    const GatewayLink link{
        .claude_overrides = [](const std::filesystem::path&) { return std::vector<std::string>{"ANTHROPIC_MODEL"}; },
        .helper_command = {},
        .for_session = [&](bool wants, bool listed, const std::vector<std::string>& overrides,
                           const std::optional<std::string>&) {
            asked.emplace_back(wants, listed, overrides);
            return Decision{};
        }};
    auto [plain, none] = gateway_decision(SessionFacts{}, link);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(reads(), 0u);
    EXPECT_EQ(plain, Decision{});

    (void)gateway_decision(SessionFacts{.wants_balance = false, .product_models = true, .model = "glm-4.6"}, link);
    (void)gateway_decision(SessionFacts{.wants_balance = true, .product_models = true, .model = "o3"}, link);
    (void)gateway_decision(SessionFacts{.wants_balance = true}, link);
    ASSERT_EQ(asked.size(), 4u);
    // glm-4.6 is listed, but no balance is wanted, so the overrides are not passed on.
    EXPECT_EQ(asked[1], std::make_tuple(false, true, std::vector<std::string>{}));
    // o3 is of a closed family, so it counts as not listed.
    EXPECT_EQ(asked[2], std::make_tuple(true, false, std::vector<std::string>{}));
    // Without product models there is no id to look up and `listed` is true; this is the one call
    // that gets the person's overrides.
    EXPECT_EQ(asked[3], std::make_tuple(true, true, std::vector<std::string>{"ANTHROPIC_MODEL"}));
    // The first decision read nothing, and the three later ones cost a single read between them.
    EXPECT_EQ(reads(), 1u);
}

TEST_F(CatalogService, IsTheAgentRuntimesModelCatalogOnceWired) {
    serve(answer());
    auto n = agents::neighbours();
    auto s = n.models->state(false);
    ASSERT_TRUE(s);
    EXPECT_TRUE(n.models->lists(*s, "glm-4.6"));
}

}  // namespace
}  // namespace corvex::models_catalog
