/*
 * Pins the agent catalogue as callers see it: the full JSON answer, the lookup by id, and the
 * command lines and arguments built from a profile. The expected profiles are written out as text,
 * so a change to a name, a flag or the order shows up as a mismatch. Other tests compare the
 * profiles with the model access tables and check the quoting of shell words. The last ones cover
 * the companion server's entry and the events that count as hook-only. The tests only read, and
 * none depends on another.
 */
#include "agents/catalog.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/command_runner.hpp"
#include "access_tables/tables.hpp"
#include "agents/hook_events.hpp"

namespace corvex::agents {
namespace {

// The whole answer of agent_profiles, one profile per line.
constexpr const char* kCatalogue[] = {
    R"({"id":"claude","name":"Claude Code","driver":"claude-pty","launch":{"binary":"claude","args":["--session-id","{id}"],"resume_args":["--resume","{id}"],"env":[],"model_args":["--model","{model}"],"adapter":null,"tui_resume":[]},"attach":{"mcp":true,"hooks":"claude-settings","proxy":true,"agent_hooks":"governor","setup_key":"claude","guide":true},"caps":{"chat":true,"approvals":true,"resume":true,"terminal":true,"queen":true},"sign_in":["claude","auth","login"],"key_env":["ANTHROPIC_API_KEY"],"warning":null})",
    R"({"id":"codex","name":"Codex CLI","driver":"acp","launch":{"binary":"codex-acp","args":[],"resume_args":[],"env":[["INITIAL_AGENT_MODE","read-only"]],"model_args":[],"adapter":"@agentclientprotocol/codex-acp","tui_resume":["codex","resume","{id}"]},"attach":{"mcp":true,"hooks":"","proxy":true,"agent_hooks":"governor","setup_key":"codex","guide":true},"caps":{"chat":true,"approvals":true,"resume":true,"terminal":true,"queen":true},"sign_in":["codex","login"],"key_env":["OPENAI_API_KEY","CODEX_API_KEY"],"warning":null})",
    R"({"id":"copilot","name":"GitHub Copilot CLI","driver":"acp","launch":{"binary":"copilot","args":["--acp"],"resume_args":[],"env":[],"model_args":[],"adapter":null,"tui_resume":["copilot","--resume={id}"]},"attach":{"mcp":true,"hooks":"","proxy":false,"agent_hooks":"governor","setup_key":"copilot","guide":true},"caps":{"chat":true,"approvals":true,"resume":true,"terminal":true,"queen":true},"sign_in":["copilot","login"],"key_env":[],"warning":null})",
    R"({"id":"gemini","name":"Gemini CLI","driver":"acp","launch":{"binary":"gemini","args":["--experimental-acp"],"resume_args":[],"env":[],"model_args":[],"adapter":null,"tui_resume":["gemini","--resume","{id}"]},"attach":{"mcp":true,"hooks":"","proxy":true,"agent_hooks":"governor","setup_key":"gemini","guide":true},"caps":{"chat":true,"approvals":true,"resume":true,"terminal":true,"queen":true},"sign_in":["gemini"],"key_env":["GEMINI_API_KEY"],"warning":null})",
    R"({"id":"cursor","name":"Cursor CLI","driver":"acp","launch":{"binary":"cursor-agent","args":["acp"],"resume_args":[],"env":[],"model_args":[],"adapter":null,"tui_resume":["cursor-agent","--resume={id}"]},"attach":{"mcp":true,"hooks":"","proxy":false,"agent_hooks":"governor","setup_key":"cursor","guide":true},"caps":{"chat":true,"approvals":true,"resume":true,"terminal":true,"queen":true},"sign_in":["cursor-agent","login"],"key_env":[],"warning":null})",
    R"({"id":"opencode","name":"OpenCode","driver":"acp","launch":{"binary":"opencode","args":["acp"],"resume_args":[],"env":[],"model_args":[],"adapter":null,"tui_resume":["opencode","--session","{id}"]},"attach":{"mcp":true,"hooks":"","proxy":true,"agent_hooks":"","setup_key":"opencode","guide":true},"caps":{"chat":true,"approvals":true,"resume":true,"terminal":true,"queen":true},"sign_in":["opencode","auth","login"],"key_env":["ANTHROPIC_API_KEY","OPENAI_API_KEY"],"warning":null})",
    R"({"id":"goose","name":"Goose","driver":"acp","launch":{"binary":"goose","args":["acp"],"resume_args":[],"env":[],"model_args":[],"adapter":null,"tui_resume":["goose","session","--resume","--session-id","{id}"]},"attach":{"mcp":true,"hooks":"","proxy":false,"agent_hooks":"","setup_key":"goose","guide":true},"caps":{"chat":true,"approvals":true,"resume":true,"terminal":true,"queen":true},"sign_in":["goose","configure"],"key_env":[],"warning":null})",
    R"({"id":"qwen","name":"Qwen Code","driver":"acp","launch":{"binary":"qwen","args":["--acp"],"resume_args":[],"env":[],"model_args":[],"adapter":null,"tui_resume":["qwen","--resume","{id}"]},"attach":{"mcp":true,"hooks":"","proxy":true,"agent_hooks":"","setup_key":"qwen","guide":true},"caps":{"chat":true,"approvals":false,"resume":true,"terminal":true,"queen":false},"sign_in":["qwen"],"key_env":["OPENAI_API_KEY"],"warning":"Runs tools without asking for approval"})",
    R"({"id":"cline","name":"Cline CLI","driver":"acp","launch":{"binary":"cline","args":["--acp"],"resume_args":[],"env":[],"model_args":[],"adapter":null,"tui_resume":["cline","--id","{id}"]},"attach":{"mcp":true,"hooks":"","proxy":false,"agent_hooks":"enforce","setup_key":"cline","guide":true},"caps":{"chat":true,"approvals":true,"resume":true,"terminal":true,"queen":true},"sign_in":["cline","auth"],"key_env":[],"warning":null})",
    R"({"id":"droid","name":"Droid","driver":"acp","launch":{"binary":"droid","args":["exec","--output-format","acp"],"resume_args":[],"env":[],"model_args":[],"adapter":null,"tui_resume":["droid","--resume","{id}"]},"attach":{"mcp":true,"hooks":"","proxy":false,"agent_hooks":"","setup_key":null,"guide":true},"caps":{"chat":true,"approvals":true,"resume":true,"terminal":true,"queen":true},"sign_in":["droid"],"key_env":[],"warning":null})",
    R"({"id":"kiro","name":"Kiro CLI","driver":"acp","launch":{"binary":"kiro-cli","args":["acp"],"resume_args":[],"env":[],"model_args":[],"adapter":null,"tui_resume":["kiro-cli","chat","--resume-id","{id}"]},"attach":{"mcp":true,"hooks":"","proxy":false,"agent_hooks":"enforce","setup_key":"kiro","guide":true},"caps":{"chat":true,"approvals":true,"resume":true,"terminal":true,"queen":true},"sign_in":["kiro-cli","login"],"key_env":[],"warning":null})",
    R"({"id":"aider","name":"Aider","driver":"terminal","launch":{"binary":"aider","args":[],"resume_args":["--restore-chat-history"],"env":[],"model_args":[],"adapter":null,"tui_resume":[]},"attach":{"mcp":false,"hooks":"","proxy":false,"agent_hooks":"","setup_key":null,"guide":false},"caps":{"chat":false,"approvals":false,"resume":true,"terminal":true,"queen":false},"sign_in":[],"key_env":[],"warning":null})",
};

using fakes::run_command;

// Joins the lines into one JSON array and compares it with the dumped answer as plain text. The
// order of the profiles and of the keys inside them therefore counts, and an added profile needs
// its line at the right place.
TEST(AgentCatalogue, ProfilesCommandAnswersTheTwelveProfilesExactly) {
    std::string expected = "[";
    for (const char* line : kCatalogue) {
        // The string holds just the opening bracket before the first profile, so a size above 1
        // means that a profile precedes this one and a comma is due.
        if (expected.size() > 1) expected += ',';
        expected += line;
    }
    expected += ']';
    auto answer = run_command("agent_profiles", Json::object());
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->dump(), expected);
}

// Every profile takes its name, sign-in words and key variables from model
// access's tables (Claude Code's name is its own), terminal profiles too, while
// the launch table alone gives the rest.
TEST(AgentCatalogue, ProfilesTakeTheirNamesAndKeysFromModelAccessTables) {
    const auto all = profiles();
    // Stops here when the count is off; with an empty list the loops below would pass without
    // checking anything.
    ASSERT_EQ(all.size(), 12u);
    for (const auto& p : all) {
        const access_tables::CatalogFacts facts = access_tables::catalog_facts(p.id);
        // For Claude Code the name is fixed in the test, while its sign-in words and key variables
        // are still compared with the tables.
        EXPECT_EQ(p.name, p.id == "claude" ? std::string("Claude Code") : facts.name) << p.id;
        EXPECT_EQ(p.sign_in, facts.sign_in) << p.id;
        EXPECT_EQ(p.key_env, facts.key_env) << p.id;
    }
    // The tables know every profile: none is left named by its bare id.
    for (const auto& p : all) EXPECT_NE(p.name, p.id) << p.id;
    // The binary differs from the id, which shows that it comes from the launch data and not from
    // the id or the name.
    EXPECT_EQ(profile("codex")->launch.binary, "codex-acp");
}

TEST(AgentCatalogue, ProfileIdsAreMatchedExactly) {
    // The assertion also protects the next line, which dereferences the result. Lookup neither
    // folds case nor trims, so "Claude" and "codex " find nothing.
    ASSERT_TRUE(profile("codex"));
    EXPECT_EQ(profile("codex")->name, "Codex CLI");
    EXPECT_FALSE(profile("Claude"));
    EXPECT_FALSE(profile("codex "));
    EXPECT_FALSE(profile(""));
}

// A line is built by putting the id into the profile's tui_resume words, also inside a word:
// --resume={id} with s1 becomes --resume=s1. There is no line when the profile has no such words,
// as for claude and aider, when the agent is unknown, or when the id is not acceptable.
TEST(AgentCatalogue, TuiLinesQuoteOnlyWhatNeedsIt) {
    struct Case {
        const char* agent;
        const char* id;
        std::optional<std::string> line;
    };
    // The accepted ids start with a letter or digit and go on with letters, digits, dots, colons,
    // underscores or hyphens. A leading hyphen could be read as an option by the agent's program.
    // Ids with a slash, blank, quote or dollar sign give no line at all instead of a quoted one.
    const Case cases[] = {
        {"goose", "abc-1", "goose session --resume --session-id abc-1"},
        {"copilot", "s1", "copilot --resume=s1"},
        {"codex", "019a:x_y.z", "codex resume 019a:x_y.z"},
        {"kiro", "A9", "kiro-cli chat --resume-id A9"},
        {"claude", "abc", std::nullopt},
        {"aider", "abc", std::nullopt},
        {"nobody", "abc", std::nullopt},
        {"goose", "", std::nullopt},
        {"goose", "-x", std::nullopt},
        {"goose", "_x", std::nullopt},
        {"goose", "a/b", std::nullopt},
        {"goose", "a b", std::nullopt},
        {"goose", "a'b", std::nullopt},
        {"goose", "a$(x)", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(agent_tui_line(c.agent, c.id), c.line) << c.agent << " / " << c.id;
    }
}

// The command has three outcomes: the line as a JSON string, null with success when the agent has
// no line, and an error when a required key is absent. A caller has to tell the last two apart.
TEST(AgentCatalogue, TuiLineCommandAnswersTextOrNull) {
    auto line = run_command("agent_tui_line", Json{{"agent", "goose"}, {"id", "abc-1"}});
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, Json("goose session --resume --session-id abc-1"));
    auto none = run_command("agent_tui_line", Json{{"agent", "claude"}, {"id", "abc-1"}});
    ASSERT_TRUE(none);
    // The empty optional of agent_tui_line reaches the caller as JSON null, not as an error.
    EXPECT_TRUE(none->is_null());
    auto missing = run_command("agent_tui_line", Json{{"agent", "goose"}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message,
              "invalid args `id` for command `agent_tui_line`: command agent_tui_line missing required key id");
}

// A word made only of harmless characters is returned unchanged. A single other character puts the
// whole word in single quotes, in which a POSIX shell expands nothing.
TEST(AgentCatalogue, PosixWordsAreQuotedAsOneWord) {
    EXPECT_EQ(posix_word("--resume=s1"), "--resume=s1");
    // Lists the punctuation that passes without quotes. Adding a character that the shell treats
    // specially would change what a pasted line does.
    EXPECT_EQ(posix_word("a-_./=:@%+,Z9"), "a-_./=:@%+,Z9");
    EXPECT_EQ(posix_word("a b"), "'a b'");
    // A single quote cannot stand inside single quotes, so the quoting is closed, an escaped quote
    // is added and the quoting opens again. In the shell the result reads 'it'\''s'; the doubled
    // backslash belongs to the C++ literal.
    EXPECT_EQ(posix_word("it's"), "'it'\\''s'");
    EXPECT_EQ(posix_word("$HOME"), "'$HOME'");
    // Without the pair of quotes an empty word would vanish from the command line and the words
    // after it would move up.
    EXPECT_EQ(posix_word(""), "''");
}

TEST(AgentCatalogue, ModelArgumentsOnlyForClaudeWithAModel) {
    auto claude = *profile("claude");
    // The profile's model_args are --model and {model}, and the placeholder is replaced by the
    // given name. An empty model gives no arguments at all, so the flag is never left with an
    // empty value.
    EXPECT_EQ(model_args(claude, "opus"), (std::vector<std::string>{"--model", "opus"}));
    EXPECT_TRUE(model_args(claude, "").empty());
    // Not trimmed: a blank model is still a model.
    EXPECT_EQ(model_args(claude, " "), (std::vector<std::string>{"--model", " "}));
    // The codex profile has no model_args, so a given model adds nothing to its command line.
    EXPECT_TRUE(model_args(*profile("codex"), "opus").empty());
}

TEST(AgentCatalogue, GuidedClaudeAndCompanionServer) {
    // The answer follows the flag passed in: without it Claude is not guided.
    EXPECT_FALSE(claude_guided(false));
    EXPECT_TRUE(claude_guided(true));
    McpServer server = corvex_mcp();
    // The whole entry is compared, so args and env have to be empty here; a session's own
    // variables are added by the start, not by this function.
    EXPECT_EQ(server, (McpServer{.name = "cor-vex", .command = "cor-vex", .args = {}, .env = {}}));
}

// The kind has to match in full: subagent_started shares its beginning with subagent_start and
// still fails. The message plays no part, as an empty one and "x" both pass, and the other event
// types tried here do not count.
TEST(AgentCatalogue, HookOnlyHoldsForWholeSubagentKindsOnly) {
    EXPECT_TRUE(hook_only(ev::Notice{.kind = "subagent_start", .message = ""}));
    EXPECT_TRUE(hook_only(ev::Notice{.kind = "subagent_stop", .message = "x"}));
    EXPECT_FALSE(hook_only(ev::Notice{.kind = "subagent_started", .message = ""}));
    EXPECT_FALSE(hook_only(ev::Notice{.kind = "role", .message = ""}));
    EXPECT_FALSE(hook_only(ev::TurnEnd{}));
    EXPECT_FALSE(hook_only(ev::Exit{}));
}

}  // namespace
}  // namespace corvex::agents
