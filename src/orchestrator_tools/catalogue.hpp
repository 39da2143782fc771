// The Orchestrator's tool catalogue: the 40 tools that the MCP server "cloud"
// lists, each with its description for the calling model, its input schema
// and, on the read-only ones, {"readOnlyHint": true}. It describes only: the
// front end carries every tool out (the secret request excepted), and the
// endpoint checks a call's arguments against the schema listed here.
//
// The catalogue is built once, on first use, and never changes while the
// program runs: tools/list, the name check of every call and `tool_names`
// all read that one copy.
#pragma once

#include <string>
#include <vector>

#include "base/json.hpp"

namespace corvex::queen {

// {"type": "object", "properties": <properties>, "required": [<required, in order>]},
// `required` present even when empty. Takes the map as given, unchecked.
Json input_schema(Json properties, const std::vector<std::string>& required);

// The catalogue: 40 tool definitions in their fixed order.
const Json& tools();
// The tools' names in catalogue order.
std::vector<std::string> tool_names();
// What tools/list answers under "tools": the whole catalogue, the same for every caller.
Json tool_list();

}  // namespace corvex::queen

