// The exchange audit read against the shared fake companion: asked of its
// command line only, and only when its capabilities offer the audit.
#include <gtest/gtest.h>

#include "exchange_audit/exchange_audit.hpp"
#include "gateway/gateway_fixture.hpp"
#include "gateway/health.hpp"

namespace corvex::test {
namespace {

class ExchangeAudit : public GatewayTest {
protected:
    void SetUp() override {
        GatewayTest::SetUp();
        health::forget_caps();
    }
    void TearDown() override {
        health::forget_caps();
        GatewayTest::TearDown();
    }
    static Json cli(const std::vector<std::string>& args, Json answer) {
        answer["args"] = args;
        return answer;
    }
};

TEST_F(ExchangeAudit, WhenOfferedFromTheCommandLine) {
    service_down();
    const std::vector<std::string> audit = {"cloud", "exchange", "audit", "--json"};
    auto with = [&](Json capabilities, Json answer) {
        health::forget_caps();
        fake->scenario({{"cli", Json::array({cli({"capabilities", "--json"}, {{"json", std::move(capabilities)}}),
                                             cli(audit, std::move(answer))})}});
    };
    const Json doc = {{"kind", "cloud.exchange.audit"}, {"entries", Json::array({{{"id", 1}}})}, {"total", 1}};
    with({{"kind", "capabilities"}, {"kinds", {"cloud.exchange.audit"}}}, {{"json", doc}});
    EXPECT_EQ(exchange_audit::read().dump(), R"({"ok":true,"total":1,"entries":[{"id":1}]})");
    EXPECT_EQ(runs_of(audit), 1);

    with({{"kind", "capabilities"}, {"commands", {{"cloud.exchange", {"audit"}}}}}, {{"json", doc}, {"exit", 1}});
    EXPECT_EQ(exchange_audit::read().dump(), R"({"ok":false,"code":"unreadable","error":""})");

    with({{"kind", "capabilities"}, {"kinds", {"cloud.exchange.audit"}}},
         {{"json", {{"kind", "error"}, {"error", {{"code", "forbidden"}, {"message", "No."}}}}}, {"exit", 1}});
    EXPECT_EQ(exchange_audit::read().dump(), R"({"ok":false,"code":"forbidden","error":"No."})");

    with({{"kind", "capabilities"}, {"kinds", {"cloud.exchange.audit"}}}, {{"bytes", 4194305}});
    EXPECT_EQ(exchange_audit::read().dump(), R"({"ok":false,"code":"unavailable","error":""})");

    const int before = runs_of(audit);
    with({{"kind", "capabilities"}, {"kinds", {"cloud.usage"}}}, {{"json", doc}});
    EXPECT_EQ(exchange_audit::read().dump(), R"({"ok":false,"code":"not_offered","error":""})");
    EXPECT_EQ(runs_of(audit), before);
}

}  // namespace
}  // namespace corvex::test
