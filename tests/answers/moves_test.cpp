// Answer cases of moving work between computer and hosts (support/answer_cases.hpp).
#include "support/answer_cases.hpp"

#include "support/fixtures.hpp"
#include "support/sshd.hpp"

namespace corvex::test {
namespace {

constexpr const char* kClaudeId = "0a1b2c3d-0000-4000-8000-00000000abcd";

// The host, with a clone of the project at ~/src/repo.
void host_clone(AnswerPlace& p) {
    const Sshd& host = p.host();
    sh("git clone -q '" + p.repo().string() + "' '" + (host.host_home() / "src/repo").string() + "'");
}

// The host's clone with an edit of its own, and this computer's copy clean at
// the same commit: work to bring back.
void host_edit(AnswerPlace& p) {
    sh("git commit -q -am 'Answer 2'", p.repo());
    host_clone(p);
    write_file(p.host().host_home() / "src/repo/src/main.ts", "export const answer = 3;\n");
}

const AnswerCases g_moves_cases{{
    {.command = "host_sync_tick", .payload = R"({"targets": [], "fetch": false})"},
    {.command = "remote_move_tops", .payload = R"({"cwds": []})"},
    {.command = "remote_back_pending"},
    {.command = "remote_back_mark", .payload = R"({"host": "sweep-host", "id": "s-sweep"})"},
    {.command = "remote_back_unmark", .payload = R"({"id": "s-sweep"})",
     .before = {{"remote_back_mark", R"({"host": "sweep-host", "id": "s-sweep"})"}}},
    {.command = "remote_end_moved", .payload = R"({"host": "sweep-host", "id": "s-sweep"})"},
    {.command = "remote_move_preflight",
     .payload = R"({"alias": "$HOST", "cwd": "$REPO", "rcwd": "~/src/repo", "queen": false, "transcripts": []})",
     .prepare = [](AnswerPlace& p) { p.host(); }},
    {.command = "remote_move_back_preflight", .payload = R"({"alias": "$HOST", "rcwd": "~/src/repo", "cwd": "$REPO"})",
     .prepare = [](AnswerPlace& p) { p.host(); }},
    // No transcript of the session is kept here.
    {.command = "remote_back_tx", .payload = R"({"cwd": "$REPO", "claudeId": "0a1b2c3d-0000-4000-8000-00000000abcd"})",
     .name = "none_kept"},
    {.command = "remote_back_tx", .payload = R"({"cwd": "$REPO", "claudeId": "0a1b2c3d-0000-4000-8000-00000000abcd"})",
     .prepare = [](AnswerPlace& p) { claude_transcript(p, kClaudeId); }},
    {.command = "host_sync_freshen", .payload = R"({"alias": "$HOST", "rcwd": "~/src/repo"})", .prepare = host_clone},
    {.command = "host_sync_bring", .payload = R"({"alias": "$HOST", "label": "Sweep box", "path": "$REPO", "hostPath": "~/src/repo"})",
     .prepare = host_clone},
    {.command = "remote_move_group",
     .payload = R"({"alias": "$HOST", "cwd": "$REPO", "rcwd": "~/src/repo", "queen": false, "transcripts": []})",
     .prepare = host_clone},
    {.command = "remote_move_back", .payload = R"({"alias": "$HOST", "rcwd": "~/src/repo", "cwd": "$REPO"})",
     .prepare = host_edit},
}};

}  // namespace
}  // namespace corvex::test
