// Answer cases of landing client (support/answer_cases.hpp).
#include "support/answer_cases.hpp"

namespace corvex::test {
namespace {

const AnswerCases g_landing_cases{{
    {.command = "landing_status"},
    {.command = "weave_task_lands", .payload = R"({"tasks": []})"},
    {.command = "landing_hotspots", .payload = R"({"works": []})"},
    {.command = "landing_source"},
    {.command = "landing_source_set"},
    {.command = "landing_task", .payload = R"({"number": 1})"},
}};

}  // namespace
}  // namespace corvex::test
