/*
 * Checks two text rules for sessions: which ids are passed on in the environment, and which words
 * select a mode.
 */
#include "terminals/attach_session.hpp"

#include <gtest/gtest.h>

namespace corvex::attach {
namespace {

// An id of 128 characters passes and one of 129 does not; a refused id yields no pair.
TEST(AttachSession, SessionEnvNamesOnlyWellFormedIds) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(session_env("ws:1.a_b-C"), (Pairs{{"COR_VEX_SESSION_ID", "ws:1.a_b-C"}}));
    EXPECT_EQ(session_env(std::string(128, 'a')).size(), 1u);
    EXPECT_TRUE(session_env(std::string(129, 'a')).empty());
    EXPECT_TRUE(session_env("").empty());
    EXPECT_TRUE(session_env("a b").empty());
    EXPECT_TRUE(session_env("a/b").empty());
}

TEST(AttachSession, ModeWordsAreTakenExactly) {
    EXPECT_EQ(parse_mode("hybrid"), Mode::Hybrid);
    EXPECT_EQ(parse_mode("replace"), Mode::Replace);
    // Case, blanks and longer words all count.
    for (const char* other : {"", "Hybrid", "HYBRID", "Replace", "hybrid ", " replace", "hybrids", "replacement"})
        EXPECT_EQ(parse_mode(std::string(other)), Mode::Unset) << other;
    EXPECT_EQ(parse_mode(std::nullopt), Mode::Unset);
}

}  // namespace
}  // namespace corvex::attach
