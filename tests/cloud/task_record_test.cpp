// The task record and the two list readers, as tables of documents and lines
// against the answers they must give.
#include "cloud/task_record.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cloud/task_lists.hpp"

namespace corvex::cloud {
namespace {

// Feeds JSON documents and raw command output to the record builder and the two list readers, and
// compares most answers as dumped text, so key order and explicit nulls count as much as values.
// One helper turns a document into a record; when none comes back it fails the test softly and
// returns a null value. Another builds the shorter row that the line reader is expected to give.
// The cases share no state, and each table streams its input on a mismatch so the failing row can
// be found.
Json trec_record(const char* doc) {
    auto r = local_task(Json::parse(doc));
    EXPECT_TRUE(r) << doc;
    return r ? *r : Json();
}

// The whole dump is compared, so a new, renamed or moved key breaks this test. An absent list
// gives null rather than an empty array, the state and the origin fall back to "unknown", and the
// title falls back to an empty string.
TEST(TaskRecord, ANumberAloneGivesEveryDefaultInOrder) {
    const Json r = trec_record(R"({"number": 7})");
    EXPECT_EQ(r.dump(),
              R"({"number":7,"state":"unknown","running":false,"origin":"unknown","role":null,"mine":false,)"
              R"("title":"","goal":null,"acceptance":null,"priority":null,"labels":null,"claimed_by":null,)"
              R"("claims":null,"holder_agent":null,"created_by":null,"created_by_own":null,"updated":null,)"
              R"("created":null,"claim_until":null,"updates":null,"result":null,"process":false,)"
              R"("verification":null})");
}

TEST(TaskRecord, OnlyAnIntegerFromZeroTo2To64GivesARecord) {
    // The largest number here is 2^64 - 1, the top of an unsigned 64-bit integer. 7.0 is refused
    // although it is whole, because JSON parses it as a floating-point value, and a document that
    // is an array gives no record either.
    const std::pair<const char*, bool> cases[] = {
        {R"({"number": 0})", true},
        {R"({"number": 18446744073709551615})", true},
        {R"({"number": 7.0})", false},
        {R"({"number": -1})", false},
        {R"({"number": "7"})", false},
        {R"({"number": null})", false},
        {R"({"title": "x"})", false},
        {R"([7])", false},
    };
    for (const auto& [doc, gives] : cases) EXPECT_EQ(local_task(Json::parse(doc)).has_value(), gives) << doc;
}

// Many rows settle which source wins. A running key of false beats a lifecycle of "running", but a
// mine of "yes" is no boolean, so the claimant and then the claim's holder are asked. A blank
// label hides the name beside it, yet still lets the claim's holder through. An agent of 5 does
// not fall through: holder_agent becomes null although the holder has "a1".
TEST(TaskRecord, KeysFollowTheirRules) {
    // Thirty letters go in and 24 come out, which pins the length limit of the state. The row
    // before it shows that a control character and the blanks around a word are removed.
    const std::string thirty(30, 'a');
    // The wanted text is the dump of one key, so a string carries its quotes and cannot be
    // mistaken for null. For the verification, an explicit null stops the search, while an absent
    // key lets a verification update supply it, with the summary as reason. A reason of 5 gives
    // null and does not fall back to the summary, and the verdict is matched by case.
    const struct {
        std::string doc;
        const char* key;
        std::string want;
    } cases[] = {
        {R"({"number":1,"state":"\u0007  open\n"})", "state", R"("open")"},
        {R"({"number":1,"state":")" + thirty + R"("})", "state", '"' + std::string(24, 'a') + '"'},
        {R"({"number":1,"state":" \t"})", "state", R"("unknown")"},
        {R"({"number":1,"lifecycle":"  running  "})", "running", "true"},
        {R"({"number":1,"running":false,"lifecycle":"running"})", "running", "false"},
        {R"({"number":1,"origin":{"name":"Ada","kind":"person"}})", "origin", R"("Ada")"},
        {R"({"number":1,"mine":"yes","claimed_by":{"mine":true}})", "mine", "true"},
        {R"({"number":1,"mine":"yes","claim":{"holder":{"mine":true}}})", "mine", "true"},
        {R"({"number":1,"mine":"yes"})", "mine", "false"},
        {R"({"number":1,"claimed_by":{"label":"  ","name":"Ada"}})", "claimed_by", "null"},
        {R"({"number":1,"claimed_by":{"label":"  "},"claim":{"holder":"bot"}})", "claimed_by", R"("bot")"},
        {R"({"number":1,"claimed_by":{"kind":"agent"}})", "claimed_by", R"("agent")"},
        {R"({"number":1,"created_by":{"kind":"agent"}})", "created_by", "null"},
        {R"({"number":1,"created_by":{"name":"Ada","own":true}})", "created_by", R"("Ada")"},
        {R"({"number":1,"created_by":{"own":true}})", "created_by_own", "true"},
        {R"({"number":1,"claimed_by":{"agent":5},"claim":{"holder":{"agent":"a1"}}})", "holder_agent", "null"},
        {R"({"number":1,"claim":{"holder":{"agent":"a1"}}})", "holder_agent", R"("a1")"},
        {R"({"number":1,"priority":"high"})", "priority", R"("high")"},
        {R"({"number":1,"priority":3})", "priority", "3"},
        {R"({"number":1,"priority":true})", "priority", "null"},
        {R"({"number":1,"updated":"  ","updated_at":"2026-01-01"})", "updated", R"("2026-01-01")"},
        {R"({"number":1,"process":{}})", "process", "true"},
        {R"({"number":1,"process":"yes"})", "process", "false"},
        {R"({"number":1,"labels":[]})", "labels", "[]"},
        {R"({"number":1,"claims":["x",{"agent":" a ","at":"  "}]})", "claims",
         R"([{"agent":"a","instance":null,"session":null,"at":"","released_at":null,"released_reason":null}])"},
        {R"({"number":1,"updates":[5]})", "updates", R"([{"at":null,"by":null,"summary":null}])"},
        {R"({"number":1,"verification":null,"updates":[{"kind":"verification","verdict":"accept"}]})",
         "verification", "null"},
        {R"({"number":1,"verification":{"verdict":"Accept"}})", "verification", "null"},
        {R"({"number":1,"updates":[{"kind":"verification","verdict":"accept","by":"Ada","summary":"ok"},)"
         R"({"kind":"note"}]})",
         "verification", R"({"verdict":"accept","by":"Ada","at":null,"reason":"ok"})"},
        {R"({"number":1,"verification":{"verdict":"reject","reason":5,"summary":"no"}})", "verification",
         R"({"verdict":"reject","by":null,"at":null,"reason":null})"},
    };
    for (const auto& c : cases) {
        const Json r = trec_record(c.doc.c_str());
        // The record is const, and nlohmann's const lookup must not be given an absent key. A key
        // named in the table therefore has to be one that the record carries even when its value
        // is null.
        EXPECT_EQ(r[c.key].dump(), c.want) << c.doc;
    }
}

TEST(TaskRecord, ListsAreCutToTheirWindows) {
    Json doc = {{"number", 3}};
    Json labels = Json::array();
    // Each round adds one usable label, one number and one empty string, so 40 of the 120 entries
    // count. The unusable ones have to go before the cut to 16: cutting first would leave only l0
    // to l5. The first label has 42 characters, to show the cut to 32.
    for (int i = 0; i < 40; ++i) {
        labels.push_back("l" + std::to_string(i) + std::string(i == 0 ? 40 : 0, 'x'));
        labels.push_back(i);
        labels.push_back("");
    }
    doc["labels"] = labels;
    doc["claims"] = Json::array();
    for (int i = 0; i < 60; ++i) doc["claims"].push_back(Json{{"agent", "a" + std::to_string(i)}});
    doc["updates"] = Json::array();
    // The summaries are numbered so that the kept end can be seen. Of 25 updates the last 20 stay,
    // so the window opens at "6" and closes at "25".
    for (int i = 1; i <= 25; ++i) doc["updates"].push_back(Json{{"summary", std::to_string(i)}});
    Json evidence = Json::array();
    for (int i = 0; i < 25; ++i) evidence.push_back(Json{{"kind", "file"}, {"ref", "r" + std::to_string(i)}});
    doc["result"] = {{"evidence", evidence}, {"summary", "done"}};

    const Json r = *local_task(doc);
    // This stops the test on a wrong size, because the lines below index up to the last element.
    ASSERT_EQ(r["labels"].size(), 16u);
    EXPECT_EQ(r["labels"][0], "l0" + std::string(30, 'x'));
    EXPECT_EQ(r["labels"][15], "l15");
    EXPECT_EQ(r["claims"].size(), 50u);
    ASSERT_EQ(r["updates"].size(), 20u);
    EXPECT_EQ(r["updates"][0]["summary"], "6");
    EXPECT_EQ(r["updates"][19]["summary"], "25");
    // The evidence list is replaced by its full count, while the references taken from it stop at
    // 20. A reader can therefore tell that five are not listed.
    EXPECT_EQ(r["result"]["evidence"], 25);
    EXPECT_EQ(r["result"]["refs"].size(), 20u);
    std::vector<std::string> keys;
    // The keys are gathered in stored order, so the comparison also pins their sequence. All eight
    // are there although the input gave only a summary and evidence.
    for (auto it = r["result"].begin(); it != r["result"].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"summary", "outcome", "at", "evidence", "refs", "agent", "instance",
                                              "session"}));
}

