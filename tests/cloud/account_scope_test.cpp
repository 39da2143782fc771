// The account epoch: identities, what counts as a switch, and that nothing
// read under an ended epoch is kept.
#include "cloud/account_scope.hpp"

#include <gtest/gtest.h>

#include "agents/models_catalog.hpp"
#include "cloud/cloud.hpp"
#include "platform/off_main.hpp"

namespace corvex::account_scope {
namespace {

using namespace std::chrono_literals;

// Epochs and the remembered identity outlive a single test, so the tests read epoch() first and
// compare against that value instead of an absolute number.
class AccountScope : public ::testing::Test {
protected:
    void SetUp() override { testing::reset_seen(); }
    void TearDown() override {
        testing::reset_seen();
        testing::set_clock({});
        // Empties the slots before the two real handlers go back in.
        // ASwitchForgetsEverySlotInOrder installs lambdas that hold a reference to its local
        // vector, and a switch in a later test would otherwise call them after that vector is
        // gone.
        for (std::size_t i = 0; i < kSlots; ++i) set_forget(static_cast<Slot>(i), {});
        set_forget(Slot::Cloud, [](std::uint64_t e) { cloud::forget_account(e); });
        set_forget(Slot::ModelsCatalog, [](std::uint64_t e) { models_catalog::forget(e); });
    }
};

// The first 12 hex digits of b3sum over `input`.
std::string b3(const std::string& input) {
    // Needs the b3sum program on the machine. When it does not run, the expectation fails and an
    // empty string is returned, so the calling test goes on and also fails at its comparison.
    auto ran = off_main::output_within(process::Command("b3sum", {"--no-names"}), 10s, {.input = input});
    EXPECT_TRUE(ran);
    return ran ? ran->out.substr(0, 12) : std::string();
}

// The key is part of the hashed text, so one value under two keys gives different digits. For
// part('u', "u") the hash covers "corvex-account/2", then "u", the byte 0x1f and "u"; the result
// is "u=" and 12 hex digits.
std::string part(char key, const std::string& value) {
    return std::string(1, key) + "=" + b3(std::string("corvex-account/2") + key + '\x1f' + value);
}

TEST_F(AccountScope, DigestMatchesBlake3OfEachValue) {
    // Each member tries one fallback. The instance id is trimmed, the empty workspace.org_id gives
    // way to org.id, the top-level org_id loses to it, the number in org_slug does not displace
    // org.slug, and the blank user id gives way to person.id.
    const Json full = Json::parse(R"({"connected": true, "instance": {"id": " inst-1 "},
        "workspace": {"org_id": ""}, "org": {"id": "org-9", "slug": "team"}, "org_id": "ignored",
        "org_slug": 5, "user": {"id": "  "}, "person": {"id": "p-é"}})");
    const std::string want = part('i', "inst-1") + ";" + part('o', "org-9") + ";" + part('s', "team") + ";" +
                             part('u', "p-é");
    EXPECT_EQ(digest(full), want);
    // Four parts of 14 characters (key, equals sign, 12 digits) and three semicolons: 4 * 14 + 3 =
    // 59.
    EXPECT_EQ(want.size(), 59u);

