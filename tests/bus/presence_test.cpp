// Presence rows, machine names, time texts, merging hosts and the person's
// own workers kept per account epoch.
#include "bus/presence.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cloud/account_scope.hpp"
#include "companion/instance.hpp"
#include "companion/instance_testing.hpp"
#include "gateway/testing.hpp"
#include "support/fake_corvex.hpp"
#include "support/fixtures.hpp"

namespace corvex::presence {
namespace {

// Each text is either read to a whole number of milliseconds since the Unix epoch or refused with
// nullopt. An offset is taken off the clock time, so 13:00:00+01:00 and 11:30:00-00:30 both give
// 12:00 UTC, 1709294400000.
TEST(PresenceTime, ReadsTheTextsTheCompanionWrites) {
    // A fraction is read by place, so .5 is 500 ms and .05 is 50 ms, and digits past the third are
    // dropped. Second 60 runs on into the next minute, and times before 1970 are negative. Refused
    // are a missing zone, an offset without its colon, month 13, hour 24, a dot with no digits,
    // trailing text, a separator other than T or a space, and a letter among the digits.
    const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
        {"2024-03-01T12:00:00Z", 1'709'294'400'000},
        {"2024-03-01 12:00:00z", 1'709'294'400'000},
        {"2024-03-01T12:00:00.5Z", 1'709'294'400'500},
        {"2024-03-01T12:00:00.05Z", 1'709'294'400'050},
        {"2024-03-01T12:00:00.123456Z", 1'709'294'400'123},
        {"2024-03-01T13:00:00+01:00", 1'709'294'400'000},
        {"2024-03-01T11:30:00-00:30", 1'709'294'400'000},
        {"2024-03-01T12:00:60Z", 1'709'294'460'000},
        {"1969-12-31T23:59:59Z", -1'000},
        {"2024-03-01T12:00:00", std::nullopt},
        {"2024-03-01T12:00:00+0100", std::nullopt},
        {"2024-13-01T12:00:00Z", std::nullopt},
        {"2024-03-01T24:00:00Z", std::nullopt},
        {"2024-03-01T12:00:00.Z", std::nullopt},
        {"2024-03-01T12:00:00Zx", std::nullopt},
        {"2024-03-01X12:00:00Z", std::nullopt},
        {"2024-0a-01T12:00:00Z", std::nullopt},
    };
    for (const auto& [text, ms] : cases) EXPECT_EQ(parse_rfc3339(text), ms) << text;
}

// A host name is cut at its first dot, but an address, a name with a space inside and a name that
// starts with a dot stay whole. Outer blanks and one closing dot go in each case, so "10.0.0.5."
// still comes out as the full address.
TEST(PresenceMachine, ShortNamesKeepAddressesAndSpacedNamesWhole) {
    const std::pair<const char*, const char*> cases[] = {
        {"box.lan.example", "box"}, {"box.lan.example.", "box"}, {" box ", "box"},
        {"10.0.0.5", "10.0.0.5"},   {"fe80::1", "fe80::1"},      {"my laptop.local", "my laptop.local"},
        {".hidden.x", ".hidden.x"}, {"plain", "plain"},          {"10.0.0.5.", "10.0.0.5"},
    };
    for (const auto& [name, out] : cases) EXPECT_EQ(short_machine(name), out) << name;
}

TEST(PresenceRows, FieldsFallBackAndBadWorkersGiveNoRow) {
    const Json full = {{"worker_id", " wkr_1 "},         {"kind", "person"},
                       {"name", "   "},                  {"state", "busy"},
                       {"instance", {{"name", "box.lan"}}}, {"last_seen", "2024-03-01T12:00:00Z"},
                       {"project", {{"vault", "team/app"}}}};
    const Json r = *row(full);
    // Comparing the dumped text pins the order of the keys as well as their values. The blank name
    // is trimmed to "" and not turned into null, the vault is lifted out of project, and the
    // machine is the short form of the instance name, box.lan to box.
    EXPECT_EQ(r.dump(),
              R"({"worker_id":"wkr_1","kind":"person","name":"","display_name":"","session_name":null,"role":null,)"
              R"("state":"busy","address":null,"instance":"box.lan","vault":"team/app","person":null,"machine":"box",)"
              R"("working_on":null,"last_seen":1709294400000})");
    // The kind is matched with its case, so "Person" falls back to "agent". The instance may also
    // be a plain string, and a machine_name wins over it when the machine is chosen.
    Json capital = full;
    capital["kind"] = "Person";
    capital["instance"] = "inst.one";
    capital["machine_name"] = "10.1.2.3";
    capital.erase("name");
    const Json c = *row(capital);
    EXPECT_EQ(c["kind"], "agent");
    EXPECT_EQ(c["instance"], "inst.one");
    EXPECT_EQ(c["machine"], "10.1.2.3");
    EXPECT_TRUE(c["name"].is_null() && c["display_name"].is_null());
    // Without any one of these three fields there is no row at all, unlike the name, whose absence
    // only gives null.
    for (const char* drop : {"worker_id", "state", "last_seen"}) {
        Json w = full;
        w.erase(drop);
        EXPECT_FALSE(row(w)) << drop;
    }
    // A last_seen that is present but cannot be read costs the whole row, just as a missing one
    // does.
    Json bad = full;
    bad["last_seen"] = "2024-03-01T12:00:00+0100";
    EXPECT_FALSE(row(bad));
}

TEST(PresenceRouted, ErrorsKindsAndWorkers) {
    // An empty message is passed on as it is; the stock sentence stands in only when the error
    // carries no message.
    EXPECT_EQ((*routed({{"kind", "error"}, {"error", {{"message", ""}}}}))["reason"], "");
    EXPECT_EQ((*routed({{"kind", "error"}}))["reason"], "Corvex reported an error");
    EXPECT_FALSE(routed({{"kind", "cloud.presence"}}));
    EXPECT_FALSE(routed({{"kind", "other"}, {"workers", Json::array()}}));
    // The middle worker has no state and no last_seen, so it drops out without spoiling the
    // answer. The last one is newer than the first, which would show if the rows were sorted here.
    const Json doc = {{"kind", "cloud.presence"},
                      {"workers",
                       {{{"worker_id", "wkr_b"}, {"state", "s"}, {"last_seen", "2024-03-01T12:00:00Z"}},
                        {{"worker_id", "wkr_x"}},
                        {{"worker_id", "wkr_a"}, {"state", "s"}, {"last_seen", "2024-03-02T12:00:00Z"}}}}};
    const Json got = *routed(doc);
    ASSERT_EQ(got["workers"].size(), 2u);
    EXPECT_EQ(got["workers"][0]["worker_id"], "wkr_b");  // the companion's order, unsorted
    EXPECT_TRUE(got["reason"].is_null());
}

// A row cut down to the fields this merge test needs; a null display name makes it an unnamed row.
Json presence_w(const char* id, std::int64_t seen, Json display = nullptr) {
    return {{"worker_id", id}, {"display_name", std::move(display)}, {"last_seen", seen}};
}

TEST(PresenceMerge, NewerOrNamedRowWinsInPlaceThenNewestFirst) {
    // wkr_a is replaced because 9 is newer than 5, and wkr_b because its time ties at 7 and only
    // the new row has a name. wkr_c keeps its row, since a name does not help an older time, 6
    // against 7. wkr_0 is unknown and is added.
    Json list = Json::array({presence_w("wkr_a", 5), presence_w("wkr_b", 7), presence_w("wkr_c", 7)});
    merge(list, Json::array({presence_w("wkr_a", 9, "A"), presence_w("wkr_b", 7, "B"), presence_w("wkr_c", 6, "C"),
                             presence_w("wkr_0", 7)}));
    // After wkr_a at 9 the other three tie at 7 and stand by worker id, which brings wkr_0 forward
    // although it was added last.
    std::vector<std::string> order;
    for (const Json& r : list) order.push_back(r["worker_id"]);
    EXPECT_EQ(order, (std::vector<std::string>{"wkr_a", "wkr_0", "wkr_b", "wkr_c"}));
    EXPECT_EQ(list[2]["display_name"], "B");  // tie: the named one replaced the unnamed
    EXPECT_TRUE(list[3]["display_name"].is_null());  // older host row dropped
    // The same host twice merges with itself without duplicates.
    Json again = list;
    merge(again, list);
    EXPECT_EQ(again, list);
}

TEST(PresenceWorkerList, OnlyFirstWordsThatAreWorkerIds) {
    std::set<std::string> ids;
    // The longest id accepted has 40 characters, prefix included; id41 is one over and must be
    // missing from the set.
    const std::string id40 = "wkr_" + std::string(36, 'a');
    const std::string id41 = "wkr_" + std::string(37, 'b');
    // A refused first word ends its line: wkr_x-1 fails on the hyphen, and wkr_later behind it is
    // not tried. Leading blanks and CRLF endings do no harm, and the last line counts without a
    // newline, even as the bare prefix.
    worker_ids("worker  state\r\nwkr_a1B2 busy x\n   wkr_ind idle\nwkr_x-1 wkr_later\nnote wkr_zz\n" + id40 + "\n" +
                   id41 + "\nwkr_",
               ids);
    EXPECT_EQ(ids, (std::set<std::string>{"wkr_a1B2", "wkr_ind", id40, "wkr_"}));
}

// Runs own_workers against a fake companion and a clock that moves only when a test changes now.
class PresenceOwn : public test::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        fake = std::make_unique<test::FakeCorvex>(bin(), root());
        // The system profile sets PATH afresh for a login shell.
        test::write_file(home() / ".profile", "PATH='" + bin().string() + "':\"$PATH\"; export PATH\n");
        fake->scenario({{"cli",
                         {{{"args", {"cloud", "worker", "list"}},
                           {"stdout", "worker state\n  wkr_me1 busy\nwkr_me2 idle\n"}}}}});
        // The clock captures this fixture, so TearDown has to take it out again before the fixture
        // is gone.
        account_scope::testing::set_clock([this] { return now; });
        account_scope::advance();  // nothing of an earlier test stays usable
    }
    void TearDown() override {
        account_scope::testing::set_clock({});
        fake.reset();
        TempHomeTest::TearDown();
    }
    // How often the companion was really started for the worker list, which tells a kept set from
    // a fresh one.
    int runs() const { return fake->count({"cloud", "worker", "list"}); }
    account_scope::Clock::time_point now{std::chrono::hours(1000)};
    std::unique_ptr<test::FakeCorvex> fake;
};