TEST(TaskRecord, EvidenceTakesRefThenReferenceButNotARefOfAnotherType) {
    // Four entries go in and one reference comes out. The first has no ref, so its reference is
    // used; the second has a ref of the wrong type, which blocks the fallback; the third is no
    // object, and the fourth has a kind that is not text. The count still takes in all four.
    const Json r = trec_record(R"({"number":1,"result":{"evidence":[
        {"kind":"file","reference":"a.txt"},{"kind":"file","ref":5,"reference":"b"},"x",{"kind":3,"ref":"c"}]}})");
    EXPECT_EQ(r["result"]["evidence"], 4);
    EXPECT_EQ(r["result"]["refs"].dump(), R"([{"kind":"file","ref":"a.txt"}])");
}

TEST(TaskRecord, CleaningCountsCharactersNotBytes) {
    // 241 two-byte letters: the title keeps 240 of them.
    std::string title;
    // Each letter takes two bytes in UTF-8, so the input letters are 482 bytes and the kept ones
    // 480. A limit counted in bytes would keep only 120 letters.
    for (int i = 0; i < 241; ++i) title += "\u00e9";
    // The ideographic space in front must be trimmed as a blank before the cut. If it stayed, it
    // would use up one of the 240 places and the size would be 3 + 239 * 2 = 481 bytes.
    const Json r = *local_task(Json{{"number", 1}, {"title", "\u3000" + title + "\u00a0"}});
    EXPECT_EQ(r["title"].get<std::string>().size(), 480u);
}

