#include "session_data/chat_text.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "session_data/tool_results.hpp"
#include "support/fixtures.hpp"

namespace corvex::session_data {
namespace {

class ChatText : public test::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        home_env = std::make_unique<test::ScopedEnv>("HOME", "/home/ann");
    }
    std::unique_ptr<test::ScopedEnv> home_env;
};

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

TEST_F(ChatText, ToolArgument) {
    EXPECT_EQ(tool_arg(Json{{"file_path", "a.txt"}, {"command", "ls"}}), "ls");
    EXPECT_EQ(tool_arg(Json{{"command", "echo one\r\necho two"}}), "echo one");
    EXPECT_EQ(tool_arg(Json{{"path", std::string(250, 'p')}}), std::string(200, 'p'));
    EXPECT_EQ(tool_arg(Json{{"command", 5}, {"to", "bob"}}), "bob");
    EXPECT_EQ(tool_arg(Json{{"other", "x"}}), "");
    EXPECT_EQ(tool_arg(Json("text")), "");
    // A credential in a command is never shown, not even in part.
    EXPECT_EQ(tool_arg(Json{{"command", "curl -H 'Authorization: Bearer sk-live-0123456789' https://api"}}),
              "curl -H 'Authorization: [redacted]' https://api");
    EXPECT_EQ(tool_arg(Json{{"command", std::string(190, 'x') + " --token Abcdefghijklmnopq"}}),
              std::string(190, 'x') + " --token [");
}

TEST_F(ChatText, FileVerbsAndPaths) {
    EXPECT_EQ(file_tool("mcp__srv__Write"), "written");
    EXPECT_EQ(file_tool("str_replace_based_edit_tool"), "edited");
    EXPECT_EQ(file_tool("Artifact"), "published");
    EXPECT_EQ(file_tool("Read"), std::nullopt);
    EXPECT_EQ(file_paths(Json{{"file_path", "a.txt"}, {"ops", {{{"path", "a.txt"}}, {{"notebook_path", "b.txt"}}, {{"x", 1}}}}}),
              (std::vector<std::string>{"a.txt", "b.txt"}));
    EXPECT_EQ(file_paths(Json{{"path", 1}, {"notebook_path", "n.ipynb"}}), (std::vector<std::string>{"n.ipynb"}));
    EXPECT_EQ(abs("/w", "/etc/x"), "/etc/x");
    EXPECT_EQ(abs("/w", "~/n.md"), "/home/ann/n.md");
    EXPECT_EQ(abs("/w/", "src/x.rs"), "/w/src/x.rs");
    EXPECT_EQ(abs("/w", "C:\\x"), "/w/C:\\x");
}

TEST_F(ChatText, PastedBlocks) {
    struct Case {
        std::string in;
        std::string out;
        bool changed;
    };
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
    EXPECT_FALSE(incoming("<cross-session-message</cross-session-message>"));
    EXPECT_FALSE(incoming("plain"));
}

TEST_F(ChatText, ResultText) {
    EXPECT_EQ(tool_results::result_text(Json{{"content", "plain"}}), "plain");
    EXPECT_EQ(tool_results::result_text(Json{{"content", {{{"type", "text"}, {"text", "a"}}, {{"type", "image"}}, {{"text", "b"}}}}}), "a\nb");
    EXPECT_EQ(tool_results::result_text(Json{{"content", 3}}), "");
}

}  // namespace
}  // namespace corvex::session_data