    EXPECT_EQ(digest(Json::parse(R"({"connected": true, "user": {"id": "u"}})")), part('u', "u"));
    // "connected" has to be the boolean true; the text "true" does not count. A numeric id yields
    // no part, and without parts there is no digest at all.
    EXPECT_EQ(digest(Json::parse(R"({"connected": "true", "user": {"id": "u"}})")), std::nullopt);
    EXPECT_EQ(digest(Json::parse(R"({"connected": false, "user": {"id": "u"}})")), std::nullopt);
    EXPECT_EQ(digest(Json::parse(R"({"connected": true, "user": {"id": 7}})")), std::nullopt);
}

TEST_F(AccountScope, Parts) {
    using P = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(parts("i=1;u=2"), (P{{"i", "1"}, {"u", "2"}}));
    // "=x" has no key and "junk" has no equals sign, so both are dropped, while "u=" stays with an
    // empty value.
    EXPECT_EQ(parts("i=1;=x;junk;u="), (P{{"i", "1"}, {"u", ""}}));
    // Text without any usable part becomes one part under the empty key, which is what lets two
    // such identities be compared whole.
    EXPECT_EQ(parts("whole"), (P{{"", "whole"}}));
    EXPECT_EQ(parts("a=b=c"), (P{{"a", "b=c"}}));
}

// A null `account` becomes JSON null. With the defaults that is a connected card without an
// identity, which observe() does not count.
Json card(const char* account, bool connected = true, bool available = true, bool ok = true) {
    Json c = Json::object();
    c["ok"] = ok;
    c["available"] = available;
    c["connected"] = connected;
    c["account"] = account ? Json(account) : Json(nullptr);
    return c;
}

TEST_F(AccountScope, ObserveScenarios) {
    struct Step {
        Json card;
        bool switches;
    };
    // These two differ in `available` alone: `out` is a counted signed-out status, `unreachable`
    // says nothing about the account and leaves the remembered one in place.
    const Json out = card(nullptr, false, true);
    const Json unreachable = card(nullptr, false, false);
    // In the widening scenario "i=a;u=b" shares i=a with the card before it, so u=b joins the
    // identity. "u=b" alone then matches through u, and "o=c" shares no key with it, which makes
    // it a switch.
    const struct {
        const char* what;
        std::vector<Step> steps;
    } scenarios[] = {
        {"the first counted status is no switch; uncounted ones before it leave nothing seen",
         {{unreachable, false}, {card(nullptr), false}, {card("i=a"), false}, {card("i=b"), true}}},
        {"signed out first, then signed in: one switch",
         {{out, false}, {out, false}, {card("i=a"), true}, {card("i=a"), false}}},
        {"signing out and in again, to the same account, are two switches",
         {{card("i=a"), false}, {unreachable, false}, {out, true}, {card("i=a"), true}}},
        {"a card that is not ok counts for nothing", {{card("i=a"), false}, {card("i=b", true, true, false), false}}},
        {"an identity widens; a later part alone still matches it",
         {{card("i=a"), false}, {card("i=a;u=b"), false}, {card("u=b"), false}, {card("o=c"), true}}},
        {"a shared key with another value is a switch", {{card("i=a;u=b"), false}, {card("i=a;u=c"), true}}},
        {"identities without parts compare whole",
         {{card("whole"), false}, {card("whole"), false}, {card("other"), true}}},
    };
    for (const auto& s : scenarios) {
        SCOPED_TRACE(s.what);
        // Without this the first card would be compared with the last account of the scenario
        // before it.
        testing::reset_seen();
        for (std::size_t i = 0; i < s.steps.size(); ++i) {
            // Read anew for each step, because observe() wants the epoch its card was read under.
            // A step that switches is still current: it ends the epoch itself.
            const std::uint64_t before = epoch();
            const Observed got = observe(s.steps[i].card, before);
            EXPECT_TRUE(got.current) << "step " << i;
            EXPECT_EQ(epoch(), before + (s.steps[i].switches ? 1 : 0)) << "step " << i;
            EXPECT_EQ(got.epoch, epoch()) << "step " << i;
        }
    }
}

TEST_F(AccountScope, AReadOvertakenIsNotCurrentAndChangesNothing) {
    const std::uint64_t started = epoch();
    (void)observe(card("i=a"), started);
    (void)advance();
    // The switch came between the start of the read and its card, so the card is refused and the
    // old epoch is handed back. Had "i=b" been remembered, the "i=a" below would count as a
    // switch.
    EXPECT_EQ(observe(card("i=b"), started), (Observed{.current = false, .epoch = started}));
    EXPECT_EQ(observe(card("i=a"), epoch()), (Observed{.current = true, .epoch = epoch()}))
        << "the overtaken card was not taken as seen";
}

TEST_F(AccountScope, ASwitchForgetsEverySlotInOrder) {
    std::vector<std::pair<std::size_t, std::uint64_t>> calls;
    for (std::size_t i = 0; i < kSlots; ++i) {
        set_forget(static_cast<Slot>(i), [&calls, i](std::uint64_t e) { calls.emplace_back(i, e); });
    }
    set_forget(Slot::Usage, {});  // an empty slot does nothing
    const std::uint64_t ended = epoch();
    (void)observe(card("i=a"), ended);
    (void)observe(card("i=b"), ended);
    // The first card is no switch, so only the second one runs the handlers: one call for each
    // slot except the emptied one.
    ASSERT_EQ(calls.size(), kSlots - 1);
    std::size_t expect = 0;
    for (const auto& [slot, e] : calls) {
        // Steps over the slot without a handler. If Usage were number 2, the calls would be 0, 1,
        // 3 and so on, and the third call would raise `expect` from 2 to 3. The handlers get the
        // number of the epoch that ended, not the new one.
        if (expect == static_cast<std::size_t>(Slot::Usage)) ++expect;
        EXPECT_EQ(slot, expect++);
        EXPECT_EQ(e, ended);
    }
    EXPECT_EQ(epoch(), ended + 1);
}

TEST_F(AccountScope, KeepReadAndChanged) {
    Cache<Json> cache;
    const std::uint64_t e = epoch();
    EXPECT_TRUE(cache.keep(e, "k", Json(1)));
    (void)advance();
    EXPECT_FALSE(cache.keep(e, "k2", Json(2))) << "an ended epoch stores nothing";
    EXPECT_FALSE(cache.holds("k2"));
    EXPECT_FALSE(cache.fresh("k", 60s)) << "an entry of an ended epoch is not served";
    cache.forget(e);
    EXPECT_FALSE(cache.holds("k"));

    int runs = 0;
    int switches = 1;
    auto loader = [&]() -> Json {
        ++runs;
        // Ends the epoch in the middle of a read, for as many runs as `switches` says. With 1, the
        // first run is overtaken and the second counts, so the value is 2; with 2, both are
        // overtaken and the fallback comes back.
        if (switches-- > 0) (void)advance();
        return Json(runs);
    };
    Json empty = Json::object();
    empty["pages"] = Json::array();
    const Json fallback = changed(empty);
    EXPECT_EQ(fallback.dump(), R"({"ok":false,"available":false,"code":"account_changed","pages":[]})");

    auto once = read<Json>(loader, fallback);
    EXPECT_TRUE(once.fresh);
    EXPECT_EQ(once.value, Json(2));
    EXPECT_EQ(once.epoch, epoch());

    // The read above left `switches` at -1 and `runs` at 2, so both start over.
    runs = 0;
    switches = 2;
    auto twice = read<Json>(loader, fallback);
    EXPECT_FALSE(twice.fresh);
    EXPECT_EQ(twice.value, fallback);
    EXPECT_EQ(runs, 2) << "the loader runs at most twice";

    Json over = Json::object();
    over["ok"] = true;
    // A member the caller supplies wins over the default: "ok" stays true here, while "available"
    // and "code" are filled in.
    EXPECT_EQ(changed(over).dump(), R"({"ok":true,"available":false,"code":"account_changed"})");
}

TEST_F(AccountScope, ABoundedCacheDropsTheOldestRoot) {
    auto t = Clock::now();
    // The clock reads `t` by reference, so adding to `t` moves time for the cache. TearDown takes
    // the clock away again.
    testing::set_clock([&t] { return t; });
    Cache<Json> plans(kPlanRoots);
    const std::uint64_t e = epoch();
    for (std::size_t i = 0; i < kPlanRoots; ++i) {
        // One second between stores gives each root its own time, so which one is oldest is never
        // a tie.
        t += 1s;
        ASSERT_TRUE(plans.keep(e, "/root/" + std::to_string(i), Json(i)));
    }
    t += 1s;
    // Storing again also renews the time. /root/0 is now younger than the others and /root/1
    // becomes the one to go at the next new key.
    ASSERT_TRUE(plans.keep(e, "/root/0", Json("again")));  // held: replaces, drops nothing
    EXPECT_EQ(plans.size(), kPlanRoots);
    t += 1s;
    ASSERT_TRUE(plans.keep(e, "/root/new", Json("n")));
    EXPECT_EQ(plans.size(), kPlanRoots);
    EXPECT_FALSE(plans.holds("/root/1")) << "the entry stored longest ago left";
    EXPECT_TRUE(plans.holds("/root/0"));
    EXPECT_TRUE(plans.holds("/root/new"));

    EXPECT_TRUE(plans.fresh("/root/new", 60s));
    t += 59s;
    EXPECT_TRUE(plans.fresh("/root/new", 60s));
    // Now exactly 60 seconds old: an entry is served while its age is below the limit, not at it.
    t += 1s;
    EXPECT_FALSE(plans.fresh("/root/new", 60s));
}

}  // namespace
}  // namespace corvex::account_scope
