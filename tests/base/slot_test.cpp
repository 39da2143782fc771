#include "base/slot.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>

namespace corvex {
namespace {

Slot<std::function<std::string()>> g_greeting{"base_test/greeting", [] { return std::string("stand-in"); }};

TEST(WiringSlot, AnswersItsStandInUntilFilledAndAgainAfterAReset) {
    ASSERT_FALSE(g_greeting.filled());
    EXPECT_EQ(g_greeting.get()(), "stand-in");
    g_greeting.fill([] { return std::string("filled"); });
    EXPECT_TRUE(g_greeting.filled());
    EXPECT_EQ(g_greeting.get()(), "filled");
    g_greeting.reset();
    EXPECT_FALSE(g_greeting.filled());
    EXPECT_EQ(g_greeting.get()(), "stand-in");
}

TEST(WiringSlot, EverySlotOfTheProgramIsListedByName) {
    auto all = slots();
    auto it = std::find_if(all.begin(), all.end(), [](const SlotBase* s) { return s->name() == "base_test/greeting"; });
    ASSERT_NE(it, all.end());
    EXPECT_EQ(*it, &g_greeting);
}

TEST(WiringSlot, AFillWhileOthersReadGivesEachReaderOneWholeValue) {
    Slot<std::string> text{"base_test/text", std::string(64, 'a')};
    std::thread writer([&] {
        for (int i = 0; i < 2000; ++i) text.fill(std::string(64 + i % 7, i % 2 ? 'b' : 'c'));
    });
    for (int i = 0; i < 2000; ++i) {
        auto got = text.get();
        ASSERT_TRUE(std::all_of(got.begin(), got.end(), [&](char c) { return c == got.front(); })) << got;
    }
    writer.join();
}

}  // namespace
}  // namespace corvex
