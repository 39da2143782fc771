/*
 * Checks that a `Slot` answers its first value until `fill` and again after `reset`, and that
 * `slots()` lists it. The slots are shared by the whole test program, so the first test resets
 * `g_greeting` before it ends.
 */
#include "base/slot.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>

namespace corvex {
namespace {

Slot<std::function<std::string()>> g_greeting{"base_test/greeting", [] { return std::string("stand-in"); }};
Slot<std::string> g_text{"base_test/text", std::string(64, 'a')};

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
    auto& text = g_text;
    std::thread writer([&] {
        // Each value repeats one letter, with lengths from 64 to 70, so a read that mixed two
        // fills would show two letters.
        for (int i = 0; i < 2000; ++i) text.fill(std::string(64 + i % 7, i % 2 ? 'b' : 'c'));
    });
    std::string torn;
    for (int i = 0; i < 2000 && torn.empty(); ++i) {
        auto got = text.get();
        if (!std::all_of(got.begin(), got.end(), [&](char c) { return c == got.front(); })) torn = got;
    }
    // Joined before the expectation, since destroying a thread that is still joinable ends the
    // program.
    writer.join();
    EXPECT_EQ(torn, "");
}

}  // namespace
}  // namespace corvex
