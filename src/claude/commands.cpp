/*
 * Makes four commands callable from the front end, each a thin adapter that reads its arguments
 * from the Call, lets side_chat or recent do the work and returns JSON. A side question that fails
 * gives a structured rejection, while an exception in a history lookup gives an empty list. The
 * names can be called once register_commands has filled the registry.
 */
#include "claude/commands.hpp"

#include <exception>

#include <nlohmann/json.hpp>

#include "claude/recent.hpp"
#include "claude/side_chat.hpp"
#include "command/args.hpp"
#include "command/registry.hpp"

namespace corvex::claude_stream {

namespace {

Json listed(const std::vector<recent::Recent>& found) {
    Json out = Json::array();
    for (const auto& r : found) out.push_back(r.to_json());
    return out;
}

Result<Json> side_ask(command::Call& call) {
    TRY(auto a, command::args::SideAsk::read(call));
    std::expected<side_chat::SideAnswer, side_chat::SideError> answer;
    try {
        answer = side_chat::ask(a.side_id, a.turn, a.cwd, a.resume_sid, a.fork, a.question);
    } catch (const std::exception& e) {
        // An exception is turned into the error type ask returns itself, so both leave through the
        // same rejection below.
        answer = std::unexpected(side_chat::SideError::failed(e.what()));
    }
    if (!answer) return fail(Error::with_rejection(answer.error().message, answer.error().to_json()));
    return answer->to_json();
}

Result<Json> side_stop(command::Call& call) {
    TRY(auto a, command::args::SideStop::read(call));
    return Json(side_chat::stop(a.side_id, a.turn));
}

Result<Json> recent_sessions(command::Call&) {
    try {
        return listed(recent::list(40));
    } catch (const std::exception&) {
        return Json::array();
    }
}

Result<Json> find_conversations(command::Call& call) {
    TRY(auto a, command::args::FindConversations::read(call));
    try {
        // Arguments that cannot be read have already returned an error through TRY; the empty list
        // covers exceptions from the search.
        return listed(recent::find(a.ids, a.prefix));
    } catch (const std::exception&) {
        return Json::array();
    }
}

}  // namespace

void register_commands(command::Registry& registry) {
    registry.add("side_ask", side_ask);
    registry.add("side_stop", side_stop);
    registry.add("recent_sessions", recent_sessions);
    registry.add("find_conversations", find_conversations);
}

}  // namespace corvex::claude_stream
