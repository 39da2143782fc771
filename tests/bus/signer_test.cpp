/*
 * Checks that send_signed hands the kind and the fields unchanged to the signer it is given and
 * returns that signer's answer as its own. With an empty signer it must refuse with a code and a
 * sentence, and a signer used earlier must not be remembered for a later call.
 */
#include "bus/signer.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <vector>

namespace corvex::bus {
namespace {

TEST(BusSigner, SendsThroughTheGivenSignerOnly) {
    const Json refused = send_signed({}, Signed::Post, Json::object());
    EXPECT_EQ(refused["ok"], false);
    EXPECT_EQ(refused["code"], "signer_missing");
    // Never a quiet success: the refusal says in words that nothing was sent.
    EXPECT_EQ(refused["error"], "Team messages cannot be signed in this build, so nothing was sent.");

    std::vector<std::pair<Signed, Json>> seen;
    const Signer signer = [&](Signed kind, const Json& fields) {
        seen.emplace_back(kind, fields);
        return Json{{"ok", true}, {"n", seen.size()}};
    };
    for (Signed kind : {Signed::Post, Signed::Dm, Signed::Bus}) {
        const Json fields = {{"message", "hi"}, {"kind", static_cast<int>(kind)}};
        // Worked out before the call, because the signer adds to seen and then reports the new
        // size: 1, 2, 3.
        const Json want = {{"ok", true}, {"n", seen.size() + 1}};
        EXPECT_EQ(send_signed(signer, kind, fields), want);
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back().first, kind);
        EXPECT_EQ(seen.back().second, fields);
    }
    // Still refused after three good sends, and the count below shows that the earlier signer was
    // not called.
    EXPECT_EQ(send_signed({}, Signed::Bus, Json::object())["code"], "signer_missing");
    EXPECT_EQ(seen.size(), 3u);
}

}  // namespace
}  // namespace corvex::bus