TEST(TaskLists, DocumentsToListAnswers) {
    // No wanted answer means that the text is not a document of this contract at all. Within the
    // contract, a bad field costs only itself: a vault of 5, a more of -1 or 2.5 and a stale that
    // is text become null, and entries without a proper number are dropped. An unlinked project,
    // told by its code or by its message, is an ok answer with linked false, whereas another error
    // gives ok false. A log line ahead of the JSON is skipped.
    const struct {
        const char* text;
        std::optional<std::string> want;
    } cases[] = {
        {R"({"tasks":[]})", std::nullopt},
        {R"({"contract":"local-read/2","tasks":[]})", std::nullopt},
        {"no json at all", std::nullopt},
        {R"({"contract":"local-read/1","vault":5,"tasks":[{"number":"x"},{"number":4}],"more":-1,"stale":"s"})",
         R"({"ok":true,"linked":true,"vault":null,"tasks":[)" + local_task(Json{{"number", 4}})->dump() +
             R"(],"local_not_shared":null,"more":null,"stale":null,"contract":"local-read/1"})"},
        {R"({"contract":"local-read/1","vault":"t/v","more":2.5,"stale":{"age_s":3},"local_not_shared":[)"
         R"({"local_number":1,"state":"open"},{"local_number":"2"},{"local_number":3}]})",
         R"({"ok":true,"linked":true,"vault":"t/v","tasks":[],"local_not_shared":[{"local_number":1,"state":"open"},)"
         R"({"local_number":3,"state":null}],"more":null,"stale":{"age_s":3},"contract":"local-read/1"})"},
        {R"({"contract":"local-read/1","more":37})",
         R"({"ok":true,"linked":true,"vault":null,"tasks":[],"local_not_shared":null,"more":37,"stale":null,)"
         R"("contract":"local-read/1"})"},
        {R"({"contract":"local-read/1","error":{"code":"no_project","message":"x"}})",
         R"({"ok":true,"linked":false,"tasks":[],"contract":"local-read/1"})"},
        {R"({"contract":"local-read/1","error":{"code":"other","message":"project not linked yet"}})",
         R"({"ok":true,"linked":false,"tasks":[],"contract":"local-read/1"})"},
        {R"(log line
{"contract":"local-read/1","kind":"error","error":{"code":"offline","message":"  down  "}})",
         R"({"ok":false,"linked":null,"error":"down","code":"offline","tasks":[],"contract":"local-read/1"})"},
    };
    for (const auto& c : cases) {
        auto got = parse_local_tasks(c.text);
        if (!c.want) {
            EXPECT_FALSE(got) << c.text;
        } else {
            // The answer is dereferenced next, so an empty one has to end the test here.
            ASSERT_TRUE(got) << c.text;
            EXPECT_EQ(got->dump(), *c.want) << c.text;
        }
    }
}

// The role is taken as a Json value so that null, an empty string and a word stay distinct. The
// keys are set in the order the reader writes them, which matters where this row's dump is spliced
// into a longer expected text.
Json trec_row(std::uint64_t n, const char* state, bool running, const char* origin, Json role, bool mine,
         const char* title) {
    Json r = Json::object();
    r["number"] = n;
    r["state"] = state;
    r["running"] = running;
    r["origin"] = origin;
    r["role"] = std::move(role);
    r["mine"] = mine;
    r["title"] = title;
    return r;
}

