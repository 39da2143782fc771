// Answer cases of cloud link (support/answer_cases.hpp).
#include <nlohmann/json.hpp>

#include "cloud/cloud_sign_out.hpp"
#include "support/answer_cases.hpp"
#include "support/fake_corvex.hpp"

namespace corvex::test {
namespace {

// The companion's "cloud disconnect" answers with `run` (a scenario entry's
// answer); the case's name is the end it meets.
AnswerCase sign_out_case(const std::string& end, Json run) {
    // The caller passes only the answer, and the words it belongs to are added here to the
    // function's own copy. For "refused" the finished entry holds stderr, exit 1 and the args
    // "cloud disconnect".
    run["args"] = {"cloud", "disconnect"};
    // The lambda keeps its own copy of run, because it is called after this function has returned;
    // a reference would point at a parameter that is gone.
    return {.command = "cloud_sign_out", .name = end, .prepare = [run](AnswerPlace& p) {
                p.companion().scenario({{"cli", Json::array({run})}});
                // Only the presence of the key is tested, not its value. Of the cases below, only
                // "no_answer" has it.
                if (run.contains("hang")) {
                    // A run that never ends is stopped at the limit, here a short one.
                    cloud_sign_out::testing::set_limit(std::chrono::milliseconds(300));
                    // The limit is set through a free function and not on the place, so it would
                    // outlast this case. The call registered here replaces the 300 ms once the
                    // case ends, so that later sign-outs do not run under it.
                    p.at_end([] { cloud_sign_out::testing::set_limit(std::chrono::nanoseconds(0)); });
                }
            }};
}

// A companion that offers the runner verbs, whose command line answers the
// runs beginning with `words` with `doc`.
void runner_companion(AnswerPlace& p, const std::vector<std::string>& words, Json doc) {
    // All three verbs are offered whichever one the case uses, so the cases differ only in the
    // words they match and the document they get.
    const Json caps = {{"kind", "capabilities"}, {"commands", {{"cloud.computer.runner", {"list", "add", "remove"}}}}};
    // The prefix match leaves room for arguments after the verb, such as a runner's id. The
    // document was taken by value and is not used again, so it can be moved into the scenario.
    p.companion().scenario({{"cli", Json::array({{{"args", words}, {"match", "prefix"}, {"json", std::move(doc)}},
                                                 {{"args", {"capabilities", "--json"}}, {"json", caps}}})}});
}

// The wording of the sign-out texts matters. The first three give only stdout and no exit code,
// and "refused" and "failed" share exit 1, so within each group the text is all that sets one end
// apart from another.
const AnswerCases g_cloud_sign_out_cases{{
    sign_out_case("signed_out", {{"stdout", "Signed out of Corvex Cloud.\n"}}),
    sign_out_case("not_connected", {{"stdout", "Not connected to Corvex Cloud.\n"}}),
    sign_out_case("pending", {{"stdout", "The cloud is still working on it. Nothing was removed yet.\n"}}),
    sign_out_case("refused", {{"stderr", "The cloud did not end this instance.\n"}, {"exit", 1}}),
    sign_out_case("outdated", {{"stderr", "error: unknown command 'disconnect'\n"}, {"exit", 2}}),
    sign_out_case("no_answer", {{"hang", true}}),
    sign_out_case("failed", {{"stderr", "Something broke.\n"}, {"exit", 1}}),
    // The companion's service stops sharing the project: its link is gone.
    {.command = "cloud_unlink", .payload = R"({"cwd": "$REPO"})", .name = "unlinked",
     .prepare = [](AnswerPlace& p) {
         // This is the entry by which the service announces the route. Its method and path are
         // written again below, where the route gets its answer, and both places must agree.
         const Json route = {{"kind", "cloud.unlink"}, {"method", "POST"}, {"path", "/v1/local/cloud/unlink"}};
         // Two lists named "routes" are filled: the one inside capabilities says what the service
         // offers, the other what it replies. Json::object() states an empty map of commands
         // outright.
         p.companion().scenario(
             {{"service", {{"capabilities", {{"kind", "capabilities"}, {"version", "9.9.9"},
                                             {"routes", Json::array({route})}, {"commands", Json::object()}}},
                           {"routes", {{{"method", "POST"}, {"path", "/v1/local/cloud/unlink"},
                                        {"json", {{"kind", "cloud.unlink"}, {"contract", "local-read/1"}, {"ok", true},
                                                  {"removed", "link"}, {"vault", {{"name", "team/app"}}},
                                                  {"drafts_dropped", 0}, {"link_file", "removed"}}}}}}}}});
         p.companion().start_service();
     }},
    // The post reached the service, which closed the connection unanswered:
    // whether the link is gone is not known.
    {.command = "cloud_unlink", .payload = R"({"cwd": "$REPO"})", .name = "unconfirmed",
     .prepare = [](AnswerPlace& p) {
         const Json route = {{"kind", "cloud.unlink"}, {"method", "POST"}, {"path", "/v1/local/cloud/unlink"}};
         // The announced capabilities equal those of "unlinked". The one difference is the reply,
         // where close_unanswered takes the place of "json".
         p.companion().scenario(
             {{"service", {{"capabilities", {{"kind", "capabilities"}, {"version", "9.9.9"},
                                             {"routes", Json::array({route})}, {"commands", Json::object()}}},
                           {"routes", {{{"method", "POST"}, {"path", "/v1/local/cloud/unlink"},
                                        {"close_unanswered", true}}}}}}});
         p.companion().start_service();
     }},
    // Sync status of one vault, the pass running.
    {.command = "cloud_sync_state", .payload = R"({"force": true})", .name = "read",
     .prepare = [](AnswerPlace& p) {
         // The arguments are given in full, "--json" included, with no prefix match. The vault has
         // 2 changes pending although its last good sync is the time of the last pass.
         p.companion().scenario(
             {{"cli", {{{"args", {"cloud", "sync", "status", "--json"}},
                        {"json", {{"contract", "local-read/1"}, {"kind", "cloud.sync"}, {"running", true},
                                  {"interval_s", 60}, {"last_pass_at", "2026-01-02T10:00:00Z"},
                                  {"vaults", Json::array({{{"vault", "team/app"}, {"vault_id", "v-1"}, {"pending", 2},
                                                           {"last_ok_at", "2026-01-02T10:00:00Z"}}})}}}}}}});
     }},
    // The companion prints past the cap on a run's output: the run is
    // stopped and its answer dropped.
    {.command = "cloud_sync_state", .payload = R"({"force": true})", .name = "too_much",
     .prepare = [](AnswerPlace& p) {
         // 64 << 20 is 67,108,864 bytes, or 64 MiB, and the 1 added makes the output a single byte
         // longer. Should the cap be raised, this number has to rise with it, or the case no
         // longer crosses it.
         p.companion().scenario(
             {{"cli", {{{"args", {"cloud", "sync", "status", "--json"}}, {"bytes", (64 << 20) + 1}}}}});
     }},
    {.command = "cloud_runners_list", .name = "listed",
     .prepare = [](AnswerPlace& p) {
         runner_companion(p, {"cloud", "computer", "runner", "list"},
                          {{"contract", "local-read/1"}, {"kind", "cloud.runners"}, {"available", true},
                           {"runners", Json::array({{{"id", "r9"}, {"name", "octo-app"}}})}});
     }},
    {.command = "cloud_runner_remove", .payload = R"({"id": "r9"})", .name = "removed",
     .prepare = [](AnswerPlace& p) {
         // The acknowledgement carries the id "r9" that the payload asks to remove.
         runner_companion(p, {"cloud", "computer", "runner", "remove"},
                          {{"contract", "local-read/1"}, {"kind", "cloud.runner.ack"}, {"id", "r9"}});
     }},
    {.command = "cloud_runner_add",
     .payload = R"({"form": {"forge": "github", "target": "octo/app", "personal": true}, "token": "AAAABBBBCCCCDDDDEEEE1234"})",
     .name = "refused",
     .prepare = [](AnswerPlace& p) {
         // The refusal comes as a document of kind "error" on a run with no exit code or stderr
         // set, so it can be told from a success only by reading the document.
         runner_companion(p, {"cloud", "computer", "runner", "add"},
                          {{"contract", "local-read/1"}, {"kind", "error"},
                           {"error", {{"code", "forbidden"}, {"message", "Only the team's owners add runners."}}}});
     }},
}};

// Apart from the two cases with a prepare step, these ask their command with no companion
// scripted. cloud_connect_cancel names run 1, as cloud_connect_start does, but lists no earlier
// step, so no start is set to go before it.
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
         // The payload's boolean has to arrive as the word "true" at the end of the arguments,
         // since the entry has no prefix match.
         place.companion().scenario({{"cli", Json::array({{{"args", {"config", "set", "cloud.metrics_upload", "true"}},
                                                           {"stdout", "Updated cloud.metrics_upload = true\n"}}})}});
     }},
    {.command = "cloud_runner_add",
     .payload = R"({"form": {"forge": "github", "target": "octo/app", "personal": true}, "token": "AAAABBBBCCCCDDDDEEEE1234"})",
     .prepare = [](AnswerPlace& place) {
         // A companion that offers runner adds and acknowledges this one.
         const Json caps = {{"kind", "capabilities"}, {"commands", {{"cloud.computer.runner", {"add"}}}}};
         // The payload is the same as in "refused" above, but here the add is acknowledged with an
         // id and a name. Only the verb "add" is offered, so runner_companion, which offers three,
         // is not used.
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
