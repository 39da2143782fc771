// What the agent endpoint's clients, the agent guide and the Orchestrator's
// conversation files need of the Orchestrator: its tool catalogue, who may
// call which tool, and the caller registry's bookkeeping per conversation.
//
// The Orchestrator installs its implementation here once at start-up. Until
// it does, the catalogue is empty, only the Orchestrator itself may call a
// tool, conversations are expected without further bookkeeping, and forgetting
// one does nothing; the guide and the listings then show no tools rather than
// invented ones.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace corvex::orchestrator_link {

// Who calls the app's MCP endpoint.
enum class CallerKind { Queen, Worker, External, Lead };

struct Provider {
    // The tool catalogue in its fixed order: a JSON array of objects with a
    // string "name" (besides "description", "inputSchema", "annotations").
    std::function<Json()> tools = {};
    // None when `kind` may call the tool, else the refusal sentence.
    std::function<std::optional<std::string>(CallerKind, std::string_view tool)> authorize = {};
    // Records that requests carrying `session` come from a caller of `kind`;
    // none, or the refusal ("invalid session id", "busy").
    std::function<std::optional<std::string>(std::string_view session, CallerKind)> expect = {};
    // Drops every token, expectation and host proof held for the session.
    std::function<void(std::string_view session)> forget = {};
    // Marks the session's registration with the companion for removal.
    std::function<void(std::string_view session)> registration_ended = {};
};

// Replaces the implementation; members left empty keep their fallback.
void install(Provider provider);
// Back to the fallbacks (for tests).
void reset();

Json tools();
std::optional<std::string> authorize(CallerKind kind, std::string_view tool);
std::optional<std::string> expect(std::string_view session, CallerKind kind);
void forget(std::string_view session);
void registration_ended(std::string_view session);

}  // namespace corvex::orchestrator_link
