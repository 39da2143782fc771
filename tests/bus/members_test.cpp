// The members document: refusal codes, the person, rows, and the cache's
// lifetimes (30 s after a good read, backing off after failures).
#include "bus/members.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cloud/account_scope.hpp"
#include "companion/instance.hpp"
#include "companion/instance_testing.hpp"
#include "support/fake_corvex.hpp"
#include "support/fixtures.hpp"

namespace corvex::members {
namespace {

// Keys in extra replace those of the base document, so passing "kind" turns a good list into an
// error document or one of another kind. The leading "log line" means a parse of this text must
// also get past output that is not JSON.
std::string members_doc(Json extra) {
    Json doc = {{"contract", "local-read/1"}, {"kind", "cloud.members.list"}};
    doc.update(extra);
    return "log line\n" + doc.dump();
}

// The answer depends on code and reason together. The reason "members_read_instance" gives
// not_connected beside "unauthorized" but rate_limited beside "forbidden". A code with no rule of
// its own, such as "weird", comes out unchanged.
TEST(MembersParse, RefusalCodesAreMapped) {
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"forbidden", "step_up_required", "step_up_required"}, {"unauthorized", "members_read_instance", "not_connected"},
        {"instance_revoked", "", "not_connected"},             {"forbidden", "members_read_instance", "rate_limited"},
        {"forbidden", "", "forbidden"},                        {"weird", "", "weird"},
    };
    for (const auto& [code, reason, out] : cases) {
        Json error = {{"code", code}, {"message", "No."}};
        // An empty reason in the table means the key is absent from the error, not present as an
        // empty string.
        if (*reason) error["reason"] = reason;
        const Json got = parse(members_doc({{"kind", "error"}, {"error", error}}));
        // A refusal is ok:false with available:true, the reverse of the unavailable answer in the
        // next test. Comparing the dumped text also fixes the order of the keys.
        EXPECT_EQ(got.dump(), std::string(R"({"ok":false,"available":true,"code":")") + out +
                                  R"(","error":"No.","members":[]})")
            << code << " " << reason;
    }
}

TEST(MembersParse, UnavailableShapes) {
    const std::string unavailable = R"({"ok":true,"available":false,"code":null,"members":[]})";
    // In turn: no JSON at all, no contract, another kind, available set to false, no list, and a
    // list that is an object. The second is built by hand because members_doc would add the
    // contract. None of them is an error to the caller: ok stays true and the code is null.
    for (const std::string& text :
         {std::string("no json"), Json{{"kind", "cloud.members.list"}, {"items", Json::array()}}.dump(),
          members_doc({{"kind", "other"}, {"items", Json::array()}}), members_doc({{"available", false}, {"items", Json::array()}}),
          members_doc(Json::object()), members_doc({{"items", Json::object()}})})
        EXPECT_EQ(parse(text).dump(), unavailable) << text;
}

TEST(MembersParse, ThePersonIsTheOneEntryWithAnEmail) {
    // The second entry's nested id is blank, so the outer user_id "u2" is used, and with no name
    // its trimmed email stands in for one. A blank email does not count as one, so u3 is not the
    // person. Counts of -1 and 2.5 and an empty role are left out of the row, while a count of 0
    // is kept.
    const Json entries = Json::array({
        {{"user", {{"id", "   "}}}},  // no id: no row, but still counts its place
        {{"user_id", "u2"}, {"user", {{"id", "\t"}, {"email", " me@x.org "}}}, {"role", "owner"},
         {"instances_connected", 0}},
        {{"id", "u3"}, {"name", "Bo"}, {"email", "  "}, {"instances_connected", -1}},
        {{"id", "u4"}, {"instances_connected", 2.5}, {"role", ""}},
        "not an object",
    });
    const Json got = parse(members_doc({{"members", entries}}));
    EXPECT_EQ(got.dump(),
              R"({"ok":true,"available":true,"members":[)"
              R"({"id":"u2","name":"me@x.org","you":true,"email":"me@x.org","role":"owner","instances_connected":0},)"
              R"({"id":"u3","name":"Bo","you":false},{"id":"u4","name":null,"you":false}]})");
    // A second email makes it unclear who the person is, so no row is marked and no email is
    // passed on. One email sits in the nested user and the other on the entry itself, and both
    // count. The list is also read from "items" here, where the parse above used "members".
    Json two = entries;
    two[3]["email"] = "other@x.org";
    const Json none = parse(members_doc({{"items", two}}));
    for (const Json& r : none["members"]) {
        EXPECT_FALSE(r["you"].get<bool>());
        EXPECT_FALSE(r.contains("email"));
    }
    Json many = Json::array();
    for (int i = 0; i < 250; ++i) many.push_back({{"id", "m" + std::to_string(i)}});
    // The first 200 of 250 entries are kept in their order, so the last row is m199.
    const Json capped = parse(members_doc({{"items", many}}));
    ASSERT_EQ(capped["members"].size(), 200u);
    EXPECT_EQ(capped["members"][199]["id"], "m199");
}

