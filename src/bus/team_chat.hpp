// Team chat through the companion's local service on this computer: which
// chat routes it offers, reads of the four read routes, the one post route
// "chat.read", and the front-end commands that carry them. The command line
// is never used: team chat is the service's alone.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "bus/signer.hpp"

namespace corvex::command {
class Registry;
}  // namespace corvex::command

namespace corvex::team_chat {

// Exactly one of the eight chat route kinds (case-sensitive).
bool is_chat_kind(std::string_view kind);

// {"ok", "routes": [{"kind", "method"}]} of the chat routes in a capabilities
// document; ok false and no routes without one.
Json offered_in(const std::optional<Json>& capabilities);

// The query pairs of a front end's `params`: texts as they are, numbers and
// booleans as their JSON text; null, arrays and objects left out.
std::vector<std::pair<std::string, std::string>> pairs_of(const Json& params);

// A read of "chat.channels", "chat.messages", "chat.mentions" or
// "chat.replies"; never fails.
Json get(std::string_view kind, const std::optional<std::string>& id, const Json& params);

// A post to "chat.read"; never fails. An unconfirmed post is never repeated.
Json post(std::string_view kind, const Json& body);

// `signer` signs what `team_chat_send_signed` sends; without one it is refused.
void register_commands(command::Registry& registry, bus::Signer signer);

}  // namespace corvex::team_chat
