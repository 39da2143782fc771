// Answer cases of agent bus and team messaging (support/answer_cases.hpp).
#include "support/answer_cases.hpp"

#include "support/fake_corvex.hpp"

namespace corvex::test {
namespace {

// Each entry pairs a bus or team command with the JSON payload it is asked with, and some add a
// step that scripts the fake companion first. Lease and claim cases script the companion's command
// line under "cli", while the chat cases that get an answer give the service routes or let
// signing_team set them up. Where a command occurs more than once, at most one entry goes without
// a name, so a further case of the same command needs a name of its own.
const AnswerCases g_bus_cases{{
    {.command = "bus_diaries"},
    {.command = "bus_diaries", .name = "no_thread", .during = no_thread_for_the_work},
    {.command = "bus_leases", .payload = R"({"projectRoot": "$REPO"})"},
    {.command = "bus_leases", .payload = R"({"projectRoot": "$REPO"})", .name = "no_thread",
     .during = no_thread_for_the_work},
    // The companion's command line lists one lease of the project.
    {.command = "bus_leases", .payload = R"({"projectRoot": "$REPO"})", .name = "listed",
     .prepare = [](AnswerPlace& p) {
         // The entry gives only the leading words, and the prefix match lets further arguments
         // follow them. nlohmann turns a braced list of string-and-value pairs into an object, so
         // Json::array says outright that the single lease sits in a list.
         p.companion().scenario(
             {{"cli", {{{"args", {"bus", "leases"}}, {"match", "prefix"},
                        {"json", {{"contract", "local-read/1"}, {"kind", "bus.leases"},
                                  {"leases", Json::array({{{"lease_ref", "lease-1"}, {"resource_kind", "path"},
                                                          {"resource_ref", "src/main.ts"}, {"path", "src/main.ts"},
                                                          {"owner_agent_id", "cloud-person"},
                                                          {"expires_at", "2026-12-31T12:15:00Z"}}})}}}}}}});
     }},
    {.command = "members_list"},
    {.command = "team_chat_get", .payload = R"({"kind": "sweep"})"},
    {.command = "team_chat_offered"},
    {.command = "team_chat_post", .payload = R"({"kind": "sweep", "body": {}})"},
    {.command = "team_chat_send_signed", .payload = R"({"kind": "sweep", "body": {}})"},
    // The team's channel read, a read mark posted, and a message signed with
    // this computer's chat key that the team verifies.
    {.command = "team_chat_get", .payload = R"({"kind": "chat.messages", "params": {"channel": "c-1"}})",
     .name = "read",
     .prepare = [](AnswerPlace& p) {
         // The kind "chat.messages" stands in the payload, the route and the answer, and "channel"
         // is both the payload's parameter and the one the route names, so they change together.
         // The message list is empty: the case reads a channel with nothing in it.
         p.companion().scenario(
             {{"service", {{"routes", Json::array({{{"method", "GET"}, {"path", "/v1/local/chat/messages"},
                                                     {"kind", "chat.messages"}, {"params", {"channel"}},
                                                     {"json", {{"contract", "local-read/1"}, {"kind", "chat.messages"},
                                                               {"messages", Json::array()}}}}})}}}});
         // The scenario is set before the service starts, so the route is in place before any
         // request can arrive. The lease cases need no start, as they script only the command
         // line.
         p.companion().start_service();
     }},
    {.command = "team_chat_post", .payload = R"({"kind": "chat.read", "body": {"channel": "c-1", "up_to": "m-1"}})",
     .name = "posted",
     .prepare = [](AnswerPlace& p) {
         // The scripted reply is a bare ok that repeats neither the channel nor the mark "m-1", so
         // the case's answer cannot take those two from it.
         p.companion().scenario(
             {{"service", {{"routes", Json::array({{{"method", "POST"}, {"path", "/v1/local/chat/read"},
                                                     {"kind", "chat.read"},
                                                     {"json", {{"contract", "local-read/1"}, {"kind", "chat.read"}, {"ok", true}}}}})}}}});
         p.companion().start_service();
     }},
    {.command = "team_chat_send_signed",
     .payload = R"({"kind": "post", "body": {"channel": "11111111-2222-4333-8444-555555555555", "body": "Hi"}})",
     .name = "verified",
     .prepare = [](AnswerPlace& p) {
         // Two routes are scripted, one to prepare a message and one to post it. Neither carries a
         // fixed "json" answer as the chat routes above do; "team" names the reply instead. The
         // payload's kind, "post", is one of the kinds that the prepare route lists.
         signing_team(p, Json::array({{{"method", "POST"}, {"path", "/v1/local/chat/prepare"}, {"kind", "chat.prepare"},
                                       {"team", "chat.prepare"}, {"kinds", {"post", "dm", "bus"}}},
                                      {{"method", "POST"}, {"path", "/v1/local/chat/post"}, {"kind", "chat.post"},
                                       {"team", "chat.post"}}}));
     }},
    {.command = "bus_lease_claim",
     .payload = R"({"projectRoot": "$REPO", "kind": "path", "resource": "src/main.ts", "minutes": 15})",
     .prepare =
         [](AnswerPlace& p) {
             // A claim that is won: granted is true, the lease is filled in and held_by is null.
             // The lease repeats the payload's kind "path" and resource "src/main.ts". Its expiry
             // is a fixed time, not worked out from the 15 minutes asked for.
             p.companion().scenario(
                 {{"cli",
                   {{{"args", {"bus", "claim"}},
                     {"match", "prefix"},
                     {"json",
                      {{"kind", "bus.claim"},
                       {"granted", true},
                       {"lease",
                        {{"lease_ref", "lease-1"}, {"resource_kind", "path"}, {"resource_ref", "src/main.ts"},
                         {"path", "src/main.ts"}, {"owner_agent_id", "cloud-person"},
                         {"expires_at", "2026-12-31T12:15:00Z"}}},
                       {"held_by", nullptr}}}}}}});
         }},
    {.command = "bus_lease_release", .payload = R"({"owner": "cloud-person", "lease": "lease-1"})",
     .prepare =
         [](AnswerPlace& p) {
             // Only the words "bus release" are matched, so this entry gives the same answer
             // whichever owner and lease follow them.
             p.companion().scenario({{"cli",
                                      {{{"args", {"bus", "release"}},
                                        {"match", "prefix"},
                                        {"json", {{"kind", "bus.release"}, {"released", true}}}}}}});
         }},
    {.command = "bus_agent_brief", .payload = R"({"cwd": "$REPO", "task": "Rename the answer constant.", "budget": 800})",
     .prepare =
         [](AnswerPlace& p) {
             // The answer is passed as text, with its quotes escaped and a newline at the end, not
             // as a Json value like the scenarios above.
             answer_calls(p, "{\"kind\": \"agent.brief\", \"brief\": \"Change src/main.ts only.\", \"files\": [\"src/main.ts\"]}\n");
         }},
}};

}  // namespace
}  // namespace corvex::test
