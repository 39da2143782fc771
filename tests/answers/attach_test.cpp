// Answer cases of context gateway attachment, hooks and policy layers (support/answer_cases.hpp).
#include "support/answer_cases.hpp"

#include "base/base64.hpp"
#include "support/fake_corvex.hpp"

namespace corvex::test {
namespace {

// The companion's service offering the policy layers (one project rule at
// revision r1) and their change, which it applies.
// The companion's service with the policy layers of the project, which
// answers a change with `change` (applied, when not given).
void policy_service(AnswerPlace& p, Json change) {
    // One project rule and no cloud or personal rules. The revision r1 is the one the
    // policy_change cases send as expectedRevision, so the two have to be changed together.
    const Json layers = {{"kind", "policies.layers"},
                         {"contract", "local-read/1"},
                         {"cloud", {{"state", "ok"}, {"covers_everything", false}, {"rules", Json::array()}}},
                         {"project",
                          {{"revision", "r1"},
                           {"rules", {{{"id", "project:docs"}, {"name", "docs"}, {"action", "include"}, {"match", "docs/**"}}}}}},
                         {"personal", {{"revision", "p1"}, {"rules", Json::array()}}}};
    // What the service says it offers. Each path here has to match one in `served` below; a route
    // that is announced but not served has no answer.
    const Json routes = {{{"kind", "policies.layers"}, {"method", "GET"}, {"path", "/v1/local/policies/layers"},
                          {"params", {"project_root"}}, {"project", true}},
                         {{"kind", "policies.changed"}, {"method", "POST"}, {"path", "/v1/local/policies/change"},
                          {"params", {"project_root"}}}};
    const Json capabilities = {{"kind", "capabilities"}, {"version", "9.9.9"}, {"routes", routes},
                               {"commands", {{"policy", {"layers"}}}}};
    // `change` is a whole route entry, method and path included, and not just the body of an
    // answer. This lets a case replace the reply with something that is no reply at all.
    const Json served = {
        {{"method", "GET"}, {"path", "/v1/local/policies/layers"}, {"json", layers}},
        change};
    // The scenario is set before the service starts, so that the service has its routes from its
    // first request on.
    p.companion().scenario({{"service", {{"capabilities", capabilities}, {"routes", served}}}});
    p.companion().start_service();
}

void policy_service(AnswerPlace& p) {
    // The usual outcome: the change is confirmed as applied. Cases that need another outcome call
    // the overload above with their own route.
    policy_service(p, {{"method", "POST"},
                       {"path", "/v1/local/policies/change"},
                       {"json", {{"kind", "policies.changed"}, {"contract", "local-read/1"}, {"applied", true}}}});
}

// The companion's service serves one project document of `kind` at `path`.
void served_project_doc(AnswerPlace& p, const std::string& kind, const std::string& path, Json doc) {
    // The document is taken by value, so these two fields go into a copy. Callers give just the
    // content; a kind or contract of their own would be overwritten.
    doc["kind"] = kind;
    doc["contract"] = "local-read/1";
    // The same kind and path go into the announced route and the served one, which keeps the two
    // in step.
    const Json routes = {{{"kind", kind}, {"method", "GET"}, {"path", path}, {"params", {"project_root"}}, {"project", true}}};
    p.companion().scenario(
        {{"service", {{"capabilities", {{"kind", "capabilities"}, {"version", "9.9.9"}, {"routes", routes},
                                        {"commands", Json::object()}}},
                      {"routes", {{{"method", "GET"}, {"path", path}, {"json", doc}}}}}}});
    p.companion().start_service();
}

// These cases ask with the service running. policy_layers and policy_history are asked again in
// the table below without it, and the name `served` keeps the two answers apart.
const AnswerCases g_attach_served_cases{{
    {.command = "policy_layers", .payload = R"({"cwd": "$REPO"})", .name = "served",
     .prepare = [](AnswerPlace& p) { policy_service(p); }},
    {.command = "policy_history", .payload = R"({"cwd": "$REPO"})", .name = "served",
     .prepare = [](AnswerPlace& p) {
         served_project_doc(p, "policies.history", "/v1/local/policies/history", {{"entries", Json::array()}});
     }},
    {.command = "intel_policies", .payload = R"({"cwd": "$REPO"})", .name = "served",
     .prepare = [](AnswerPlace& p) {
         served_project_doc(p, "policies.list", "/v1/local/policies", {{"policies", Json::array()}});
     }},
    {.command = "intel_providers", .payload = R"({"cwd": "$REPO"})", .name = "served",
     .prepare = [](AnswerPlace& p) {
         served_project_doc(p, "providers.list", "/v1/local/providers", {{"providers", Json::array()}});
     }},
    // The service says which policy its sessions run under.
    {.command = "intel_enforced_policy", .name = "served",
     .prepare = [](AnswerPlace& p) {
         // Built by hand because this route is not tied to a project: it has neither the
         // project_root parameter nor the project mark that served_project_doc always adds.
         const Json routes = {{{"kind", "policy.sessions"}, {"method", "GET"}, {"path", "/v1/local/policy/sessions"}}};
         p.companion().scenario(
             {{"service", {{"capabilities", {{"kind", "capabilities"}, {"version", "9.9.9"}, {"routes", routes},
                                             {"commands", Json::object()}}},
                           {"routes", {{{"method", "GET"}, {"path", "/v1/local/policy/sessions"},
                                        {"json", {{"kind", "policy.sessions"}, {"contract", "local-read/1"},
                                                  {"installed", {{"name", "team default"}}}}}}}}}}});
         p.companion().start_service();
     }},
}};

// Cases without `prepare` show what a command answers when nothing has been set up for it.
// corvex_attach is asked both ways: for an id with no session, and for a session that was started
// first.
const AnswerCases g_attach_cases{{
    {.command = "corvex_local_status"},
    {.command = "corvex_mode_offer", .payload = R"({"cwd": "$REPO"})"},
    {.command = "corvex_today", .payload = R"({"date": "sweep"})"},
    {.command = "policy_history", .payload = R"({"cwd": "$REPO"})"},
    {.command = "policy_layers", .payload = R"({"cwd": "$REPO"})"},
    {.command = "corvex_attach", .payload = R"({"id": "sweep"})"},
    // A Claude Code session started beside the companion: its attach report.
    {.command = "corvex_attach", .payload = R"({"id": "c-attach"})", .name = "started",
     .before = {{"spawn_session",
                 R"({"id": "c-attach", "kind": "claude", "cwd": "$REPO", "resume": false, "claudeSessionId": "0a1b2c3d-0000-4000-8000-00000000beef", "cols": 80, "rows": 24, "person": true})",
                 [](AnswerPlace& p) {
                     // Holds the case back until the started program has printed its ready line,
                     // so that the attach report is not asked for while the session is still
                     // starting.
                     p.event_where("pty-output", [](const Json& payload) {
                         // Terminal output travels as base64. A payload without data gives an
                         // empty string here and simply does not match.
                         auto bytes = base64::decode(payload.value("data", ""));
                         // The id is compared so that another terminal's output cannot end the
                         // wait, and `bytes` is tested before it is used because decoding can
                         // fail. Each event is looked at by itself, so the ready line has to
                         // arrive whole within one event.
                         return payload.value("id", "") == "c-attach" && bytes &&
                                bytes->find("fake claude ready") != std::string::npos;
                     });
                 }}},
     .prepare =
         [](AnswerPlace& p) {
             p.claude();
             // Answers the command line call `hook govern` with an empty JSON object. The session
             // started here is ended again in `then`, so it does not run on into later cases.
             p.companion().scenario({{"cli", Json::array({{{"args", {"hook", "govern"}}, {"stdout", "{}"}}})}});
         },
     .then = {{"kill_pty", R"({"id": "c-attach"})"}}},
    {.command = "corvex_usage",
     .payload = R"({"cwd": "$REPO", "id": "0a1b2c3d-0000-4000-8000-00000000abcd", "key": "own", "known": []})"},
    {.command = "policy_change",
     .payload = R"({"cwd": "$REPO", "level": "project", "expectedRevision": "r1", "op": "add", "rule": {"name": "logs", "action": "exclude", "match": "logs/**"}})",
     .prepare = [](AnswerPlace& p) { policy_service(p); }},
    // The service takes the change and closes the connection unanswered.
    {.command = "policy_change",
     .payload = R"({"cwd": "$REPO", "level": "project", "expectedRevision": "r1", "op": "add", "rule": {"name": "logs", "action": "exclude", "match": "logs/**"}})",
     .name = "unconfirmed",
     .prepare =
         [](AnswerPlace& p) {
             // The layers are still served as usual; only the change goes unanswered. The app
             // cannot tell from this whether the change was applied, which is what the case named
             // unconfirmed records.
             policy_service(p, {{"method", "POST"}, {"path", "/v1/local/policies/change"}, {"close_unanswered", true}});
         }},
    // Declared `never`: this build installs nothing and says where Corvex comes from.
    {.command = "corvex_local_install",
     .payload = R"({"job": "sweep"})",
     .refuses = "One-click install is not offered on Linux in this build. Install Corvex from https://corvex.dev, "
                "then check again."},
}};

}  // namespace
}  // namespace corvex::test
