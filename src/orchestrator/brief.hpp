// The fixed texts that make an agent the Orchestrator or a worker beside
// it, and the ways they are put together for each launch path. The texts
// are the product's words to the model; they are kept byte for byte, with
// only the build host's name and the agent's display name filled in.
#pragma once

#include <string>
#include <string_view>

namespace corvex::queen {

// The Orchestrator's brief with "[build host]" still in it (52 lines).
extern const std::string_view kQueenBriefTemplate;
// About the companion's context tools, on both launch paths.
extern const std::string_view kQueenGatewayNote;
// The Orchestrator on an agent-protocol agent; "{agent}" is its display name.
extern const std::string_view kQueenAcpNote;
// A worker on an agent-protocol agent; "{agent}" is its display name.
extern const std::string_view kWorkerAcpNote;

// The brief with the build host named by the one build-host setting.
std::string queen_brief();

// `note` with every "{agent}" replaced by `name`, in one pass: a name that
// itself holds "{agent}" stays as it is.
std::string with_agent(std::string_view note, std::string_view name);

// The value of a Claude Code Orchestrator's "--append-system-prompt".
std::string claude_brief();

// What goes before the first prompt of an agent-protocol Orchestrator.
std::string acp_brief(std::string_view agent_name, std::string_view prompt);

// What goes before the first prompt of an agent-protocol worker; the
// team's rules follow the note when there are any.
std::string worker_brief(std::string_view agent_name, const std::string* team_rules, std::string_view prompt);

}  // namespace corvex::queen
