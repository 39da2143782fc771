// Session updates of an agent turned into the app's session events.
//
// A pure translation apart from one piece of state per connection: the kind
// of each tool call, remembered from the update that announces it to the one
// that ends it. Nothing here fails: a value of the wrong type counts as
// absent, an unknown update kind becomes a notice, and an update that is not
// an object gives no events.
#pragma once

#include <optional>
#include <string_view>

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace corvex::acp {

// Tool call id → the kind the agent gave it.
using ToolKinds = std::map<std::string, std::string>;

// An app page travels inline up to this many bytes; beyond, only its address.
inline constexpr std::size_t kMaxAppHtmlBytes = 524'288;

// The events (`agents::AgentEvent` objects, keys in their fixed order) of one
// update object (the "/params/update" of a "session/update" notification).
std::vector<Json> normalize_update(const Json& update, ToolKinds& tools);

// The text of a content block: "text" of a "text" block, "uri" of a
// "resource_link", "/resource/text" of a "resource"; empty for any other
// block, a missing type, or a missing or non-string source.
std::string text_of(const Json& block);

// A message chunk that is a model service's refusal passed on as the
// service's JSON error object (Codex's way): the refusal in words, or none.
std::optional<std::string> chunk_refusal(std::string_view text);

// Whether a content block is an embedded MCP app page: type "resource", a
// "/resource/uri" longer than 4 bytes beginning "ui://", and a
// "/resource/mimeType" equal to "text/html;profile=mcp-app" once white space
// is removed, ASCII case ignored.
bool is_app_resource(const Json& block);

}  // namespace corvex::acp
