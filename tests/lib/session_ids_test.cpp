/*
 * Pins the accepted alphabet and length of two id forms with strings at and just outside their
 * limits; both checks take plain strings and need no setup.
 */
#include "lib/session_ids.hpp"

#include <gtest/gtest.h>

#include <string>

namespace corvex::lib {
namespace {

TEST(SessionIds, SessionIdForm) {
    // A UUID passes, yet its shape is not required: 1 to 64 hex digits of either case or dashes
    // will do.
    EXPECT_TRUE(valid_session_id("123e4567-e89b-12d3-a456-426614174000"));
    EXPECT_TRUE(valid_session_id("-"));
    EXPECT_TRUE(valid_session_id("ABCdef"));
    EXPECT_TRUE(valid_session_id(std::string(64, 'a')));
    EXPECT_FALSE(valid_session_id(""));
    EXPECT_FALSE(valid_session_id(std::string(65, 'a')));
    EXPECT_FALSE(valid_session_id("g"));
    EXPECT_FALSE(valid_session_id("ab_cd"));
    EXPECT_FALSE(valid_session_id("ab cd"));
}

TEST(SessionIds, ConsentIdForm) {
    EXPECT_TRUE(valid_consent_id("cns_abcdefgh234567qz"));
    EXPECT_FALSE(valid_consent_id("cns_ABCDEFGH234567QZ"));
    // These strings keep the full 20 bytes, so the last character alone can cause the refusal.
    for (char bad : {'0', '1', '8', '9', '_'})
        EXPECT_FALSE(valid_consent_id(std::string("cns_abcdefgh234567q") + bad)) << bad;
    EXPECT_FALSE(valid_consent_id("cns_abcdefgh234567q"));    // 19 bytes
    EXPECT_FALSE(valid_consent_id("cns_abcdefgh234567qzz"));  // 21 bytes
    EXPECT_FALSE(valid_consent_id("cnx_abcdefgh234567qz"));
}

}  // namespace
}  // namespace corvex::lib
