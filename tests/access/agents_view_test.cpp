/*
 * Exercises the functions that turn program output, credential files and sign-in URLs into what
 * the agent list shows. Most tests stream the input into the failure message, so a failing row
 * names itself. Only the credentials test writes files, under a temporary home. Desktop calls are
 * recorded and program lookups are lambdas, so no browser opens.
 */
#include "access/agents_view.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/fixtures.hpp"
#include "support/recording_desktop.hpp"

namespace corvex::access {
namespace {

namespace fs = std::filesystem;

TEST(AccessAgentsView, CompanionLists) {
    // An agent may come as an object or as an array by position: id, name, installed, a null here,
    // then version.
    auto list = parse_agents(R"({"kind": "agents.list", "agents": [
        {"id": "claude", "name": "Claude Code", "installed": true, "corvex": {"hooks": "installed", "x": 1}},
        ["codex", "Codex CLI", false, null, "1.2.3"]]})");
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].sign_in.state, "");
    EXPECT_EQ((*list)[0].corvex.hooks, "installed");
    EXPECT_EQ((*list)[1].version, "1.2.3");
    // Comparing the dump fixes the key order too: absent members are written as null, and the
    // unknown x is dropped.
    EXPECT_EQ((*list)[0].to_json()["corvex"].dump(),
              R"({"mcp":null,"hooks":"installed","proxy":null,"mode":null,"coverage":null})");
    // One bad entry refuses the whole list, be it a missing installed, a repeated key, a string
    // for a boolean or an array for corvex.
    const std::vector<std::string> refused = {
        R"({"kind": "agents.list", "agents": [{"id": "claude", "name": "Claude Code"}]})",
        R"({"kind": "agents.other", "agents": []})",
        R"({"kind": "agents.list"})",
        R"({"kind": "agents.list", "agents": [{"id": "a", "id": "b", "name": "n", "installed": true}]})",
        R"({"kind": "agents.list", "agents": [{"id": "a", "name": "n", "installed": "yes"}]})",
        R"({"kind": "agents.list", "agents": [{"id": "a", "name": "n", "installed": true, "corvex": [1]}]})",
        "not json",
    };
    for (const auto& text : refused) EXPECT_FALSE(parse_agents(text)) << text;
}

TEST(AccessAgentsView, VersionWords) {
    // 12 has no dot and gives none, while leading v letters and commas are stripped: v,vv2.10,
    // becomes 2.10. The row 2.0-beta gives none rather than a shortened 2.0.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"tool v1.2.3 (build 7)", "1.2.3"}, {"2.0-beta", std::nullopt}, {"1.2.3.x", "1.2.3.x"},
        {"12", std::nullopt},               {"codex-cli 0.46.0\n", "0.46.0"}, {"v,vv2.10,", "2.10"},
        {"", std::nullopt},
    };
    for (const auto& [out, version] : cases) EXPECT_EQ(version_of(out), version) << out;
}

class AccessCreds : public test::TempHomeTest {};

TEST_F(AccessCreds, FilledCredentialFiles) {
    // In JSON one filled value at any depth is enough: 0 and false count as filled, null and the
    // empty string do not. Other text needs a line that is neither blank nor a comment.
    const std::vector<std::pair<std::string, bool>> cases = {
        {R"({"token": ""})", false}, {R"({"token": "  x "})", true}, {"false", true},  {"null", false},
        {R"({"a": [null, {"b": 0}]})", true}, {"# only\n\n  # comments\r\n", false}, {"KEY=v\n", true},
    };
    for (const auto& [text, filled] : cases) {
        test::write_file(root() / "cred", text);
        EXPECT_EQ(creds_present(root() / "cred"), filled) << text;
    }
    EXPECT_FALSE(creds_present(root() / "missing"));

    test::write_file(home() / ".codex" / "auth.json", R"({"key": "v"})");
    std::vector<AgentInfo> list(3);
    list[0].id = "codex";
    list[0].sign_in.state = "unknown";
    list[1].id = "claude";
    list[1].sign_in.state = "unknown";
    list[2].id = "codex";
    list[2].sign_in.state = "signed_out";
    // A file only settles an unknown state: the second agent has no file here and stays unknown,
    // and the third keeps signed_out although the codex file exists.
    sign_in_from_files(list, home());
    EXPECT_EQ(list[0].sign_in.state, "signed_in");
    EXPECT_EQ(list[0].sign_in.evidence, "credentials_file");
    EXPECT_EQ(list[1].sign_in.state, "unknown");
    EXPECT_EQ(list[2].sign_in.state, "signed_out");
}

