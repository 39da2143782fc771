// The model credit read against the shared fake companion: asked of its
// local service only, never of its command line.
#include <gtest/gtest.h>

#include "gateway/gateway_fixture.hpp"
#include "gateway/health.hpp"
#include "model_credit/model_credit.hpp"

namespace corvex::test {
namespace {

using namespace std::chrono_literals;

class ModelCredit : public GatewayTest {
protected:
    void SetUp() override {
        GatewayTest::SetUp();
        health::forget_caps();
    }
    void TearDown() override {
        model_credit::testing::set_limit(std::chrono::milliseconds(0));
        health::forget_caps();
        GatewayTest::TearDown();
    }
    static Json cli(const std::vector<std::string>& args, Json answer) {
        answer["args"] = args;
        return answer;
    }
};

TEST_F(ModelCredit, FromTheServiceOnly) {
    const Json credit = {{"contract", "local-read/1"},
                         {"kind", "cloud.billing.credit"},
                         {"company_billed", "yes"},
                         {"manage_billing", true},
                         {"model_credit", {{"left", 1}}}};
    auto serve = [&](Json answer) {
        answer["method"] = "GET";
        answer["path"] = "/v1/local/billing/credit";
        fake->scenario({{"service", {{"capabilities", caps({get_route("cloud.billing.credit", "/v1/local/billing/credit")})},
                                     {"routes", Json::array({answer})}}},
                        {"cli", Json::array({cli({"cloud", "billing", "credit", "--json"}, {{"json", credit}})})}});
    };
    serve({{"json", credit}});
    fake->start_service();
    EXPECT_EQ(model_credit::read().dump(),
              R"({"ok":true,"company_billed":false,"manage_billing":true,"model_credit":{"left":1},"credit_topup":null})");
    serve({{"status", 500}, {"json", credit}});
    EXPECT_EQ(model_credit::read().dump(), R"({"ok":false,"code":"refused","error":""})");
    Json other = credit;
    other["kind"] = "cloud.billing";
    serve({{"json", other}});
    EXPECT_EQ(model_credit::read().dump(), R"({"ok":false,"code":"unknown","error":"Corvex answered with something else."})");
    serve({{"body", "not a document"}});
    EXPECT_EQ(model_credit::read().dump(), model_credit::not_offered().dump());
    // A service slower than its limit gives no document either.
    model_credit::testing::set_limit(1s);
    serve({{"delay", 30}, {"json", credit}});
    EXPECT_EQ(model_credit::read().dump(), model_credit::not_offered().dump());
    EXPECT_EQ(fake->requests_to("/v1/local/billing/credit").size(), 5u) << "every read asked the service";
    fake->stop_services();
    service_down();
    EXPECT_EQ(model_credit::read().dump(), model_credit::not_offered().dump());
    EXPECT_EQ(runs_of({"cloud", "billing", "credit", "--json"}), 0) << "the command line is never tried";
}

}  // namespace
}  // namespace corvex::test
