/*
 * Checks how a role from roles.json becomes the Guard an agent is held to, how refusals and guards
 * are worded, and how a guard reaches a running session. SetUp writes a fresh catalogue, and
 * role_guard picks up whatever the data folder holds at the time of the call, so a test changes
 * the outcome by rewriting or removing that file. Tests calling set() pass the guard to a
 * recording client, while those using run_command go through the real command and leave the
 * recorder empty. A session has to be noted as running before a guard can be handed to it.
 */
#include "session_start/role_guard.hpp"

#include <gtest/gtest.h>

#include "agents/command_runner.hpp"
#include "agents/drivers.hpp"
#include "agents/guard.hpp"
#include "agents/neighbours.hpp"
#include "support/fixtures.hpp"

namespace corvex::session_start {
namespace {

using namespace agents;

using fakes::run_command;

// Stands in for the protocol client and keeps the session and guard of each call in call order, so
// tests can check both what was handed over and that nothing was.
class RecordingAcp : public AcpLink {
public:
    Status set_guard(const std::string& session, const Guard& guard) override {
        // Recorded before the gone check, so a call that ends in an error still shows up in calls.
        calls.emplace_back(session, guard);
        (void)session_driver(session);  // would deadlock if the registry were still locked
        // Lets a test play a session whose connection has ended although the registry still lists
        // it as running.
        if (gone) return fail("This agent session is not running.");
        return {};
    }
    std::vector<std::pair<std::string, Guard>> calls;
    bool gone = false;
};

// Roles are read from roles.json in the private data folder of each test.
class RoleGuardTest : public corvex::test::TempHomeTest {
protected:
    // The base class goes first because write_roles needs the test's own data folder behind
    // app_data().
    void SetUp() override {
        TempHomeTest::SetUp();
        acp = std::make_shared<RecordingAcp>();
        write_roles(true);
    }

    // `agent_set_role`'s work with this folder's guard and the recording client.
    Status set(const std::string& id, const std::string& agent, const std::string& role) {
        return agents::set_role(id, agent, role, role_guard, acp);
    }

    // Replaces the whole catalogue; only the enforcement switch differs between calls. The deny
    // lists hold awkward input on purpose: padded names, duplicates, an empty entry, a wrongly
    // cased name and a tool that belongs to no kind.
    void write_roles(bool enforce) {
        std::string doc = std::string(R"({"version":6,"enforce_rights":)") + (enforce ? "true" : "false") + R"(,"roles":[
            {"id":"ops","name":"Ops","deny":[" Bash ","Read","Bash"]},
            {"id":"code_reviewer","name":"Reviewer","deny":["Write","Edit","MultiEdit","NotebookEdit"]},
            {"id":"finder","name":"Finder","deny":["Grep","Glob","WebFetch","WebSearch",""]},
            {"id":"odd","name":"Odd","deny":["mcp__bus__post","bash","Bash"]},
            {"id":"tuned","name":"Tuned","model":"opus","effort":"high","allow":["Read"],"permission":"acceptEdits"},
            {"id":"plain","name":"Plain","permission":"default"},
            {"id":"developer","name":"Developer","profile":{"write":["own_worktree"],"delivers":"commits"}},
            {"id":"quick","name":"Quick","profile":{"delivers":"answers"}}]})";
        corvex::test::write_file(app_data() / "roles.json", doc);
    }

    std::shared_ptr<RecordingAcp> acp;
};

// Leaves names empty, so comparing with the result also asserts that role_guard put no single tool
// names into the guard.
Guard guard_of(std::string role, std::vector<std::string> kinds, std::vector<std::string> not_applied, bool edits) {
    return Guard{.role = std::move(role), .kinds = std::move(kinds), .names = {}, .not_applied = std::move(not_applied),
                 .edits = edits};
}

