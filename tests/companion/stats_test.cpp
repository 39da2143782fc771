// The call statistics document, the watch list, and the two front-end
// commands that carry them.
#include "companion/instance_stats.hpp"

#include <gtest/gtest.h>

#include "app/command_modules.hpp"
#include "app/state_setup.hpp"
#include "command/dispatch.hpp"
#include "command/registry.hpp"
#include "companion_fixture.hpp"
#include "support/recording_host.hpp"

namespace corvex::instance {
namespace {

using namespace std::chrono_literals;
using test::CompanionTest;

// A fixed start time, so that elapsed spans in these tests are exact and do not depend on the real
// clock.
const Clock::time_point kT0 = Clock::time_point(1000h);

// Builds a record whose first call is at kT0. No overall call count is set here, so the total in
// the document has to come from adding up the labels.
CallRecord record_of(std::initializer_list<std::pair<std::string, CallEntry>> labels) {
    CallRecord rec;
    rec.first = kT0;
    for (const auto& [label, entry] : labels) rec.labels.emplace(label, entry);
    return rec;
}

// With no calls and no time passed the span still reads 1.0, so the rate is 0 divided by 1 and not
// by zero. A missing live value appears as null. Comparing the dumped text also fixes the order of
// the keys and the form of the numbers.
TEST(Stats, EmptyRecord) {
    EXPECT_EQ(stats_of(CallRecord{}, kT0, std::nullopt).dump(),
              R"({"seconds":1.0,"calls":0,"per_second":0.0,"live":null,"kinds":[]})");
}

// The labels go in unsorted. More calls come first (6, 5, 5, 3), and the tie at five is settled by
// label, which puts GET a before GET b.
TEST(Stats, KindsByCallsThenLabelWithRoundedFigures) {
    auto rec = record_of({
        {"socket GET b", {.calls = 5, .failed = 0, .total = 5s, .longest = 1s}},
        {"socket GET a", {.calls = 5, .failed = 2, .total = 5s, .longest = 1s}},
        {"cli gain", {.calls = 6, .failed = 0, .total = 6s, .longest = 1s}},
        {"socket POST x", {.calls = 3, .failed = 0, .total = 1s, .longest = 1'234'560us}},
    });
    auto doc = stats_of(rec, kT0 + 120s, Json{{"live", true}});
    std::vector<std::string> keys;
    for (const auto& k : doc["kinds"]) keys.push_back(k["key"]);
    EXPECT_EQ(keys, (std::vector<std::string>{"cli gain", "socket GET a", "socket GET b", "socket POST x"}));
    EXPECT_EQ(doc["seconds"], 120.0);
    EXPECT_EQ(doc["calls"], 19);
    // 5 + 5 + 6 + 3 = 19 calls over 120 seconds is 0.15833, kept to three decimals.
    EXPECT_EQ(doc["per_second"], 0.158);
    EXPECT_EQ(doc["live"], Json({{"live", true}}));
    // Five calls in two minutes make 2.5 a minute, and 5 s over five calls averages 1000 ms. The
    // two failed calls are part of the five, not added to them.
    EXPECT_EQ(doc["kinds"][1].dump(),
              R"({"key":"socket GET a","calls":5,"failed":2,"per_minute":2.5,"avg_ms":1000.0,"max_ms":1000.0})");
    // Milliseconds keep one decimal: 1 s over 3 calls is 333.33 and becomes 333.3, while 1,234,560
    // us is 1234.56 and becomes 1234.6.
    EXPECT_EQ(doc["kinds"][3]["avg_ms"], 333.3);
    EXPECT_EQ(doc["kinds"][3]["max_ms"], 1234.6);

    auto thirty = record_of({{"cli x", {.calls = 30, .failed = 0, .total = 0s, .longest = 0s}}});
    EXPECT_EQ(stats_of(thirty, kT0 + 120s, std::nullopt)["kinds"][0]["per_minute"], 15.0);
    EXPECT_EQ(stats_of(thirty, kT0 + 500ms, std::nullopt)["seconds"], 1.0) << "at least one second";
}

class Watch : public CompanionTest {};

TEST_F(Watch, KeepsSixDistinctExistingFoldersInOrder) {
    std::vector<std::string> given;
    for (int i = 0; i < 7; ++i) {
        fs::create_directories(root() / ("p" + std::to_string(i)));
        given.push_back((root() / ("p" + std::to_string(i))).string());
    }
    // Seven folders exist and are given; the seventh is dropped and the first six keep their
    // order.
    watch(given);
    EXPECT_EQ(wanted(), std::vector<std::string>(given.begin(), given.begin() + 6));

    test::write_file(root() / "file", "x");
    // A new list replaces the old one. The padded path is trimmed, its repeat is dropped, and
    // blanks, a plain file and a missing folder do not count, which leaves given[2] and then
    // given[0].
    watch({"  " + given[2] + " ", given[2], "", "   ", (root() / "file").string(), (root() / "missing").string(),
           given[0]});
    EXPECT_EQ(wanted(), (std::vector<std::string>{given[2], given[0]}));
    watch({});
    EXPECT_TRUE(wanted().empty());
}

TEST_F(Watch, ChannelAndWatchCommandsAnswer) {
    auto registry = std::make_shared<command::Registry>();
    app::register_all_commands(*registry);
    test::RecordingHost host;
    command::Dispatcher d(registry, &host);
    d.manage(app::make_app_state({.data_dir = app_data()}));

    record("socket GET bus.list", 2s, true);
    // The document is to show 3.0 seconds, the advance alone; the 2 s the call itself took are not
    // added.
    advance(3s);
    auto channel = test::invoke(d, "corvex_channel", test::json_payload("{}"));
    ASSERT_TRUE(channel.value) << channel.rejection;
    EXPECT_EQ((*channel.value)["live"], nullptr);
    EXPECT_EQ((*channel.value)["calls"]["seconds"], 3.0);
    EXPECT_EQ((*channel.value)["calls"]["kinds"][0]["key"], "socket GET bus.list");

    auto watched = test::invoke(d, "corvex_watch", test::json_payload(Json{{"roots", {root().string()}}}.dump()));
    ASSERT_TRUE(watched.value) << watched.rejection;
    // Success answers null, so the effect has to be read from the watch list itself.
    EXPECT_EQ(*watched.value, nullptr);
    EXPECT_EQ(wanted(), std::vector<std::string>{root().string()});
    EXPECT_NE(test::invoke(d, "corvex_watch", test::json_payload("{}")).rejection.find("roots"), std::string::npos);

    // Every command of the companion client answers for real.
    for (const char* name : {"cloud_computers", "cloud_computer_write", "cv_report", "cv_verify", "cv_export"}) {
        // A check that does not stop the test, with the name attached, reports each absent command
        // and not just the first.
        EXPECT_NE(registry->find(name), nullptr) << name;
    }
}

}  // namespace
}  // namespace corvex::instance
