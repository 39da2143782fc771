// The test-command conflict resolver: its table of conflict shapes, the test
// line reader, the union of commands, and a real git merge that leaves two
// test lines in conflict.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json_parse.hpp"
#include "forges/mr_update.hpp"
#include "support/fixtures.hpp"

namespace corvex::mr_update {
namespace resolver_test {

namespace t = corvex::test;

// A package.json whose scripts hold one conflict between `ours` and `theirs`
// lines (given whole, without their line ends).
std::string conflicted(const std::string& ours, const std::string& theirs, const std::string& end = "\n") {
    // The lint line follows the conflict, so the chosen test line needs its comma for the result
    // to be JSON. The line end is used for the markers too, which makes the whole text CRLF when
    // asked.
    return "{" + end + "  \"scripts\": {" + end + "<<<<<<< HEAD" + end + ours + end + "=======" + end + theirs + end +
           ">>>>>>> main" + end + "    \"lint\": \"eslint\"" + end + "  }" + end + "}" + end;
}

// The same text as above with the markers and both sides replaced by one line, so an equal result
// also proves that everything around the conflict was left alone.
std::string resolved(const std::string& line, const std::string& end = "\n") {
    return "{" + end + "  \"scripts\": {" + end + line + end + "    \"lint\": \"eslint\"" + end + "  }" + end + "}" + end;
}

// In the rows that resolve, a command only theirs has goes right after the one before it that both
// share, or to the front if there is none. With ours "a && b" and theirs "a && c && b", c follows
// a; with ours "lint && test" and theirs "build && test", build comes first.
TEST(UnionTestList, ConflictShapesTable) {
    struct Case {
        std::string name;
        std::string text;
        // Empty means the resolver declines the whole text: it never hands back a half-resolved
        // file.
        std::optional<std::string> result;
    };
    const std::string ours_lint = R"(    "test": "lint && test",)";
    // Sides that differ in comma or indent are declined, since no single line would be true to
    // both. Stray, missing or ancestor markers are declined as well, and so is a result that does
    // not parse, as in the last row, where the merged line itself would be fine.
    const Case cases[] = {
        {"union keeps ours order", conflicted(ours_lint, R"(    "test": "build && test",)"),
         resolved(R"(    "test": "build && lint && test",)")},
        {"theirs inserted where it matched", conflicted(R"(    "test": "a && b",)", R"(    "test": "a && c && b",)"),
         resolved(R"(    "test": "a && c && b",)")},
        {"identical sides", conflicted(ours_lint, ours_lint), resolved(ours_lint)},
        {"comma on one side only", conflicted(ours_lint, R"(    "test": "build && test")"), std::nullopt},
        {"different indents", conflicted(ours_lint, "\t\"test\": \"build\","), std::nullopt},
        {"two lines on one side", conflicted(ours_lint + "\n    \"x\": \"y\",", R"(    "test": "b",)"),
         std::nullopt},
        {"not a test line", conflicted(R"(    "build": "a",)", R"(    "build": "b",)"), std::nullopt},
        {"escapes read and written back",
         conflicted(R"(    "test": "echo \"hi\" && a\\b",)", R"(    "test": "c",)"),
         resolved(R"(    "test": "c && echo \"hi\" && a\\b",)")},
        {"CRLF ends kept", conflicted(ours_lint, R"(    "test": "x",)", "\r\n"),
         resolved(R"(    "test": "x && lint && test",)", "\r\n")},
        {"no conflict at all", resolved(ours_lint), std::nullopt},
        {"common ancestor section",
         "{\n<<<<<<< a\n  \"test\": \"a\"\n||||||| base\n  \"test\": \"o\"\n=======\n  \"test\": \"b\"\n>>>>>>> b\n}\n",
         std::nullopt},
        {"separator outside a conflict", "{\n=======\n}\n", std::nullopt},
        {"end marker outside a conflict", resolved(ours_lint) + ">>>>>>> x\n", std::nullopt},
        {"unclosed conflict", "{\n<<<<<<< a\n  \"test\": \"a\"\n=======\n  \"test\": \"b\"\n", std::nullopt},
        {"result is not JSON", "scripts:\n<<<<<<< a\n  \"test\": \"a\"\n=======\n  \"test\": \"b\"\n>>>>>>> b\n",
         std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(union_test_list(c.text), c.result) << c.name;
}

TEST(TestLine, ReadsTheLineForm) {
    // The fields are the decoded command, the indent as written, whether a comma follows, and the
    // line end. Spaces around the comma are allowed and not kept, and a last line without an end
    // gives an empty one.
    EXPECT_EQ(test_line("\t \"test\":   \"a && b\" ,  \r\n"), (TestLine{"a && b", "\t ", true, "\r\n"}));
    EXPECT_EQ(test_line("\"test\":\"x\""), (TestLine{"x", "", false, ""}));
    EXPECT_EQ(test_line("  \"test\": \"\\u00e9\\n\"\n"), (TestLine{"\xc3\xa9\n", "  ", false, "\n"}));
    // The form is strict up to the colon: another case of the key or a space before the colon is
    // enough to decline. So is a value that is not a string, or text after it.
    for (const std::string bad : {"", "\n", "   \n", "  \"Test\": \"x\"\n", "  \"test\" : \"x\"\n",
                                  "  \"test\": x\n", "  \"test\": 1\n", "  \"test\": \"x\" y\n"})
        EXPECT_FALSE(test_line(bad)) << bad;
}

TEST(JsonString, EscapesAsWritten) {
    const std::string text = std::string("q\"b\\\b\f\n\r\t") + '\x01' + "\x1f" + "\xc3\xa9/";
    const std::string written = json_string(text);
    EXPECT_EQ(written, "\"q\\\"b\\\\\\b\\f\\n\\r\\t\\u0001\\u001f\xc3\xa9/\"");
    EXPECT_EQ(parse_json(written)->get<std::string>(), text);
}

TEST(UnionTestList, ResolvesARealMergeConflict) {
    t::TempDir dir;
    const auto git = [&](const std::string& script) { return t::sh(script, dir.path()); };
    // The conflict style is pinned because a diff3 setting on the computer would add the ancestor
    // section, which the resolver declines.
    git("git init -q -b main . && git config user.email t@t && git config user.name t && "
        "git config merge.conflictStyle merge");
    const auto package = [](const std::string& test) {
        return "{\n  \"name\": \"p\",\n  \"scripts\": {\n    \"test\": \"" + test +
               "\",\n    \"lint\": \"eslint .\"\n  }\n}\n";
    };
    t::write_file(dir / "package.json", package("jest"));
    git("git add -A && git commit -q -m base && git checkout -q -b feature");
    t::write_file(dir / "package.json", package("tsc && jest"));
    git("git commit -q -am ours && git checkout -q main");
    t::write_file(dir / "package.json", package("jest && playwright test"));
    git("git commit -q -am theirs && git checkout -q feature");
    // git merge exits with an error on a conflict, which is the wanted state here, so the status
    // is swallowed.
    git("git merge main >/dev/null 2>&1 || true");
    const std::string text = t::read_file(dir / "package.json");
    // Had the merge gone through or not run at all, the rest would test nothing.
    ASSERT_NE(text.find("<<<<<<<"), std::string::npos) << text;
    const auto out = union_test_list(text);
    ASSERT_TRUE(out) << text;
    // Both sides share jest: tsc from ours stays in front of it, and playwright test from theirs
    // follows it.
    EXPECT_EQ(*out, package("tsc && jest && playwright test"));
    ASSERT_TRUE(parse_json(*out));
}

}  // namespace resolver_test
}  // namespace corvex::mr_update
