// Answer cases of cloud link (support/answer_cases.hpp).
#include "support/answer_cases.hpp"

namespace corvex::test {
namespace {

const AnswerCases g_cloud_cases{{
    {.command = "cloud_connect_start", .payload = R"({"run": 1})"},
    {.command = "cloud_runner_remove", .payload = R"({"id": "sweep"})"},
    {.command = "cloud_runners_list"},
    {.command = "cloud_sign_out"},
    {.command = "cloud_sync_state", .payload = R"({"force": false})"},
    {.command = "cloud_unlink", .payload = R"({"cwd": "$REPO"})"},
    {.command = "cloud_connect_cancel", .payload = R"({"run": 1})"},
    {.command = "managed_config"},
}};

}  // namespace
}  // namespace corvex::test