TEST(TaskLists, RowLinesToRows) {
    // The first word after the number is the state, so "running" there leaves the flag false and
    // only a second word sets it. The origin ends at the first closing parenthesis and keeps its
    // inner blanks; the title starts after the first colon that follows. An empty role= gives an
    // empty string, and a later role=b replaces it. A plus sign is accepted, but the 21-digit
    // number does not fit 64 bits and the line is refused.
    const struct {
        const char* line;
        std::optional<Json> want;
    } cases[] = {
        {"#12 open (cloud) mine role=reviewer: Fix the login", trec_row(12, "open", false, "cloud", "reviewer", true, "Fix the login")},
        {"#12 claimed running (cloud): T", trec_row(12, "claimed", true, "cloud", nullptr, false, "T")},
        {"#12 running (cloud): T", trec_row(12, "running", false, "cloud", nullptr, false, "T")},
        {"#+5 open ( my team ) role= role=b:", trec_row(5, "open", false, " my team ", "b", false, "")},
        {"#7 open (cloud) role=:", trec_row(7, "open", false, "cloud", "", false, "")},
        {"#7 open (a) b): title: with colon ", trec_row(7, "open", false, "a", nullptr, false, "title: with colon")},
        {"  #12 open (cloud): leading blanks", std::nullopt},
        {"#12 open cloud: no parenthesis", std::nullopt},
        {"#12 open (cloud: unclosed", std::nullopt},
        {"#12a open (cloud): T", std::nullopt},
        {"#-3 open (cloud): T", std::nullopt},
        {"#123456789012345678901 open (cloud): T", std::nullopt},
        {"#12", std::nullopt},
    };
    for (const auto& c : cases) {
        // The Windows line ending is added to each case, so a carriage return left in the title
        // would show up as a mismatch.
        const Json got = parse_tasks(true, std::string(c.line) + "\r\n", "");
        // A line that does not parse as a row is passed over and does not make the answer a
        // failure.
        ASSERT_EQ(got["ok"], true) << c.line;
        if (!c.want) {
            EXPECT_EQ(got["tasks"].size(), 0u) << c.line;
        } else {
            ASSERT_EQ(got["tasks"].size(), 1u) << c.line;
            EXPECT_EQ(got["tasks"][0], *c.want) << c.line;
        }
    }
}

TEST(TaskLists, TextFormOutcomes) {
    // The exit status alone does not decide the answer. A failed run that still printed rows is
    // ok, and a message that the project is not linked discards rows even from a successful run.
    // The first readable "more" line counts, so 37 wins over 9. With no rows, blank output gives
    // way to the error stream, and a fixed text stands in when both are empty. The login message
    // is recognised whatever its case.
    const struct {
        bool success;
        std::string out;
        std::string err;
        std::string want;
    } cases[] = {
        {true, "#1 open (c): a\n#2 done (c): b\n\u2026 word\n\u2026 37 more\n\u2026 9 more\n", "",
         R"({"ok":true,"linked":true,"tasks":[)" + trec_row(1, "open", false, "c", nullptr, false, "a").dump() + "," +
             trec_row(2, "done", false, "c", nullptr, false, "b").dump() + R"(],"more":37,"contract":null})"},
        {true, "#1 open (c): a\n", "project is not linked to a vault",
         R"({"ok":true,"linked":false,"tasks":[]})"},
        {false, "", "", R"({"ok":false,"linked":null,"error":"cor-vex cloud tasks failed","tasks":[]})"},
        {false, "\n  \n", "Error: Not Logged In\n",
         R"({"ok":false,"linked":null,"error":"Error: Not Logged In","tasks":[],"code":"not_connected"})"},
        {false, "#1 open (c): a\n#2 open (c): b\n", "boom",
         R"({"ok":true,"linked":true,"tasks":[)" + trec_row(1, "open", false, "c", nullptr, false, "a").dump() + "," +
             trec_row(2, "open", false, "c", nullptr, false, "b").dump() + R"(],"more":null,"contract":null})"},
        {true, "", "", R"({"ok":true,"linked":true,"tasks":[],"more":null,"contract":null})"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_tasks(c.success, c.out, c.err).dump(), c.want) << c.out << c.err;

    // With an empty error stream, the failure text comes from standard output and is cut to 240
    // characters.
    const Json long_line = parse_tasks(false, std::string(300, 'e'), "");
    EXPECT_EQ(long_line["error"], std::string(240, 'e'));
}

}  // namespace
}  // namespace corvex::cloud
