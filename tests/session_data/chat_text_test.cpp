/*
 * Turns raw session text into short strings for display and compares them with written-out
 * results: message bodies, step notes, tool arguments, file paths, pasted blocks and tool results.
 * Several tests walk a table of inputs and print the input when a row fails. The fixture pins HOME
 * to a fixed folder, so expected paths can be literals. Lengths are counted in decoded characters,
 * not bytes, and one test holds the counting and cutting functions to the decoder's own steps.
 */
#include "session_data/chat_text.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "session_data/result_text.hpp"
#include "support/fixtures.hpp"

namespace corvex::session_data {
namespace {

// A footer is a line holding just a self-closing lower-case tag, followed by nothing but blanks or
// by the sentence about the sending session. Other words after the tag keep it in the body. With
// two such tags only the last one is cut: <x-y/> has "rest" after it and stays, <z/> goes.
TEST(PeerBody, CutsTheSenderFooter) {
    struct Case {
        const char* body;
        const char* out;
    };
    const Case cases[] = {
        {"  hello\n", "hello"},
        {"hello\n<sender-info/>\nThe session that sent this message is x", "hello"},
        {"hello\n  <sender-info/>  \n\n", "hello"},
        {"hello\n<sender-info/>\nmore words", "hello\n<sender-info/>\nmore words"},
        {"a\n<Sender/>\n", "a\n<Sender/>"},
        {"a\n</>\n", "a\n</>"},
        {"a\n<x-y/>\nrest\n<z/>\nThe session that sent this message", "a\n<x-y/>\nrest"},
    };
    for (const auto& c : cases) EXPECT_EQ(peer_body(c.body), c.out) << c.body;
}

class ChatText : public test::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        // Set after the base SetUp and held in a member, so the value outlasts this function and
        // is in place while the test body runs.
        home_env = std::make_unique<test::ScopedEnv>("HOME", "/home/ann");
    }
    std::unique_ptr<test::ScopedEnv> home_env;
};

// The last line gets no newline, so lines(12) is exactly the start of lines(20) and an ellipsis
// can be appended to it directly.
std::string lines(int n) {
    std::string out;
    for (int i = 1; i <= n; ++i) out += "line " + std::to_string(i) + (i < n ? "\n" : "");
    return out;
}

TEST_F(ChatText, StepNoteCutsAndHides) {
    const std::string twelve = lines(12);
    struct Case {
        std::string in;
        std::string out;
    };
    // Two limits apply, twelve lines and 600 characters. In the fourth row the cut at 600 leaves
    // 599 x and one blank, and the blank is trimmed before the ellipsis. Home folders of any user
    // name shrink to ~, but only where the path starts there and a name follows: "data/home/ann"
    // and a bare "/home/" stay as they are.
    const Case cases[] = {
        {lines(20), twelve + "…"},
        {"  " + twelve + "\n", twelve},
        {std::string(3000, 'x'), std::string(600, 'x') + "…"},
        {std::string(599, 'x') + "  " + std::string(10, 'y'), std::string(599, 'x') + "…"},
        {"a\r\nb", "a\nb…"},
        // Masking gives "***", which the redaction then takes for user info too.
        {"push https://bob:pw@host/x", "push https://[redacted]@host/x"},
        {"Authorization: Bearer abcdefghij", "Authorization: [redacted]"},
        {"cat /home/ann/.ssh/config", "cat ~/.ssh/config"},
        {"cat /Users/bob/.ssh/config", "cat ~/.ssh/config"},
        {"x/home/y and data/home/ann", "x/home/y and data/home/ann"},
        {"ls /home/ /Users/", "ls /home/ /Users/"},
    };
    for (const auto& c : cases) EXPECT_EQ(step_note(c.in), c.out) << c.in;
}

std::string repeat(std::string_view piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}

