/*
 * Tests how a Claude session is attached to Corvex, from reading the person's setup to the files
 * written for the session. `existing_of` turns settings and server names into a record,
 * `uncovered` takes the person's own hooks out of the recorded hook set, and `proxy_plan` decides
 * the route of model calls. `plan_claude` joins these into a report, environment and `Files`,
 * which `merge_settings` appends to the base settings. Those steps are tested on values in memory,
 * while the `ClaudeAttach` tests run the whole path through `claude` in a temporary home. The last
 * tests cover the reports of protocol sessions and the offer of the Replace mode.
 */
#include "attach/plan.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "attach/acp_report.hpp"
#include "attach/existing.hpp"
#include "attach/fixture.hpp"
#include "attach/sweep.hpp"
#include "support/fixtures.hpp"

namespace corvex::attach {
namespace {

namespace fs = std::filesystem;

// The order in which the keys are set matters: the merge tests compare dumped text, where `hooks`
// stands before `matcher` and `command` before `type`.
Json group(const std::string& matcher, const std::string& command) {
    Json g = Json::object();
    g["hooks"] = Json::array({Json::object({{"command", command}, {"type", "command"}})});
    g["matcher"] = matcher;
    return g;
}

// ---- the governor fixture

TEST(GovernorFixture, AsRecorded) {
    const Json& f = fixture();
    EXPECT_EQ(f["cor_vex_version"], "3.12.17");
    EXPECT_EQ(f["mcp_server"]["autoApprove"].size(), 40u);
    EXPECT_EQ(f["mcp_server"]["autoApprove"][1], "ctx_shell");
    std::vector<std::string> keys;
    for (const auto& [k, _] : f["mcp_server"].items()) keys.push_back(k);
    // There is no `command` among the recorded keys, because it depends on where the companion is
    // installed; `mcp_config` fills it in.
    EXPECT_EQ(keys, (std::vector<std::string>{"alwaysLoad", "args", "autoApprove", "env"}));
    const auto groups = governor_hooks("/usr/local/bin/cor-vex");
    ASSERT_EQ(groups.size(), 8u);
    std::vector<std::string> events;
    for (const auto& [e, g] : groups) events.push_back(e);
    // An event can own several groups, here two for `PostToolUse` and two for `PreToolUse`, so the
    // set is a list of pairs and not a map. The indexes used below rely on this order.
    EXPECT_EQ(events, (std::vector<std::string>{"PostCompact", "PostToolUse", "PostToolUse", "PreCompact",
                                                "PreToolUse", "PreToolUse", "SessionEnd", "SessionStart"}));
    EXPECT_EQ(groups[4].second.dump(),
              R"({"hooks":[{"command":"/usr/local/bin/cor-vex hook rewrite-enforce","onFailure":"continue","type":"command"}],"matcher":"Bash|PowerShell|Read|Grep|Glob"})");
    EXPECT_TRUE(groups[1].second["matcher"].get<std::string>().starts_with("Read|Bash|PowerShell|Grep"));
    EXPECT_EQ(groups[2].second["matcher"], "SendMessage");
    // The backslashes force single quotes around the program, since a shell would otherwise take
    // them as escapes.
    EXPECT_EQ(governor_hooks("C:\\Tools\\cor-vex.exe")[0].second["hooks"][0]["command"],
              "'C:\\Tools\\cor-vex.exe' hook govern");
}

TEST(GovernorFixture, ShellWords) {
    EXPECT_EQ(shell_word("/usr/local/bin/cor-vex"), "/usr/local/bin/cor-vex");
    EXPECT_EQ(shell_word("/a b/cor-vex"), "'/a b/cor-vex'");
    // A single quote cannot stand inside single quotes, so the word is closed, an escaped quote
    // added and the word opened again: `it`, then `\'`, then `s`.
    EXPECT_EQ(shell_word("it's"), "'it'\\''s'");
    EXPECT_EQ(shell_word("$x"), "'$x'");
    // A letter outside ASCII is quoted as well, so plain words are a narrow set and anything
    // unusual gets quotes.
    EXPECT_EQ(shell_word("ü"), "'ü'");
}

// ---- the person's own setup

TEST(ExistingSetup, ActionsByTable) {
    // The action is what follows the program word. That word may have a folder and quotes, but its
    // name must match in exact case, and it must come first, so `npx cor-vex` gives none. Further
    // arguments stay in the action, which makes `hook govern --quiet` differ from `hook govern`. A
    // second `hook` gives no action at all.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
        {"cor-vex hook rewrite", "hook rewrite"},
        {"/usr/local/bin/cor-vex hook observe", "hook observe"},
        {"\"C:\\Program Files\\cor-vex.exe\" hook govern", "hook govern"},
        {"cor-vex hook govern --quiet", "hook govern --quiet"},
        {"Cor-Vex hook rewrite", std::nullopt},
        {"cor-vex.EXE hook rewrite", std::nullopt},
        {"npx cor-vex hook rewrite", std::nullopt},
        {"cor-vex rewrite", std::nullopt},
        {"cor-vex hook rewrite hook observe", std::nullopt},
    };
    for (const auto& [cmd, want] : cases) EXPECT_EQ(cor_vex_action(cmd), want) << cmd;
    // Blanks before the pattern are ignored, and an empty matcher means the same as a star.
    for (auto m : {"", "*", ".*", "  .* "}) EXPECT_TRUE(matches_all(m)) << m;
    EXPECT_FALSE(matches_all("Bash"));
}

TEST(ExistingSetup, RecordFromSettings) {
    Json user = Json::parse(R"({"env": {"ANTHROPIC_BASE_URL": " http://u "},
        "hooks": {"PreToolUse": [{"matcher": " Bash | Read ", "hooks": [{"command": "cor-vex hook rewrite"}, {"command": "x"}]},
                                 {"matcher": 7, "hooks": [{"command": "cor-vex hook observe"}]},
                                 {"matcher": "Bash|*", "hooks": [{"command": "cor-vex hook govern"}]}]}})");
    // The base URL here is blank and must not hide the one from the user settings. The custom
    // headers are found although they stand only in this file.
    Json local = Json::parse(R"({"env": {"ANTHROPIC_BASE_URL": "  ", "ANTHROPIC_CUSTOM_HEADERS": "x: y"}})");
    McpNames names;
    names.local_names["/p"] = {"cor-vex"};
    auto e = existing_of(user, std::nullopt, local, names, std::set<std::string>{"cor-vex"}, "/p");
    EXPECT_EQ(e.own_base_url, "http://u");
    EXPECT_TRUE(e.custom_headers);
    // The matcher ` Bash | Read ` is split at the bar and its pieces are trimmed. The command `x`
    // in the same group leaves no trace.
    EXPECT_EQ(e.own_hooks["PreToolUse hook rewrite"], (std::set<std::string>{"Bash", "Read"}));
    // The matcher was the number 7; one that is not a string counts as matching everything.
    EXPECT_EQ(e.own_hooks["PreToolUse hook observe"], (std::set<std::string>{".*"}));
    // A star among the pieces is kept next to `Bash` and not folded into one; deciding what it
    // covers is left to `uncovered`.
    EXPECT_EQ(e.own_hooks["PreToolUse hook govern"], (std::set<std::string>{"*", "Bash"}));
    EXPECT_EQ(e.own_actions, (std::set<std::string>{"hook govern", "hook observe", "hook rewrite"}));
    // The server is known here both for the folder `/p` and from the separate set of names, which
    // alone would give `project`. The folder's entry wins.
    EXPECT_EQ(e.mcp_scope, "local");
    // The folder `\p` is not taken for `/p`, so the entry of that project does not apply.
    EXPECT_EQ(existing_of(user, std::nullopt, local, names, std::nullopt, "\\p").mcp_scope, std::nullopt);
    names.user_names = {"cor-vex"};
    EXPECT_EQ(existing_of(std::nullopt, std::nullopt, std::nullopt, names, std::nullopt, "x").mcp_scope, "user");
    EXPECT_EQ(existing_of(std::nullopt, std::nullopt, std::nullopt, McpNames{}, std::set<std::string>{"cor-vex"}, "x")
                  .mcp_scope,
              "project");
    // A byte order mark, a second document or a repeated `mcpServers` gives no result instead of a
    // partial set of names.
    EXPECT_FALSE(server_names_of("\xEF\xBB\xBF{\"mcpServers\": {}}"));
    EXPECT_FALSE(server_names_of(R"({"mcpServers": {}} {})"));
    EXPECT_FALSE(server_names_of(R"({"mcpServers": {}, "mcpServers": {}})"));
    EXPECT_EQ(server_names_of(R"({"mcpServers": {"cor-vex": {"command": "x"}}})"), (std::set<std::string>{"cor-vex"}));
}