// Guards name tool kinds, not tools, so several denied tools can fall into one kind, which must
// then appear once and in order of first appearance.
TEST_F(RoleGuardTest, DeniedToolsMapToKindsOnce) {
    auto codex = *profile("codex");
    // " Bash " is trimmed and gives execute, Read gives read, and the second Bash adds nothing
    // because execute is already there.
    EXPECT_EQ(role_guard(codex, std::string("ops")).value(), guard_of("Ops", {"execute", "read"}, {}, false));
    // Four editing tools collapse into three kinds, and denying them also sets edits, which later
    // adds the phrase about file edits to the guard's text.
    EXPECT_EQ(role_guard(codex, std::string("code_reviewer")).value(),
              guard_of("Reviewer", {"edit", "delete", "move"}, {}, true));
    // Grep and Glob share search, WebFetch and WebSearch share fetch, and the empty entry is
    // dropped instead of being refused as an unknown tool.
    EXPECT_EQ(role_guard(codex, std::string("finder")).value(), guard_of("Finder", {"search", "fetch"}, {}, false));
    // An older id is looked up under its current one.
    EXPECT_EQ(role_guard(codex, std::string("reviewer")).value().role, "Reviewer");
}

// Settings that cannot be applied do not refuse the role: the guard is still returned and names
// them in not_applied, in a fixed order.
TEST_F(RoleGuardTest, SettingsTheGuardCannotApplyAreListed) {
    auto codex = *profile("codex");
    EXPECT_EQ(role_guard(codex, std::string("tuned")).value(),
              guard_of("Tuned", {}, {"model", "effort", "allowed tools", "permission style acceptEdits"}, false));
    // The permission style "default" asks for nothing special, so it is not listed as left out,
    // unlike acceptEdits above.
    EXPECT_EQ(role_guard(codex, std::string("plain")).value(), guard_of("Plain", {}, {}, false));
}

TEST_F(RoleGuardTest, NoRoleOrBlankRoleIsTheEmptyGuard) {
    auto codex = *profile("codex");
    EXPECT_EQ(role_guard(codex, std::nullopt).value(), Guard{});
    // A role of blanks only is trimmed to nothing and treated like no role, not looked up and
    // reported as missing.
    EXPECT_EQ(role_guard(codex, std::string(" \t ")).value(), Guard{});
}

// The sentences are compared whole because they are shown to the person as they are, including the
// agent's display name and the suggested way out.
TEST_F(RoleGuardTest, RefusalsAreWordedForThePerson) {
    struct Case {
        const char* agent;
        const char* role;
        const char* refusal;
    };
    // The cases also pin the order of the checks. Qwen with "odd" gets the sentence about tools
    // that cannot be enforced, not the one about missing approval, so that check comes first. In
    // "odd" only the lower-case bash is listed, since names match by exact case and Bash maps to a
    // kind. " gone " is quoted trimmed, and the older id coder answers as Developer.
    const Case cases[] = {
        {"qwen", "ops",
         "Qwen Code runs tools without asking for approval, so Corvex cannot hold it to the Ops role (it denies some "
         "tools). Pick another agent for this role."},
        {"qwen", "code_reviewer",
         "Qwen Code runs tools without asking for approval, so Corvex cannot hold it to the Reviewer role (it never "
         "edits files). Pick another agent for this role."},
        {"codex", "odd",
         "The Odd role denies mcp__bus__post, bash, which Corvex cannot enforce on Codex CLI (only whole tool kinds). "
         "Use Claude Code for this role, or change the role in Settings › Roles."},
        {"qwen", "odd",
         "The Odd role denies mcp__bus__post, bash, which Corvex cannot enforce on Qwen Code (only whole tool kinds). "
         "Use Claude Code for this role, or change the role in Settings › Roles."},
        {"gemini", " gone ",
         "The role “gone” no longer exists (Settings › Roles), so Corvex cannot hold Gemini CLI to its rules. Pick a "
         "role that exists."},
        {"codex", "developer",
         "Developer has rights enforced by Corvex, which Codex CLI cannot take yet. Start it with Claude Code, or turn "
         "off “Enforce role rights” in Settings › Roles."},
        {"codex", "coder",
         "Developer has rights enforced by Corvex, which Codex CLI cannot take yet. Start it with Claude Code, or turn "
         "off “Enforce role rights” in Settings › Roles."},
    };
    for (const auto& c : cases) {
        auto guard = role_guard(*profile(c.agent), std::string(c.role));
        // Stops the test if a guard came back, because error() may only be read when the result
        // holds an error.
        ASSERT_FALSE(guard) << c.agent << " / " << c.role;
        EXPECT_EQ(guard.error().message, c.refusal);
    }
}

