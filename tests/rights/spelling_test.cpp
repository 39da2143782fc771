/*
 * Checks the text helpers that bring paths, shell words, refs, commit ids and session ids into one
 * spelling or refuse them, then checks that lapsed starts are removed. The helper tests pass
 * literals straight in and compare the results, with no state shared between them. The last test
 * hands its own instants to the start list, so nothing has to sleep.
 */
#include "rights/spelling.hpp"

#include <gtest/gtest.h>

#include "rights/starts.hpp"

namespace corvex::rights {
namespace {

using namespace std::chrono_literals;

TEST(RightsSpelling, PathsAndWords) {
    struct Case {
        std::string in, plain, native;
    };
    const Case cases[] = {
        {"\\\\?\\UNC\\server\\share\\dir", "//server/share/dir", "\\\\?\\UNC\\server\\share\\dir"},
        {"\\\\?\\C:\\work\\app", "C:/work/app", "C:\\work\\app"},
        {"  /home/me/app  ", "/home/me/app", "  /home/me/app  "},
        {"C:\\mixed/path", "C:/mixed/path", "C:\\mixed/path"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(plain_path(c.in), c.plain) << c.in;
        EXPECT_EQ(plain_native(c.in), c.native) << c.in;
    }
    EXPECT_EQ(join("/a//", "//b"), "/a/b");
    EXPECT_EQ(join("/", "b"), "/b");
    EXPECT_EQ(sh_word("it's"), "'it'\\''s'");
    EXPECT_EQ(sh_word(""), "''");
}

TEST(RightsSpelling, RefsCommitsAndSessionIds) {
    EXPECT_EQ(plain_ref("  origin/main \n"), "origin/main");
    // The escape \x01 ends at z, which is no hex digit. 201 letters is one past the longest
    // accepted ref, and the last entry holds a no-break space.
    const std::string bad_refs[] = {"HEAD", "FETCH_HEAD", "ORIG_HEAD", "MERGE_HEAD", "-x", "a..b", "a b", "a\x01z", "",
                                    std::string(201, 'r'), "a\u00a0b"};
    for (const auto& bad : bad_refs)
        EXPECT_FALSE(plain_ref(bad)) << bad;
    EXPECT_TRUE(plain_ref(std::string(200, 'r')));

    const std::string upper(40, 'A');
    EXPECT_EQ(full_sha(" " + upper + " "), std::string(40, 'a'));
    EXPECT_FALSE(full_sha("abc1234"));
    // Only the 40-digit form counts as full here: a 64-digit id is refused although every digit is
    // valid hex.
    EXPECT_FALSE(full_sha(std::string(64, 'a')));
    EXPECT_FALSE(full_sha(std::string(39, 'a') + "g"));

    EXPECT_TRUE(session_ok("AB-cd-09"));
    for (std::string bad : {std::string(65, 'a'), std::string("a_b"), std::string(""), std::string("../x")}) {
        auto r = session_ok(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().message, "invalid session id");
    }
}

TEST(RightsSpelling, WithinComparesWholeComponents) {
    EXPECT_TRUE(path_within("/a/b/c", "/a/b"));
    EXPECT_TRUE(path_within("/a/b", "/a/b/"));
    EXPECT_TRUE(path_within("/a//b/./c", "/a/b"));
    EXPECT_FALSE(path_within("/a/bc", "/a/b"));
    EXPECT_FALSE(path_within("/a", "/a/b"));
    EXPECT_FALSE(path_within("/a", ""));
}

TEST(RightsStarts, LapsedStartsAreDroppedNotJustHidden) {
    Starts starts;
    const auto t0 = Starts::Clock::now();
    starts.begin("s1", t0);
    EXPECT_TRUE(starts.live(t0 + 200s).empty());
    // An earlier instant no longer finds it: the entry is gone.
    EXPECT_TRUE(starts.live(t0 + 1s).empty());
}

}  // namespace
}  // namespace corvex::rights
