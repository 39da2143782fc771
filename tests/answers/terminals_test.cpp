// Answer cases of session launch and the terminals (support/answer_cases.hpp).
// A terminal is a plain shell session in the project.
#include "support/answer_cases.hpp"

#include "support/fake_claude.hpp"

namespace corvex::test {
namespace {

const AnswerStep kShell{"spawn_session",
                        R"({"id": "t-sweep", "kind": "shell", "cwd": "$REPO", "resume": false, "cols": 80, "rows": 24})"};

const AnswerCases g_terminals_cases{{
    {.command = "claude_version",
     .prepare = [](AnswerPlace& p) { p.claude().scenario({{"version", {{"stdout", "2.1.328 (Claude Code)\n"}}}}); }},
    {.command = "git_origin",
     .payload = R"({"root": "$REPO"})",
     .prepare = [](AnswerPlace& p) { GitRepo(p.repo()).git({"remote", "add", "origin", "https://example.com/team/app.git"}); }},
    {.command = "spawn_session", .payload = kShell.payload},
    {.command = "kill_pty", .payload = R"({"id": "t-sweep"})", .before = {kShell}},
    {.command = "detach_pty", .payload = R"({"id": "t-sweep"})", .before = {kShell}},
    {.command = "resize_pty", .payload = R"({"id": "t-sweep", "cols": 100, "rows": 30})", .before = {kShell}},
    {.command = "write_pty", .payload = R"({"id": "t-sweep", "data": "echo hi\n"})", .before = {kShell}},
    {.command = "quiet_sessions", .payload = R"({"sessions": [{"id": "t-sweep", "companion": null}]})",
     .before = {kShell}},
    {.command = "session_name", .payload = R"({"id": "t-sweep", "name": "Sweep"})", .before = {kShell}},
    {.command = "refresh_session_settings"},
    {.command = "sccache_status"},
    {.command = "share_give_id",
     .payload = R"({"root": "$REPO"})",
     .prepare = [](AnswerPlace& p) { GitRepo(p.repo()).git({"remote", "add", "origin", "https://example.com/team/app.git"}); }},
    {.command = "share_identity", .payload = R"({"root": "$REPO"})"},
    {.command = "load_avatar", .before = {{"save_avatar", R"({"data": "iVBORw0KGgo="})"}}},
    {.command = "save_avatar", .payload = R"({"data": "iVBORw0KGgo="})"},
    {.command = "load_workspace", .before = {{"save_workspace", R"({"json": "{\"tabs\": []}"})"}}},
    {.command = "save_workspace", .payload = R"({"json": "{\"tabs\": []}"})"},
    {.command = "mac_pool_folder", .payload = R"({"cwd": "$REPO"})"},
    {.command = "queen_forget_conversation", .payload = R"({"session": "q-sweep"})"},
    {.command = "queen_sweep_conversation_configs", .payload = R"({"keep": ["q-sweep"]})"},
    {.command = "reveal", .payload = R"({"path": "$REPO/docs"})",
     .prepare = [](AnswerPlace& p) { link_fake(p, "xdg-open"); }},
    {.command = "save_attachment", .payload = R"({"name": "a.txt", "data": "aGk="})"},
    {.command = "support_mail", .prepare = [](AnswerPlace& p) { link_fake(p, "xdg-open"); }},
}};

}  // namespace
}  // namespace corvex::test
