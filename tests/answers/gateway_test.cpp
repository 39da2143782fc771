// Answer cases of gateway capabilities, health and context controls (support/answer_cases.hpp).
#include "support/answer_cases.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/fake_corvex.hpp"

namespace corvex::test {
namespace {

// The companion's service offers the provider check, which finds Jira
// connected or not (then nothing is stored).
void provider_checks(AnswerPlace& p, bool connected) {
    // The two halves work together: the service half names provider check as a command it offers,
    // and the command line half answers it. Matching by prefix lets the entry hold whatever
    // arguments follow these two words, so the provider's id need not be listed. The flag goes
    // into the answer as given: intel_provider_check passes true, intel_provider_connect passes
    // false.
    p.companion().scenario(
        {{"service", {{"capabilities", {{"kind", "capabilities"}, {"version", "9.9.9"}, {"routes", Json::array()},
                                        {"commands", {{"provider", {"check"}}}}}}}},
         {"cli", {{{"args", {"provider", "check"}}, {"match", "prefix"}, {"json", {{"connected", connected}, {"provider", "jira"}}}}}}});
    // Started only after the scenario is set, so what the service offers is settled before a
    // request can reach it.
    p.companion().start_service();
}

// The crash report ingest at a loopback port that refuses connections: one
// held bound but not listening, so no other program takes it meanwhile.
void refusing_ingest(AnswerPlace& p) {
    // Close-on-exec keeps programs started during the case from inheriting the descriptor. A child
    // holding a copy would keep the port bound after this process closes its own.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed, so sin_port stays 0 and bind lets the kernel pick a free port; a fixed number could
    // clash with another program or a parallel test.
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Used both ways: bind takes it by value as the address length, while getsockname reads it as
    // the room available and writes back the length it filled.
    socklen_t size = sizeof at;
    // The order matters. A failed socket call stops the chain before bind sees a bad descriptor,
    // and getsockname comes last because the port exists only after bind; it overwrites the 0 in
    // the address with the chosen number.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&at), size) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size) != 0) {
        // This records a failure without leaving the function, so the return below is what keeps
        // an unusable port out of the environment.
        ADD_FAILURE() << "no loopback port";
        // The descriptor is -1 when socket itself failed, and then there is nothing to close.
        if (fd >= 0) ::close(fd);
        return;
    }
    // Registered only once the port is held, so the failure path above and this hook never close
    // the same descriptor twice. The number is captured by value because the local is gone when
    // the hook runs.
    p.at_end([fd] { ::close(fd); });
    // The port is stored in network byte order. Port 40000 is 0x9C40; read without ntohs on a
    // little-endian machine it would come out as 0x409C, or 16540, and the address would point at
    // some other port.
    p.env("CORVEX_CRASH_REPORT_ENDPOINT", "http://127.0.0.1:" + std::to_string(ntohs(at.sin_port)) + "/ingest");
}

// The companion's command line reads a document of `kind` for `words`, or
// refuses it.
AnswerCase gateway_read_case(const std::string& command, const std::string& payload, const std::string& kind,
                 const std::vector<std::string>& words, bool refused) {
    // The copying capture is needed: the parameters are references to temporaries that end with
    // the table's initialisation, while the closure is kept in the case. Capturing by reference
    // would leave it with dangling strings.
    return {.command = command, .payload = payload, .name = refused ? "refused" : "read",
            .prepare = [=](AnswerPlace& p) {
                // The kind is passed both to the read and to the document built for it, so the two
                // cannot drift apart. Every successful read carries the same small body, whatever
                // its kind.
                cli_read(p, kind, words,
                         refused ? read_refusal("Corvex knows no such session.")
                                 : read_doc(kind, {{"tokens", 1200}, {"items", Json::array()}}));
            }};
}

// Six commands come in pairs, one answered and one refused, and the last argument also picks the
// row's name. The words must agree with the payload: number 1 of the task trace appears among them
// as the string "1", so change both together.
const AnswerCases g_gateway_reads{{
    gateway_read_case("context_session", R"({"id": "sweep"})", "session.context", {"session", "context"}, false),
    gateway_read_case("context_session", R"({"id": "sweep"})", "session.context", {"session", "context"}, true),
    gateway_read_case("context_cost", R"({"id": "sweep"})", "session.cost", {"session", "cost"}, false),
    gateway_read_case("context_cost", R"({"id": "sweep"})", "session.cost", {"session", "cost"}, true),
    gateway_read_case("context_overlays", R"({"cwd": "$REPO"})", "overlays.list", {"overlays", "list"}, false),
    gateway_read_case("context_overlays", R"({"cwd": "$REPO"})", "overlays.list", {"overlays", "list"}, true),
    gateway_read_case("context_checkpoints", R"({"cwd": "$REPO"})", "checkpoints.list", {"checkpoints", "list"}, false),
    gateway_read_case("context_checkpoints", R"({"cwd": "$REPO"})", "checkpoints.list", {"checkpoints", "list"}, true),
    gateway_read_case("context_task_trace", R"({"cwd": "$REPO", "number": 1})", "task.trace", {"task", "trace", "1"}, false),
    gateway_read_case("context_task_trace", R"({"cwd": "$REPO", "number": 1})", "task.trace", {"task", "trace", "1"}, true),
    gateway_read_case("session_metrics", R"({"id": "sweep"})", "session.stats", {"session", "stats"}, false),
    gateway_read_case("session_metrics", R"({"id": "sweep"})", "session.stats", {"session", "stats"}, true),
    // The companion's own update status, read from its command line.
    {.command = "cv_versions", .name = "read",
     .prepare = [](AnswerPlace& p) {
         // The arguments are given in full, with no prefix match, and update.status is the one
         // kind listed.
         p.companion().scenario({{"cli", {{{"args", {"capabilities", "--json"}}, {"json", {{"kinds", {"update.status"}}}}}}}});
     }},
    // An overlay unpinned: the companion's document of the removal.
    {.command = "context_control", .payload = R"({"cwd": "$REPO", "action": "unpin", "target": "$REPO/src/main.ts"})",
     .name = "unpinned",
     .prepare = [](AnswerPlace& p) {
         // The path is absolute and names the same file as the payload's target,
         // $REPO/src/main.ts. The action is called unpin in the payload but overlays remove on the
         // companion's command line.
         cli_read(p, "overlays.removed", {"overlays", "remove"},
                  read_doc("overlays.removed", {{"path", (p.repo() / "src/main.ts").string()}, {"removed", true}}));
     }},
    // Before any check there is no health to give from memory.
    {.command = "cv_health", .payload = R"({"cachedOnly": true})", .name = "none_remembered"},
}};

// Rows without a prepare step script nothing for the companion, and "sweep" is a filler where a
// real id or month would stand. The cv_quiet_action row calls companion() for its effect alone and
// drops the result.
const AnswerCases g_gateway_cases{{
    {.command = "context_checkpoints", .payload = R"({"cwd": "$REPO"})"},
    {.command = "context_cost", .payload = R"({"id": "sweep"})"},
    {.command = "context_overlays", .payload = R"({"cwd": "$REPO"})"},
    {.command = "context_receipts", .payload = R"({"ids": []})"},
    {.command = "context_session", .payload = R"({"id": "sweep"})"},
    {.command = "context_task_trace", .payload = R"({"cwd": "$REPO", "number": 1})"},
    {.command = "cv_health"},
    {.command = "cv_instance_changed"},
    {.command = "cv_posture"},
    {.command = "cv_services"},
    {.command = "cv_versions"},
    {.command = "intel_caps"},
    {.command = "intel_enforced_policy"},
    {.command = "intel_policies", .payload = R"({"cwd": "$REPO"})"},
    {.command = "intel_providers", .payload = R"({"cwd": "$REPO"})"},
    {.command = "savings_month", .payload = R"({"month": "sweep", "today": "sweep"})"},
    {.command = "crash_reports_status"},
    {.command = "crash_reports_set", .payload = R"({"enabled": false})"},
    {.command = "crash_report_send", .payload = R"({"report": {"kind": "error"}})"},
    // Sending is on, and the ingest cannot be reached.
    {.command = "crash_report_send", .payload = R"({"report": {"kind": "error"}})", .name = "unreachable",
     .before = {{"crash_reports_set", R"({"enabled": true})"}}, .prepare = refusing_ingest},
    {.command = "cv_quiet_action", .payload = R"({"action": "proxy-stop"})", .prepare = [](AnswerPlace& p) { p.companion(); }},
    {.command = "cv_export", .payload = R"({"parent": "$ROOT", "name": "corvex-evidence-1"})",
     .prepare =
         [](AnswerPlace& p) {
             // The output path has to equal the payload's parent joined to its name: $ROOT and
             // corvex-evidence-1. The prefix match leaves room for arguments after
             // evidence-export.
             p.companion().scenario({{"cli", {{{"args", {"evidence-export"}}, {"match", "prefix"},
                                               {"json", {{"output", (p.root() / "corvex-evidence-1").string()},
                                                         {"files", Json::array()}}}}}}});
         }},
    {.command = "context_checkpoint", .payload = R"({"cwd": "$REPO", "action": "snapshot", "message": "Before the change"})",
     .prepare = [](AnswerPlace& p) { answer_calls(p, "Checkpoint saved.\n"); }},
    {.command = "context_control", .payload = R"({"cwd": "$REPO", "action": "pin", "target": "src/main.ts"})",
     .prepare = [](AnswerPlace& p) { answer_calls(p, "Pinned src/main.ts.\n"); }},
    {.command = "intel_read", .payload = R"({"cwd": "$REPO", "tool": "ctx_compose", "args": {}})",
     .prepare = [](AnswerPlace& p) { answer_calls(p, "{\"kind\": \"compose\", \"text\": \"A summary.\"}\n"); }},
    {.command = "intel_knowledge",
     .payload = R"({"cwd": "$REPO", "verb": "remember", "args": {"value": "The tests run with vitest.", "category": "testing", "key": "runner"}})",
     .prepare = [](AnswerPlace& p) { answer_calls(p, "Remembered testing/runner.\n"); }},
    {.command = "intel_provider_check", .payload = R"({"cwd": "$REPO", "id": "jira"})",
     .prepare = [](AnswerPlace& p) { provider_checks(p, true); }},
    {.command = "intel_provider_connect",
     .payload = R"({"cwd": "$REPO", "id": "jira", "pairs": [["JIRA_TOKEN", "t"], ["JIRA_URL", "https://jira.example.com"]]})",
     .prepare = [](AnswerPlace& p) { provider_checks(p, false); }},
    {.command = "savings_export", .payload = R"({"month": "2026-01", "today": "2026-01-15"})",
     .prepare =
         [](AnswerPlace& p) {
             // The single day, 2026-01-02, lies inside the requested month 2026-01 and before the
             // given today, 2026-01-15. Keep the three dates in step when changing one.
             p.companion().scenario(
                 {{"cli", {{{"args", {"stats", "json"}},
                            {"json", {{"days", {{{"date", "2026-01-02"}, {"tokens_sent", 100}, {"tokens_saved", 40}}}}}}}}}});
         }},
}};

}  // namespace
}  // namespace corvex::test