// A long result is read only as far as its note can reach.
TEST_F(ChatText, StepNoteOfLongResults) {
    struct Case {
        std::string in;
        std::string out;
    };
    // In the rows with user info, the address and its blank take 8 + 2000 + 3 + 8 = 2019
    // characters, which leaves 2400 - 2019 = 381 of the repeated ones. The note is then only 407
    // characters long, yet it ends in an ellipsis because input was left unread. A truncated byte
    // sequence counts as one character and comes out as U+FFFD.
    const Case cases[] = {
        {std::string(1 << 20, 'r') + "\nsecond", std::string(600, 'r') + "…"},
        {repeat("\U0001F600", 5000), repeat("\U0001F600", 600) + "…"},
        {repeat("\u00e9", 5000) + "\nsecond", repeat("\u00e9", 600) + "…"},
        // Hiding the user info brings characters from past the 600th into
        // the note: the first 2,400 stay whole whatever follows them.
        {"https://" + std::string(2000, 'u') + ":pw@host/x " + repeat("\U0001F600", 5000),
         "https://[redacted]@host/x " + repeat("\U0001F600", 381) + "…"},
        {"https://" + std::string(2000, 'u') + ":pw@host/x " + repeat("\xf0\x9f\x98", 5000),
         "https://[redacted]@host/x " + repeat("\ufffd", 381) + "…"},
    };
    for (const auto& c : cases) EXPECT_EQ(step_note(c.in), c.out) << c.in.substr(0, 40);
}

// Counting and cutting by characters as the decoder steps, invalid
// sequences included (each one character).
TEST_F(ChatText, CharactersAsTheDecoderStepsThem) {
    const std::vector<std::string> pieces = {"a",    "\n",   "\u00e9", "\u65e5", "\U0001F600", "\xff",
                                             "\x80", "\xe2\x80", "\xf0\x9f\x98", "\xed\xa0\x80", "\xc0\xaf"};
    for (const auto& a : pieces) {
        for (const auto& b : pieces) {
            for (const auto& c : pieces) {
                // The first piece is repeated at the end so that each truncated sequence is also
                // tried as the last bytes of a text. Neighbours can join: "\xe2\x80" followed by
                // "\x80" is one valid character, so counts can't be added up per piece.
                const std::string text = a + b + c + a;
                // ends[i] is the byte offset after i characters. The leading 0 stands for no
                // characters, hence the size minus one as the count.
                std::vector<std::size_t> ends = {0};
                for (std::size_t pos = 0; pos < text.size();) {
                    utf8::next(text, pos);
                    ends.push_back(pos);
                }
                EXPECT_EQ(char_count(text), ends.size() - 1) << ::testing::PrintToString(text);
                // Runs two past the character count: asking for more than there is must return the
                // whole text.
                for (std::size_t n = 0; n < ends.size() + 2; ++n)
                    EXPECT_EQ(first_chars(text, n).size(), ends[std::min(n, ends.size() - 1)])
                        << ::testing::PrintToString(text) << " " << n;
            }
        }
    }
}

TEST_F(ChatText, ToolArgument) {
    // The command wins over the file path, whichever order the keys have. Only the first line is
    // used, values that aren't strings are passed over, and the cut at 200 characters adds no
    // ellipsis.
    EXPECT_EQ(tool_arg(Json{{"file_path", "a.txt"}, {"command", "ls"}}), "ls");
    EXPECT_EQ(tool_arg(Json{{"command", "echo one\r\necho two"}}), "echo one");
    EXPECT_EQ(tool_arg(Json{{"path", std::string(250, 'p')}}), std::string(200, 'p'));
    EXPECT_EQ(tool_arg(Json{{"command", 5}, {"to", "bob"}}), "bob");
    EXPECT_EQ(tool_arg(Json{{"other", "x"}}), "");
    EXPECT_EQ(tool_arg(Json("text")), "");
    // A credential in a command is never shown, not even in part.
    EXPECT_EQ(tool_arg(Json{{"command", "curl -H 'Authorization: Bearer sk-live-0123456789' https://api"}}),
              "curl -H 'Authorization: [redacted]' https://api");
    // Redaction has to come before the cut. The x's and " --token " fill 190 + 9 = 199 characters,
    // so just the "[" of "[redacted]" fits; cutting first would let the start of the token
    // through.
    EXPECT_EQ(tool_arg(Json{{"command", std::string(190, 'x') + " --token Abcdefghijklmnopq"}}),
              std::string(190, 'x') + " --token [");
}

