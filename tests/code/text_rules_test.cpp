// The editor's pure text rules: path confinement by text, the companion's
// answer helpers, revisions, exit markers, tree lines and the write answer.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/hash.hpp"
#include "code/gateway.hpp"
#include "code/paths.hpp"
#include "code/read.hpp"
#include "code/save.hpp"

namespace corvex::code {
namespace {

// Each path is judged against the root /p by its text alone, so none of these files has to exist.
TEST(EditorPaths, RelativePathsStayInsideByTheirText) {
    struct Case {
        std::string path;
        std::string want;  // a relative path, or "!" and the error
    };
    // "src/../a.rs" would end up inside the project, yet a ".." is refused wherever it stands.
    // "/p2/a.rs" shares its first letters with the root but not its first component. A path that
    // comes down to the root itself names no file, which is a different error from being outside.
    const Case cases[] = {
        {"./src/./a.rs", "src/a.rs"},
        {"  src/a.rs  ", "src/a.rs"},
        {"src//a.rs", "src/a.rs"},
        {"/p/src/a.rs", "src/a.rs"},
        {"/p/", "!No file."},
        {"src/../a.rs", "!This file is outside the project."},
        {"../a.rs", "!This file is outside the project."},
        {"/p2/a.rs", "!This file is outside the project."},
        {"/etc/passwd", "!This file is outside the project."},
        {".", "!No file."},
        {"./", "!No file."},
        {"", "!No file."},
    };
    for (const auto& c : cases) {
        auto got = rel_of("/p", c.path);
        // The mark chooses the expected outcome and is cut off before the messages are compared.
        if (c.want.starts_with('!')) {
            ASSERT_FALSE(got) << c.path;
            EXPECT_EQ(got.error().message, c.want.substr(1)) << c.path;
        } else {
            ASSERT_TRUE(got) << c.path << ": " << got.error().message;
            EXPECT_EQ(*got, c.want) << c.path;
        }
    }
    EXPECT_TRUE(within("/p/a", "/p"));
    // The root counts as within itself, and a slash at its end makes no difference.
    EXPECT_TRUE(within("/p", "/p/"));
    EXPECT_FALSE(within("/p2/a", "/p")) << "whole components, not a text prefix";
    EXPECT_FALSE(within("/", "/p"));
}

TEST(EditorGatewayText, NoticesRefusalsHeadersAndBoundaries) {
    // The notice runs to the first blank line, and later blank lines belong to the body. Without a
    // blank line its end is unknown, so the whole text is kept.
    EXPECT_EQ(strip_notice("[CONTEXT STALE] files moved\nsee\n\nbody\n\nmore"), "body\n\nmore");
    EXPECT_EQ(strip_notice("[CONTEXT STALE] no blank line\nbody"), "[CONTEXT STALE] no blank line\nbody");
    EXPECT_EQ(strip_notice("plain\n\ntext"), "plain\n\ntext");

    // Leading labels are peeled off one after another: "error:", "-32000:", "path:" and "ERROR:"
    // all go, and the first line of the rest remains. "x-1:" is not such a label and stays. If
    // nothing is left, a fixed sentence stands in, and long text is cut to 240 characters.
    const std::pair<std::string, std::string> refusals[] = {
        {"  error: -32000: path: ERROR: Secrets stay hidden.\nsecond line", "Secrets stay hidden."},
        {"-: denied", "denied"},
        {"x-1: kept", "x-1: kept"},
        {"   \n\t ", "Corvex refused this file."},
        {"error:", "Corvex refused this file."},
        {"line one\r\nline two", "line one"},
        {std::string(300, 'a'), std::string(240, 'a')},
    };
    for (std::size_t i = 0; i < std::size(refusals); ++i)
        EXPECT_EQ(clean_refusal(refusals[i].first), refusals[i].second) << refusals[i].first;
    // Each accented letter takes two bytes in UTF-8, so 240 of them make 480 bytes. A cut by bytes
    // would stop at 240 and could split a letter.
    std::string accents;
    for (int i = 0; i < 300; ++i) accents += "\xC3\xA9";
    EXPECT_EQ(clean_refusal(accents).size(), 480u) << "240 characters, not bytes";

    auto h = gateway_header("[cor-vex gateway: 2 secrets withheld]\r\nline 1\nline 2");
    EXPECT_EQ(h.body, "line 1\nline 2");
    EXPECT_EQ(h.note, "Corvex withheld parts of this version (2 secrets withheld).");
    h = gateway_header("[cor-vex gateway: masked]  ");
    EXPECT_EQ(h.body, "");
    EXPECT_EQ(h.note, "Corvex withheld parts of this version (masked).");
    // Without its closing bracket the first line is not a header: it stays in the body and there
    // is no note.
    h = gateway_header("[cor-vex gateway: open\nbody");
    EXPECT_EQ(h.body, "[cor-vex gateway: open\nbody");
    EXPECT_FALSE(h.note);

    // The words are found in any letter case, while an ordinary "not found" error must not pass
    // for a refusal.
    EXPECT_TRUE(boundary_refusal("Blocked by POLICY rule 4"));
    EXPECT_TRUE(boundary_refusal("outside the Jail: /x"));
    EXPECT_FALSE(boundary_refusal("ERROR: path: not found: a.rs"));
}

TEST(EditorRevisions, CheckedBeforeAnyCall) {
    // Spaces around a revision are allowed, spaces inside it are not.
    for (const char* good : {"HEAD", "HEAD~1", "main^", "feature/x", "v1.2_3", "HEAD@{2}", " abc123 "})
        EXPECT_TRUE(revision_ok(good)) << good;
    // A leading dash would make git read the revision as an option. Quotes, semicolons and "$("
    // have a meaning in a shell, and a colon separates a revision from a path in git.
    for (const char* bad : {"", "   ", "-p", "--output=/tmp/x", "a b", "a'b", "a:b", "ma\xC3\xAFn", "a;b", "$(x)"})
        EXPECT_FALSE(revision_ok(bad)) << bad;
}

TEST(EditorShellAnswers, ExitMarkersDecideFailure) {
    struct Case {
        std::string text;
        bool failed;
    };
    // A marker counts only at the end of the text, with a trailing newline allowed, and only when
    // it holds a number other than zero. A sign is accepted. 99999999999 does not fit in 32 bits
    // and is treated like a marker without a number, so it is no failure.
    const Case cases[] = {
        {"fatal: bad object\n[exit:128]\n", true},
        {"out\n[exit:0]", false},
        {"out [exit:+3]", true},
        {"out [exit:-1]", true},
        {"out [exit:x]", false},
        {"out [exit:]", false},
        {"out [exit:99999999999]", false},
        {"[exit:1] then more", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(shell_failed(c.text), c.failed) << c.text;

    // The "cli" route loses exactly one newline at the end, so "a\n\n" keeps its first; the
    // "service" route keeps its text as it is.
    EXPECT_EQ(shell_output("a\n", "cli"), "a");
    EXPECT_EQ(shell_output("a\n", "service"), "a\n");
    EXPECT_EQ(shell_output("a\n\n", "cli"), "a\n");
    EXPECT_EQ(shell_output("a\n[exit:0]\n", "cli"), "a\n[exit:0]") << "a zero marker stays in the text";
    EXPECT_EQ(shell_output("a\n[exit:2]\n", "service"), std::nullopt);
    // Extra closing brackets do not hide the failure.
    EXPECT_EQ(shell_output("a\n[exit:2]]]", "cli"), std::nullopt);
}

TEST(EditorTreeLines, OneLevelOfTheCompanionsTree) {
    // A name ending in a slash is a folder, with or without a count; "(ab)" is no count, so that
    // line is dropped, while the empty "()" passes. Indented lines and names with a slash inside
    // lie deeper than one level. The .git folder is left out, but .hidden stays.
    const std::string text =
        "[tree /p]\n"
        "src/ (12)\n"
        "docs/\n"
        "notes/ (ab)\n"
        "README.md\n"
        ".hidden\n"
        ".git/\n"
        "/\n"
        "src/main.rs\n"
        "  nested.rs\n"
        "\tnested2.rs\n"
        "\u2500\u2500\u2500 more\n"
        "\u2026 3 more\n"
        "... cut\n"
        "--- listing ---\n"
        "lib/ ()\r\n"
        "ab\n";
    const Json got = tree_entries(text);
    // The entries keep the order of the text; folders are not moved to the front.
    const Json want = Json::parse(R"([{"name":"src","dir":true},{"name":"docs","dir":true},
        {"name":"README.md","dir":false},{"name":".hidden","dir":false},{"name":"lib","dir":true},
        {"name":"ab","dir":false}])");
    EXPECT_EQ(got, want) << got.dump();
}

TEST(EditorWriteAnswer, OnlyAWholeMatchingAnswerIsWritten) {
    using O = WriteOutcome;
    // Unconfirmed is the expected outcome wherever a write may have happened but the answer does
    // not prove it.
    const auto un = [](std::string s) { return O{O::Unconfirmed{std::move(s)}}; };
    struct Case {
        bool ok;
        std::string out, err;
        std::uint64_t sent;
        O want;
    };
    // Both ends are longer than what is shown. Cutting 200 characters first would leave the tab
    // among them and only 199 letters, so the expected 200 letters need the tab dropped before the
    // cut.
    const std::string tail250 = std::string(100, 'e') + "\t" + std::string(150, 'e');
    // The answer is found after progress lines, and its path may be spelled with "./". Bytes must
    // be a whole number of zero or more: 12.0 and -1 count as none reported. A good answer with a
    // failed exit stays unconfirmed, with the last error line as the reason. A refusal shows the
    // message, or the code if there is no message; a message that is not text gives "refused",
    // even with a code beside it.
    const Case cases[] = {
        {true, "progress 1\nprogress 2\n{\"kind\":\"client.fs_write\",\"path\":\"/p/a.txt\",\"bytes\":12}\n\n", "",
         12, O{O::Written{}}},
        {true, R"({"kind":"client.fs_write","path":"/p/./a.txt","bytes":0})", "", 0, O{O::Written{}}},
        {true, R"({"kind":"client.fs_write","path":"/p/a.txt","bytes":12.0})", "", 12,
         un("Corvex reports no bytes written; 12 were sent.")},
        {true, R"({"kind":"client.fs_write","path":"/p/a.txt","bytes":11})", "", 12,
         un("Corvex reports 11 bytes written; 12 were sent.")},
        {true, R"({"kind":"client.fs_write","path":"/p/a.txt","bytes":-1})", "", 12,
         un("Corvex reports no bytes written; 12 were sent.")},
        {true, R"({"kind":"client.fs_write","path":"/p/b.txt","bytes":12})", "", 12,
         un("Corvex's answer names another file.")},
        {true, R"({"kind":"client.fs_write","bytes":12})", "", 12, un("Corvex's answer names another file.")},
        {false, R"({"kind":"client.fs_write","path":"/p/a.txt","bytes":12})", "warn\nboom\n", 12,
         un("Corvex answered but ended with an error (boom).")},
        {true, "no json here", "first\n" + tail250, 12,
         un("Corvex gave no write answer (" + std::string(200, 'e') + ").")},
        {true, R"({"kind":"client.fs_read"})", "", 12, un("Corvex gave no write answer.")},
        {false, R"({"kind":"error","error":{"code":"forbidden"}})", "", 12,
         O{O::Refused{"Not saved. Corvex: forbidden"}}},
        {false, R"({"kind":"error","error":{"message":7,"code":"x"}})", "", 12,
         O{O::Refused{"Not saved. Corvex: refused"}}},
        {false, R"({"kind":"error","error":{"message":"disk full"}})", "", 12,
         O{O::Refused{"Not saved. Corvex: disk full"}}},
    };
    for (const auto& c : cases) {
        // Each answer is held against the same path, so only the reported path, the byte count,
        // the exit and the error text decide the outcome.
        EXPECT_EQ(client_answer(c.ok, c.out, c.err, "/p/a.txt", c.sent, false), c.want) << c.out << " | " << c.err;
    }
    EXPECT_EQ(hash(""), "cbf29ce484222325");
}

}  // namespace
}  // namespace corvex::code
