/*
 * Checks what a Claude session on another computer is given: the settings, the environment and the
 * report that explains them. The first tests call remote_proxy_plan alone, which turns the host's
 * proxy check, the settings found there and the session's id and role into environment pairs and a
 * reason. The later ones pass a full set of facts to claude_remote, whose result carries such a
 * proxy decision beside the hooks, the MCP server and the mode. They start from host_facts, a host
 * where everything is in order, and change only the facts under test.
 */
#include "attach/remote.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "attach/existing.hpp"

namespace corvex::attach {
namespace {

namespace fs = std::filesystem;

const HostProxyCheck kVerified{.why = {}, .verified = true, .port = 4444, .retry = false};

// ---- the proxy decision on a host

TEST(RemoteProxyPlan, RowsByTable) {
    struct Case {
        const char* row;
        HostProxyCheck check;
        std::optional<std::string> base;
        bool custom;
        std::string session;
        std::string value;
        // Three separate answers: in R5 the calls go through the proxy while on is false, because
        // the tokens cannot be counted for the session.
        bool on, retry, through;
        std::string why;
    };
    const std::string tail = " Claude goes to its provider directly with its own sign-in.";
    const std::string ok = "Model calls go through the verified Corvex proxy on b1 (http://127.0.0.1:4444), with this "
                           "session's id and role (coder), so tokens are counted per session. Claude keeps its own "
                           "sign-in.";
    const std::vector<Case> cases{
        {"R1 retry", {.why = "the proxy did not answer", .verified = false, .port = 4444, .retry = true}, {}, false,
         "ws-7", "Not via proxy", false, true, false, "No verified Corvex proxy on b1: the proxy did not answer." + tail},
        {"R1 no retry", {.why = "no companion", .verified = false, .port = 0, .retry = false}, {}, true, "ws-7",
         "Not via proxy", false, false, false, "No verified Corvex proxy on b1: no companion." + tail},
        {"R2", kVerified, {}, false, "ws 7", "Not via proxy", false, false, false,
         "This session has no id Corvex can attribute." + tail},
        {"R2 too long", kVerified, {}, false, std::string(129, 'a'), "Not via proxy", false, false, false,
         "This session has no id Corvex can attribute." + tail},
        {"R3 other port", kVerified, "http://127.0.0.1:5555", false, "ws-7", "Not via proxy", false, false, false,
         "Claude's settings on b1 set ANTHROPIC_BASE_URL to http://127.0.0.1:5555, which wins over the Corvex proxy." +
             tail},
        {"R3 no port", kVerified, "https://127.0.0.1:4444", false, "ws-7", "Not via proxy", false, false, false,
         "Claude's settings on b1 set ANTHROPIC_BASE_URL to https://127.0.0.1:4444, which wins over the Corvex proxy." +
             tail},
        {"R4", kVerified, {}, false, "ws-7", "Session", true, false, true, ok},
        {"R4 base at the proxy", kVerified, "http://localhost:4444/v1", false, "ws-7", "Session", true, false, true, ok},
        {"R5", kVerified, {}, true, "ws-7", "Not attributed", false, false, true,
         "Model calls go through the verified Corvex proxy on b1 (http://127.0.0.1:4444), but Claude's settings there "
         "set ANTHROPIC_CUSTOM_HEADERS, which replaces this session's id and role, so its tokens are not counted per "
         "session. Remove it from those settings (env), then restart the session."},
    };
    // Both headers travel in one variable, separated by a newline, with the session's line before
    // the role's.
    const EnvList proxied{{"ANTHROPIC_BASE_URL", "http://127.0.0.1:4444"},
                          {"ANTHROPIC_CUSTOM_HEADERS", "x-corvex-session-id: ws-7\nx-corvex-agent-id: coder"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.row);
        auto d = remote_proxy_plan(c.check, std::nullopt, c.base, c.custom, c.session, "coder", "b1");
        EXPECT_EQ(d.part.value, c.value);
        EXPECT_EQ(d.part.on, c.on);
        EXPECT_EQ(d.part.retry, c.retry);
        EXPECT_EQ(d.through_proxy, c.through);
        EXPECT_EQ(d.part.why, c.why);
        // The pairs are set exactly when the calls go through the proxy. R5 gets them too,
        // although the host's own header setting replaces the second one.
        EXPECT_EQ(d.env, c.through ? proxied : EnvList{});
    }
}

TEST(RemoteProxyPlan, RoleTextAndHeaderName) {
    // The role is trimmed first, so " reviewer " passes. An inner space, a colon, an empty text or
    // more than 64 characters gives the word session instead; the role is not cut to fit, as the
    // 65-character row shows.
    const std::vector<std::pair<std::string, std::string>> cases{
        {" reviewer ", "reviewer"},
        {"team lead", "session"},
        {"", "session"},
        {"a:b", "session"},
        {"v1.2_x-y", "v1.2_x-y"},
        {std::string(64, 'r'), std::string(64, 'r')},
        {std::string(65, 'r'), "session"},
        {"queen", "queen"},
    };
    for (const auto& [role, text] : cases) {
        auto d = remote_proxy_plan(kVerified, std::nullopt, std::nullopt, false, "ws-7", role, "b1");
        // Has to stop the test on failure, since the next line reads the second pair.
        ASSERT_EQ(d.env.size(), 2u) << role;
        EXPECT_EQ(d.env[1].second, "x-corvex-session-id: ws-7\nx-corvex-agent-id: " + text) << role;
    }
    // A header name given by the host's check replaces only the name on the session line; the
    // role's header keeps its own.
    auto named = remote_proxy_plan(kVerified, std::string("x-own"), std::nullopt, false, "ws-7", "coder", "b1");
    EXPECT_EQ(named.env[1].second, "x-own: ws-7\nx-corvex-agent-id: coder");
}

// ---- the attachment on a host

RemoteClaudeFacts host_facts() {
    // The version equals the one the app's hook set was made with, so no drift is reported unless
    // a test changes it. The mode is left unset, and nothing is entered as already existing on the
    // host.
    RemoteClaudeFacts f;
    f.executable = fs::path("/home/p/.local/bin/cor-vex");
    f.caps.version = "3.12.17";
    f.session = "ws-7";
    f.host = "b1";
    f.proxy = kVerified;
    return f;
}

// Holds a foreign hook group and an unrelated key, so that a test can see whether entries the app
// did not make survive the merge.
Json base_settings() { return Json::parse(R"({"hooks": {"Stop": [{"app": 1}]}, "keep": true})"); }

// Only the presence of a deny list counts, not what it holds.
bool denies_search(const Json& settings) {
    auto p = settings.find("permissions");
    return p != settings.end() && p->contains("deny");
}

// Two facts are set that the orchestrator flag must override, a worker's role and a wish for the
// rights hook. The expectations then look for queen in both the proxy header and the session's
// environment.
TEST(ClaudeRemote, OrchestratorUnsetIsHybridAndJoinsTheBus) {
    RemoteClaudeFacts f = host_facts();
    f.orchestrator = true;
    f.role = "coder";  // the Orchestrator's session is always "queen"
    f.rights = true;   // and never gets a rights hook
    const RemoteClaude r = claude_remote(base_settings(), f);
    EXPECT_EQ(r.report.mode, Mode::Hybrid);
    EXPECT_FALSE(denies_search(r.settings));
    // Guards the two indexed reads below; the base address comes first and the headers second.
    ASSERT_GE(r.env.size(), 2u);
    EXPECT_EQ(r.env[0], (std::pair<std::string, std::string>{"ANTHROPIC_BASE_URL", "http://127.0.0.1:4444"}));
    EXPECT_EQ(r.env[1].second, "x-corvex-session-id: ws-7\nx-corvex-agent-id: queen");
    EXPECT_TRUE(r.through_proxy);
    EXPECT_EQ(r.report.proxy.value, "Session");
    ASSERT_FALSE(r.session_env.empty());
    EXPECT_EQ(r.session_env.front(), session_env("ws-7").front());
    EXPECT_EQ(r.session_env.back(), (std::pair<std::string, std::string>{"COR_VEX_AGENT_ROLE", "queen"}));
    // Compared with session_env itself instead of a fixed count, because a named session carries a
    // second pair. The role is thus the one addition, placed at the end.
    EXPECT_EQ(r.session_env.size(), session_env("ws-7").size() + 1);
    // The search covers each hook event, so a rights group filed under an event other than
    // PreToolUse would be caught too.
    for (const auto& [event, groups] : r.settings["hooks"].items())
        for (const auto& g : groups) EXPECT_NE(group_action(g), std::optional<std::string>("hook rights"));
    EXPECT_EQ(r.report.hooks.why.find("rights"), std::string::npos);
    ASSERT_TRUE(r.mcp);
    EXPECT_EQ((*r.mcp)["mcpServers"]["cor-vex"]["command"], "/home/p/.local/bin/cor-vex");
}

TEST(ClaudeRemote, OrchestratorKeepsReplace) {
    RemoteClaudeFacts f = host_facts();
    f.orchestrator = true;
    f.mode = Mode::Replace;
    const RemoteClaude r = claude_remote(base_settings(), f);
    ASSERT_TRUE(r.mcp);
    EXPECT_EQ(r.report.mode, Mode::Replace);
    // Replace is the mode that turns off the built-in search tools; the hybrid case above expects
    // no deny list at all. JSON arrays compare in order, so Grep has to come before Glob.
    EXPECT_EQ(r.settings["permissions"]["deny"], Json::parse(R"(["Grep", "Glob"])"));
}

// The same facts are used twice with only the rights flag changed, so a difference between the two
// results comes from that flag.
TEST(ClaudeRemote, RightsHookOnlyWhenWanted) {
    RemoteClaudeFacts f = host_facts();
    f.role = "reviewer";
    f.mode = Mode::Hybrid;
    const RemoteClaude plain = claude_remote(base_settings(), f);
    f.rights = true;
    const RemoteClaude with = claude_remote(base_settings(), f);
    // The base entries keep their place; the plan's groups follow, the rights group last.
    EXPECT_EQ(with.settings["hooks"]["Stop"][0], Json::parse(R"({"app": 1})"));
    // The result is const, so this lookup cannot create a missing key; PreToolUse has to be there
    // already. The check for an empty list then protects the call to back().
    const Json& pre = with.settings["hooks"]["PreToolUse"];
    ASSERT_FALSE(pre.empty());
    EXPECT_EQ(group_action(pre.back()), std::optional<std::string>("hook rights"));
    EXPECT_EQ(pre.size(), plain.settings["hooks"]["PreToolUse"].size() + 1);
    EXPECT_TRUE(with.report.hooks.why.ends_with(
        "The role's rights: PreToolUse Edit|Write|MultiEdit|NotebookEdit|Bash (rights)."));
    for (const auto& g : plain.settings["hooks"]["PreToolUse"])
        EXPECT_NE(group_action(g), std::optional<std::string>("hook rights"));
    EXPECT_EQ(plain.report.hooks.why.find("rights"), std::string::npos);
    // The worker's role word reaches the proxy, and no bus pair is added.
    EXPECT_EQ(with.env[1].second, "x-corvex-session-id: ws-7\nx-corvex-agent-id: reviewer");
    // A worker on a host gets just the pairs of its session id here, unlike the orchestrator with
    // its added role.
    EXPECT_EQ(with.session_env, session_env("ws-7"));
}

// Without an executable there is nothing the hooks or the server could run, so the base settings
// come back unchanged even though the rights hook was asked for. The unset mode is still reported
// as hybrid.
TEST(ClaudeRemote, HostWithoutTheCompanion) {
    RemoteClaudeFacts f = host_facts();
    f.executable.reset();
    f.rights = true;  // nothing to run the rights hook with
    f.proxy = {.why = "no companion", .verified = false, .port = 0, .retry = false};
    const RemoteClaude r = claude_remote(base_settings(), f);
    EXPECT_FALSE(r.mcp);
    EXPECT_EQ(r.settings, base_settings());
    EXPECT_EQ(r.report.mcp.value, "Off");
    EXPECT_TRUE(r.report.mcp.why.starts_with("cor-vex was not found"));
    EXPECT_EQ(r.report.hooks.why, "cor-vex was not found, so its hooks cannot run.");
    EXPECT_EQ(r.report.mode, Mode::Hybrid);
    EXPECT_TRUE(r.env.empty());
    EXPECT_FALSE(r.through_proxy);
    EXPECT_EQ(r.report.proxy.value, "Not via proxy");
    // The same report as the local planner gives for a missing companion.
    auto [plan, files] = plan_claude(std::nullopt, Existing{}, "ws-7", Mode::Unset, f.caps,
                                     ProxyDecision{{}, r.report.proxy});
    // The remote result's own proxy part was handed to the planner, so that part agrees by
    // construction. What the comparison really ties together is the mode and the wording for the
    // server and the hooks.
    EXPECT_EQ(r.report, plan.report);
}

// Three facts about the host act separately: a server in the user scope stops the app from adding
// one, custom headers cost the attribution but not the route, and another version brings the drift
// note.
TEST(ClaudeRemote, TheHostsOwnSetupDecides) {
    RemoteClaudeFacts f = host_facts();
    f.mode = Mode::Hybrid;
    f.existing.mcp_scope = "user";
    f.existing.custom_headers = true;
    f.caps.version = "3.13.0";
    const RemoteClaude r = claude_remote(base_settings(), f);
    EXPECT_FALSE(r.mcp);  // their own server, none added
    EXPECT_EQ(r.report.proxy.value, "Not attributed");
    EXPECT_TRUE(r.through_proxy);
    EXPECT_EQ(r.env.size(), 2u);
    ASSERT_TRUE(r.report.drift);
    EXPECT_EQ(*r.report.drift, "Corvex 3.13.0 is installed; the app's hook set was made with 3.12.17. The next app "
                               "update brings the set for 3.13.0.");
    // With the version back at that of the hook set the note disappears, while the other two facts
    // stay as they were.
    f.caps.version = "3.12.17";
    EXPECT_FALSE(claude_remote(base_settings(), f).report.drift);
}

}  // namespace
}  // namespace corvex::attach
