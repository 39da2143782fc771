// The worker guide: agent-protocol sessions that work beside the
// Orchestrator are told once, before their first prompt, how to use the
// companion's gateway and join the agent bus (command-line agents get the
// same note on their system prompt instead).
#pragma once

#include <optional>
#include <string>

namespace corvex::worker_guide {

// Inserts or replaces the session's pending brief.
void register_session(const std::string& session, std::string agent, std::optional<std::string> team_rules);
// A resumed session already had its brief: its entry is dropped.
void started(const std::string& session, bool resumed);
void forget(const std::string& session);
// The prompt with the worker brief before it when one is pending; the entry
// is taken, so only the first prompt is changed.
std::string with_brief(const std::string& session, std::string prompt);

// Empties the pending map (tests).
void reset_for_tests();

}  // namespace corvex::worker_guide
