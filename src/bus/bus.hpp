// The companion's data folder on this computer, the agent row and the bus
// message record: the one JSON shape of an agent and of a message that every
// bus view answers, and the app's UTC time text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace corvex::bus {

// Agent id to workspace session id, built from the agents before their
// messages are converted.
using SessionMap = std::map<std::string, std::string, std::less<>>;

// The companion's data folder, worked out afresh at every call:
// $COR_VEX_DATA_DIR; else the XDG data folder when the layout file says
// mode = "xdg"; else the legacy ~/.cor-vex when it holds data; else the XDG
// config folder when it alone holds data; else the XDG data folder. Blank or
// relative variables count as unset, and home is never relative. Never fails
// and creates nothing.
std::filesystem::path data_dir();

// Whether one of the data markers (stats.json, sessions, vectors, graphs,
// knowledge) directly in `folder` has content; every error counts as none.
bool has_data(const std::filesystem::path& folder);

// UTC time as "YYYY-MM-DDTHH:MM:SS.ffffffZ", the fraction in microseconds.
std::string rfc3339(std::uint64_t seconds, std::uint32_t micros);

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
