// The team-stop readers over the freshness cases that decide what the
// status may say.
#include "cloud/status_readers.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace corvex::cloud {
namespace {

TEST(TeamStopReaders, FreshnessTable) {
    const struct {
        const char* status;
        bool card;
        const char* released;
        bool unknown;
        const char* may_stop;
    } rows[] = {
        {R"({})", false, "null", false, "null"},
        {R"({"team_stop": null})", false, "null", true, "null"},
        {R"({"team_stop": {"active": true, "cache": "missing", "may_stop": true}})", false, "null", true, "null"},
        {R"({"team_stop": {"active": true, "cache": "stale", "age_s": 5000, "may_stop": true}})", true, "null", false,
         "true"},
        {R"({"team_stop": {"cache": "fresh", "may_stop": false}})", true, "null", false, "false"},
        {R"({"team_stop": {"active": false, "cache": "fresh", "age_s": 900, "generation": 4}})", false, "4", false,
         "null"},
        {R"({"team_stop": {"active": false, "cache": "fresh", "age_s": 901, "generation": 4}})", false, "null", true,
         "null"},
        {R"({"team_stop": {"active": false, "cache": "fresh", "generation": 4, "may_stop": "yes"}})", false, "4", false,
         "null"},
        {R"({"team_stop": {"active": false, "cache": "other", "age_s": 10, "generation": 4}})", false, "null", true,
         "null"},
        {R"({"team_stop": {"active": false, "cache": "fresh", "generation": -1}})", false, "null", false, "null"},
        {R"({"team_stop": "on"})", false, "null", false, "null"},
    };
    for (const auto& r : rows) {
        const Json status = Json::parse(r.status);
        EXPECT_EQ(cloud_stop_of(status).has_value(), r.card) << r.status;
        EXPECT_EQ(cloud_release_of(status), Json::parse(r.released)) << r.status;
        EXPECT_EQ(cloud_stop_unknown(status), r.unknown) << r.status;
        EXPECT_EQ(cloud_may(status, "may_stop"), Json::parse(r.may_stop)) << r.status;
    }
}

TEST(TeamStopReaders, TheStopCard) {
    const std::string reason(600, 'r');
    const struct {
        Json block;
        std::string want;
    } rows[] = {
        {{{"active", true}, {"since", " 09:00\n"}, {"by", "Ana"}, {"reason", "\treason "}, {"generation", 3}},
         R"({"since":"09:00","by":"Ana","reason":"reason","generation":3})"},
        {{{"by", ""}}, R"({"since":null,"by":null,"reason":null,"generation":null})"},
        {{{"by", {{"display_name", "  "}}}}, R"({"since":null,"by":"","reason":null,"generation":null})"},
        {{{"by", {{"display_name", " Bo "}}}, {"generation", "3"}},
         R"({"since":null,"by":"Bo","reason":null,"generation":null})"},
        {{{"by", {{"id", 1}}}, {"reason", reason}},
         R"({"since":null,"by":null,"reason":")" + std::string(500, 'r') + R"(","generation":null})"},
    };
    for (const auto& r : rows) {
        Json status = Json::object();
        status["team_stop"] = r.block;
        auto card = cloud_stop_of(status);
        ASSERT_TRUE(card) << r.block;
        EXPECT_EQ(card->dump(), Json::parse(r.want).dump()) << r.block;
    }
}

}  // namespace
}  // namespace corvex::cloud
