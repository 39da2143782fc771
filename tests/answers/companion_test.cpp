// Answer cases of companion service client (support/answer_cases.hpp).
#include "support/answer_cases.hpp"

#include "support/fake_corvex.hpp"

namespace corvex::test {
namespace {

// Asks the commands that make and list cloud computers, along with cv_report and cv_verify. Only
// the "acknowledged" case scripts the companion's service; the others run with nothing prepared.
const AnswerCases g_companion_cases{{
    {.command = "cloud_computer_write", .payload = R"({"action": "sweep", "requestId": "sweep", "yes": false})"},
    // The companion's service takes the request to make a cloud computer.
    {.command = "cloud_computer_write",
     .payload = R"({"action": "create", "name": "build-box", "requestId": "req-0001", "yes": true})",
     .name = "acknowledged",
     .prepare =
         [](AnswerPlace& p) {
             // The reply repeats the payload's action and name but not its request id, and adds
             // the new id "cc-1". The state is "starting", so the answer tells of a computer not
             // yet running.
             p.companion().scenario(
                 {{"service", {{"routes", Json::array({{{"method", "POST"}, {"path", "/v1/local/cloud/computers"},
                                                         {"kind", "cloud.computer.ack"},
                                                         {"json", {{"contract", "local-read/1"},
                                                                   {"kind", "cloud.computer.ack"}, {"action", "create"},
                                                                   {"id", "cc-1"}, {"name", "build-box"},
                                                                   {"state", "starting"}}}}})}}}});
             // Comes after the scenario, so that the service has its route from the start.
             p.companion().start_service();
         }},
    {.command = "cloud_computers"},
    {.command = "cv_report"},
    {.command = "cv_verify"},
}};

}  // namespace
}  // namespace corvex::test