// The rights refusal needs three things together: an agent other than Claude Code, a role with
// enforced rights, and enforcement switched on. Each check takes one of them away.
TEST_F(RoleGuardTest, RightsRefusalSparesClaudeUnprofiledRolesAndSwitchedOffEnforcement) {
    EXPECT_TRUE(role_guard(*profile("claude"), std::string("developer")));
    EXPECT_TRUE(role_guard(*profile("codex"), std::string("quick")));  // a profile, but not a stage role
    // Rewrites the same catalogue with enforcement off; the next call must see the new file, so
    // the developer role that was refused for Codex now passes.
    write_roles(false);
    EXPECT_TRUE(role_guard(*profile("codex"), std::string("developer")));
}

TEST_F(RoleGuardTest, WithoutAUsableCatalogueTheBuiltInRolesApply) {
    // Without the file, lookups fall back to the built-in roles, and the two ids below are not in
    // the test catalogue, so they can only come from there.
    std::filesystem::remove(app_data() / "roles.json");
    auto researcher = role_guard(*profile("codex"), std::string("researcher"));
    // The guard is dereferenced next, which is valid only when the result holds a value; the
    // message explains a failure.
    ASSERT_TRUE(researcher) << researcher.error().message;
    EXPECT_EQ(researcher->role, "Researcher");
    EXPECT_TRUE(researcher->edits);
    // With no file there is no enforce_rights setting either, and the planner is still refused, so
    // enforcement counts as on by default.
    auto refused = role_guard(*profile("codex"), std::string("planner"));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message.starts_with("Planner has rights enforced by Corvex"));
}

TEST_F(RoleGuardTest, MissingDataFolderStopsTheGuard) {
    set_neighbours(Neighbours{.data_dir = []() -> Result<std::filesystem::path> { return fail("no data folder"); }});
    // Even without a role the error comes back, so the data folder is resolved before the role is
    // looked at. A caller cannot count on the empty guard when the folder is missing.
    auto guard = role_guard(*profile("codex"), std::nullopt);
    ASSERT_FALSE(guard);
    EXPECT_EQ(guard.error().message, "no data folder");
}

// guard_text works on the guard and mode alone, so no catalogue or temporary home is needed.
TEST(GuardText, DescribesTheGuardInOneSentence) {
    EXPECT_EQ(guard_text(guard_of("Reviewer", {"edit", "delete", "move"}, {}, true), std::string("plan")),
              "Reviewer role: file edits are rejected, edit, delete, move calls are rejected, mode plan (when the agent "
              "asks for approval; its own auto-approve settings bypass this).");
    // With no kinds, no edits and no mode there is nothing that depends on approval, so the note
    // in parentheses is left out.
    EXPECT_EQ(guard_text(guard_of("Plain", {}, {}, false), std::nullopt), "Plain role: no tool rules.");
    // Settings that were not applied form a sentence of their own and do not bring the approval
    // note with them.
    EXPECT_EQ(guard_text(guard_of("Tuned", {}, {"model", "effort"}, false), std::nullopt),
              "Tuned role: no tool rules. Not applied here: model, effort.");
    EXPECT_EQ(guard_text(guard_of("Ops", {"execute"}, {"permission style plan"}, false), std::string("default")),
              "Ops role: execute calls are rejected, mode default (when the agent asks for approval; its own "
              "auto-approve settings bypass this). Not applied here: permission style plan.");
    Guard named{.role = "N", .kinds = {}, .names = {"mcp__x"}, .not_applied = {}, .edits = false};
    EXPECT_EQ(guard_text(named, std::nullopt),
              "N role: no tool rules (when the agent asks for approval; its own auto-approve settings bypass this).");
}

