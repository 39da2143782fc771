/*
 * Checks how a running spend total becomes spend per day, and how the report that carries the
 * total is read. parse_spend reads the JSON, days_from works on a map of totals by date, and
 * costs_from joins the two and keeps the map in spend-days.json in the data directory. The file
 * tests point that directory at a temporary one, and dates are passed in, so results do not depend
 * on the clock.
 */
#include "access/spend.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "access/store.hpp"
#include "support/fixtures.hpp"

namespace corvex::access {
namespace {

namespace fs = std::filesystem;

// Turns the days into plain pairs, which compare and print in an EXPECT_EQ without help from
// DaySpend.
std::vector<std::pair<std::string, double>> spend_rows(const std::vector<DaySpend>& days) {
    std::vector<std::pair<std::string, double>> out;
    for (const auto& d : days) out.emplace_back(d.date, d.usd);
    return out;
}

TEST(AccessSpend, DaysFromRunningTotals) {
    // The map keeps the first total seen on each date. A past day's spend is the next day's first
    // total less its own, and the current day's is the present total less its first. So 14 - 12.5
    // gives 1.5 on the first day, and once the next day opens at 20 it becomes 20 - 12.5 = 7.5.
    DayMap days;
    EXPECT_EQ(spend_rows(days_from(days, "2026-03-01", 12.5)), (std::vector<std::pair<std::string, double>>{
                                                                   {"2026-03-01", 0}}));
    EXPECT_EQ(spend_rows(days_from(days, "2026-03-01", 14)), (std::vector<std::pair<std::string, double>>{
                                                                 {"2026-03-01", 1.5}}));
    // The later total of 14 did not replace the first one; if it had, the day would lose the 1.5
    // already spent.
    EXPECT_EQ(days["2026-03-01"], 12.5);
    EXPECT_EQ(spend_rows(days_from(days, "2026-03-02", 20)), (std::vector<std::pair<std::string, double>>{
                                                                 {"2026-03-01", 7.5}, {"2026-03-02", 0}}));
    // The total went down between two recorded days: a fresh start.
    DayMap reset{{"2026-03-01", 20}};
    // 3 - 20 would be negative, so the new total itself counts as the earlier day's spend.
    EXPECT_EQ(spend_rows(days_from(reset, "2026-03-02", 3)), (std::vector<std::pair<std::string, double>>{
                                                                 {"2026-03-01", 3}, {"2026-03-02", 0}}));
    DayMap full;
    // The keys run to "2026-01-60", which is no real date, but they sort as text. The new day
    // makes 61, and the oldest is dropped to stay at 60.
    for (int d = 1; d <= 60; ++d) full[fmt::format("2026-01-{:02}", d)] = d;
    auto out = days_from(full, "2026-09-09", 100);
    EXPECT_EQ(full.size(), 60u);
    EXPECT_FALSE(full.contains("2026-01-01"));
    EXPECT_EQ(out.back().date, "2026-09-09");
}

TEST(AccessSpend, Dates) {
    // Only the shape is checked, four, two and two digits with dashes, so month 13 and day 45
    // pass.
    for (std::string ok : {"2026-03-01", "2026-13-45"}) EXPECT_TRUE(valid_date(ok)) << ok;
    for (std::string bad : {"2026-3-01", "2026/03/01", "2026-03-011", "", "2026-03-0a"}) EXPECT_FALSE(valid_date(bad)) << bad;
}

TEST(AccessSpend, Reading) {
    EXPECT_EQ(parse_spend(R"({"per_model": [{"requests": 2}]})").error().message, "missing field `model`");
    // A repeated field is an error, not a case of the last one winning.
    EXPECT_FALSE(parse_spend(R"({"available": true, "available": false})"));
    EXPECT_FALSE(parse_spend(R"({"total_usd": "3"})"));
    // Unknown fields are ignored and a missing count reads as 0; of the model's fields, only its
    // name is shown to be required.
    auto ok = parse_spend(R"({"available": true, "per_model": [{"model": "m"}], "other": 1})");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->per_model[0].requests, 0u);
    EXPECT_FALSE(parse_spend("not json"));
}

class AccessSpendFile : public test::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        fs::create_directories(app_data());
        testing::set_data_dir(app_data());
    }
    void TearDown() override {
        testing::set_data_dir(std::nullopt);
        TempHomeTest::TearDown();
    }
    fs::path days_file() const { return app_data() / "spend-days.json"; }
};

TEST_F(AccessSpendFile, OrderAndTheDayFile) {
    auto r = costs_from(R"({"available": true, "total_usd": 12.5, "per_model": [
        {"model": "one", "cost_usd": 1}, {"model": "A", "cost_usd": 5}, {"model": "B", "cost_usd": 5}]})",
                        "2026-03-01");
    ASSERT_TRUE(r);
    std::vector<std::string> order;
    for (const auto& m : r->per_model) order.push_back(m.model);
    // Highest cost first, and with equal costs A stays before B.
    EXPECT_EQ(order, (std::vector<std::string>{"A", "B", "one"}));
    // The file holds the running total, not the day's spend, which is 0 on the first reading.
    EXPECT_EQ(test::read_file(days_file()), R"({"2026-03-01":12.5})");
    EXPECT_EQ(r->to_json()["days"].dump(), R"([{"date":"2026-03-01","usd":0.0}])");
}

TEST_F(AccessSpendFile, NotAvailableTouchesNothing) {
    // The total of 3 must not be recorded: it would become the starting point for later days.
    auto r = costs_from(R"({"available": false, "total_usd": 3})", "2026-03-01");
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->days.empty());
    EXPECT_FALSE(fs::exists(days_file()));
}

TEST_F(AccessSpendFile, ADamagedDayFileIsMovedAsideNeverOverwritten) {
    test::write_file(days_file(), R"({"2026-03-01": "twelve"})");
    auto r = costs_from(R"({"available": true, "total_usd": 4})", "2026-03-02");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->days.size(), 1u);
    // The old contents are kept byte for byte under the new name, and the count starts again with
    // today as its only day.
    EXPECT_EQ(test::read_file(fs::path(days_file().string() + ".damaged")), R"({"2026-03-01": "twelve"})");
    EXPECT_EQ(test::read_file(days_file()), R"({"2026-03-02":4.0})");
}

}  // namespace
}  // namespace corvex::access
