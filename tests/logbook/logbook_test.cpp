#include "logbook/logbook.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/fixtures.hpp"

namespace corvex::logbook {
namespace {

namespace fs = std::filesystem;

TEST(Logbook, Normalising) {
    EXPECT_EQ(one_line("  a \n\t b  ", 10), "a b");
    EXPECT_EQ(one_line("abcdef", 4), "abc\u2026");
    auto stored = normalise(Json::parse(R"({"kind": " secret.allowed ", "t": 5, "summary": "x\ny", "value": "v",
        "count": 20000, "pid": -1, "members": [{"session": "a"}, 3]})"),
                            99);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->dump(),
              R"({"t":5,"kind":"secret.allowed","summary":"x y","count":10000,"members":[{"session":"a","outcome":""}]})");
    for (const char* bad : {R"({"kind": "Secret"})", R"({"kind": ""})", R"({"t": 1})", "[]"})
        EXPECT_EQ(normalise(Json::parse(bad), 1).error().message, "An event needs a kind (a-z, dot, underscore).");
    EXPECT_EQ((*normalise(Json::parse(R"({"kind": "k", "t": 0})"), 42))["t"], 42);
}

class LogbookFiles : public test::TempHomeTest {};

TEST_F(LogbookFiles, AppendsToTheMonthAndKeepsTwelve) {
    const fs::path dir = root() / "logbook";
    for (int month = 1; month <= 13; ++month) {
        // The 1st of each month of 2025, UTC.
        const std::int64_t t = (1735689600LL + (month - 1) * 31LL * 86400) * 1000;
        ASSERT_TRUE(append(dir, Json{{"kind", "k"}, {"t", t}}));
    }
    ASSERT_TRUE(append(dir, Json{{"kind", "k"}, {"t", 1735689600000LL + 86400000LL}}));
    int months = 0;
    for (const auto& e : fs::directory_iterator(dir)) months += e.path().extension() == ".jsonl";
    EXPECT_EQ(months, 12);
    EXPECT_FALSE(fs::exists(dir / "2025-01.jsonl"));
    EXPECT_EQ(test::read_file(dir / "2026-01.jsonl"), "{\"t\":1767830400000,\"kind\":\"k\"}\n");
    EXPECT_EQ(test::mode_of(dir / "2026-01.jsonl") & 0777, 0600u);
}

}  // namespace
}  // namespace corvex::logbook
