// One Orchestrator registration through a real host: the loopback sshd, the
// host file service's "queens" operation, and the fake companion's service
// as the host's instance.
#include "queen_reg/queen_reg.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "companion/instance_testing.hpp"
#include "hostfs/hostfs.hpp"
#include "hostfs/link.hpp"
#include "remote/master.hpp"
#include "support/fake_corvex.hpp"
#include "support/sshd.hpp"

namespace corvex::queen_reg {
namespace {

class QueenRegHost : public test::SshdTest {
protected:
    void SetUp() override {
        SshdTest::SetUp();
        hostfs::testing::reset();
        instance::testing::reset();
        fake = std::make_unique<test::FakeCorvex>(bin(), root());
    }
    void TearDown() override {
        remote::disconnect(sshd->alias());
        hostfs::testing::reset();
        fake.reset();
        SshdTest::TearDown();
    }
    std::unique_ptr<test::FakeCorvex> fake;
};

Json queens_route(const char* path, bool listed) {
    Json queens = Json::array();
    if (listed) queens.push_back({{"session_id", "host-sess-1"}});
    return {{"kind", "queens.list"},
            {"method", "POST"},
            {"path", path},
            {"json", {{"contract", "local-read/1"}, {"kind", "queens.list"}, {"queens", queens}}}};
}

TEST_F(QueenRegHost, RegistersAndRemovesThroughTheHostsService) {
    const Instance host{sshd->alias()};
    // The host's companion instance is the fake's service, found in the host
    // home's ".cor-vex".
    fake->scenario({{"service", {{"routes", Json::array()}}}});
    fake->start_service();
    std::filesystem::create_directory_symlink(fake->data_dir(), sshd->host_home() / ".cor-vex");
    EXPECT_EQ(send(host, true, "host-sess-1", "Derar"),
              Sent::unsupported("the host's Corvex does not offer Orchestrator registration (3.12.3 or newer)"));

    fake->scenario({{"service",
                     {{"routes", Json::array({queens_route("/v1/local/queens", true),
                                              queens_route("/v1/local/queens/remove", false)})}}}});
    EXPECT_EQ(send(host, true, "host-sess-1", "  Derar  "), Sent::confirmed());
    EXPECT_EQ(send(host, false, "host-sess-1", "Derar"), Sent::confirmed());
    auto added = fake->requests_to("/v1/local/queens");
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(Json::parse(added[0]["body"].get<std::string>()),
              (Json{{"session_id", "host-sess-1"}, {"name", "Derar"}}));
    auto removed = fake->requests_to("/v1/local/queens/remove");
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(Json::parse(removed[0]["body"].get<std::string>()), (Json{{"session_id", "host-sess-1"}}));

    // The host's service refuses an id outside its rule.
    const Sent bad = send(host, true, "bad id!!", "Derar");
    EXPECT_EQ(bad.kind, Sent::Kind::Failed);
    EXPECT_NE(bad.why.find("invalid session id"), std::string::npos) << bad.why;
}

}  // namespace
}  // namespace corvex::queen_reg
