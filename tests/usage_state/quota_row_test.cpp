// One quota row of the cloud usage document: how its figures are read and
// how its fill state is judged, exactly, at the ends of the 64-bit range.
#include "usage_state/usage_state.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace corvex::usage_state {
namespace {

// The largest 64-bit value divides by five without remainder, so kMax / 5 * 4 is exactly 80
// percent of it, 14757395258967641292. One unit less must still judge as ok, a difference that a
// double could not hold at this size.
constexpr std::uint64_t kMax = 18446744073709551615u;

// Without a usable state in the entry, the fill decides: 79 of 100 is ok, 80 is warn, and 100 or
// more is full. A limit of 0 is full even with nothing used, except for model credit, where it
// gives no row. A given state wins once trimmed, so " warn " holds at 10 of 100, while "critical"
// and "WARN" are passed over and the fill decides again.
TEST(QuotaRow, FiguresAndState) {
    // The number's JSON type matters. A negative integer counts as 0, but a negative fraction
    // drops the row, even -3.0. Fractions round (99.5 to 100) and 1e30 stops at the 64-bit
    // maximum. Text, null or an absent figure gives no row. A blank or non-text reset_at and an
    // unknown next_step only turn null. In the 2^63 row half is used, so the state is ok;
    // comparing used * 5 with limit * 4, both clamped to 64 bits, would find them equal and warn.
    const struct {
        const char* resource;
        Json entry;
        const char* row;  // null: no row
    } rows[] = {
        {"storage_bytes", {{"limit", 100}, {"used", 79}},
         R"({"resource":"storage_bytes","limit":100,"used":79,"reset_at":null,"state":"ok","next_step":null})"},
        {"storage_bytes", {{"limit", 100}, {"used", 80}},
         R"({"resource":"storage_bytes","limit":100,"used":80,"reset_at":null,"state":"warn","next_step":null})"},
        {"storage_bytes", {{"limit", 100}, {"used", 100}},
         R"({"resource":"storage_bytes","limit":100,"used":100,"reset_at":null,"state":"full","next_step":null})"},
        {"storage_bytes", {{"limit", 100}, {"used", 150}},
         R"({"resource":"storage_bytes","limit":100,"used":150,"reset_at":null,"state":"full","next_step":null})"},
        {"storage_bytes", {{"limit", 0}, {"used", 0}},
         R"({"resource":"storage_bytes","limit":0,"used":0,"reset_at":null,"state":"full","next_step":null})"},
        {"model_credit_usd_micros", {{"limit", 0}, {"used", 0}}, nullptr},
        {"model_credit_usd_micros", {{"limit", 0.4}, {"used", 0}}, nullptr},  // rounds to 0
        {"storage_bytes", {{"limit", 100}, {"used", 10}, {"state", " warn "}},
         R"({"resource":"storage_bytes","limit":100,"used":10,"reset_at":null,"state":"warn","next_step":null})"},
        {"storage_bytes", {{"limit", 100}, {"used", 10}, {"state", "critical"}},
         R"({"resource":"storage_bytes","limit":100,"used":10,"reset_at":null,"state":"ok","next_step":null})"},
        {"storage_bytes", {{"limit", 100}, {"used", 10}, {"state", "WARN"}},
         R"({"resource":"storage_bytes","limit":100,"used":10,"reset_at":null,"state":"ok","next_step":null})"},
        {"storage_bytes", {{"limit", -3}, {"used", 0}},
         R"({"resource":"storage_bytes","limit":0,"used":0,"reset_at":null,"state":"full","next_step":null})"},
        {"storage_bytes", {{"limit", 10}, {"used", -5}},
         R"({"resource":"storage_bytes","limit":10,"used":0,"reset_at":null,"state":"ok","next_step":null})"},
        {"storage_bytes", {{"limit", -3.5}, {"used", 0}}, nullptr},
        {"storage_bytes", {{"limit", -3.0}, {"used", 0}}, nullptr},
        {"storage_bytes", {{"limit", 10}, {"used", -0.5}}, nullptr},
        {"storage_bytes", {{"limit", 99.5}, {"used", 0}},
         R"({"resource":"storage_bytes","limit":100,"used":0,"reset_at":null,"state":"ok","next_step":null})"},
        {"storage_bytes", {{"limit", 1e30}, {"used", 0}},
         R"({"resource":"storage_bytes","limit":18446744073709551615,"used":0,"reset_at":null,"state":"ok","next_step":null})"},
        {"storage_bytes", {{"limit", "100"}, {"used", 0}}, nullptr},
        {"storage_bytes", {{"used", 0}}, nullptr},
        {"storage_bytes", {{"limit", 10}, {"used", nullptr}}, nullptr},
        {"storage_bytes", {{"limit", 10}, {"used", 1}, {"reset_at", " 2026-03-01T00:00:00Z "}, {"next_step", " top_up "}},
         R"({"resource":"storage_bytes","limit":10,"used":1,"reset_at":"2026-03-01T00:00:00Z","state":"ok","next_step":"top_up"})"},
        {"bus_messages", {{"limit", 10}, {"used", 1}, {"reset_at", "  "}, {"next_step", "contact"}},
         R"({"resource":"bus_messages","limit":10,"used":1,"reset_at":null,"state":"ok","next_step":"contact"})"},
        {"bus_messages", {{"limit", 10}, {"used", 1}, {"reset_at", 5}, {"next_step", "buy"}},
         R"({"resource":"bus_messages","limit":10,"used":1,"reset_at":null,"state":"ok","next_step":null})"},
        // Exact arithmetic where a saturating product would judge otherwise.
        {"transfer_bytes", {{"limit", std::uint64_t{1} << 63}, {"used", std::uint64_t{1} << 62}},
         R"({"resource":"transfer_bytes","limit":9223372036854775808,"used":4611686018427387904,"reset_at":null,"state":"ok","next_step":null})"},
        {"transfer_bytes", {{"limit", kMax}, {"used", kMax / 5 * 4}},
         R"({"resource":"transfer_bytes","limit":18446744073709551615,"used":14757395258967641292,"reset_at":null,"state":"warn","next_step":null})"},
        {"transfer_bytes", {{"limit", kMax}, {"used", kMax / 5 * 4 - 1}},
         R"({"resource":"transfer_bytes","limit":18446744073709551615,"used":14757395258967641291,"reset_at":null,"state":"ok","next_step":null})"},
        {"transfer_bytes", {{"limit", kMax}, {"used", kMax}},
         R"({"resource":"transfer_bytes","limit":18446744073709551615,"used":18446744073709551615,"reset_at":null,"state":"full","next_step":null})"},
    };
    for (const auto& r : rows) {
        // The second resource is a valid entry of its own, so a lookup that ignored the name could
        // return the wrong row instead of none.
        const Json quotas = {{r.resource, r.entry}, {"other", {{"limit", 1}, {"used", 0}}}};
        const auto row = quota_row(quotas, r.resource);
        // A null expectation means the entry must be dropped whole, not returned with figures put
        // to zero.
        if (!r.row) {
            EXPECT_FALSE(row) << r.entry << " gave " << row.value_or(nullptr);
            continue;
        }
        ASSERT_TRUE(row) << r.entry;
        // Comparing the text also checks the order of the members and tells 100 from 100.0, which
        // compare equal as JSON numbers. The expected text is parsed first, so its spacing does
        // not count.
        EXPECT_EQ(row->dump(), Json::parse(r.row).dump()) << r.entry;
    }
}

TEST(QuotaRow, AMissingResourceGivesNoRowAndTheOthersKeepTheirOrder) {
    // Two good entries and one that is text instead of an object; registered_instances is left out
    // altogether.
    const Json quotas = {{"storage_bytes", {{"limit", 10}, {"used", 1}}},
                         {"bus_messages", {{"limit", 10}, {"used", 9}}},
                         {"private_vaults", "not an entry"}};
    std::vector<std::string> seen;
    // The caller's list sets the order of the rows, here the same two names that a screen would
    // show after the gaps. The absent and the malformed resource are both skipped without
    // disturbing the rest.
    for (const char* name : {"registered_instances", "private_vaults", "storage_bytes", "bus_messages"}) {
        if (auto row = quota_row(quotas, name)) seen.push_back((*row)["resource"].get<std::string>() + "/" +
                                                              (*row)["state"].get<std::string>());
    }
    // 1 of 10 is below the 80 percent mark, 9 of 10 is above it.
    EXPECT_EQ(seen, (std::vector<std::string>{"storage_bytes/ok", "bus_messages/warn"}));
    // Quotas that are not an object hold no resource, so the lookup gives no row instead of
    // throwing.
    EXPECT_FALSE(quota_row(Json::array(), "storage_bytes"));
}

}  // namespace
}  // namespace corvex::usage_state
