#include "orchestrator/queen_vault.hpp"

#include <gtest/gtest.h>

namespace corvex::queen_vault {
namespace {

TEST(QueenVault, CaptureLine) {
    const std::pair<const char*, const char*> rows[] = {
        {"12 considered, +3 captured", R"({"considered":12,"captured":3,"rejected":{}})"},
        {"gate: 5 considered, 1 captured, rejected: too short 3, dup 1, junk, odd x",
         R"({"considered":5,"captured":1,"rejected":{"too short":3,"dup":1}})"},
        {"capture gate: 5 considered, 1 captured", "null"},  // the label holds a space: not dropped
        {"5 considered", "null"},
        {"x considered, 1 captured", "null"},
        {"-1 considered, 1 captured", "null"},
        {"1 captured, 2 considered, rejected: ", R"({"considered":2,"captured":1,"rejected":{}})"},
    };
    for (const auto& [line, want] : rows) EXPECT_EQ(capture(line).dump(), Json::parse(want).dump()) << line;
}

}  // namespace
}  // namespace corvex::queen_vault
