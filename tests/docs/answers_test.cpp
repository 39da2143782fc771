// The doc answers made from the companion's output: finding the document,
// its errors, old companions, failures without a document, the list (rows,
// order, cut) and the page, the local verdict, and the query filter.
#include "docs/answers.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace corvex::docs {
namespace {

// Json::parse throws on malformed text, so a mistyped table row ends its test with an exception
// instead of being compared as null.
Json AJ(const char* text) { return Json::parse(text); }

// The scan tries an opening brace, and if no JSON object can be read from it, goes on to a later
// one. An object that parses but has no marker key is passed over as well, so {"other":1} gives
// way to the {"error":"x"} behind it. In the third row the word contract sits inside a string of
// an object already read whole, so it must not be found. In the fourth the outer brace never
// closes and the inner {"id":"p"} has no marker key.
TEST(DocsAnswers, DocumentIsFoundPastNoise) {
    const struct {
        std::string text;
        const char* found;  // null: none
    } cases[] = {
        {"log {not json} then {\"pages\":[]} tail", R"({"pages":[]})"},
        {"{\"other\":1}\n{\"error\":\"x\"}", R"({"error":"x"})"},
        {"{\"a\":\"} {\\\"contract\\\":1}\"}", nullptr},
        {"{\"page\":{\"id\":\"p\"}", nullptr},
        {"{\"page\":{\"pages\":[]}", R"({"pages":[]})"},
        {"[{\"pages\":1}]", R"({"pages":1})"},
        {"no braces at all", nullptr},
    };
    for (const auto& c : cases) {
        // The result is empty when nothing was found, so the ASSERT_TRUE below has to come before
        // it is dereferenced.
        auto doc = document(c.text);
        if (!c.found) {
            EXPECT_FALSE(doc) << c.text;
        } else {
            ASSERT_TRUE(doc) << c.text;
            EXPECT_EQ(*doc, AJ(c.found)) << c.text;
        }
    }
}

// Each unclosed brace is a possible start whose object never ends. Reading to the end of the text
// from each of the 400,000 would cost about 400,000 * 400,000 / 2 = 8 * 10^10 steps, so the scan
// has to work within a total bound.
TEST(DocsAnswers, ManyUnclosedBracesCostLinearWork) {
    // Quadratic scanning would look at ~10^11 bytes here.
    std::string text(400'000, '{');
    text += R"({"pages":[]})";
    EXPECT_FALSE(document(text)) << "the bound ran out before the document: nothing, not a hang";
    // The other side of the bound: a thousand stray braces are few enough that the real document
    // behind them is still reached.
    EXPECT_TRUE(document(std::string(1000, '{') + "\n" + R"({"pages":[]})"));
}

// The pair is the code, then the message. A blank or absent code becomes an empty string, and a
// blank message is replaced by a fixed sentence, so a reported error has some text to show.
TEST(DocsAnswers, ErrorsOfADocument) {
    using E = std::optional<std::pair<std::string, std::string>>;
    // An error can be given as a string, as an object with code and message, by ok being false, or
    // by kind being error. With both reason and message present, reason wins: the fourth row gives
    // "r", not "m". A null error does not count as one.
    const struct {
        const char* doc;
        E error;
    } cases[] = {
        {R"({"error":"  boom "})", E{{"", "boom"}}},
        {R"({"error":{"code":" no_vault ","message":" "}})", E{{"no_vault", "cor-vex reported an error"}}},
        {R"({"error":"  ","ok":false})", E{{"", "cor-vex reported an error"}}},
        {R"({"ok":false,"reason":" r ","message":"m"})", E{{"", "r"}}},
        {R"({"kind":" error ","message":"m"})", E{{"", "m"}}},
        {R"({"error":null,"pages":[]})", std::nullopt},
        {R"({"ok":true})", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(doc_error(AJ(c.doc)), c.error) << c.doc;
}

// Covers output in which no document was found. Known texts are tried first: a missing command,
// then the signs of an old companion, matched without regard to case. Otherwise the reason is the
// first line that is not blank, trimmed, and last a fixed sentence that depends on whether the run
// succeeded.
TEST(DocsAnswers, FailuresWithoutADocument) {
    const struct {
        bool ok;
        std::string out;
        std::string err;
        std::string reason;
        bool needs_update;
    } cases[] = {
        {false, "", "bash: line 1: cor-vex: command not found", "Corvex is not installed on this computer.", false},
        {false, "", "error: UNRECOGNIZED SUBCOMMAND 'docs'", "Needs a newer Corvex", true},
        {false, "Usage: cor-vex docs <cmd>", "", "Needs a newer Corvex", true},
        {false, "usage: other", "", "usage: other", false},
        {true, "\r\n  \r\n  first line  \r\nsecond", "", "first line", false},
        {true, "", "", "cor-vex printed no docs", false},
        {false, " \n", "\n", "cor-vex cloud docs failed", false},
        {false, std::string(300, 'e'), "", std::string(240, 'e') + "\n\n\u2026", false},
    };
    // A usage text counts as an old companion only in the row where it names cor-vex docs; "usage:
    // other" is quoted back as a plain reason. In the last row 300 bytes are cut to 240 and the
    // cut marker is added after them.
    for (const auto& c : cases) {
        const Json a = failure(c.ok, c.out, c.err);
        EXPECT_EQ(a["reason"], c.reason) << c.out << c.err;
        EXPECT_EQ(a["needs_update"], c.needs_update) << c.out << c.err;
    }
    // A lone \xe9 is not valid UTF-8, and a strict JSON parser would refuse the whole document
    // because of it. Replacing the byte with U+FFFD first lets the page through, even though this
    // run is also marked as failed.
    const Json mangled = parse_show(false, "{\"page\":{\"id\":\"caf\xe9\",\"sections\":[]}}", "error: bad \xff byte");
    EXPECT_EQ(mangled["page"]["id"], "caf\ufffd") << "ill-formed bytes are replaced before they are read";
    EXPECT_EQ(parse_list(false, "", "error: bad \xff byte")["reason"], "error: bad \ufffd byte");
    // Comparing the dumped text checks the order of the keys as well as their values, so adding or
    // moving a field in these answers breaks the test.
    EXPECT_EQ(empty("r", true).dump(), R"({"ok":false,"needs_update":true,"reason":"r","pages":[]})");
    // A code that came with the error is passed on, and no_vault also adds linked as false. The
    // next case has no code and neither field.
    EXPECT_EQ(errored("no_vault", "No vault.").dump(),
              R"({"ok":false,"needs_update":false,"reason":"No vault.","pages":[],"code":"no_vault","linked":false})");
    // The companion can report an unknown command inside a proper document. That is answered as an
    // old companion too, and the original message is replaced.
    EXPECT_EQ(errored("", "unknown command docs").dump(),
              R"({"ok":false,"needs_update":true,"reason":"Needs a newer Corvex","pages":[]})");
}

// A vault may be an object, a plain string or a separate vault_name. A blank address gives way to
// the name, text is trimmed, and the number 7 is read as "7".
TEST(DocsAnswers, VaultAndUnshared) {
    EXPECT_EQ(vault_of(AJ(R"({"vault":{"address":" ","name":"team","linked":false}})")),
              (std::pair<std::optional<std::string>, std::optional<bool>>{"team", false}));
    // Only a real boolean is accepted for linked: "yes" leaves it unknown, which is different from
    // false.
    EXPECT_EQ(vault_of(AJ(R"({"vault":" v ","linked":"yes"})")),
              (std::pair<std::optional<std::string>, std::optional<bool>>{"v", std::nullopt}));
    EXPECT_EQ(vault_of(AJ(R"({"vault_name":7,"linked":true})")),
              (std::pair<std::optional<std::string>, std::optional<bool>>{"7", true}));
    // Unshared needs ok to be present and false, together with either the code no_vault or linked
    // as a boolean false. The string "false" and a missing ok are both too little.
    EXPECT_TRUE(unshared(AJ(R"({"ok":false,"code":"no_vault"})")));
    EXPECT_TRUE(unshared(AJ(R"({"ok":false,"code":"x","linked":false})")));
    EXPECT_FALSE(unshared(AJ(R"({"ok":false,"code":"x","linked":"false"})")));
    EXPECT_FALSE(unshared(AJ(R"({"ok":true,"code":"no_vault"})")));
    EXPECT_FALSE(unshared(AJ(R"({"code":"no_vault"})")));
}

// Canonical pages come first, then drafts, then retired ones, and by title within a group. A page
// without a status counts as a draft, and archived counts as retired, so "numeric id" sorts just
// ahead of "retired one".
TEST(DocsAnswers, ListRowsOrderAndCut) {
    Json doc = {{"contract", " local-read/1 "}, {"source", "  "}, {"vault", {{"name", "team"}, {"linked", true}}},
                {"reason", 5}, {"pages", Json::array()}};
    doc["pages"].push_back({{"id", "r"}, {"title", "retired one"}, {"status", "retired"}});
    doc["pages"].push_back({{"id", "d"}, {"title", "draft"}});
    doc["pages"].push_back({{"id", "b"}, {"title", "b second"}, {"status", "canonical"}});
    doc["pages"].push_back({{"id", "a"}, {"title", "A first"}, {"status", "canonical"}});
    // A row without an id is dropped and not counted, which is why six pushed pages give a total
    // of 5.
    doc["pages"].push_back({{"title", "no id"}});
    doc["pages"].push_back({{"id", 3}, {"title", "numeric id"}, {"status", "archived"}});
    const Json a = parse_list(true, "noise\n" + doc.dump(), "");
    // The expected prefix is exactly 80 characters long, so the length passed to substr must
    // change along with the text. The blank source comes out as null, and vault and linked are
    // taken from the vault object.
    EXPECT_EQ(a.dump().substr(0, 80), R"({"ok":true,"contract":"local-read/1","source":null,"vault":"team","linked":true,)");
    // The reason is handed on as it was given, still a number, unlike the id 3 that becomes the
    // string "3".
    EXPECT_EQ(a["reason"], 5);
    std::vector<std::string> ids;
    for (const auto& p : a["pages"]) ids.push_back(p["id"]);
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "d", "3", "r"}));
    EXPECT_EQ(a["total"], 5);

    // The total is counted after rows without an id are dropped but before the list is cut: 601
    // pages in, 600 counted, 500 kept.
    Json many = {{"pages", Json::array()}};
    for (int i = 0; i < 600; ++i) many["pages"].push_back({{"id", "p" + std::to_string(i)}});
    many["pages"].push_back({{"title", "without id"}});
    const Json cut_list = parse_list(true, many.dump(), "");
    EXPECT_EQ(cut_list["pages"].size(), 500u);
    EXPECT_EQ(cut_list["total"], 600);

    // An object where the array should be reads as an empty list. The contract key still makes
    // this a document, so the answer is a good one with no pages.
    const Json not_array = parse_list(true, R"({"contract":"c","pages":{}})", "");
    EXPECT_EQ(not_array["ok"], true);
    EXPECT_EQ(not_array["total"], 0);
    // Here pages makes it a document, so the error comes from ok being false. Without that key, in
    // the next line, the output is treated as plain text and its first line is quoted as the
    // reason.
    EXPECT_EQ(parse_list(false, R"({"ok":false,"pages":[]})", "")["reason"], "cor-vex reported an error");
    EXPECT_EQ(parse_list(false, R"({"ok":false})", "")["reason"], R"({"ok":false})") << "no marker key: no document";
}

// Array lengths and plain numbers both serve as counts. In the first row three sections count as 3
// and the one stale anchor as to_verify 1, while gone comes from the counts object. The state
// follows the listed anchor, not the gone count of 2.
TEST(DocsAnswers, SummaryRows) {
    const struct {
        const char* raw;
        const char* row;
    } cases[] = {
        {R"({"id":"p","title":"T","summary":"  ","excerpt":42,"sections":[1,2,3],"anchors":[{"path":"a/b","state":"stale"}],)"
         R"("counts":{"gone":2}})",
         R"({"id":"p","title":"T","status":"draft","kind":null,"updated":null,"summary":"42","anchor_state":"to_verify",)"
         R"("sections":3,"anchors":1,"to_verify":1,"gone":2,"open_notes":0})"},
        {R"({"id":"p","sections":2.5,"section_count":4,"anchors":7,"anchor_count":9,"stale":-1,"counts":{"stale":4}})",
         R"({"id":"p","title":"p","status":"draft","kind":null,"updated":null,"summary":null,"anchor_state":"fresh",)"
         R"("sections":0,"anchors":7,"to_verify":4,"gone":0,"open_notes":0})"},
        {R"({"id":"p","sections_count":7,"anchor_count":2})",
         R"({"id":"p","title":"p","status":"draft","kind":null,"updated":null,"summary":null,"anchor_state":"fresh",)"
         R"("sections":7,"anchors":2,"to_verify":0,"gone":0,"open_notes":0})"},
    };
    for (const auto& c : cases) {
        // In the second row sections is 2.5, which is no whole count and gives 0 rather than
        // falling back to section_count. A stale of -1 does fall back, to the 4 in counts. That
        // row lists no anchors, so its state stays fresh despite the 4.
        auto row = summary(AJ(c.raw));
        ASSERT_TRUE(row) << c.raw;
        EXPECT_EQ(row->dump(), c.row) << c.raw;
    }
    // The id is the one field a row cannot do without; a missing title is filled from it in the
    // rows above.
    EXPECT_FALSE(summary(AJ(R"({"id":"  ","title":"t"})")));
    // The limit of 400 covers the kept text only; the marker is added on top.
    auto long_summary = summary(Json{{"id", "p"}, {"summary", std::string(1000, 's')}});
    EXPECT_EQ((*long_summary)["summary"], std::string(400, 's') + "\n\n\u2026");
}

TEST(DocsAnswers, PageAnswer) {
    // An object with neither an id nor any section is no page. One section is enough, as the next
    // case shows, even without an id.
    EXPECT_EQ(parse_show(true, R"({"contract":"c","page":{"sections":[]}})", "")["reason"], "cor-vex returned no page.");
    const Json one = parse_show(true, R"({"contract":"c","page":{"sections":[{"text":"x"}]}})", "");
    EXPECT_EQ(one["ok"], true);
    const Json whole = parse_show(true, R"({"id":"top","sections":[{"text":"x"}],"vault":"v"})", "");
    EXPECT_EQ(whole["page"]["id"], "top") << "the whole document when it has no page object";
    // Here vault is read from the same object that serves as the page. The page is the last key,
    // so comparing only the head leaves its contents out of the check.
    const std::string head = R"({"ok":true,"contract":null,"source":null,"vault":"v","page":)";
    EXPECT_EQ(whole.dump().substr(0, head.size()), head);
}

// The local list matters when the cloud answer says there is no vault. Pages found locally turn
// the code into not_synced and linked into true, but the reason stays the cloud's and the local
// pages are not handed over.
TEST(DocsAnswers, LocalVerdicts) {
    const Json cloud = errored("no_vault", "This project has no vault.");
    EXPECT_EQ(merge_local(cloud, parse_list(true, R"({"pages":[{"id":"x"}]})", "")).dump(),
              R"({"ok":false,"needs_update":false,"reason":"This project has no vault.","pages":[],"code":"not_synced","linked":true})");
    // An old companion gets its own verdict and no local_reason. Other failures, as below, become
    // unavailable and keep their reason word for word, spaces included.
    const Json old = merge_local(cloud, failure(false, "", "error: unrecognized subcommand 'docs'"));
    EXPECT_EQ(old["local"], "needs_update");
    EXPECT_FALSE(old.contains("local_reason"));
    const Json down = merge_local(cloud, empty(" cor-vex did not answer in time ", false));
    EXPECT_EQ(down["local"], "unavailable");
    EXPECT_EQ(down["local_reason"], " cor-vex did not answer in time ");
}

// The query is split at spaces and tabs, and each word must occur in a row, in any letter case.
// The words may sit in different fields: page 2 has guide in its title and api in its summary.
// Page 3 lacks guide and page 4 lacks api, so two match.
TEST(DocsAnswers, FilterByWordsThenLimit) {
    const Json list = AJ(R"({"ok":true,"pages":[
        {"id":"1","title":"API guide","status":"draft"},
        {"id":"2","title":"Guide","summary":"the api"},
        {"id":"3","title":"api only"},
        {"id":"4","title":null,"kind":"guide","summary":"no match"}],"total":4})");
    const Json both = filtered(list, std::string("  Api \t GUIDE  "), 500);
    EXPECT_EQ(both["pages"].size(), 2u);
    EXPECT_EQ(both["matched"], 2);
    // The matches are counted before the limit is applied, so a limit of 0 gives no pages but
    // still reports 4. The total of the list is left as it was.
    const Json capped = filtered(list, std::nullopt, 0);
    EXPECT_TRUE(capped["pages"].empty());
    EXPECT_EQ(capped["matched"], 4);
    EXPECT_EQ(capped["total"], 4);
    // A refused answer has an empty page array and so still gets a matched count. When pages is
    // not an array, as below, the answer is left without one.
    const Json refused = filtered(empty("no", false), std::string("x"), 500);
    EXPECT_EQ(refused["matched"], 0);
    EXPECT_FALSE(filtered(AJ(R"({"ok":true,"pages":{}})"), std::string("x"), 5).contains("matched"));
}

}  // namespace
}  // namespace corvex::docs