TEST(MembersLifetime, BacksOffAfterFailures) {
    const Json good = {{"ok", true}, {"available", true}};
    const Json off = {{"ok", true}, {"available", false}};
    const Json bad = {{"ok", false}, {"available", true}};
    EXPECT_EQ(lifetime(good, 0), 30);
    EXPECT_EQ(lifetime(off, 0), 600);
    // The wait is 60 s doubled for each failure after the first, with 600 s as the ceiling: the
    // fourth gives 60 * 8 = 480, and the fifth would give 960 and is cut to 600. The largest count
    // is there because doubling that many times would overflow.
    const std::pair<std::uint32_t, std::int64_t> cases[] = {{0, 60}, {1, 60}, {2, 120}, {3, 240}, {4, 480},
                                                           {5, 600}, {9, 600}, {UINT32_MAX, 600}};
    for (const auto& [n, s] : cases) EXPECT_EQ(lifetime(bad, n), s) << n;
}

class MembersCache : public test::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        fake = std::make_unique<test::FakeCorvex>(bin(), root());
        // The system profile sets PATH afresh for a login shell.
        test::write_file(home() / ".profile", "PATH='" + bin().string() + "':\"$PATH\"; export PATH\n");
        // The clock reads the fixture's own field, so a test moves time by adding to now and never
        // waits.
        account_scope::testing::set_clock([this] { return now; });
        account_scope::advance();
    }
    // The clock holds a pointer to this fixture and must be taken out before the fixture is
    // destroyed. The fake was built on directories of the temporary home, so it goes before the
    // home does.
    void TearDown() override {
        account_scope::testing::set_clock({});
        fake.reset();
        TempHomeTest::TearDown();
    }
    // The status is 200 even when doc is an error document, so a refusal reaches the reader
    // through the body alone.
    void answer(const Json& doc) {
        fake->scenario({{"service",
                         {{"routes",
                           {{{"method", "GET"}, {"path", "/v1/local/members"}, {"kind", "cloud.members.list"},
                             {"status", 200}, {"json", doc}}}}}}});
    }
    // The number of requests tells a fresh read from a cached one, since both return the same
    // document.
    std::size_t asked() const { return fake->requests_to("/v1/local/members").size(); }
    account_scope::Clock::time_point now{std::chrono::hours(2000)};
    std::unique_ptr<test::FakeCorvex> fake;
};

TEST_F(MembersCache, GoodReadsKeepThirtySecondsRefusalsBackOffAndResetOnSuccess) {
    // The look-up starts the fake's service, which offers neither the route
    // nor the command-line verb: unavailable, and no command line is tried.
    EXPECT_EQ(read().dump(), R"({"ok":true,"available":false,"code":null,"members":[]})");
    EXPECT_EQ(fake->count({"cloud", "members", "list", "--json"}), 0);
    // The unavailable answer just read would be kept for 600 s, so without this the next read
    // would not reach the new route.
    account_scope::advance();
    answer({{"contract", "local-read/1"}, {"kind", "error"}, {"error", {{"code", "unauthorized"}, {"message", "x"}}}});
    fake->start_service();
    instance::testing::reset();
    const std::int64_t waits[] = {60, 120, 240, 480, 600, 600};
    std::size_t expected = 0;
    for (std::int64_t wait : waits) {
        EXPECT_EQ(read()["code"], "not_connected");
        EXPECT_EQ(asked(), ++expected);
        // Each turn checks both sides of the limit: one second before the wait ends the answer
        // still comes from the cache, and at exactly the full wait it is stale, so the next turn's
        // first read asks again.
        now += std::chrono::seconds(wait - 1);
        read();
        EXPECT_EQ(asked(), expected) << wait;  // still within its lifetime
        now += std::chrono::seconds(1);
    }
    answer({{"contract", "local-read/1"}, {"items", {{{"id", "u1"}}}}});
    EXPECT_TRUE(read()["ok"].get<bool>());
    ++expected;
    now += std::chrono::seconds(29);
    read();
    EXPECT_EQ(asked(), expected);
    // An account switch right after a good read reads again.
    account_scope::advance();
    read();
    EXPECT_EQ(asked(), expected + 1);
    // A failure after the good read waits 60 s again: the count was reset.
    answer({{"contract", "local-read/1"}, {"error", {{"code", "forbidden"}}}});
    now += std::chrono::seconds(30);
    // This is request expected + 2. Had the six earlier refusals still counted, this answer would
    // be kept for 600 s and the read 60 s later would send nothing.
    EXPECT_EQ(read()["code"], "forbidden");
    now += std::chrono::seconds(60);
    read();
    EXPECT_EQ(asked(), expected + 3);
}

}  // namespace
}  // namespace corvex::members
