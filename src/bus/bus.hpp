// The agent row and the bus message record: the one JSON shape of an agent
// and of a message that every bus view answers.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace corvex::bus {

// Agent id to workspace session id, built from the agents before their
// messages are converted.
using SessionMap = std::map<std::string, std::string, std::less<>>;

// The fifteen members of an agent row, from one agent entry (any value).
Json agent_row(const Json& entry, const std::optional<std::string>& session);
// The same row, its values moved out of an entry the caller is done with.
Json agent_row(Json&& entry, const std::optional<std::string>& session);

// The sixteen members of a bus message record from a routed message (a
// `messages` element of a "bus.list" or "agent.messages" document).
Json routed_message(const Json& message, const SessionMap& sessions);
// The same record, its values moved out of a message the caller is done with.
Json routed_message(Json&& message, const SessionMap& sessions);
// The same record from a raw registry message (a `scratchpad` element).
Json registry_message(const Json& entry, const SessionMap& sessions);
// {"task", "actions"} when `from` is "local-tasks" or "cloud" and `value`
// (or the JSON text it holds) offers a task of at least 1 and a known action;
// none otherwise.
std::optional<Json> notice_action(std::string_view from, const Json& value);

}  // namespace corvex::bus
