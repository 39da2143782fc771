// Answer cases of team stop and team decisions (support/answer_cases.hpp).
#include "support/answer_cases.hpp"

#include "support/fake_corvex.hpp"

namespace corvex::test {
namespace {

// The companion's cloud answers a team stop (and its release) with `doc`.
AnswerCase cloud_stop_case(const std::string& command, const std::string& payload, const std::string& name, Json doc) {
    // The lambda keeps its own copy of `doc`, because it runs when the case is prepared, long
    // after this function has returned.
    return {.command = command, .payload = payload, .name = name, .prepare = [doc](AnswerPlace& p) {
                // "prefix" lets the two words answer any command line that begins with them, so
                // the stop and its release share one entry whatever arguments follow.
                p.companion().scenario({{"cli", {{{"args", {"cloud", "stop"}}, {"match", "prefix"}, {"json", doc}}}}});
            }};
}

// These three replies set no "exit" of their own in the scenario, so the cases differ only in the
// JSON printed.
const Json kStopConfirmed = {{"ok", true}, {"since", "2026-01-02T10:00:00Z"}, {"generation", 3}};
// This reply has no "ok" key at all: the code and the URL alone mark it.
const Json kStopStepUp = {{"code", "step_up_required"}, {"step_up_url", "https://cloud.example.com/confirm/1"}};
const Json kStopTimeout = {{"ok", false}, {"error", {{"code", "timeout"}, {"message", "The cloud took too long."}}}};

// Both payloads name the same "web" address; a stop carries a reason, a release the team's slug.
constexpr const char* kStop = R"({"reason": "Bad deploy", "web": "https://cloud.example.com"})";
constexpr const char* kRelease = R"({"slug": "team-app", "web": "https://cloud.example.com"})";

// Each command meets the same three replies, so a stop and its release can be compared outcome by
// outcome.
const AnswerCases g_team_stop_cloud_cases{{
    cloud_stop_case("team_stop_cloud", kStop, "confirmed", kStopConfirmed),
    cloud_stop_case("team_stop_cloud", kStop, "step_up", kStopStepUp),
    cloud_stop_case("team_stop_cloud", kStop, "unreachable", kStopTimeout),
    cloud_stop_case("team_stop_cloud_release", kRelease, "confirmed", kStopConfirmed),
    cloud_stop_case("team_stop_cloud_release", kRelease, "step_up", kStopStepUp),
    cloud_stop_case("team_stop_cloud_release", kRelease, "unreachable", kStopTimeout),
}};

// No case here prepares a companion reply. In the draft, the raw string leaves \" and \n to the
// JSON parser, so "text" arrives as two lines, and the id inside it repeats the payload's "id".
const AnswerCases g_team_stop_cases{{
    {.command = "decisions_read", .payload = R"({"cwd": "$REPO"})"},
    {.command = "team_stop_cloud", .payload = R"({"reason": "sweep"})"},
    {.command = "team_stop_cloud_release", .payload = R"({"slug": "sweep"})"},
    {.command = "team_stop_freeze", .payload = R"({"reason": "sweep"})"},
    {.command = "team_stop_live"},
    {.command = "team_stop_thaw"},
    {.command = "team_stop_local"},
    {.command = "decision_draft_save", .payload = R"({"cwd": "$REPO", "id": "dec-pick-a-database", "text": "id = \"dec-pick-a-database\"\nstatement = \"Use A.\"\n"})"},
}};

}  // namespace
}  // namespace corvex::test
