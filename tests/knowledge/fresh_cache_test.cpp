// The bounded account-scoped cache of the knowledge and docs views: served
// below its age under the current epoch only, stores refused for an ended
// epoch, unservable entries dropped at every store, 256 at most.
#include "knowledge/fresh_cache.hpp"

#include <gtest/gtest.h>

#include <string>

namespace corvex::knowledge {
namespace {

using namespace std::chrono_literals;

class FreshCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Time is a fixed start plus an offset that moves only through after(), so ages are exact
        // and no test sleeps. The lambda captures `this`, which is why TearDown must remove it
        // before the fixture is gone.
        account_scope::testing::set_clock([this] { return m_start + m_offset; });
    }
    void TearDown() override { account_scope::testing::set_clock({}); }
    void after(std::chrono::milliseconds by) { m_offset += by; }

private:
    account_scope::Clock::time_point m_start = account_scope::Clock::now();
    std::chrono::milliseconds m_offset{0};
};

TEST_F(FreshCacheTest, ServesBelowItsAgeInWholeSeconds) {
    const struct {
        std::chrono::seconds age;
        std::chrono::milliseconds later;
        bool served;
    } cases[] = {
        {30s, 29'999ms, true}, {30s, 30'000ms, false}, {60s, 59'999ms, true}, {60s, 60'000ms, false},
    };
    for (const auto& c : cases) {
        // A new cache for each row; the offset keeps growing, but each entry's age counts from its
        // own store.
        FreshCache<int> cache(c.age);
        ASSERT_TRUE(cache.keep(account_scope::epoch(), "k", 1));
        after(c.later);
        // The limit is exclusive: at 30 s, 29'999 ms is served and 30'000 ms is not.
        EXPECT_EQ(cache.fresh("k").has_value(), c.served) << c.later.count();
        EXPECT_TRUE(cache.holds("k")) << "a stale entry stays until a store drops it";
    }
}

TEST_F(FreshCacheTest, EpochsDecideStoresAndServes) {
    FreshCache<int> cache(60s);
    const std::uint64_t before = account_scope::epoch();
    ASSERT_TRUE(cache.keep(before, "a", 1));
    // The clock stands still in this test, so only the change of epoch can explain a refusal.
    account_scope::advance();
    EXPECT_FALSE(cache.fresh("a")) << "read under the ended epoch";
    EXPECT_FALSE(cache.keep(before, "b", 2)) << "a read overtaken by a switch is not stored";
    EXPECT_TRUE(cache.keep(account_scope::epoch(), "c", 3));
    cache.forget(before);
    EXPECT_FALSE(cache.holds("a"));
    EXPECT_TRUE(cache.holds("c"));
}

TEST_F(FreshCacheTest, AtMost256OldestOutAndStaleDroppedOnStore) {
    FreshCache<int> cache(30s);
    const std::uint64_t e = account_scope::epoch();
    // Stores lie 1 ms apart, which makes k0 the single oldest when the 257th arrives.
    for (int i = 0; i < 257; ++i) {
        ASSERT_TRUE(cache.keep(e, "k" + std::to_string(i), i));
        after(1ms);
    }
    EXPECT_EQ(cache.size(), 256u);
    EXPECT_FALSE(cache.holds("k0")) << "the oldest left";
    EXPECT_TRUE(cache.holds("k1"));
    EXPECT_EQ(cache.fresh("k256"), 256);
    ASSERT_TRUE(cache.keep(e, "k1", -1));
    EXPECT_EQ(cache.size(), 256u) << "replacing a key evicts nothing";
    // k2 is the oldest apart from k1 itself, so a needless eviction would show here.
    EXPECT_TRUE(cache.holds("k2"));

    // The replaced k1 is the youngest entry, and it too is now exactly 30 s old.
    after(30s);
    ASSERT_TRUE(cache.keep(e, "new", 7));
    EXPECT_EQ(cache.size(), 1u) << "every entry past its age went at the store";
}

}  // namespace
}  // namespace corvex::knowledge
