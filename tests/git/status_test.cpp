#include "git/status.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json_parse.hpp"

namespace corvex::git {
namespace {

using namespace std::string_literals;

// Records joined with NUL terminators, as `-z` writes them.
std::string z(std::initializer_list<std::string> records) {
    std::string out;
    for (const auto& r : records) out += r + '\0';
    return out;
}

TEST(StatusEntries, EmptyInputKeepsTheInitialBranch) {
    auto s = status_entries("");
    EXPECT_EQ(s.branch.dump(), R"j({"head":null,"oid":null,"upstream":null,"ahead":0,"behind":0})j");
    EXPECT_TRUE(s.files.empty());
}

TEST(StatusEntries, HeaderRecords) {
    struct Case {
        std::string input;
        std::string branch;
    };
    const Case cases[] = {
        {z({"# branch.oid (initial)", "# branch.head main"}),
         R"j({"head":"main","oid":"(initial)","upstream":null,"ahead":0,"behind":0})j"},
        {z({"# branch.oid abc123", "# branch.head (detached)", "# branch.upstream"}),
         R"j({"head":"(detached)","oid":"abc123","upstream":"","ahead":0,"behind":0})j"},
        {z({"# branch.upstream origin/main", "# branch.ab +3 -0"}),
         R"j({"head":null,"oid":null,"upstream":"origin/main","ahead":3,"behind":0})j"},
        {z({"# branch.ab +x -2", "# branch.unknown 1"}),
         R"j({"head":null,"oid":null,"upstream":null,"ahead":0,"behind":2})j"},
        {z({"# branch.ab +1 -1 +5"}), R"j({"head":null,"oid":null,"upstream":null,"ahead":5,"behind":1})j"},
    };
    for (const auto& c : cases) EXPECT_EQ(status_entries(c.input).branch.dump(), c.branch) << c.input;
}

TEST(StatusEntries, FileRecords) {
    const std::string o = "100644 100644 100644 1111111 2222222 ";
    struct Case {
        std::string input;
        std::string files;
    };
    const Case cases[] = {
        {z({"1 .M N... " + o + "dir/a file.txt"}),
         R"j([{"submodule":false,"nest":false,"path":"dir/a file.txt","orig":null,"x":".","y":"M","staged":false,"unstaged":true,"untracked":false,"conflict":false}])j"},
        {z({"1 A. N... " + o + "a", "1 MM SC.. " + o + "b"}),
         R"j([{"submodule":false,"nest":false,"path":"a","orig":null,"x":"A","y":".","staged":true,"unstaged":false,"untracked":false,"conflict":false},)j"
         R"j({"submodule":true,"nest":false,"path":"b","orig":null,"x":"M","y":"M","staged":true,"unstaged":true,"untracked":false,"conflict":false}])j"},
        {z({"2 R. N... " + o + "R100 new name", "old name", "? u"}),
         R"j([{"submodule":false,"nest":false,"path":"new name","orig":"old name","x":"R","y":".","staged":true,"unstaged":false,"untracked":false,"conflict":false},)j"
         R"j({"path":"u","orig":null,"x":"?","y":"?","staged":false,"unstaged":true,"untracked":true,"conflict":false,"submodule":false,"nest":false}])j"},
        // Too few fields: skipped, and its original path is still consumed.
        {z({"2 R. N... R100 x", "? taken as orig", "? real/"}),
         R"j([{"path":"real/","orig":null,"x":"?","y":"?","staged":false,"unstaged":true,"untracked":true,"conflict":false,"submodule":false,"nest":true}])j"},
        {"2 R. N... " + o + "R100 last",
         R"j([{"submodule":false,"nest":false,"path":"last","orig":null,"x":"R","y":".","staged":true,"unstaged":false,"untracked":false,"conflict":false}])j"},
        {z({"u AA N... 100644 100644 100644 100644 1 2 3 both"}),
         R"j([{"path":"both","orig":null,"x":"U","y":"U","staged":false,"unstaged":true,"untracked":false,"conflict":true,"submodule":false,"nest":false}])j"},
        {z({"1 .M N... 100644 100644 100644 1 2", "?nospace", "! ignored", "11 .M x", "x y"}), "[]"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(status_entries(c.input).files.dump(), c.files) << c.input;
        EXPECT_EQ(status_text(c.input).files, c.files) << c.input;
    }
}

// The overview writes its entries without building them: the text must be
// the built value's, byte for byte, for every name git can print.
TEST(StatusEntries, WrittenTextIsTheBuiltValuesText) {
    const std::string o = "100644 100644 100644 1111111 2222222 ";
    const std::string names[] = {
        "plain",  "quote\"d",       "back\\slash", "tab\there",    "line\nend", "cr\rbell\a",    "\x01\x1f\x7f",
        "\b\f",  "caf\xc3\xa9",  "bad\xff\xfe", "cut\xe2\x82", "emoji \xf0\x9f\x98\x80", "/slash/",
    };
    for (const auto& n : names) {
        const std::string input = z({"# branch.oid abc", "# branch.head " + n, "1 .M N... " + o + n,
                                     "2 RM S.M. " + o + "C50 " + n, "was " + n, "? " + n,
                                     "u UU SCM. 100644 100644 100644 100644 1 2 3 " + n});
        const auto built = status_entries(input);
        const auto written = status_text(input);
        ASSERT_EQ(built.files.size(), 4u) << n;
        EXPECT_EQ(written.files, built.files.dump()) << n;
        EXPECT_EQ(written.branch, built.branch) << n;
        auto back = parse_json(written.files);
        ASSERT_TRUE(back) << n;
        EXPECT_EQ(*back, built.files) << n;
    }
    EXPECT_EQ(status_text("").files, "[]");
}

// Git's output comes in pieces cut anywhere: inside a record, a character,
// between a rename and its original path, on a NUL. Read piece by piece it
// must answer what the whole output does.
TEST(StatusEntries, PiecesReadAsTheWhole) {
    const std::string o = "100644 100644 100644 1111111 2222222 ";
    const std::string inputs[] = {
        z({"# branch.oid abc", "# branch.head caf\xc3\xa9", "# branch.ab +2 -1", "1 .M N... " + o + "a b",
           "2 R. N... " + o + "R100 new \xf0\x9f\x98\x80", "old \xff name", "? dir/", "1 .M N... " + o + "z"}),
        "2 R. N... " + o + "R100 last",
        z({"2 R. N... " + o + "R100 renamed"}),
        z({"u UU N... 100644 100644 100644 100644 1 2 3 both", "? u"}) + "? unterminated",
    };
    auto pieces = [](std::string_view input, std::initializer_list<size_t> cuts) {
        StatusTextReader reader;
        size_t at = 0;
        for (size_t cut : cuts) {
            reader.feed(input.substr(at, cut - at));
            at = cut;
        }
        reader.feed(input.substr(at));
        return std::move(reader).finish();
    };
    for (const auto& input : inputs) {
        const auto whole = status_text(input);
        ASSERT_NE(whole.files, "[]") << input;
        for (size_t a = 0; a <= input.size(); ++a) {
            for (size_t b : {a, std::min(a + 1, input.size()), std::min(a + 7, input.size()), input.size()}) {
                const auto got = pieces(input, {a, b});
                ASSERT_EQ(got.files, whole.files) << "cut at " << a << ", " << b << " of " << input;
                ASSERT_EQ(got.branch, whole.branch) << "cut at " << a << ", " << b;
            }
        }
        StatusTextReader bytes;
        for (char c : input) bytes.feed(std::string_view(&c, 1));
        EXPECT_EQ(std::move(bytes).finish().files, whole.files);
    }
}

TEST(StatusEntries, ShortXyFieldIsDots) {
    EXPECT_EQ(entry("", "N...", "p", std::nullopt)["x"], ".");
    EXPECT_EQ(entry("M", "N...", "p", std::nullopt)["y"], ".");
}

}  // namespace
}  // namespace corvex::git
