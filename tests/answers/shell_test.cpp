// Answer cases of the app shell's commands (support/answer_cases.hpp).
#include "support/answer_cases.hpp"

namespace corvex::test {
namespace {

const AnswerCases g_shell_cases{{
    {.command = "update_keep", .payload = R"({"to": "0.6.0"})"},
    {.command = "code_quit"},
    {.command = "code_unsaved", .payload = R"({"n": 2})"},
    {.command = "dock_badge", .payload = R"({"count": 3})"},
    {.command = "quick_look_close"},
    {.command = "restart_app"},
    {.command = "update_confirm"},
    {.command = "update_skipped"},
}};

}  // namespace
}  // namespace corvex::test
