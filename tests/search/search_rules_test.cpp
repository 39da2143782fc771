// The project search's request checks, its pattern, its three readers of
// the companion's answer, the context windows and the sequence mark.
#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "search/search.hpp"
#include "support/fixtures.hpp"

namespace corvex::search {
namespace {

namespace fs = std::filesystem;

// Judged by their effect here, the three flags mean raw regex, case sensitive and whole word. A
// query that is no regex has its special characters escaped, and (?i) goes in front unless case
// counts.
TEST(SearchPattern, EscapesWrapsAndIgnoresCase) {
    EXPECT_EQ(pattern("a.b", false, false, false), "(?i)a\\.b");
    EXPECT_EQ(pattern("a.b", false, false, true), "(?i)\\b(?:a\\.b)\\b");
    EXPECT_EQ(pattern("a.b", true, true, false), "a.b");
    EXPECT_EQ(pattern("x(1)|[y]{2}^$*+?\\", false, true, false), "x\\(1\\)\\|\\[y\\]\\{2\\}\\^\\$\\*\\+\\?\\\\");
    EXPECT_EQ(pattern("a-b é", false, true, false), "a-b é");
}

TEST(SearchPaths, AcceptableAndNumbered) {
    // Two dots refuse a path only as a whole component, so ..a and ..b pass here while .. and
    // a/../b fail below.
    for (const char* ok : {"a.rs", "src/a.rs", "..a/b", "a/..b"}) EXPECT_TRUE(path_ok(ok)) << ok;
    for (std::string bad : {std::string(), std::string("/etc/x"), std::string("a/../b"), std::string(".."),
                            std::string("a\tb"), std::string(1024, 'a')})
        EXPECT_FALSE(path_ok(bad)) << bad;
    EXPECT_TRUE(path_ok(std::string(1023, 'a')));

    EXPECT_EQ(numbered(" 12| text |x"), (std::pair<std::uint64_t, std::string>{12, " text |x"}));
    EXPECT_EQ(numbered("+7|"), (std::pair<std::uint64_t, std::string>{7, ""}));
    // The last number is past the 64-bit maximum, 18446744073709551615, and is refused rather than
    // wrapped round.
    for (const char* bad : {"12 text", "+|x", "-|x", "-3|x", "1a|x", "99999999999999999999|x"})
        EXPECT_FALSE(numbered(bad)) << bad;
}

TEST(SearchNotes, TrimmedUniqueAndAtMostSix) {
    Found f;
    // Parentheses come off before the comparison, so (one) and one count once and () leaves
    // nothing to keep. Seven distinct notes remain, and the seventh finds the list full.
    for (const char* n : {"(one)", "one", "((two))", "()", "three", "four", "five", "six", "seven"}) f.note(n);
    EXPECT_EQ(f.notes, (std::vector<std::string>{"one", "two", "three", "four", "five", "six"}));
    Found g;
    g.note(std::string(300, 'n'));
    EXPECT_EQ(g.notes.at(0).size(), 200u);
}

// Gives parse_text a real folder, since it looks for files under the root to decide where a path
// ends.
class SearchText : public test::TempHomeTest {};

TEST_F(SearchText, LinesBecomeHitsScopesAndNotes) {
    // "a:1" is a real file name here, so the split lands after it.
    test::write_file(root() / "a:1", "x\n");
    const std::string answer =
        "src/a.rs:10 let x = 1;\n"
        "src/a.rs:12 fn go() \u2208 run@L9\n"
        "b.rs:3 text \u2208 two words@L4\n"
        "a:1:5 in the odd file\n"
        "c:7 x:9 tail\n"
        "d.rs:0 line zero\n"
        "  e.rs:4 indented\n"
        "/abs.rs:4 absolute\n"
        "(12 matches in 3 files)\n"
        "[hint] narrow it\n"
        "\u2500\u2500 src/a.rs\n"
        "4 matches in 1 file\n"
        "\n";
    Found f;
    parse_text(f, answer, root().string());
    ASSERT_EQ(f.files.size(), 4u);
    EXPECT_EQ(f.files[0].path, "src/a.rs");
    EXPECT_EQ(Json(f.files[0].hits).dump(),
              R"j([{"line":10,"text":"let x = 1;","scope":null},{"line":12,"text":"fn go()","scope":"run"}])j");
    EXPECT_EQ(f.files[1].path, "b.rs");
    EXPECT_EQ(f.files[1].hits[0]["scope"], nullptr) << "a name with a space is no scope";
    EXPECT_EQ(f.files[1].hits[0]["text"], "text \u2208 two words@L4");
    EXPECT_EQ(f.files[2].path, "a:1");
    EXPECT_EQ(f.files[2].hits[0]["line"], 5);
    EXPECT_EQ(f.files[3].path, "c") << "no file named by any split: the first one";
    EXPECT_EQ(f.files[3].hits[0]["line"], 7);
    EXPECT_EQ(f.files[3].hits[0]["text"], "x:9 tail");
    EXPECT_EQ(f.notes, (std::vector<std::string>{"d.rs:0 line zero", "e.rs:4 indented", "/abs.rs:4 absolute",
                                                 "12 matches in 3 files", "[hint] narrow it"}));
}

TEST(SearchSymbols, HeadersBodiesAndNotes) {
    std::string answer = "Found 2 symbols\n---\nFile: x\n\n"
                         "src/a.rs#go@L12 (+function, pub)\n";
    for (int i = 1; i <= 15; ++i) answer += std::to_string(11 + i) + "| line " + std::to_string(i) + "\n";
    answer += "not numbered\nsrc/b.rs#@L3\nlib/c.rs#Thing@L+7 (struct)\n  9| struct Thing;\n";
    Found f;
    parse_symbol(f, answer);
    ASSERT_EQ(f.files.size(), 3u);
    const Json& go = f.files[0].hits[0];
    EXPECT_EQ(go["line"], 12);
    EXPECT_EQ(go["text"], " line 1");
    EXPECT_EQ(go["scope"], "go");
    EXPECT_EQ(go["kind"], "function");
    EXPECT_EQ(go["snippet"].size(), 12u);
    EXPECT_EQ(f.files[1].hits[0]["text"], "") << "no body and no name";
    EXPECT_EQ(f.files[2].hits[0]["kind"], "struct)");
    EXPECT_EQ(f.files[2].hits[0]["line"], 7);
    EXPECT_EQ(f.notes, std::vector<std::string>{"Found 2 symbols"});
}

TEST(SearchSemantic, ResultsScoresAndTheIndexNote) {
    // A result runs from its Result line to the next line of dashes. The third is dropped because
    // its path climbs out of the project, and the kernel context heading ends the results, so
    // src/c.rs is not read as one.
    const std::string answer =
        "warning: index not built, falling back\n"
        "--- Result 1 (score: 0.82) ---\n"
        "src/a.rs :: parse_config [function] (L40-52)\n"
        "    fn parse_config() {\n"
        "\n"
        "    }\n"
        "--- Result 2 (score: nan) ---\n"
        "src/b.rs :: Loader\n"
        "--- Result 3 ---\n"
        "../x.rs :: escape [fn] (L1)\n"
        "--- kernel context ---\n"
        "src/c.rs :: ignored [fn] (L2)\n";
    Found f;
    parse_semantic(f, answer);
    ASSERT_EQ(f.files.size(), 2u);
    const Json& a = f.files[0].hits[0];
    EXPECT_EQ(a["line"], 40);
    EXPECT_EQ(a["kind"], "function");
    EXPECT_EQ(a["scope"], "parse_config");
    EXPECT_DOUBLE_EQ(a["score"].get<double>(), 0.82);
    EXPECT_EQ(a["snippet"], Json::parse(R"(["    fn parse_config() {","    }"])"));
    EXPECT_EQ(a["text"], "    fn parse_config() {");
    const Json& b = f.files[1].hits[0];
    // Without a line range the line falls back to 1, and without a body the text falls back to the
    // name.
    EXPECT_EQ(b["line"], 1);
    EXPECT_EQ(b["kind"], "");
    EXPECT_EQ(b["score"], nullptr) << "a score that is not finite";
    EXPECT_EQ(b["text"], "Loader");
    EXPECT_EQ(f.notes,
              std::vector<std::string>{"The semantic index is not built yet: these results match words, not meaning."});
}

TEST(SearchContext, WindowsMergeAndStartAtLineOne) {
    using W = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
    // A window is two lines either side of a hit: 10 gives 8-12 and 12 gives 10-14, which overlap
    // and become one.
    EXPECT_EQ(windows({12, 10}), (W{{8, 14}}));
    EXPECT_EQ(windows({1}), (W{{1, 3}}));
    EXPECT_EQ(windows({3, 20, 8}), (W{{1, 10}, {18, 22}})) << "3-5 and 6-10 touch";
    EXPECT_EQ(windows({2, 9}), (W{{1, 4}, {7, 11}}));
}

TEST(SearchMark, RaisedOnlyUpwardsUnderConcurrency) {
    // The mark is shared by the whole process, so the test counts from its present value instead
    // of assuming zero.
    const std::uint64_t base = LATEST.load() + 1000;
    std::vector<std::jthread> threads;
    for (std::uint64_t i = 0; i < 8; ++i) {
        threads.emplace_back([base, i] {
            // Eight threads of 200 steps run through 1600 numbers modulo 1000, so every offset
            // from 0 to 999 comes up and the highest is base + 999.
            for (std::uint64_t k = 0; k < 200; ++k) raise_latest(base + (i * 200 + k) % 1000);
        });
    }
    // Destroying a jthread joins it, so the raises are done before the mark is read.
    threads.clear();
    EXPECT_EQ(LATEST.load(), base + 999);
    raise_latest(base);
    EXPECT_EQ(LATEST.load(), base + 999) << "never lowered";
}

}  // namespace
}  // namespace corvex::search
