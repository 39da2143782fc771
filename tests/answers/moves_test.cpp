// Answer cases of moving work between computer and hosts (support/answer_cases.hpp).
#include "support/answer_cases.hpp"

namespace corvex::test {
namespace {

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
}};

}  // namespace
}  // namespace corvex::test
