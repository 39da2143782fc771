// Answer cases of the platform and process helpers (support/answer_cases.hpp).
#include "support/answer_cases.hpp"

namespace corvex::test {
namespace {

// Both `project_info` rows ask the same command, so the one whose root is not the project carries
// a name to tell them apart. `open_view_link` has a fake `xdg-open` linked first, which stands in
// for the desktop's own opener.
const AnswerCases g_platform_cases{{
    {.command = "kept_sessions", .payload = R"({"ids": ["a", "b"]})"},
    {.command = "platform_info"},
    {.command = "project_info", .payload = R"({"root": "$REPO"})"},
    {.command = "project_info", .payload = R"({"root": "$ROOT/none"})", .name = "missing"},
    {.command = "run_targets", .payload = R"({"cwd": "$REPO"})"},
    {.command = "keys_file_load"},
    {.command = "keys_file_save", .payload = R"({"json": "{\"keys\": {\"palette\": \"ctrl+k\"}}"})"},
    {.command = "open_view_link",
     .payload = R"({"url": "https://example.com/view"})",
     .prepare = [](AnswerPlace& place) { link_fake(place, "xdg-open"); }},
}};

}  // namespace
}  // namespace corvex::test
