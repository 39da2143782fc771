// The token account's arithmetic: attribution, buckets and roles, closed
// rows folded by key and conversation, and the sessions of each merge.
#include "token_account/account.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace corvex::token_account {
namespace {

using queen_usage::Tokens;

// Sets the two members that attribution depends on in these tests. The optional return type lets a
// row take std::nullopt in the same place for a session without a proxy report.
std::optional<attach::Part> proxy(bool on, const char* value) {
    attach::Part p;
    p.on = on;
    p.value = value;
    return p;
}

// By default a row counts as passed through the proxy and has no role and no parent, so a test
// spells out just what it varies.
Row live(std::string key, std::string name, std::optional<Tokens> tokens, std::optional<attach::Part> p = proxy(true, "Session"),
         std::optional<std::string> role = std::nullopt, std::optional<std::string> spawned_by = std::nullopt) {
    return Row{.tokens = tokens, .key = std::move(key), .name = std::move(name), .role = std::move(role),
               .spawned_by = std::move(spawned_by), .proxy = std::move(p)};
}

// The claude argument is the conversation id. An empty one means that the conversation is not
// known, and such a row is folded by its key alone.
Closed closed(std::string key, std::string name, std::uint64_t at, std::optional<Tokens> tokens,
              std::string claude = "", std::optional<std::string> spawned_by = std::nullopt) {
    Closed c;
    c.key = std::move(key);
    c.name = std::move(name);
    c.closed_at = at;
    c.tokens = tokens;
    c.claude_id = std::move(claude);
    c.spawned_by = std::move(spawned_by);
    c.proxy = proxy(true, "Session");
    return c;
}

// The label is looked at before the flag. "Not attributed" gives the same answer whether the part
// is on or off, while "Instance" does so only when on. Labels must match exactly: "session" in
// lower case and "Session " with a trailing space are not taken for "Session", and a label outside
// the known ones is "not_via_proxy" even when on.
TEST(Attribution, ByLabelAndFlag) {
    const struct {
        std::optional<attach::Part> part;
        const char* want;
    } rows[] = {
        {std::nullopt, "unknown"},
        {proxy(true, "Session"), "proxy"},
        {proxy(true, "Your setup"), "proxy"},
        {proxy(false, "Session"), "not_via_proxy"},
        {proxy(true, "Not attributed"), "not_attributed"},
        {proxy(false, "Not attributed"), "not_attributed"},
        {proxy(true, "Instance"), "not_attributed"},
        {proxy(false, "Instance"), "not_via_proxy"},
        {proxy(true, "session"), "not_via_proxy"},
        {proxy(true, "Session "), "not_via_proxy"},
        {proxy(true, "Off"), "not_via_proxy"},
    };
    for (const auto& r : rows)
        EXPECT_STREQ(attribution_name(attribution(r.part)), r.want) << (r.part ? r.part->value : "none");
}

TEST(Account, EmptyInputsAnswerZeros) {
    // Comparing the dumped text fixes the order of the members as well as the zeros. Empty lists
    // are written as [] and are not left out.
    EXPECT_EQ(to_json(account_with_ids({}, {}, {}, {})).dump(),
              R"({"sessions":[],"by_role":[],"counted":{"sessions":0,"tokens":{"input":0,"cache_read":0,)"
              R"("cache_write":0,"output":0},"total":0},"not_counted":{"sessions":0,"tokens":{"input":0,)"
              R"("cache_read":0,"cache_write":0,"output":0},"total":0,"names":[],"not_via_proxy":0,)"
              R"("not_attributed":0,"unknown":0},"merges":[]})");
}

// Five rows pass the proxy (a to e) and three do not (f to h), one for each reason. Only the first
// five enter the roles. Rows a and b share a role once the spaces around " dev " are cut.
TEST(Account, BucketsRolesAndSessions) {
    const std::vector<Row> rows = {
        live("a", "A", Tokens{1, 0, 0, 0}, proxy(true, "Session"), " dev "),
        live("b", "B", Tokens{2, 0, 0, 0}, proxy(true, "Session"), "dev"),
        live("c", "C", Tokens{3, 0, 0, 0}, proxy(true, "Session"), "   "),
        live("d", "D", std::nullopt, proxy(true, "Session")),
        live("e", "E", Tokens{0, 0, 0, 5}, proxy(true, "Session"), "ops"),
        live("f", "F", Tokens{7, 0, 0, 0}, proxy(false, "Session")),
        live("g", "G", std::nullopt, proxy(true, "Instance")),
        live("h", "H", Tokens{1, 1, 1, 1}, std::nullopt),
    };
    const Json a = to_json(account_with_ids(rows, {}, {}, {}));
    // dev 3, session 3 (spaces-only role and no role), ops 5: by total, ties
    // in first-seen order.
    ASSERT_EQ(a["by_role"].size(), 3u);
    EXPECT_EQ(a["by_role"][0]["role"], "ops");
    EXPECT_EQ(a["by_role"][1]["role"], "dev");
    EXPECT_EQ(a["by_role"][1]["sessions"], 2);
    EXPECT_EQ(a["by_role"][2]["role"], "session");
    EXPECT_EQ(a["by_role"][2]["sessions"], 2) << "a session without counts is still one session";
    EXPECT_EQ(a["counted"]["sessions"], 5);
    // 1 + 2 + 3 + 5 from a, b, c and e; d has no tokens and adds nothing, though it is one of the
    // five sessions.
    EXPECT_EQ(a["counted"]["total"], 11);
    EXPECT_EQ(a["not_counted"]["names"], (Json{"F", "G", "H"}));
    EXPECT_EQ(a["not_counted"]["not_via_proxy"], 1);
    EXPECT_EQ(a["not_counted"]["not_attributed"], 1);
    EXPECT_EQ(a["not_counted"]["unknown"], 1);
    // F brings 7 and H brings 1 + 1 + 1 + 1, while G has no tokens. That this equals the counted
    // total is chance.
    EXPECT_EQ(a["not_counted"]["total"], 11);
    EXPECT_EQ(a["sessions"][0].dump(),
              R"({"key":"a","name":"A","role":"dev","attribution":"proxy","tokens":{"input":1,"cache_read":0,)"
              R"("cache_write":0,"output":0},"total":1,"transcript":true})");
    // The sessions keep the order of the rows, so index 3 is d. Missing tokens are told apart from
    // zero tokens by the transcript member.
    EXPECT_EQ(a["sessions"][3]["transcript"], false);
    EXPECT_EQ(a["sessions"][3]["role"], "session");
}

TEST(Account, SumsSaturate) {
    const std::uint64_t max = UINT64_MAX;
    // Two kinds of overflow are set up: within row a, where input plus cache_read passes the
    // maximum, and across the two rows, whose inputs add up to twice the maximum. Unsigned
    // addition would wrap round to a small number; each sum must stop at the maximum.
    const std::vector<Row> rows = {live("a", "#1", Tokens{max, 1, 0, 0}), live("b", "#1", Tokens{max, 0, 0, 0})};
    // Both names begin with "#1", so the merge of task 1 adds the same two rows and its sum has to
    // stop at the maximum too.
    const Json a = to_json(account_with_ids(rows, {}, {}, {{1, std::nullopt, std::nullopt}}));
    EXPECT_EQ(a["counted"]["tokens"]["input"], max);
    EXPECT_EQ(a["counted"]["total"], max);
    EXPECT_EQ(a["sessions"][0]["total"], max);
    EXPECT_EQ(a["merges"][0]["counted"]["total"], max);
}

TEST(Account, ClosedRowsFoldByKeyAndConversation) {
    const std::vector<Row> rows = {live("live", "#5 work", Tokens{1, 0, 0, 0})};
    // The ids run parallel to the rows: the first id is the conversation of the first row. They
    // let a closed row be recognised as an earlier life of a live session although its key
    // differs.
    const std::vector<std::string> ids = {"conv-live"};
    // "helper" and "helper2" carry no task number, so they reach a merge only through the session
    // that started them. Both name a parent whose row is folded away, so the parent's key has to
    // be led on to the row that stands for it: "old" to "new", "was-live" to "live".
    const std::vector<Closed> ledger = {
        closed("live", "#5 stale", 10, Tokens{100, 0, 0, 0}),          // the live key wins
        closed("old", "#6 a", 20, Tokens{1000, 0, 0, 0}, "conv-x"),    // older row of conv-x: an alias
        closed("new", "#6 b", 30, Tokens{2000, 0, 0, 0}, "conv-x"),    // the newest row of conv-x
        closed("was-live", "#5 x", 40, Tokens{9, 0, 0, 0}, "conv-live"),  // alias of the live member
        closed("child", "helper", 50, Tokens{4, 0, 0, 0}, "", "old"),    // started by the alias
        closed("kid-of-was", "helper2", 60, std::nullopt, "", "was-live"),
    };
    // Task 6 is asked about before task 5, and the merges come back in that order, not sorted by
    // number.
    const Account acc = account_with_ids(rows, ids, ledger, {{6, "!3", std::nullopt}, {5, std::nullopt, "abc1234"}});
    const Json a = to_json(acc);
    EXPECT_EQ(a["sessions"].size(), 1u) << "closed rows add no live sessions";
    EXPECT_EQ(a["counted"]["total"], 1);

    const Json& m6 = a["merges"][0];
    EXPECT_EQ(m6["task"], 6);
    EXPECT_EQ(m6["mr"], "!3");
    EXPECT_EQ(m6["sessions"], (Json{"#6 b", "helper"})) << "the older key is an alias; its child joins";
    // 2000 from "new" and 4 from "child". The 1000 of "old" stays out, because it belongs to the
    // same conversation as the newer row.
    EXPECT_EQ(m6["counted"]["total"], 2004);
    EXPECT_EQ(m6["closed"], 2);
    EXPECT_EQ(m6["missing"], 0);
    // Both members passed the proxy and neither lacks its tokens.
    EXPECT_EQ(m6["verified"], true);

    const Json& m5 = a["merges"][1];
    EXPECT_EQ(m5["sha"], "abc1234");
    EXPECT_EQ(m5["sessions"], (Json{"#5 work", "helper2"}));
    // Adding the folded rows would have given 110: 1 live, 100 under the same key and 9 from the
    // same conversation.
    EXPECT_EQ(m5["counted"]["total"], 1) << "the live key's row and the live conversation's row count nothing";
    // This is "helper2", closed without tokens. One such member is enough to take "verified" away
    // from the merge.
    EXPECT_EQ(m5["missing"], 1);
    EXPECT_EQ(m5["verified"], false);
    EXPECT_EQ(a["merges"].size(), 2u) << "ledger tasks 5 and 6 are already asked about";
}

TEST(Account, WideningRepeatsAndUnknownTasksAreEmpty) {
    // The rows stand with the youngest first. A single pass from the top would meet "gc" before
    // its parent "c" has joined and miss it, so the search for children has to repeat until
    // nothing new joins.
    const std::vector<Row> rows = {
        live("gc", "grandchild", Tokens{1, 0, 0, 0}, proxy(true, "Session"), std::nullopt, "c"),
        live("c", "child", Tokens{1, 0, 0, 0}, proxy(false, "Session"), std::nullopt, "p"),
        live("p", "#5 parent", Tokens{1, 0, 0, 0}),
        live("x", "other", Tokens{1, 0, 0, 0}, proxy(true, "Session"), std::nullopt, "nobody"),
    };
    const Json a = to_json(account_with_ids(rows, {}, {}, {{5, {}, {}}, {99, {}, {}}}));
    // Members are listed in row order, not in the order in which they were found. "other" stays
    // out, since its parent "nobody" is no session here.
    EXPECT_EQ(a["merges"][0]["sessions"], (Json{"grandchild", "child", "#5 parent"}));
    EXPECT_EQ(a["merges"][0]["not_counted"]["sessions"], 1);
    EXPECT_EQ(a["merges"][0]["verified"], false) << "one member did not pass the proxy";
    const Json& none = a["merges"][1];
    EXPECT_EQ(none["sessions"], Json::array());
    EXPECT_EQ(none["counted"]["sessions"], 0);
    // A merge without members is not verified, although nothing in it is missing or outside the
    // proxy.
    EXPECT_EQ(none["verified"], false);
}

TEST(Account, TheTwelveNewestLedgerTasks) {
    std::vector<Closed> ledger;
    // The loop number serves as task and as closing time, so the highest task is also the newest.
    for (std::uint64_t t = 1; t <= 15; ++t) ledger.push_back(closed("k" + std::to_string(t), "#" + std::to_string(t), t, Tokens{}));
    // Task 14 asked about, late in the list: reported once, at its place.
    const Json a = to_json(account_with_ids({}, {}, ledger, {{100, {}, {}}, {14, {}, {}}}));
    std::vector<std::uint64_t> tasks;
    for (const auto& m : a["merges"]) tasks.push_back(m["task"].get<std::uint64_t>());
    // The asked tasks come first, in their order. The twelve newest ledger tasks are 15 down to 4;
    // 14 has already been reported, which leaves eleven to follow, and tasks 1 to 3 are too old.
    EXPECT_EQ(tasks, (std::vector<std::uint64_t>{100, 14, 15, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4}));
}

}  // namespace
}  // namespace corvex::token_account
