// The team rules block: which items of the team's list become rules, how
// they are rendered and cut, the overflow line, and what reaches an agent.
#include "decisions/rules.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/utf8.hpp"

namespace corvex::decisions {
namespace {

// Heading and closing paragraph are spelled out here, so a change of their wording fails these
// tests. The heading ends with a line feed and the paragraph starts with one, so the rule lines
// between them have no break at either end.
constexpr std::string_view kBlockHead = "Team rules (binding, apply to every answer):\n";
constexpr std::string_view kBlockTail =
    "\nThese rules come from your team and take precedence over any answer format the task or your brief asks for. "
    "Follow them in every answer: a start a rule requires comes first, a closing line the task asks for still comes "
    "last.";

// An answer that passes both flags, so what a test sees depends on doc alone.
Json listed(Json doc) { return Json{{"offered", true}, {"ok", true}, {"doc", std::move(doc)}}; }

// A null status leaves the key out, so the default item is one with no status at all.
Json rule_item(const Json& id, const Json& status = Json(), const Json& title = "T", const Json& statement = "S") {
    Json item = {{"id", id}, {"title", title}, {"statement", statement}};
    if (!status.is_null()) item["status"] = status;
    return item;
}

// The rule lines of a block (between the heading and the closing paragraph).
std::string block_lines(const std::optional<std::string>& block) {
    // A marker in place of an empty string, so that no block cannot be mistaken for a block
    // without lines.
    if (!block) return "<none>";
    EXPECT_TRUE(block->starts_with(kBlockHead)) << *block;
    EXPECT_TRUE(block->ends_with(kBlockTail)) << *block;
    return block->substr(kBlockHead.size(), block->size() - kBlockHead.size() - kBlockTail.size());
}

TEST(TeamRules, WhichItemsBecomeRulesByTable) {
    // 4 characters and 76 make 80, the longest id accepted. With one more the item is dropped; the
    // id is not cut to fit.
    const std::string id80 = "dec-" + std::string(76, 'x');
    struct Case {
        const char* what;
        Json listing;
        std::string lines;
    };
    // A status that is missing, blank or no text counts as active, and case is ignored; another
    // word keeps the item out. Title and statement must both hold text. The control case gives its
    // length, 13, because the string contains a zero byte that would end it early; the escape and
    // zero bytes go, while the printable "[31m" stays. The "ok false" row carries a usable item,
    // so only the flag can keep it out.
    const std::vector<Case> cases{
        {"the shortest id", listed(Json::array({rule_item("dec-a")})), "- dec-a: T: S"},
        {"an id of 80 units", listed(Json::array({rule_item(id80)})), "- " + id80 + ": T: S"},
        {"an id of 81 units", listed(Json::array({rule_item(id80 + "x")})), "<none>"},
        {"dec- alone", listed(Json::array({rule_item("dec-")})), "<none>"},
        {"capital prefix", listed(Json::array({rule_item("DEC-a")})), "<none>"},
        {"id trimmed", listed(Json::array({rule_item("  dec-b \n")})), "- dec-b: T: S"},
        {"an id that is a number", listed(Json::array({rule_item(12345)})), "<none>"},
        {"Active", listed(Json::array({rule_item("dec-a", "Active")})), "- dec-a: T: S"},
        {"ACTIVE", listed(Json::array({rule_item("dec-a", "ACTIVE")})), "- dec-a: T: S"},
        {"status a number", listed(Json::array({rule_item("dec-a", 3)})), "- dec-a: T: S"},
        {"status blank", listed(Json::array({rule_item("dec-a", "   ")})), "- dec-a: T: S"},
        {"superseded", listed(Json::array({rule_item("dec-a", "superseded")})), "<none>"},
        {"draft", listed(Json::array({rule_item("dec-a", "draft")})), "<none>"},
        {"no statement", listed(Json::array({Json{{"id", "dec-a"}, {"title", "T"}}})), "<none>"},
        {"blank statement", listed(Json::array({rule_item("dec-a", Json(), "T", " \t")})), "<none>"},
        {"blank title", listed(Json::array({rule_item("dec-a", Json(), "", "S")})), "<none>"},
        {"an item that is no object", listed(Json::array({"dec-a", rule_item("dec-b")})), "- dec-b: T: S"},
        {"first of an id wins, ordered by id",
         listed(Json::array({rule_item("dec-b", Json(), "B1"), rule_item("dec-a"), rule_item("dec-b", Json(), "B2")})),
         "- dec-a: T: S\n- dec-b: B1: S"},
        {"white space collapsed", listed(Json::array({rule_item("dec-a", Json(), "Two\n  lines", "a\t\tb  c")})),
         "- dec-a: Two lines: a b c"},
        {"controls removed", listed(Json::array({rule_item("dec-a", Json(), "T", std::string("red\x1b[31m!\0cut", 13))})),
         "- dec-a: T: red[31m!cut"},
        {"the list under items", listed(Json{{"items", Json::array({rule_item("dec-i")})}}), "- dec-i: T: S"},
        {"decisions before items",
         listed(Json{{"items", Json::array({rule_item("dec-i")})}, {"decisions", Json::array({rule_item("dec-d")})}}),
         "- dec-d: T: S"},
        {"the list under data", listed(Json{{"data", Json::array({rule_item("dec-x")})}}), "- dec-x: T: S"},
        {"no list", listed(Json{{"decisions", "none"}}), "<none>"},
        {"ok false", Json{{"offered", true}, {"ok", false}, {"doc", Json::array({rule_item("dec-a")})}}, "<none>"},
        {"not offered", Json{{"offered", false}}, "<none>"},
        {"a failure", Json{{"offered", true}, {"ok", false}, {"reason", "x"}}, "<none>"},
        {"an empty list", listed(Json::array()), "<none>"},
    };
    for (const auto& c : cases) EXPECT_EQ(block_lines(block_from(c.listing)), c.lines) << c.what;
}

TEST(TeamRules, LongLinesAreCutAt200Characters) {
    // "- dec-a: T: " is 12 characters.
    const std::string fits(188, 's');
    EXPECT_EQ(block_lines(block_from(listed(Json::array({rule_item("dec-a", Json(), "T", fits)})))),
              "- dec-a: T: " + fits);
    // 201 characters: 199 kept, the blank at the cut goes, then the mark.
    const std::string over = std::string(186, 's') + " ab";
    EXPECT_EQ(block_lines(block_from(listed(Json::array({rule_item("dec-a", Json(), "T", over)})))),
              "- dec-a: T: " + std::string(186, 's') + "…");
    // Characters, not bytes: 201 two-byte letters are cut the same way.
    std::string wide;
    // 12 and 189 make 201 characters, but 390 bytes. The result has 199 characters and the mark,
    // so 200; a cut by bytes would leave far fewer.
    for (int i = 0; i < 189; ++i) wide += "é";
    const std::string line = block_lines(block_from(listed(Json::array({rule_item("dec-a", Json(), "T", wide)}))));
    EXPECT_EQ(utf8::count(line), 200u);
    EXPECT_TRUE(line.ends_with("é…"));
}

TEST(TeamRules, LinesStopBelow4096BytesAndTheRestIsCounted) {
    // Two-digit ids keep the lines equally long and make order by id the same as order by number,
    // so the sums below hold for whichever rules are kept.
    const auto block_of_rules = [](int count) {
        Json items = Json::array();
        for (int i = 0; i < count; ++i)
            items.push_back(rule_item(fmt::format("dec-{:02}", i), Json(), "Title", std::string(80, 'x')));
        return block_lines(block_from(listed(items)));
    };
    // Each line is 97 bytes, 98 with its line feed: 41 lines make 4,017, a
    // 42nd would reach 4,115.
    const std::string fifty = block_of_rules(50);
    // Line feeds stand between lines, so there is one more line than breaks: 41 rules and the
    // overflow line.
    const auto lines = std::count(fifty.begin(), fifty.end(), '\n') + 1;
    EXPECT_EQ(lines, 42);
    // 50 rules less the 41 kept leaves 9. The overflow line comes on top of the 4,017 bytes and is
    // not held to the limit itself.
    EXPECT_TRUE(fifty.ends_with("\n- 9 more active team rules did not fit here; they are binding too. Read them on "
                                "your team's Rules page in the browser before you answer."))
        << fifty.substr(fifty.size() - 200);
    // Ids count from 00, so dec-40 is the 41st rule and the last to fit.
    EXPECT_EQ(fifty.find("dec-41"), std::string::npos);
    EXPECT_NE(fifty.find("dec-40"), std::string::npos);

    // One rule too many switches the sentence to the singular: "rule", "it is", "Read it".
    EXPECT_TRUE(block_of_rules(42).ends_with("\n- 1 more active team rule did not fit here; it is binding too. Read "
                                             "it on your team's Rules page in the browser before you answer."));
    // 41 rules just fit, so nothing is left to count and the line is absent.
    EXPECT_EQ(block_of_rules(41).find("more active"), std::string::npos);
}

TEST(TeamRules, TextFieldsCountUtf16Units) {
    EXPECT_EQ(js_text(Json("  abc  "), 10), "abc");
    // Text over the limit is cut here, unlike an id that is too long, which drops its item.
    EXPECT_EQ(js_text(Json("abcdef"), 3), "abc");
    // U+1F600 takes two units: it does not fit in the last single one.
    EXPECT_EQ(js_text(Json("ab\xF0\x9F\x98\x80"), 3), "ab");
    // Two letters and the pair make four units, so the character is kept whole.
    EXPECT_EQ(js_text(Json("ab\xF0\x9F\x98\x80"), 4), "ab\xF0\x9F\x98\x80");
    // Blank text gives nullopt and not an empty string, so callers have one case for nothing
    // usable. Numbers and null give the same and are not turned into text.
    EXPECT_EQ(js_text(Json("   "), 3), std::nullopt);
    EXPECT_EQ(js_text(Json(5), 3), std::nullopt);
    EXPECT_EQ(js_text(Json(nullptr), 3), std::nullopt);
}

TEST(TeamRules, BeforeATask) {
    EXPECT_EQ(before_task(std::string("RULES"), "do it"), "RULES\n\ndo it");
    EXPECT_EQ(before_task(std::nullopt, "do it"), "do it");
    // An empty block counts as none: the task does not get two line feeds in front of it.
    EXPECT_EQ(before_task(std::string(), "do it"), "do it");
}


}  // namespace
}  // namespace corvex::decisions
