#include "bus/signer.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <vector>

namespace corvex::bus {
namespace {

TEST(BusSigner, SendsThroughTheInstalledSignerOnly) {
    set_signer({});
    const Json refused = send_signed(Signed::Post, Json::object());
    EXPECT_EQ(refused["ok"], false);
    EXPECT_EQ(refused["code"], "signer_missing");

    std::vector<std::pair<Signed, Json>> seen;
    set_signer([&](Signed kind, const Json& fields) {
        seen.emplace_back(kind, fields);
        return Json{{"ok", true}, {"n", seen.size()}};
    });
    for (Signed kind : {Signed::Post, Signed::Dm, Signed::Bus}) {
        const Json fields = {{"message", "hi"}, {"kind", static_cast<int>(kind)}};
        const Json want = {{"ok", true}, {"n", seen.size() + 1}};
        EXPECT_EQ(send_signed(kind, fields), want);
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back().first, kind);
        EXPECT_EQ(seen.back().second, fields);
    }
    set_signer({});
    EXPECT_EQ(send_signed(Signed::Bus, Json::object())["code"], "signer_missing");
    EXPECT_EQ(seen.size(), 3u);
}

}  // namespace
}  // namespace corvex::bus