TEST(ExistingSetup, UncoveredByTable) {
    const Json enforce = group("Bash|Read", "cor-vex hook rewrite-enforce");
    // Makes a record with a single own hook. The key is the event, a blank and the action; the
    // pieces are the matchers it covers.
    auto with = [](std::string key, std::set<std::string> pieces) {
        Existing e;
        e.own_hooks[key] = std::move(pieces);
        return e;
    };
    struct Case {
        const char* what;
        HookGroups groups;
        Existing mine;
        // An empty string is a real matcher that matches everything, so a dropped group needs a
        // value of its own.
        std::optional<std::string> matcher;  // none: dropped
    };
    // The person's `rewrite` covers the app's `rewrite-enforce`: `Bash|Read` less `Bash` leaves
    // `Read`, and a star leaves nothing, so the group goes. An app group that matches everything
    // cannot be narrowed by taking out one tool and stays whole. An own action with extra
    // arguments is a different action, and a hook on another event covers nothing, even with a
    // star.
    const std::vector<Case> cases{
        {"narrowed", {{"PreToolUse", enforce}}, with("PreToolUse hook rewrite", {"Bash"}), "Read"},
        {"match-all drops", {{"PreToolUse", enforce}}, with("PreToolUse hook rewrite", {"*"}), std::nullopt},
        {"app match-all stays", {{"PreToolUse", group("", "cor-vex hook rewrite-enforce")}},
         with("PreToolUse hook rewrite", {"Bash"}), ""},
        {"read-dedup covers govern", {{"SessionStart", group("Bash", "cor-vex hook govern")}},
         with("SessionStart hook read-dedup", {"Bash"}), std::nullopt},
        {"arguments cover nothing", {{"PreToolUse", enforce}}, with("PreToolUse hook rewrite --quiet", {"Bash"}),
         "Bash|Read"},
        {"another event covers nothing", {{"PreToolUse", enforce}}, with("PostToolUse hook rewrite", {"*"}),
         "Bash|Read"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto out = uncovered(c.groups, c.mine);
        if (!c.matcher) {
            EXPECT_TRUE(out.empty());
        } else {
            ASSERT_EQ(out.size(), 1u);
            EXPECT_EQ(out[0].second["matcher"], *c.matcher);
        }
    }
    // Of the eight recorded groups, three are of the enforcing kind.
    EXPECT_EQ(enforcing_groups(governor_hooks("cor-vex")).size(), 3u);
    // An empty matcher is left out of the label together with its blank, and the action is shown
    // without the word `hook`. A command that is not the companion's leaves the brackets empty.
    EXPECT_EQ(group_label("SessionStart", group("", "cor-vex hook govern")), "SessionStart (govern)");
    EXPECT_EQ(group_label("PostToolUse", group("Read|Bash", "cor-vex hook govern")), "PostToolUse Read|Bash (govern)");
    EXPECT_EQ(group_label("PreToolUse", group("Bash", "x")), "PreToolUse Bash ()");
}

// ---- the model proxy

TEST(ProxyPlan, LoopbackPorts) {
    EXPECT_EQ(loopback_port("http://127.0.0.1:8080"), 8080);
    // A plus sign before the digits is accepted, and a path after the port is ignored.
    EXPECT_EQ(loopback_port("http://[::1]:+80/x"), 80);
    EXPECT_EQ(loopback_port(" http://localhost:4444/proxy "), 4444);
    // 65536 is one more than a 16-bit port can hold. An empty port, a lone plus sign, a letter
    // after the digits, the https scheme and a host in capitals are refused too.
    for (auto a : {"http://localhost:65536", "http://localhost:", "http://localhost:+", "https://127.0.0.1:1",
                   "http://LOCALHOST:1", "http://localhost:1a"})
        EXPECT_FALSE(loopback_port(a)) << a;
}

TEST(ProxyPlan, RowsByTable) {
    struct Case {
        const char* row;
        // The base URL the person has set already; none when Claude would use its default.
        std::optional<std::string> base;
        std::optional<std::string> custom;
        std::string session;
        std::optional<Access> access;
        // The port where a Corvex proxy answered, or none when no proxy did.
        std::optional<std::uint16_t> port;
        std::string value;
        // `retry` is true in the rows where no proxy answered and one could still change the
        // outcome. L1 has a proxy on another port than the person's URL, so trying again would not
        // help.
        bool on, retry;
        EnvList env;
        std::string why_start;
    };
    const std::string h = "x-corvex-session-id";
    // L1 and L2 differ only in the port: 4445 does not match the person's 4444 and gives Off,
    // while 4444 keeps their URL and adds just the header. In L4 the line end after `x-team: a` is
    // cut and the session header joined with one newline; blank headers add no empty line. L5 is
    // Off despite a proxy, as `ws 7` contains a blank. L6 and L7 go direct, and only the one
    // without a proxy is tried again. L8 needs no port, because the access itself already uses the
    // proxy.
    const std::vector<Case> cases{
        {"L1", "http://localhost:4444/proxy", {}, "ws-7", {}, 4445, "Off", false, false, {},
         "Claude is set to http://localhost:4444/proxy, which is not"},
        {"L2", "http://localhost:4444/proxy", {}, "ws-7", {}, 4444, "Your setup", true, false,
         {{"ANTHROPIC_CUSTOM_HEADERS", h + ": ws-7"}}, "Your Claude settings send Claude through"},
        {"L3", {}, {}, "ws-7", {}, {}, "Off", false, true, {}, "No Corvex proxy answered"},
        {"L4", {}, "x-team: a\r\n", "ws-7", {}, 4444, "Session", true, false,
         {{"ANTHROPIC_BASE_URL", "http://127.0.0.1:4444"}, {"ANTHROPIC_CUSTOM_HEADERS", "x-team: a\n" + h + ": ws-7"}},
         "Model calls go through the verified Corvex proxy (http://127.0.0.1:4444), with this session's header"},
        {"L4 blank custom headers", {}, " \r\n", "ws-7", {}, 4444, "Session", true, false,
         {{"ANTHROPIC_BASE_URL", "http://127.0.0.1:4444"}, {"ANTHROPIC_CUSTOM_HEADERS", h + ": ws-7"}}, "Model calls"},
        {"L5", {}, {}, "ws 7", {}, 4444, "Off", false, false, {}, "This session has no id"},
        {"L6", {}, {}, "ws-7", Access{.provider = "OpenAI", .via_proxy = false, .notes = {}}, {}, "Direct", false, true,
         {}, "The OpenAI API key goes to the provider directly: no Corvex proxy"},
        {"L7", {}, {}, "ws-7", Access{.provider = "OpenAI", .via_proxy = false, .notes = {}}, 1, "Direct", false, false,
         {}, "The OpenAI API key goes to the provider directly: the Corvex proxy has no route"},
        {"L8", {}, {}, "ws-7", Access{.provider = "P", .via_proxy = true, .notes = {"a", "b"}}, {}, "Session", true,
         false, {{"ANTHROPIC_CUSTOM_HEADERS", h + ": ws-7"}}, "The P API key goes through the Corvex proxy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.row);
        auto d = proxy_plan(c.base, c.custom, h, c.session, c.access, c.port);
        EXPECT_EQ(d.part.value, c.value);
        EXPECT_EQ(d.part.on, c.on);
        EXPECT_EQ(d.part.retry, c.retry);
        EXPECT_EQ(d.env, c.env);
        EXPECT_TRUE(d.part.why.starts_with(c.why_start)) << d.part.why;
    }
    // The notes of an access are joined with a semicolon and put at the end of the reason.
    auto l8 = proxy_plan({}, {}, h, "ws-7", Access{.provider = "P", .via_proxy = true, .notes = {"a", "b"}}, {});
    EXPECT_TRUE(l8.part.why.ends_with("per session. Unverified: a; b")) << l8.part.why;
}

// ---- the plan

ProxyDecision no_proxy() { return proxy_plan({}, {}, "x-corvex-session-id", "s1", {}, {}); }

TEST(ClaudePlanRows, NoCompanionAnywhere) {
    for (auto [mode, want_why] : std::vector<std::pair<Mode, std::string>>{
             {Mode::Replace, "Replace needs the cor-vex MCP server"}, {Mode::Unset, "Corvex's tools and hooks next"}}) {
        // Both modes end as Hybrid because Replace depends on the MCP server, which needs the
        // companion. Only the reason differs: a person who asked for Replace is told why it was
        // not given.
        auto [plan, files] = plan_claude(std::nullopt, Existing{}, "s1", mode, Caps{}, no_proxy());
        const auto& r = plan.report;
        EXPECT_EQ(r.mcp.value, "Off");
        EXPECT_TRUE(r.mcp.why.starts_with("cor-vex was not found (login PATH"));
        EXPECT_EQ(r.hooks.why, "cor-vex was not found, so its hooks cannot run.");
        EXPECT_EQ(r.governor.why, "Runs in Corvex's hooks.");
        EXPECT_EQ(r.mode, Mode::Hybrid);
        EXPECT_TRUE(r.mode_why.starts_with(want_why));
        EXPECT_TRUE(files.hooks.empty());
        EXPECT_FALSE(files.mcp_server);
        // No version is known here, so there is nothing to compare with the recorded hook set.
        EXPECT_FALSE(r.drift);
    }
}

TEST(ClaudePlanRows, ProjectScopeServerAndDefaultReplace) {
    Existing e;
    // The project already brings the server, so the session must not add a second one. Its tools
    // are still allowed, and with a server present an unset mode becomes Replace, which denies the
    // native search tools.
    e.mcp_scope = "project";
    auto [plan, files] = plan_claude(fs::path("/usr/bin/cor-vex"), e, "s1", Mode::Unset, Caps{}, no_proxy());
    EXPECT_EQ(plan.report.mcp.value, "Your setup");
    EXPECT_NE(plan.report.mcp.why.find("(project scope)"), std::string::npos);
    EXPECT_FALSE(files.mcp_server);
    EXPECT_TRUE(files.allow_tools);
    EXPECT_EQ(plan.report.mode, Mode::Replace);
    EXPECT_TRUE(files.deny_search);
    EXPECT_NE(plan.report.mode_why.find("(project menu \u203a Corvex)"), std::string::npos);
}

TEST(ClaudePlanRows, GovernAndRewriteForBashAddTheRest) {
    Existing e;
    // The actions and the hooks by event are separate fields that `existing_of` fills together; a
    // record made by hand has to set both to be consistent.
    e.own_actions = {"hook govern", "hook rewrite"};
    e.own_hooks["PreToolUse hook rewrite"] = {"Bash"};
    e.own_hooks["SessionStart hook govern"] = {".*"};
    auto [plan, files] = plan_claude(fs::path("/usr/bin/cor-vex"), e, "s1", Mode::Hybrid, Caps{}, no_proxy());
    EXPECT_EQ(plan.report.governor.value, "Your setup");
    EXPECT_EQ(plan.report.hooks.value, "Your setup + session");
    // The own `govern` on `SessionStart` matches everything and removes that group, so 8 becomes
    // 7. The own `rewrite` covers only `Bash`, so its group stays and is narrowed to the other
    // four tools.
    EXPECT_EQ(files.hooks.size(), 7u);
    for (const auto& [ev, g] : files.hooks) {
        if (ev == "PreToolUse" && group_action(g) == std::optional<std::string>("hook rewrite-enforce")) {
            EXPECT_EQ(g["matcher"], "PowerShell|Read|Grep|Glob");
        }
    }
}

TEST(ClaudePlanRows, GovernOnlyWithoutCompanionLeavesNativeToolsBare) {
    Existing e;
    // The person has `govern` but no `rewrite`, and without a companion the session cannot add the
    // missing hooks. The part is therefore reported as not on, although some hooks do run.
    e.own_actions = {"hook govern"};
    auto [plan, files] = plan_claude(std::nullopt, e, "s1", Mode::Hybrid, Caps{}, no_proxy());
    EXPECT_EQ(plan.report.hooks.value, "Partly");
    EXPECT_FALSE(plan.report.hooks.on);
    EXPECT_TRUE(plan.report.hooks.why.starts_with("Native Bash, Read, Grep, Glob pass no Corvex hook"));
}

TEST(ClaudePlanRows, ObserveOnlyWithAndWithoutAProfile) {
    Existing e;
    e.own_actions = {"hook observe"};
    // A companion that offers the `governor` profile can be switched by an environment variable.
    // Both the profile and the variable's name are needed, which the second plan below shows by
    // leaving them out.
    Caps caps{.profiles = {"governor"}, .profile_env = "COR_VEX_HOOK_PROFILE", .session_header = {}, .version = {}};
    auto [plan, files] = plan_claude(fs::path("/usr/bin/cor-vex"), e, "s1", Mode::Hybrid, caps, no_proxy());
    EXPECT_EQ(files.governor_var, "COR_VEX_HOOK_PROFILE");
    // The variable is the last one added to the session's environment.
    EXPECT_EQ(plan.env.back(), (std::pair<std::string, std::string>{"COR_VEX_HOOK_PROFILE", "governor"}));
    EXPECT_NE(plan.report.governor.why.find("(COR_VEX_HOOK_PROFILE=governor)"), std::string::npos);
    // With the profile, an own `observe` setup does not hold back the recorded set, so all eight
    // groups are added.
    EXPECT_EQ(files.hooks.size(), 8u);
    auto [plan2, files2] = plan_claude(fs::path("/usr/bin/cor-vex"), e, "s1", Mode::Hybrid, Caps{}, no_proxy());
    EXPECT_EQ(plan2.report.governor.value, "Off \u00b7 your global standard setup");
    EXPECT_EQ(files2.hooks.size(), 3u);  // observe twice and rewrite-enforce
    EXPECT_FALSE(files2.governor_var);
}

TEST(ClaudePlanRows, DriftByVersion) {
    // The comparison is for equality with the recorded version, not for older or newer: 3.12.16,
    // 3.12.18 and a suffix such as `-beta` are all drift.
    for (auto [version, drift] : std::vector<std::pair<std::string, bool>>{
             {"3.12.17", false}, {"3.12.16", true}, {"3.12.18", true}, {"3.12.17-beta", true}}) {
        Caps caps;
        caps.version = version;
        auto [plan, files] = plan_claude(fs::path("/x/cor-vex"), Existing{}, "s1", Mode::Hybrid, caps, no_proxy());
        EXPECT_EQ(plan.report.drift.has_value(), drift) << version;
        if (drift) {
            EXPECT_EQ(*plan.report.drift, "Corvex " + version + " is installed; the app's hook set was made with "
                                          "3.12.17. The next app update brings the set for " + version + ".");
        }
    }
}

// ---- merge

TEST(SettingsMerge, OnlyAppends) {
    Files f;
    // Two groups share an event, so the dump shows that they land in one array in the order given.
    f.hooks = {{"PreToolUse", group("A", "a")}, {"PreToolUse", group("B", "b")}, {"SessionEnd", group("C", "c")}};
    EXPECT_EQ(merge_settings(Json::object(), f).dump(),
              R"({"hooks":{"PreToolUse":[{"hooks":[{"command":"a","type":"command"}],"matcher":"A"},{"hooks":[{"command":"b","type":"command"}],"matcher":"B"}],"SessionEnd":[{"hooks":[{"command":"c","type":"command"}],"matcher":"C"}]}})");
    Json base = Json::parse(R"({"hooks": {"PreToolUse": [{"x": 1}]}, "z": 1})");
    Json merged = merge_settings(base, f);
    EXPECT_EQ(merged["hooks"]["PreToolUse"][0], Json::parse(R"({"x": 1})"));
    // The base group stays first and the two new ones follow it, making three.
    EXPECT_EQ(merged["hooks"]["PreToolUse"].size(), 3u);
    Files allow;
    allow.allow_tools = true;
    allow.allow_server = true;
    Json perms = merge_settings(Json::parse(R"({"hooks": [1], "permissions": {"allow": ["mcp__cor-vex__ctx_read", 5]}})"), allow);
    EXPECT_EQ(perms["hooks"], Json::parse("[1]"));
    // The base list has two entries. Of the 17 tools allowed, `ctx_read` is there already, so 16
    // are added and then the server itself: 2 + 16 + 1 = 19. The odd entry 5 is kept in its place.
    EXPECT_EQ(perms["permissions"]["allow"].size(), 19u);
    EXPECT_EQ(perms["permissions"]["allow"][1], 5);
    EXPECT_EQ(perms["permissions"]["allow"].back(), "mcp__cor-vex");
    // Merging the same files again changes nothing, because entries already in the list are not
    // added twice.
    EXPECT_EQ(merge_settings(perms, allow), perms);
    Files deny;
    deny.deny_search = true;
    EXPECT_EQ(merge_settings(Json::object(), deny).dump(), R"({"permissions":{"deny":["Grep","Glob"]}})");
    // Base settings that are not an object are returned unchanged, since there is no place in them
    // for hooks or permissions.
    EXPECT_EQ(merge_settings(Json::parse("[1]"), allow), Json::parse("[1]"));
}

TEST(SettingsMerge, McpConfigAndRightsHook) {
    Json doc = mcp_config("/a b/cor-vex");
    const Json& e = doc["mcpServers"]["cor-vex"];
    // The command is a plain program path and not a shell line, so the blank needs no quotes here,
    // unlike in the hook commands below.
    EXPECT_EQ(e["command"], "/a b/cor-vex");
    // Only 17 of the 40 recorded names are approved for a session.
    EXPECT_EQ(e["autoApprove"].size(), 17u);
    EXPECT_EQ(e["autoApprove"][5], "ctx_metrics");
    Files f;
    Report r;
    add_rights_hook(f, r, std::string("C:\\Tools\\cor-vex.exe"));
    ASSERT_EQ(f.hooks.size(), 1u);
    EXPECT_EQ(f.hooks[0].second["hooks"][0]["command"], "'C:\\Tools\\cor-vex.exe' hook rights");
    // The function also writes into the report, so the text shown to the person names the same
    // tools as the hook in `f`.
    EXPECT_EQ(r.hooks.why, "The role's rights: PreToolUse Edit|Write|MultiEdit|NotebookEdit|Bash (rights).");
    // Without a companion there is no program to run, so no second group appears.
    add_rights_hook(f, r, std::nullopt);
    EXPECT_EQ(f.hooks.size(), 1u);
}

// ---- the attachment of a session

class ClaudeAttach : public test::TempHomeTest {
protected:
    void SetUp() override {
        test::TempHomeTest::SetUp();
        data = root() / "data";
        fs::create_directories(data);
        // The mode `auto` in the base is what lets the plan allow the whole server; a test on the
        // allowed tools depends on it.
        test::write_file(data / "claude-hooks.json", R"({"permissions": {"defaultMode": "auto"}})");
        test::write_file(data / "queen-hooks.json", "{}");
        // A stub script is enough to be found as the companion, but it has to be executable.
        test::write_file(bin() / "cor-vex", "#!/bin/sh\n");
        fs::permissions(bin() / "cor-vex", fs::perms::owner_all);
        // The project lies below the home and is not the home itself, because a session started in
        // the home folder gets no session server.
        project = home() / "proj";
        fs::create_directories(project);
    }
    ClaudeRequest request(const std::string& id, const fs::path& folder) const {
        return {.base_settings = data / "claude-hooks.json", .session = id, .folder = folder.string()};
    }
    fs::path data;
    fs::path project;
};

TEST_F(ClaudeAttach, EqualPlansShareTheirFilesAndTheRootNamesTheMcpFile) {
    auto a = claude(request("s1", project));
    auto b = claude(request("s2", project));
    // The session id is not part of what the settings file holds, so two sessions with the same
    // plan get the same path.
    EXPECT_EQ(a.settings, b.settings);
    // The name carries the base file's name and the mode, so files of different modes cannot meet.
    EXPECT_TRUE(a.settings.filename().string().starts_with("claude-hooks-cv-replace-"));
    ASSERT_TRUE(a.mcp_config);
    EXPECT_TRUE(a.mcp_config->filename().string().starts_with("claude-hooks-cv-mcp-"));
    auto mcp = Json::parse(test::read_file(*a.mcp_config));
    // The folder is written into the server's environment, so this file belongs to one project.
    EXPECT_EQ(mcp["mcpServers"]["cor-vex"]["env"]["CLAUDE_PROJECT_DIR"], project.string());
    auto settings = Json::parse(test::read_file(a.settings));
    // "auto" in the base allows the whole server, shell tools included.
    EXPECT_EQ(settings["permissions"]["allow"].back(), "mcp__cor-vex");
    EXPECT_EQ(settings["permissions"]["deny"], Json::parse(R"(["Grep", "Glob"])"));
    EXPECT_EQ(a.report.mcp.value, "Session");
    // A rights role gets another file, with its hook.
    ClaudeRequest q = request("s3", project);
    q.rights = true;
    auto c = claude(q);
    EXPECT_NE(c.settings, a.settings);
    EXPECT_TRUE(c.rights_hook);
    // Sweeping at the next start removes every MCP file named by a root.
    sweep_settings(data, std::chrono::seconds(1209600));
    EXPECT_FALSE(fs::exists(*a.mcp_config));
    EXPECT_TRUE(fs::exists(a.settings));
}

TEST_F(ClaudeAttach, OrchestratorAndHomeFolder) {
    ClaudeRequest q = request("q1", home());
    q.base_settings = data / "queen-hooks.json";
    q.orchestrator = true;
    // Rights are asked for on purpose: an orchestrator gets no rights hook even then, and its role
    // is passed in the environment.
    q.rights = true;
    auto plan = claude(q);
    EXPECT_TRUE(plan.settings.filename().string().starts_with("queen-hooks-cv-hybrid-"));
    EXPECT_FALSE(plan.rights_hook);
    EXPECT_NE(std::find(plan.env.begin(), plan.env.end(), std::pair<std::string, std::string>{"COR_VEX_AGENT_ROLE", "queen"}),
              plan.env.end());
    // No session server is attached in the home folder, so the plan points to the app's general
    // MCP file and the report tells the person how to get one.
    EXPECT_EQ(plan.mcp_config, data / "corvex-mcp.json");
    EXPECT_TRUE(plan.report.mcp.why.ends_with("Start the session in a project folder."));
}

TEST_F(ClaudeAttach, AFailedSettingsWriteKeepsTheBaseAndSaysWhy) {
    // A folder stands where the settings file would go.
    auto first = claude(request("s1", project));
    fs::remove(first.settings);
    // A folder with something in it cannot be overwritten or replaced by a file. Since equal
    // requests lead to the same path, asking again for `s1` in this project runs into it.
    fs::create_directories(first.settings / "x");
    ClaudeRequest q = request("s1", project);
    q.rights = true;
    auto again = claude(request("s1", project));
    // The session still starts, on the untouched base file. The hooks then do not exist, so the
    // report has to say Off, and the governor, which runs in those hooks, falls with them.
    EXPECT_EQ(again.settings, data / "claude-hooks.json");
    EXPECT_FALSE(again.rights_hook);
    EXPECT_EQ(again.report.hooks.value, "Off");
    EXPECT_TRUE(again.report.hooks.why.starts_with("The app could not write the session's settings: "));
    EXPECT_EQ(again.report.governor.why, "Runs in Corvex's hooks.");
}

TEST_F(ClaudeAttach, ThePersonsFilesStayByteForByte) {
    // The texts are kept as strings and compared as strings, so even a harmless rewrite with other
    // spacing or key order would fail the test.
    const std::string settings = R"({"hooks": {"PreToolUse": [{"matcher": "Bash", "hooks": [{"command": "cor-vex hook rewrite"}]}]}})";
    const std::string state = R"({"mcpServers": {"x": {}}, "projects": {}})";
    test::write_file(home() / ".claude" / "settings.json", settings);
    test::write_file(home() / ".claude.json", state);
    // The project's own server makes the report say `Your setup` in place of a session server.
    test::write_file(project / ".mcp.json", R"({"mcpServers": {"cor-vex": {}}})");
    auto plan = claude(request("s1", project));
    EXPECT_EQ(plan.report.mcp.value, "Your setup");
    EXPECT_EQ(test::read_file(home() / ".claude" / "settings.json"), settings);
    EXPECT_EQ(test::read_file(home() / ".claude.json"), state);
}

// ---- protocol sessions and the mode offer

TEST(AcpReport, RowsByTable) {
    auto r = acp_report("codex", "s", true, false, std::nullopt, false);
    EXPECT_EQ(r.mcp.value, "Off");
    EXPECT_EQ(r.proxy.value, "Not here");
    EXPECT_EQ(r.calls->value, "Refused");
    // With no kind of hooks and no agent name, the report keeps its MCP row and shows that there
    // are no hooks.
    acp_hooks(r, "Codex", "", std::nullopt, std::nullopt);
    EXPECT_EQ(r.mcp.value, "Off");
    EXPECT_EQ(r.hooks.value, "None");

    auto m = acp_report("goose", "s", true, true, Access{.provider = "OpenAI", .via_proxy = true, .notes = {}}, true);
    EXPECT_EQ(m.proxy.value, "Instance");
    EXPECT_NE(m.proxy.why.find("OpenAI"), std::string::npos);
    // An unsupported agent can still use the server, so the MCP row is on and says that this is
    // all it gets.
    acp_hooks(m, "Goose", "enforce", std::string("goose"), std::string("unsupported"));
    EXPECT_EQ(m.mcp.value, "MCP only");
    EXPECT_TRUE(m.mcp.on);

    struct Case {
        std::string kind;
        std::optional<std::string> state;
        std::string hooks, governor;
    };
    // An installed state only proves that the hooks are in the agent's config, so it reads `Not
    // verified` and not on. The governor follows the hooks only for the kind `governor`; `enforce`
    // leaves it Off, and so do missing hooks. No state at all means that nobody looked.
    for (const auto& c : std::vector<Case>{{"governor", std::nullopt, "Not checked", "Not checked"},
                                           {"governor", "installed", "Not verified", "Not verified"},
                                           {"enforce", "installed", "Not verified", "Off"},
                                           {"governor", "missing", "Not set up", "Off"}}) {
        // `acp_hooks` changes the report it is given, so each row starts from a new one.
        Report x = acp_report("a", "s", false, true, std::nullopt, true);
        acp_hooks(x, "Gemini", c.kind, std::string("gemini"), c.state);
        EXPECT_EQ(x.hooks.value, c.hooks) << c.kind;
        EXPECT_EQ(x.governor.value, c.governor) << c.kind;
    }
    Report y = acp_report("a", "s", false, true, std::nullopt, true);
    acp_hooks(y, "Gemini", "governor", std::string("gemini"), std::string("installed"));
    EXPECT_EQ(y.hooks.why, "Corvex's governor hooks are in Gemini's own config (cor-vex init --agent gemini). Whether "
                           "Gemini runs them in ACP mode is not verified.");
    // A report must survive being saved as JSON and read back, with its optional rows included in
    // the comparison.
    EXPECT_EQ(*Report::from_json(*y.to_json()), y);
}

TEST(ModeOffer, Rule) {
    EXPECT_TRUE(mode_offer(true, false).replace);
    // The second condition alone is enough to leave no reason to show; the text asking to install
    // Corvex appears when both are false.
    EXPECT_TRUE(mode_offer(false, true).why.empty());
    EXPECT_FALSE(mode_offer(false, false).replace);
    EXPECT_EQ(mode_offer(false, false).why, "Install Corvex on this computer to use Replace.");
}

}  // namespace
}  // namespace corvex::attach
