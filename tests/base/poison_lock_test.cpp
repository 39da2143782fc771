/*
 * Checks when a `Poisonable` value becomes damaged: an exception leaving the scope of a held lock
 * makes later `lock()` calls come back empty until `reset` stores a new value.
 */
#include "base/poison_lock.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace corvex {
namespace {

TEST(Poisonable, AFailureInsideDamagesItForGood) {
    Poisonable<std::vector<int>> guarded;
    {
        // The inner braces release this hold before the value is locked again below.
        auto held = guarded.lock();
        ASSERT_TRUE(held);
        (*held)->push_back(1);
    }
    ASSERT_TRUE(guarded.lock());  // a normal exit leaves it sound
    try {
        auto held = guarded.lock();
        (*held)->push_back(2);
        throw std::runtime_error("half way");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(guarded.lock());
    EXPECT_FALSE(guarded.lock());

    guarded.reset({7});
    auto held = guarded.lock();
    ASSERT_TRUE(held) << "a reset makes it sound again";
    EXPECT_EQ(**held, (std::vector<int>{7}));
}

TEST(Poisonable, ALockTakenWhileUnwindingElsewhereDoesNotDamage) {
    Poisonable<int> guarded;
    struct TakesLockInDestructor {
        Poisonable<int>& g;
        // Runs while "unrelated" is already unwinding, so an exception is in flight both when the
        // lock is taken and when it is released, yet none began under it.
        ~TakesLockInDestructor() {
            auto held = g.lock();
            if (held) **held = 5;
        }
    };
    try {
        TakesLockInDestructor t{guarded};
        throw std::runtime_error("unrelated");
    } catch (const std::runtime_error&) {
    }
    auto held = guarded.lock();
    ASSERT_TRUE(held);
    EXPECT_EQ(**held, 5);
}

}  // namespace
}  // namespace corvex