// The set is served for less than 60 seconds: at 59 the count stays at one, at exactly 60 the list
// is run again.
TEST_F(PresenceOwn, KeptAMinutePerEpoch) {
    EXPECT_EQ(own_workers(), (std::set<std::string>{"wkr_me1", "wkr_me2"}));
    EXPECT_EQ(runs(), 1);
    now += std::chrono::seconds(59);
    own_workers();
    EXPECT_EQ(runs(), 1);
    now += std::chrono::seconds(1);
    own_workers();
    EXPECT_EQ(runs(), 2);
    // The clock stands still here, so only the new epoch can cause the third run.
    account_scope::advance();  // an account switch: gathered again at once
    own_workers();
    EXPECT_EQ(runs(), 3);
}

TEST_F(PresenceOwn, OwnWorkersLeaveTheAnswer) {
    // The worker list names wkr_me1 as the person's own, while the presence answer holds it beside
    // wkr_far. Only the second may be left.
    fake->scenario({{"cli",
                     {{{"args", {"cloud", "worker", "list"}}, {"stdout", "wkr_me1 busy\n"}},
                      {{"args", {"capabilities", "--json"}}, {"json", {{"kinds", {"cloud.presence"}}}}},
                      {{"args", {"cloud", "presence", "--json"}},
                       {"json",
                        {{"contract", "local-read/1"},
                         {"kind", "cloud.presence"},
                         {"workers",
                          {{{"worker_id", "wkr_me1"}, {"state", "s"}, {"last_seen", "2024-03-01T12:00:00Z"}},
                           {{"worker_id", "wkr_far"}, {"state", "s"}, {"last_seen", "2024-03-01T12:00:00Z"}}}}}}}}}});
    const Json got = remote_presence({"local", "", "bad host!"});
    // Searching the whole text also catches the id in a field other than worker_id.
    EXPECT_EQ(got.dump().find("wkr_me1"), std::string::npos) << got.dump();
    ASSERT_EQ(got["workers"].size(), 1u) << got.dump();
    EXPECT_EQ(got["workers"][0]["worker_id"], "wkr_far");
    EXPECT_TRUE(got["reason"].is_null());
    EXPECT_FALSE(got.contains("host_reasons"));
}

}  // namespace
}  // namespace corvex::presence
