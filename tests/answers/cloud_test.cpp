// Answer cases of cloud link (support/answer_cases.hpp).
#include <nlohmann/json.hpp>

#include "support/answer_cases.hpp"
#include "support/fake_corvex.hpp"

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
    {.command = "cloud_metrics_upload", .payload = R"({"on": true})",
     .prepare = [](AnswerPlace& place) {
         place.companion().scenario({{"cli", Json::array({{{"args", {"config", "set", "cloud.metrics_upload", "true"}},
                                                           {"stdout", "Updated cloud.metrics_upload = true\n"}}})}});
     }},
    {.command = "cloud_runner_add",
     .payload = R"({"form": {"forge": "github", "target": "octo/app", "personal": true}, "token": "AAAABBBBCCCCDDDDEEEE1234"})",
     .prepare = [](AnswerPlace& place) {
         // A companion that offers runner adds and acknowledges this one.
         const Json caps = {{"kind", "capabilities"}, {"commands", {{"cloud.computer.runner", {"add"}}}}};
         place.companion().scenario(
             {{"cli", Json::array({{{"args", {"cloud", "computer", "runner", "add"}},
                                    {"match", "prefix"},
                                    {"json", {{"contract", "local-read/1"}, {"kind", "cloud.runner.ack"}, {"id", "r9"},
                                              {"runner", {{"name", "octo-app"}}}}}},
                                   {{"args", {"capabilities", "--json"}}, {"json", caps}}})}});
     }},
}};

}  // namespace
}  // namespace corvex::test
