// Answer cases of turn checkpoints and session clean-up (support/answer_cases.hpp).
#include "support/answer_cases.hpp"

namespace corvex::test {
namespace {

const AnswerCases g_rewind_cases{{
    {.command = "hygiene_retire_session", .payload = R"({"session": "sweep", "keep": []})"},
    {.command = "hygiene_tick", .payload = R"({"machines": []})"},
    {.command = "rewind_cancel", .payload = R"({"op": "sweep"})"},
    {.command = "session_cleanup", .payload = R"({"path": "$REPO/README.md", "id": "sweep", "worktree": false, "keepBranch": false, "ports": false, "own": []})"},
    {.command = "session_merged", .payload = R"({"path": "$REPO/README.md", "id": "sweep"})"},
    {.command = "lifecycle_load"},
    {.command = "lifecycle_save", .payload = R"({"json": "{\"v\": 1, \"done\": [], \"snoozed\": {}, \"back\": {}, \"rules\": {}, \"active\": {}}"})"},
}};

}  // namespace
}  // namespace corvex::test
