// The part of the Orchestrator runtime that a driven session's start and stop
// are handed.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "agents/catalog.hpp"
#include "base/error.hpp"

namespace corvex::agents {

// The Orchestrator runtime as a driven session's start and stop reach it: its
// conversations, workers and their briefs, and its registrations with the
// companion. The commands that start and stop a session hand it in
// (`queen::agents_link`); its approval cards are met by the commands above
// (session_start/), its callers are kept in callers/, and the other ends of a
// session (a terminal's, a conversation file's, a protocol agent's own exit)
// tell the registrations directly (queen_reg/).
class OrchestratorLink {
public:
    enum class SessionEvent { Started = 0, Ended = 1 };

    virtual ~OrchestratorLink() = default;
    // Drops the session from the Orchestrator's conversations and denies its open cards.
    virtual void forget_conversation(const std::string& session) = 0;
    // The prompt with the Orchestrator's brief in front while it is pending; else unchanged.
    virtual std::string with_brief(const std::string& session, std::string text) = 0;
    // The prompt with the worker brief in front while it is pending; else unchanged.
    virtual std::string with_worker_brief(const std::string& session, std::string text) = 0;
    virtual void forget_worker(const std::string& session) = 0;
    // Records a session's start or end for the Orchestrator's registration.
    virtual void registration(const std::string& session, SessionEvent event, bool orchestrator) = 0;

    // What starting a session asks of the Orchestrator runtime. The stand-ins
    // hold nothing: no Orchestrator folder, so no Orchestrator session starts.
    // The Orchestrator's folder; none while it is not set up.
    virtual std::optional<std::filesystem::path> dir() { return std::nullopt; }
    // The Orchestrator's own MCP server "cloud" for a conversation, or why not.
    [[nodiscard]] virtual Result<McpServer> cloud_server(const std::string&) {
        return fail("The Orchestrator's folder is not set up.");
    }
    // Records the session as an Orchestrator conversation of `agent`.
    virtual void register_conversation(const std::string&, const std::string& /*agent*/, bool /*ask*/) {}
    // Marks the conversation's brief as due (new) or sent (resumed).
    virtual void started(const std::string&, bool /*resumed*/) {}
    // Records the session as a worker of `agent` with the team's decisions.
    virtual void register_worker(const std::string&, const std::string& /*agent*/,
                                 const std::optional<std::string>& /*decisions*/) {}
};

// The stand-in for a caller given no link: no Orchestrator folder, so no
// Orchestrator session starts, and nothing registered, briefed or forgotten.
std::shared_ptr<OrchestratorLink> stand_in_orchestrator();

}  // namespace corvex::agents
