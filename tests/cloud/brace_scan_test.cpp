// Finding the companion's document in output with other text around it,
// within a bound on the work.
#include "cloud/brace_scan.hpp"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

namespace corvex {
namespace {

TEST(BraceScan, StopsAtItsBudgetOnUnclosedBraces) {
    // A document after a few stray braces is found; megabytes of unclosed
    // braces end the scan without an answer instead of taking quadratic time.
    EXPECT_TRUE(brace_scan::first_object("{ {\"a\" {\"contract\":1}", [](const Json&) { return true; }));
    const std::string noise(2u << 20, '{');
    EXPECT_FALSE(brace_scan::first_object(noise + R"({"contract":1})", [](const Json&) { return true; }));
    // Strings hide braces; escapes inside them do not end them.
    auto found = brace_scan::first_object(R"(x {"k":"a}\"}b","contract":2} y)", [](const Json& o) {
        return o.contains("contract");
    });
    ASSERT_TRUE(found);
    EXPECT_EQ((*found)["k"], "a}\"}b");
}

}  // namespace
}  // namespace corvex