TEST_F(RoleGuardTest, SetRoleHandsTheGuardToARunningProtocolSession) {
    // Only marks the session as running in the registry; no connection exists behind it.
    note_running("s1", "acp");
    ASSERT_TRUE(set("s1", "codex", "ops"));
    // Must stop the test on a wrong count, since the next lines index the first call.
    ASSERT_EQ(acp->calls.size(), 1u);
    EXPECT_EQ(acp->calls[0].first, "s1");
    EXPECT_EQ(acp->calls[0].second, guard_of("Ops", {"execute", "read"}, {}, false));

    // The recorded driver id is not compared; a gone connection is the answer.
    note_running("s1", "claude-stream");
    acp->gone = true;
    auto gone = set("s1", "codex", "ops");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message, "This agent session is not running.");
}

// The command hands the guard to the protocol client itself, which has no
// connection for a session only recorded as running.
TEST_F(RoleGuardTest, TheSetRoleCommandReachesTheProtocolClient) {
    note_running("s1", "acp");
    // Goes through the registered command, which does not know the recorder; only set() passes it
    // in.
    auto answer = run_command("agent_set_role", Json{{"id", "s1"}, {"agent", "codex"}, {"role", "ops"}});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message, "This agent session is not running.");
    EXPECT_TRUE(acp->calls.empty());
    // A refusal comes before the protocol client is asked.
    auto refused = run_command("agent_set_role", Json{{"id", "s1"}, {"agent", "codex"}, {"role", "gone"}});
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("no longer exists"), std::string::npos);
}

TEST_F(RoleGuardTest, SetRoleChecksButAppliesNothingElsewhere) {
    // Agent ids match by exact case, so "Codex" is unknown although "codex" exists.
    auto unknown = set("s1", "Codex", "ops");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message, "Unknown agent: Codex");

    // With s1 running, the missing call for Claude Code is due to the agent and not to an absent
    // session.
    note_running("s1", "acp");
    // Claude Code: the role is checked (a refusal is reported) but applied nowhere.
    EXPECT_TRUE(set("s1", "claude", "ops"));
    auto refused = set("s1", "claude", "gone");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("no longer exists"), std::string::npos);

    // A protocol agent whose session is not running: nothing to apply to.
    EXPECT_TRUE(set("s2", "codex", "ops"));
    // A refusal leaves the running session's earlier guard alone.
    auto qwen = set("s1", "qwen", "ops");
    EXPECT_FALSE(qwen);
    // One check covers the five calls above: an unknown agent, Claude Code accepted and refused, a
    // session that is not running, and a refused role.
    EXPECT_TRUE(acp->calls.empty());
}

// The start command hands the runtime core this folder's rules: a role gone
// from the catalogue stops the start before any driver is asked.
TEST_F(RoleGuardTest, TheStartCommandRefusesARoleTheCatalogueNoLongerHas) {
    auto started = run_command(
        "agent_start", Json{{"id", "s1"}, {"agent", "codex"}, {"cwd", "/work/project"}, {"person", true}, {"role", "gone"}});
    ASSERT_FALSE(started);
    EXPECT_NE(started.error().message.find("no longer exists"), std::string::npos) << started.error().message;
}

TEST_F(RoleGuardTest, SetRoleOnADamagedRegistryFails) {
    try {
        // The exception leaves the block while the registry lock is held, which marks the registry
        // as damaged. The throw has to come after the lock is taken, and its text reappears in the
        // error expected below.
        auto held = running().lock();
        throw std::runtime_error("failed inside");
    } catch (const std::runtime_error&) {
    }
    // Codex takes guards through the protocol client, so the command must ask the registry whether
    // s1 is running and meets the damaged lock there.
    auto answer = run_command("agent_set_role", Json{{"id", "s1"}, {"agent", "codex"}, {"role", "ops"}});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message, "poisoned lock: another task failed inside");
    // Not applied through a protocol driver: the registry is not consulted.
    EXPECT_TRUE(run_command("agent_set_role", Json{{"id", "s1"}, {"agent", "claude"}, {"role", "ops"}}));
}

}  // namespace
}  // namespace corvex::session_start
