// `knowledge_related` against the shared fake companion: its arguments and
// checks, the companion's argument vector, the kept answers (30 s on the
// account clock, per account epoch, failures never kept, sweep and bound),
// and a read overtaken twice by account switches.
#include <gtest/gtest.h>

#include <future>

#include <fmt/format.h>

#include "command/frame.hpp"
#include "graph/reader.hpp"
#include "graph_fixture.hpp"

namespace corvex::graph {
namespace {

namespace fs = std::filesystem;
using Words = std::vector<std::string>;
// Used both to script the companion and to filter its log, so other runs of the companion do not
// disturb the counts.
const Words kRelated = {"knowledge", "related"};

// The nodes array leaves the root out on purpose: a caller that gets two nodes back can tell that
// the reader added it.
Json graph_answer(const std::string& root) {
    return {{"contract", "knowledge-related/1"},
            {"root", root},
            {"nodes", Json::array({Json{{"id", "b/2"}, {"distance", 1}}})},
            {"edges", Json::array({Json{{"from", root}, {"to", "b/2"}, {"relation", "cites"}}})}};
}

class Relations : public test::GraphTest {
protected:
    // Matching by prefix lets one entry answer any id and depth, so a test can vary those and
    // inspect the logged words afterwards. Each call replaces the previous script.
    void answer(const Json& entry) {
        Json e = entry;
        e["args"] = kRelated;
        e["match"] = "prefix";
        fake->scenario({{"cli", Json::array({e})}});
    }
    Json related(const Json& args) {
        Json a = args;
        // Tests for presence and not for null, so the row with a null cwd reaches the command as
        // written.
        if (!a.contains("cwd")) a["cwd"] = project;
        return call("knowledge_related", a);
    }
};

// The rows show the order of the checks: argument types, then the folder, and the id after that.
// The id "-x" in a missing folder therefore reports the folder. The literal for U+0085 is split
// before "b" because a hex escape would otherwise take that letter as a further digit. The limit
// on length is 300, which a later test accepts.
TEST_F(Relations, ArgumentsAndChecksBeforeAnyRun) {
    answer({{"json", graph_answer("a/1")}});
    const std::string invalid = fail("Not a knowledge id (category/key).").dump();
    const struct {
        Json args;
        std::string want;
    } cases[] = {
        {{{"id", "a/1"}, {"cwd", nullptr}}, "\"!invalid args `cwd` for command `knowledge_related`: invalid type: null, expected a string\""},
        {{{"id", "a/1"}, {"depth", 256}}, "\"!invalid args `depth` for command `knowledge_related`: invalid value: integer `256`, expected u8\""},
        {{{"id", "a/1"}, {"depth", 1.5}}, "\"!invalid args `depth` for command `knowledge_related`: invalid type: floating point `1.5`, expected u8\""},
        {{{"id", "a/1"}, {"host", "-box"}}, fail("invalid host").dump()},
        {{{"id", "-x"}, {"cwd", (root() / "gone").string()}}, fail("folder not found").dump()},
        {{{"id", "   "}}, invalid},
        {{{"id", "-a/1"}}, invalid},
        {{{"id", "a\tb"}}, invalid},
        {{{"id", "a\nb"}}, invalid},
        {{{"id", "a\xc2\x85" "b"}}, invalid},
        {{{"id", std::string(301, 'k')}}, invalid},
    };
    for (const auto& c : cases) EXPECT_EQ(related(c.args).dump(), c.want) << c.args;
    // None of the refused requests may reach the companion.
    EXPECT_TRUE(runs_of(kRelated).empty());
}

TEST_F(Relations, AWorkThatCannotStartIsADocumentOrARejection) {
    answer({{"json", graph_answer("a/1")}});
    // The text contains the number of the next task, so it is built anew just before each refused
    // start; a string kept from the step before would name the wrong task.
    const auto cancelled = [] { return command::frame::cancelled(command::frame::next_task_number()); };
    std::string text = cancelled();
    command::frame::testing::refuse_starts(1);
    EXPECT_EQ(related({{"id", "a/1"}}), fail(text));
    text = cancelled();
    command::frame::testing::refuse_starts(1);
    // The same refusal takes three forms: relations give their full failure document, anchors a
    // short one with ok and reason, and queen_memory a rejection.
    EXPECT_EQ(call("knowledge_anchor_file", {{"cwd", project}, {"path", "a"}}).dump(),
              Json({{"ok", false}, {"reason", text}}).dump());
    text = cancelled();
    command::frame::testing::refuse_starts(1);
    EXPECT_EQ(call("queen_memory", Json::object()), "!" + text);
    // Sets the count back to zero so that no start is left to be refused in a later test.
    command::frame::testing::refuse_starts(0);
    EXPECT_TRUE(runs_of(kRelated).empty());
}

// A null depth means 2, and other values are brought into 1 to 3. Forcing matters here: 3, 7 and
// 255 all become 3 and would share one kept answer, leaving no new run whose words could be
// checked.
TEST_F(Relations, TheIdIsOneArgumentAndTheDepthIsClamped) {
    answer({{"json", graph_answer("a/1")}});
    const std::string odd = "it's; $HOME `id` \"q\"";
    const struct {
        Json depth;
        const char* sent;
    } cases[] = {{nullptr, "2"}, {0, "1"}, {3, "3"}, {7, "3"}, {255, "3"}};
    for (const auto& c : cases) {
        const Json d = related({{"id", "  " + odd + " "}, {"depth", c.depth}, {"force", true}});
        EXPECT_EQ(d["ok"], true) << d;
        EXPECT_EQ(runs_of(kRelated).back(), (Words{"knowledge", "related", odd, "--json", "--depth", c.sent}));
    }
    EXPECT_EQ(related({{"id", std::string(300, 'k')}})["ok"], true);
    EXPECT_EQ(runs_of(kRelated).back()[2], std::string(300, 'k'));
}

TEST_F(Relations, GoodAnswersAreKeptThirtySecondsUnderTheirAccount) {
    answer({{"json", graph_answer("a/1")}});
    // Stops the clock at zero, so the time the companion takes does not age the answer and the 29
    // and 30 second steps are exact.
    advance_accounts(std::chrono::seconds(0));
    const Json first = related({{"id", "a/1"}});
    ASSERT_EQ(first["ok"], true) << first;
    EXPECT_EQ(first["nodes"].size(), 2u);

    advance_accounts(std::chrono::seconds(29));
    EXPECT_EQ(related({{"id", "a/1"}}), first);
    EXPECT_EQ(runs_of(kRelated).size(), 1u);
    // Another depth, another folder spelling: other entries.
    related({{"id", "a/1"}, {"depth", 3}});
    // The folder is part of the key as spelled, so a trailing slash costs a run of its own.
    related({{"id", "a/1"}, {"cwd", project + "/"}});
    EXPECT_EQ(runs_of(kRelated).size(), 3u);

    advance_accounts(std::chrono::seconds(1));  // 30 s after the first read
    related({{"id", "a/1"}});
    // The age limit is exclusive: at 29 s the answer was served, at exactly 30 s it is read again.
    EXPECT_EQ(runs_of(kRelated).size(), 4u);
    related({{"id", "a/1"}, {"force", true}});
    EXPECT_EQ(runs_of(kRelated).size(), 5u);
    related({{"id", "a/1"}});
    // A forced read skips the kept answer but leaves one behind, so this plain request needs no
    // run.
    EXPECT_EQ(runs_of(kRelated).size(), 5u);

    // Another signed-in account: nothing of the old one is served, and its
    // entries are forgotten.
    const std::string key = "\n" + project + "\na/1\n2";
    // The key starts with a newline because the host part is empty on this computer. The check
    // proves the spelling is right, without which the negative check after the switch would mean
    // nothing.
    ASSERT_TRUE(testing::cached(key));
    account_scope::advance();
    EXPECT_FALSE(testing::cached(key));
    related({{"id", "a/1"}});
    EXPECT_EQ(runs_of(kRelated).size(), 6u);
}

TEST_F(Relations, FailuresAreNeverKeptAnUnknownEntryIs) {
    answer({{"stderr", "database locked\n"}, {"exit", 1}});
    EXPECT_EQ(related({{"id", "a/1"}}), fail("database locked"));
    EXPECT_EQ(related({{"id", "a/1"}}), fail("database locked"));
    EXPECT_EQ(runs_of(kRelated).size(), 2u);
    EXPECT_EQ(testing::cache_size(), 0u);

    answer({{"json", {{"kind", "error"}, {"error", {{"code", "not_found"}}}}}, {"exit", 1}});
    EXPECT_EQ(related({{"id", "a/1"}})["missing"], true);
    EXPECT_EQ(related({{"id", "a/1"}})["missing"], true);
    // Two failures took two runs, and the unknown entry adds one for its two requests: it counts
    // as an answer and is kept even though the companion exited with 1.
    EXPECT_EQ(runs_of(kRelated).size(), 3u);
}

TEST_F(Relations, AReadOvertakenTwiceByAccountSwitchesIsNotKept) {
    const fs::path gate1 = root() / "gate1";
    const fs::path gate2 = root() / "gate2";
    // The first run waits for gate1 and the next, under "then", for gate2. This holds each read
    // open for as long as the test needs to switch the account underneath it.
    answer({{"await_file", gate1.string()},
            {"json", graph_answer("a/1")},
            {"then", Json::array({Json{{"await_file", gate2.string()}, {"json", graph_answer("a/1")}}})}});
    // A thread of its own is required, since this one has to open the gates while the read waits.
    // The qualified name picks the reader and not the fixture's helper, which would go through the
    // dispatcher and block.
    auto pending = std::async(std::launch::async, [&] {
        return graph::related(*hostfs::At::of(std::nullopt), project, "a/1", 2, false);
    });
    // The run must be logged before the switch; otherwise the read could begin under the new
    // account and would not be overtaken.
    ASSERT_TRUE(wait_runs(kRelated, 1));
    account_scope::advance();
    test::write_file(gate1, "");
    ASSERT_TRUE(wait_runs(kRelated, 2));
    account_scope::advance();
    test::write_file(gate2, "");
    // The first overtaken read is repeated, the second is given up with account_changed.
    EXPECT_EQ(pending.get().dump(),
              R"({"ok":false,"available":false,"code":"account_changed","nodes":[],"edges":[]})");
    EXPECT_EQ(testing::cache_size(), 0u);
}

TEST_F(Relations, StoresSweepWhatCannotBeServedAndKeepAtMost256) {
    advance_accounts(std::chrono::seconds(0));
    const Json doc = {{"ok", true}};
    const std::uint64_t e = account_scope::epoch();
    // Fills the cache to its bound with entries of the same age, none of which has expired.
    for (std::size_t i = 0; i < kCacheMax; ++i) testing::keep(e, fmt::format("k{}", i), doc);
    EXPECT_EQ(testing::cache_size(), kCacheMax);
    advance_accounts(std::chrono::seconds(1));
    testing::keep(e, "late", doc);
    EXPECT_EQ(testing::cache_size(), kCacheMax);
    EXPECT_TRUE(testing::cached("late"));
    EXPECT_TRUE(testing::cached("k1"));
    // Adding the booleans counts the survivors. Just one of the three was evicted, and as k1 is
    // known to be there it was k0 or k2; the entries are equally old, so the test does not fix
    // which.
    EXPECT_EQ(testing::cached("k0") + testing::cached("k1") + testing::cached("k2"), 2);

    // 30 s later one store sweeps every entry that could no longer be served.
    advance_accounts(std::chrono::seconds(29));
    testing::keep(e, "new", doc);
    // At 30 s the k entries have expired and are swept, leaving "late" and "new".
    EXPECT_EQ(testing::cache_size(), 2u);  // "late" is 29 s old
    advance_accounts(std::chrono::seconds(1));
    testing::keep(e, "newer", doc);
    // At 31 s "late" reaches 30 s and goes, so "new" and "newer" remain.
    EXPECT_EQ(testing::cache_size(), 2u);
    // A store under an ended epoch stores nothing; the switch forgot the rest.
    const std::uint64_t ended = account_scope::epoch();
    account_scope::advance();
    testing::keep(ended, "old epoch", doc);
    EXPECT_FALSE(testing::cached("old epoch"));
    EXPECT_EQ(testing::cache_size(), 0u);
}

}  // namespace
}  // namespace corvex::graph
