// The doc page reader: the page shapes the companion answers (ready
// sections, a markdown body), headings and title sections, page order, the
// placing of page anchors and notes, the counts and states, and the bounds
// that keep a hostile page cheap.
#include "docs/page.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace corvex::docs {
namespace {

Json PJ(const char* text) { return Json::parse(text); }

// Collects one field from each section as text. Strings are taken bare and other values are
// dumped, so the level 2 compares as "2". The key must be present in each section, because reading
// a missing key from a const object is undefined in this library.
std::vector<std::string> field_of_sections(const Json& page, const char* key) {
    std::vector<std::string> out;
    for (const auto& s : page["sections"]) out.push_back(s[key].is_string() ? s[key].get<std::string>() : s[key].dump());
    return out;
}

// Input that is not an object still gives a page with its usual fields, so callers need no
// separate case for it. The dump also fixes the order of the keys.
TEST(DocsPage, AnythingButAnObjectIsAnEmptyPage) {
    const char* empty_page =
        R"({"id":"","title":"","status":"draft","kind":null,"updated":null,"anchor_state":"fresh","anchors":[],)"
        R"("notes":[],"sections":[],"to_verify":0,"gone":0,"open_notes":0})";
    for (const char* raw : {"null", "[1,2]", "\"text\"", "{}", R"({"sections":[]})"}) {
        EXPECT_EQ(page(PJ(raw)).dump(), empty_page) << raw;
    }
}

// An empty sections array does not block the body from being split. The first heading equals the
// title apart from letter case, so it opens a section with no heading and level 0 instead of
// repeating the title.
TEST(DocsPage, MarkdownBodySplitsOutsideFences) {
    const Json raw = {{"id", "guide"},
                      {"title", "The Guide"},
                      {"sections", Json::array()},
                      {"body",
                       "# the guide\r\nLead paragraph.\n\n## Setup ##\nInstall it.\n```sh\n## not a heading\n```\n"
                       "   ## indented stays\n### Deep\ntext\n\n"}};
    const Json p = page(raw);
    ASSERT_EQ(p["sections"].size(), 3u) << p.dump(2);
    EXPECT_EQ(field_of_sections(p, "id"), (std::vector<std::string>{"s0", "s1", "s2"}));
    EXPECT_EQ(field_of_sections(p, "heading"), (std::vector<std::string>{"", "Setup", "Deep"}));
    EXPECT_EQ(field_of_sections(p, "level"), (std::vector<std::string>{"0", "2", "3"}));
    EXPECT_EQ(p["sections"][0]["text"], "Lead paragraph.");
    // A heading inside a code fence and one that is indented both stay text of the section they
    // are in. The closing ## of Setup is gone from its heading, and blank lines at the end of a
    // section are dropped.
    EXPECT_EQ(p["sections"][1]["text"], "Install it.\n```sh\n## not a heading\n```\n   ## indented stays");
    EXPECT_EQ(p["sections"][2]["text"], "text");
}

// A body of blank lines gives no section, and one without headings gives a single section. Only
// body is read as markdown here; content is ignored.
TEST(DocsPage, BodyEdges) {
    EXPECT_TRUE(page(PJ(R"({"id":"x","body":"\n  \n\n"})"))["sections"].empty());
    EXPECT_EQ(page(PJ(R"({"id":"x","body":"no headings\nat all"})"))["sections"].size(), 1u);
    EXPECT_TRUE(page(PJ(R"({"id":"x","content":"## ignored key"})"))["sections"].empty());
    const Json other = page(PJ(R"({"id":"x","title":"X","body":"# Another\nabc"})"));
    EXPECT_EQ(other["sections"][0]["heading"], "Another");
    EXPECT_EQ(other["sections"][0]["level"], 1);
    // With no title the id takes its place, and the comparison with the first heading uses that:
    // "# intro" matches "Intro" and becomes the title section.
    const Json by_id = page(PJ(R"({"id":"Intro","body":"# intro\nabc"})"));
    EXPECT_EQ(by_id["title"], "Intro");
    EXPECT_EQ(by_id["sections"][0]["heading"], "") << "the title section";
    EXPECT_EQ(by_id["sections"][0]["level"], 0);
}

// Without a given heading, the first line that is not blank may supply it and is then removed from
// the text. With one given, that line is removed only if it says the same, as in the Same row; "##
// Other" stays. The level is a usable number, else that of the removed line, else 2.
TEST(DocsPage, SectionHeadings) {
    const struct {
        const char* source;
        const char* heading;
        int level;
        const char* text;
    } cases[] = {
        {R"({"text":"\n\n## Build ##  \r\n\r\nbody  \n"})", "Build", 2, "body"},
        {R"({"heading":"Given","text":"## Other\nbody"})", "Given", 2, "## Other\nbody"},
        {R"({"heading":"Given","level":4,"text":"x"})", "Given", 4, "x"},
        {R"({"title":"Given","level":"3","depth":5,"text":"x"})", "Given", 5, "x"},
        {R"({"heading":"Given","level":"3","text":"x"})", "Given", 2, "x"},
        {R"({"heading":"Same","text":"### Same\nbody"})", "Same", 3, "body"},
        {R"({"text":"####### seven\nx"})", "", 0, "####### seven\nx"},
        {R"({"text":"##"})", "", 0, "##"},
        {R"("## From a string\nrest")", "From a string", 2, "rest"},
    };
    // Seven hashes, or hashes with no words behind them, make no heading, so the text is kept
    // whole at level 0.
    for (const auto& c : cases) {
        const Json s = section(PJ(c.source), 0, "Title", std::nullopt);
        EXPECT_EQ(s["heading"], c.heading) << c.source;
        EXPECT_EQ(s["level"], c.level) << c.source;
        EXPECT_EQ(s["text"], c.text) << c.source;
    }
    // 60,000 bytes are kept, and the cut marker adds 5.
    const Json long_text = section(Json{{"text", std::string(70000, 'a')}}, 0, "", std::nullopt);
    EXPECT_EQ(long_text["text"].get<std::string>().size(), 60005u);
}

// Both order and position set the place. Equal places keep the order they came in, so b stays
// ahead of b2, and a section without a place goes last.
TEST(DocsPage, OrderAndIds) {
    const Json p = page(PJ(R"({"id":"p","sections":[{"order":2,"text":"c"},{"order":0,"text":"a"},)"
                          R"({"position":1,"text":"b"},{"order":1,"text":"b2"},"free"]})"));
    EXPECT_EQ(field_of_sections(p, "text"), (std::vector<std::string>{"a", "b", "b2", "c", "free"}));
    // A given order doubles as the id. Otherwise the id is s and the place after sorting: b
    // arrived third but gets s1. Position does not serve as an id.
    EXPECT_EQ(field_of_sections(p, "id"), (std::vector<std::string>{"0", "s1", "1", "2", "s4"}));
}

// An anchor goes to the section it names. If it names none, or one that does not exist, it is
// copied to each section with a heading that mentions it, and it stays on the page if no section
// does.
TEST(DocsPage, AnchorPlacement) {
    const Json p = page(PJ(R"({"id":"p","title":"P","sections":[
        {"id":"intro","text":"Mentions src/lib/parse.rs but has no heading"},
        {"id":"a","heading":"Parsing","text":"See src/lib/parse.rs and run()."},
        {"id":"b","heading":"More about parse.rs","text":"nothing"},
        {"id":"c","heading":"Tokens","text":"uses lexer.rs and fn ab"}],
      "anchors":[
        {"path":"src/lib/parse.rs","state":"stale"},
        {"path":"x/y.rs","section":"c","state":"gone"},
        {"path":"x/z.rs","section":"nope","symbol":"ab"},
        {"path":"lexer.rs"},
        {"path":"a.b"},
        {"path":"orphan/never.rs","state":"gone"}]})"));
    auto paths = [&](std::size_t i) {
        std::vector<std::string> out;
        for (const auto& a : p["sections"][i]["anchors"]) out.push_back(a["path"]);
        return out;
    };
    EXPECT_TRUE(paths(0).empty()) << "the section before the first heading is passed over";
    EXPECT_EQ(paths(1), (std::vector<std::string>{"src/lib/parse.rs"}));
    EXPECT_EQ(paths(2), (std::vector<std::string>{"src/lib/parse.rs"})) << "by file name in the heading";
    EXPECT_EQ(paths(3), (std::vector<std::string>{"x/y.rs", "lexer.rs"}));
    std::vector<std::string> left;
    for (const auto& a : p["anchors"]) left.push_back(a["path"]);
    EXPECT_EQ(left, (std::vector<std::string>{"x/z.rs", "a.b", "orphan/never.rs"}))
        << "a two-byte symbol and a short name place nothing";
    EXPECT_EQ(p["to_verify"], 1) << "counted once although placed twice";
    // One of the two gone anchors was placed in a section and the other stayed on the page, so the
    // counts cover both. Gone outranks to_verify in the state.
    EXPECT_EQ(p["gone"], 2);
    EXPECT_EQ(p["anchor_state"], "gone");
}

// A mention can be the symbol or just the file name at the end of the path. Letter case matters,
// and a symbol of two bytes is too short to count.
TEST(DocsPage, MentionsByExactBytes) {
    const Json a = PJ(R"({"path":"src/Parse.rs","symbol":"run"})");
    EXPECT_TRUE(mentions("call run", a));
    EXPECT_TRUE(mentions("in Parse.rs", a));
    EXPECT_FALSE(mentions("in parse.rs", a));
    EXPECT_FALSE(mentions("ru", PJ(R"({"path":"","symbol":"ru"})")));
}

// A note goes to the section it names, or else to the first section with an anchor on a path it
// covers. Sections two and three both hold src/a.rs but only two gets the note, unlike anchors,
// which are copied to each section that mentions them.
TEST(DocsPage, NotePlacementAndCounts) {
    const Json p = page(PJ(R"({"id":"p","sections":[
        {"id":"one","heading":"One","text":"t","notes":[{"body":"own","status":"open"}]},
        {"id":"two","heading":"Two","text":"t","anchors":[{"path":"src/a.rs"}]},
        {"id":"three","heading":"Three","text":"t","anchors":[{"path":"src/a.rs"}]}],
      "notes":[
        {"body":"by section","section":"one","status":"done"},
        {"body":"by cover","covers":["src/a.rs#f"]},
        "   ",
        {"body":"stays","covers":["nothing"]}]})"));
    EXPECT_EQ(p["sections"][0]["notes"].size(), 2u);
    ASSERT_EQ(p["sections"][1]["notes"].size(), 1u);
    EXPECT_EQ(p["sections"][1]["notes"][0]["id"], "n1");
    EXPECT_TRUE(p["sections"][2]["notes"].empty());
    ASSERT_EQ(p["notes"].size(), 1u);
    EXPECT_EQ(p["notes"][0]["id"], "n3") << "the blank note still used its index";
    // Open notes are counted across sections and page: own, by cover and stays. The one marked
    // done is left out.
    EXPECT_EQ(p["open_notes"], 3);
}

// The page's own state wins over its anchors, so Current gives fresh despite a gone anchor. An
// unknown word in anchor_state is not replaced by freshness; the state then comes from the
// anchors. A page_kind of 5 is passed over for kind, while updated does accept a number and gives
// "7".
TEST(DocsPage, StatusKindUpdatedAndState) {
    const struct {
        const char* raw;
        const char* status;
        // Held as Json so that a row can expect null as well as a string.
        Json kind;
        Json updated;
        const char* state;
    } cases[] = {
        {R"({"id":"p","status":"ARCHIVED","page_kind":5,"kind":" guide ","changed_at":"t1"})", "retired", "guide", "t1",
         "fresh"},
        {R"({"id":"p","curation":"Canonical","page_kind":"adr","updated":7})", "canonical", "adr", "7", "fresh"},
        {R"({"id":"p","status":"odd","anchor_state":"Current","anchors":[{"path":"a/b","state":"gone"}]})", "draft",
         nullptr, nullptr, "fresh"},
        {R"({"id":"p","anchor_state":"weird","freshness":"gone","anchors":[{"path":"a/b","state":"stale"}]})", "draft",
         nullptr, nullptr, "to_verify"},
        {R"({"id":"p","freshness":"gone","anchors":[{"path":"a/b"}]})", "draft", nullptr, nullptr, "gone"},
    };
    for (const auto& c : cases) {
        const Json p = page(PJ(c.raw));
        EXPECT_EQ(p["status"], c.status) << c.raw;
        EXPECT_EQ(p["kind"], c.kind) << c.raw;
        EXPECT_EQ(p["updated"], c.updated) << c.raw;
        EXPECT_EQ(p["anchor_state"], c.state) << c.raw;
    }
    const Json keyed = page(PJ(R"({"id":"p","freshness":"gone","anchors":[{"path":"a/b"}]})"));
    EXPECT_EQ(keyed["anchors"][0]["state"], "gone") << "an anchor without a state takes the page's";
}

// The sections are filled in order, and each mentions five equal anchors. The 20,000 copies are
// therefore used up after 20,000 / 5 = 4,000 sections, long before the last one is reached.
TEST(DocsPage, BoundsMarkThePageTruncated) {
    Json raw = {{"id", "big"}, {"sections", Json::array()}, {"anchors", Json::array()}};
    for (int i = 0; i < 5001; ++i) raw["sections"].push_back({{"heading", "H"}, {"text", "common.rs"}});
    for (int i = 0; i < 5; ++i) raw["anchors"].push_back({{"path", "common.rs"}});
    raw["anchors"].push_back({{"path", "src/only/last.rs"}});
    // Index 4999 is the last section that is kept. It is the only one to mention the last anchor,
    // so that anchor is in reach of the section limit but not of the copy limit.
    raw["sections"][4999]["text"] = "common.rs and src/only/last.rs";
    const Json p = page(raw);
    EXPECT_EQ(p["sections"].size(), 5000u);
    EXPECT_EQ(p["truncated"], true);
    std::size_t placed = 0;
    for (const auto& s : p["sections"]) placed += s["anchors"].size();
    EXPECT_EQ(placed, 20000u) << "at most 20,000 copies by mention";
    ASSERT_EQ(p["anchors"].size(), 1u) << "the anchor that got no copy stays on the page";
    EXPECT_EQ(p["anchors"][0]["path"], "src/only/last.rs");

    const Json small = page(PJ(R"({"id":"p","sections":[{"text":"x"}]})"));
    // The field is left out of a page that was not shortened, rather than set to false.
    EXPECT_FALSE(small.contains("truncated"));
}

}  // namespace
}  // namespace corvex::docs