TEST(AccessAgentsView, AccountLines) {
    EXPECT_EQ(codex_account("x\nLogged in using ChatGPT\r\n"), "your ChatGPT account");
    EXPECT_EQ(codex_account("Logged in using an API key"), "an OpenAI API key");
    EXPECT_EQ(codex_account("  Logged in using API key  "), "an OpenAI API key");
    EXPECT_EQ(codex_account("Logged in using SSO"), "SSO");
    EXPECT_EQ(codex_account("Not logged in"), std::nullopt);
    auto claude = [](const char* text) { return claude_account(Json::parse(text)); };
    EXPECT_EQ(claude(R"({"loggedIn": true, "email": " a@b.c ", "subscriptionType": "max"})"), "a@b.c (Max)");
    EXPECT_EQ(claude(R"({"loggedIn": true, "email": "a@b.c", "subscriptionType": " "})"), "a@b.c");
    EXPECT_EQ(claude(R"({"loggedIn": true})"), std::nullopt);
    // loggedIn must be the boolean true; the string gives no account even with an email.
    EXPECT_EQ(claude(R"({"loggedIn": "true", "email": "a@b.c"})"), std::nullopt);
}

TEST(AccessAgentsView, SignInLinks) {
    // The host must equal one allowed for that agent, over https, with no port, user part,
    // capitals or white space. The same host opens for opencode but not for copilot, and a longer
    // host that starts with claude.ai is refused.
    const std::vector<std::tuple<std::string, std::string, bool>> cases = {
        {"opencode", "https://auth.openai.com/log-in?x=1", true},
        {"copilot", "https://auth.openai.com/log-in", false},
        {"claude", "https://claude.ai/login", true},
        {"claude", "http://claude.ai/login", false},
        {"claude", "https://claude.ai:443/login", false},
        {"claude", "https://me@claude.ai/login", false},
        {"claude", "https://Claude.ai/login", false},
        {"claude", "https://claude.ai/log in", false},
        {"claude", "https://claude.ai/log\tin", false},
        {"claude", "https://claude.ai.evil.example/", false},
        {"codex", "https://auth.openai.com#frag", true},
        {"aider", "https://claude.ai/", false},
    };
    for (const auto& [agent, url, opened] : cases) {
        test::RecordingDesktop desktop;
        auto r = open_sign_in(agent, url, desktop);
        EXPECT_EQ(r.has_value(), opened) << agent << " " << url;
        if (opened) {
            EXPECT_EQ(desktop.calls, std::vector<std::string>{"open_url " + url});
        } else {
            EXPECT_EQ(r.error().message, kNotSignInPage);
            EXPECT_TRUE(desktop.calls.empty());
        }
    }
}

TEST(AccessAgentsView, ProtocolReadiness) {
    auto make = [](std::string id, bool installed) {
        AgentInfo a;
        a.id = std::move(id);
        a.installed = installed;
        // Preset so the checks can tell a reason that was cleared from one left alone.
        a.acp_missing = "stale";
        return a;
    };
    std::vector<AgentInfo> list = {make("codex", true), make("gemini", true), make("copilot", false), make("claude", true)};
    AcpLookups none{[](const std::string&) { return false; }, [](const std::string&) { return false; }, true};
    mark_acp_ready(list, none);
    EXPECT_EQ(list[0].acp_ready, false);
    EXPECT_EQ(list[0].acp_missing, "Needs the Codex bridge");
    EXPECT_EQ(list[0].acp_setup, "available");
    EXPECT_EQ(list[1].acp_missing, "Needs gemini on the login PATH");
    // An agent that is not installed is not ready but gets no reason, and the preset one is
    // cleared.
    EXPECT_EQ(list[2].acp_ready, false);
    EXPECT_EQ(list[2].acp_missing, std::nullopt);
    EXPECT_EQ(list[3].acp_ready, std::nullopt);  // not a protocol agent: untouched
    EXPECT_EQ(list[3].acp_missing, "stale");
    none.can_set_up = false;
    mark_acp_ready(list, none);
    EXPECT_EQ(list[0].acp_setup, "needs_node");
    // The second lookup alone makes codex ready, even with set-up impossible, and the reason from
    // the earlier passes goes.
    AcpLookups bridge{[](const std::string&) { return false; }, [](const std::string&) { return true; }, false};
    mark_acp_ready(list, bridge);
    EXPECT_EQ(list[0].acp_ready, true);
    EXPECT_EQ(list[0].acp_missing, std::nullopt);
}

}  // namespace
}  // namespace corvex::access
