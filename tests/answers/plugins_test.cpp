// Answer cases of mCP servers and skills (support/answer_cases.hpp).
#include "support/answer_cases.hpp"

#include "support/fixtures.hpp"

namespace corvex::test {
namespace {

// Adds srv for claude in the user scope. The enable, remove and first test rows run this step
// beforehand and name the server by the same agent, scope and name, so a change to one of the
// three here must be made in their payloads too.
const AnswerStep kAdd{"plugins_mcp_add",
                      R"({"spec": {"transport": "stdio", "command": "node", "args": ["server.js"]}, "agent": "claude", "scope": "user", "name": "srv"})"};

// The undo row has no step before it and names a server that no row adds. The row of
// `plugins_mcp_add` itself repeats the payload of `kAdd`.
const AnswerCases g_plugins_cases{{
    {.command = "plugins_mcp_settle"},
    {.command = "plugins_mcp_undo", .payload = R"({"agent": "sweep", "scope": "sweep", "name": "sweep"})"},
    {.command = "plugins_read"},
    {.command = "plugins_mcp_add",
     .payload = R"({"spec": {"transport": "stdio", "command": "node", "args": ["server.js"]}, "agent": "claude", "scope": "user", "name": "srv"})"},
    {.command = "plugins_mcp_set_enabled", .payload = R"({"on": false, "agent": "claude", "scope": "user", "name": "srv"})",
     .before = {kAdd}},
    {.command = "plugins_mcp_remove", .payload = R"({"agent": "claude", "scope": "user", "name": "srv"})", .before = {kAdd}},
    {.command = "plugins_mcp_test", .payload = R"({"agent": "claude", "scope": "user", "name": "srv"})", .before = {kAdd}},
    // Another agent's server runs in the home folder: it is shown for the
    // person's consent before its first run.
    {.command = "plugins_mcp_test", .payload = R"({"agent": "codex", "scope": "user", "name": "srv"})",
     .name = "to_confirm",
     .before = {{"plugins_mcp_add",
                 R"({"spec": {"transport": "stdio", "command": "node", "args": ["server.js"]}, "agent": "codex", "scope": "user", "name": "srv"})"}}},
    {.command = "plugins_skill_add", .payload = R"({"agent": "claude", "scope": "user", "source": "$ROOT/skill"})",
     .prepare =
         [](AnswerPlace& p) {
             // The folder must be the one the payload gives as its source, "$ROOT/skill". The
             // block between the two --- lines holds the skill's name and description, and the
             // text after it is the body.
             write_file(p.root() / "skill" / "SKILL.md", "---\nname: sweep-skill\ndescription: A small skill.\n---\nDo it.\n");
         }},
}};

}  // namespace
}  // namespace corvex::test
