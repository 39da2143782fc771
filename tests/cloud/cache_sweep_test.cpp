// The account-scoped cache with a sweep age, as the knowledge, docs and
// relations views keep it: served below its age under the current epoch
// only, stores refused for an ended epoch, unservable entries dropped at
// every store, at most its bound.
#include "cloud/account_scope.hpp"

#include <gtest/gtest.h>

#include <string>

namespace corvex::account_scope {
namespace {

using namespace std::chrono_literals;

// Time stands still here unless a test calls after(). The clock reads this object's members, so
// TearDown has to remove it before the fixture is destroyed.
class CacheSweepTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::set_clock([this] { return m_start + m_offset; });
    }
    void TearDown() override { testing::set_clock({}); }
    void after(std::chrono::milliseconds by) { m_offset += by; }

private:
    Clock::time_point m_start = Clock::now();
    std::chrono::milliseconds m_offset{0};
};

TEST_F(CacheSweepTest, ServesBelowItsAgeInWholeSeconds) {
    const struct {
        std::chrono::seconds age;
        std::chrono::milliseconds later;
        bool served;
    } cases[] = {
        {30s, 29'999ms, true}, {30s, 30'000ms, false}, {60s, 59'999ms, true}, {60s, 60'000ms, false},
    };
    for (const auto& c : cases) {
        // A new cache for each case, since the offset only grows. The entry is stored at the
        // present offset, so `later` is exactly its age at the check.
        Cache<int> cache(256, c.age);
        ASSERT_TRUE(cache.keep(epoch(), "k", 1));
        after(c.later);
        EXPECT_EQ(cache.fresh("k", c.age).has_value(), c.served) << c.later.count();
        EXPECT_TRUE(cache.holds("k")) << "a stale entry stays until a store drops it";
    }
}

TEST_F(CacheSweepTest, EpochsDecideStoresAndServes) {
    Cache<int> cache(256, 60s);
    const std::uint64_t before = epoch();
    ASSERT_TRUE(cache.keep(before, "a", 1));
    advance();
    EXPECT_FALSE(cache.fresh("a", 60s)) << "read under the ended epoch";
    EXPECT_FALSE(cache.keep(before, "b", 2)) << "a read overtaken by a switch is not stored";
    EXPECT_TRUE(cache.keep(epoch(), "c", 3));
    // Takes the number of the ended epoch: "a" was stored under it and goes, "c" belongs to the
    // current one and stays.
    cache.forget(before);
    EXPECT_FALSE(cache.holds("a"));
    EXPECT_TRUE(cache.holds("c"));
}

TEST_F(CacheSweepTest, AtMost256OldestOutAndStaleDroppedOnStore) {
    Cache<int> cache(256, 30s);
    const std::uint64_t e = epoch();
    // The 257 stores span little more than a quarter of a second, far below 30s, so it is the
    // bound and not the age that drops k0.
    for (int i = 0; i < 257; ++i) {
        ASSERT_TRUE(cache.keep(e, "k" + std::to_string(i), i));
        after(1ms);
    }
    EXPECT_EQ(cache.size(), 256u);
    EXPECT_FALSE(cache.holds("k0")) << "the oldest left";
    EXPECT_TRUE(cache.holds("k1"));
    EXPECT_EQ(cache.fresh("k256", 30s), 256);
    // k1 is the oldest entry at this point. Replacing it renews its time and leaves k2, the next
    // oldest, in place.
    ASSERT_TRUE(cache.keep(e, "k1", -1));
    EXPECT_EQ(cache.size(), 256u) << "replacing a key evicts nothing";
    EXPECT_TRUE(cache.holds("k2"));

    // The youngest entry is k1, stored again after the loop, and it is now exactly 30s old. That
    // already counts as past the age, so the store keeps nothing but its own key.
    after(30s);
    ASSERT_TRUE(cache.keep(e, "new", 7));
    EXPECT_EQ(cache.size(), 1u) << "every entry past its age went at the store";
}

}  // namespace
}  // namespace corvex::account_scope