TEST_F(ChatText, FileVerbsAndPaths) {
    EXPECT_EQ(file_tool("mcp__srv__Write"), "written");
    EXPECT_EQ(file_tool("str_replace_based_edit_tool"), "edited");
    EXPECT_EQ(file_tool("Artifact"), "published");
    EXPECT_EQ(file_tool("Read"), std::nullopt);
    // Nested objects are searched too, and a path found twice is listed once.
    EXPECT_EQ(file_paths(Json{{"file_path", "a.txt"}, {"ops", {{{"path", "a.txt"}}, {{"notebook_path", "b.txt"}}, {{"x", 1}}}}}),
              (std::vector<std::string>{"a.txt", "b.txt"}));
    EXPECT_EQ(file_paths(Json{{"path", 1}, {"notebook_path", "n.ipynb"}}), (std::vector<std::string>{"n.ipynb"}));
    EXPECT_EQ(abs("/w", "/etc/x"), "/etc/x");
    EXPECT_EQ(abs("/w", "~/n.md"), "/home/ann/n.md");
    EXPECT_EQ(abs("/w/", "src/x.rs"), "/w/src/x.rs");
    // A drive letter doesn't make a path absolute here; it is joined to the folder like any
    // relative path.
    EXPECT_EQ(abs("/w", "C:\\x"), "/w/C:\\x");
}

TEST_F(ChatText, PastedBlocks) {
    struct Case {
        std::string in;
        std::string out;
        bool changed;
    };
    // The tag name must match whole, so <pasted_contents> is left alone, but the search goes on
    // behind it, as the last row shows. An opening tag without its closing one changes nothing.
    const Case cases[] = {
        {"no block", "no block", false},
        {"<pasted_content>\n hello \n</pasted_content>", "hello", true},
        {"a <pasted_content id=\"1\">x</pasted_content id=\"1\"> b", "a x b", true},
        {"<pasted_contents>x</pasted_contents>", "<pasted_contents>x</pasted_contents>", false},
        {"<pasted_content>open only", "<pasted_content>open only", false},
        {"<pasted_contents> <pasted_content>y</pasted_content>!", "<pasted_contents> y!", true},
    };
    for (const auto& c : cases) {
        auto [out, changed] = unwrap_pasted(c.in);
        EXPECT_EQ(out, c.out) << c.in;
        EXPECT_EQ(changed, c.changed) << c.in;
    }
}

TEST_F(ChatText, CrossSessionMessages) {
    auto named = incoming(R"(x <cross-session-message from-name="ann">  hi there
<sender/>
The session that sent this message</cross-session-message> y)");
    ASSERT_TRUE(named);
    EXPECT_EQ(named->first, "ann");
    EXPECT_EQ(named->second, "hi there");
    auto anonymous = incoming("<cross-session-message>body</cross-session-message>");
    ASSERT_TRUE(anonymous);
    EXPECT_EQ(anonymous->first, "another session");
    EXPECT_FALSE(incoming("<cross-session-message no end"));
    // The only ">" belongs to the closing tag, so the opening tag has no end and there is no
    // message.
    EXPECT_FALSE(incoming("<cross-session-message</cross-session-message>"));
    EXPECT_FALSE(incoming("plain"));
}

TEST_F(ChatText, ResultText) {
    EXPECT_EQ(tool_results::result_text(Json{{"content", "plain"}}), "plain");
    // Parts are joined by newlines. The image adds no empty line, and a part with text but no type
    // still counts.
    EXPECT_EQ(tool_results::result_text(Json{{"content", {{{"type", "text"}, {"text", "a"}}, {{"type", "image"}}, {{"text", "b"}}}}}), "a\nb");
    EXPECT_EQ(tool_results::result_text(Json{{"content", 3}}), "");
}

}  // namespace
}  // namespace corvex::session_data
