#include "claude/commands.hpp"

#include <exception>

#include <nlohmann/json.hpp>

#include "claude/recent.hpp"
#include "claude/side_chat.hpp"
#include "command/registry.hpp"

namespace corvex::claude_stream {

namespace {

Json listed(const std::vector<recent::Recent>& found) {
    Json out = Json::array();
    for (const auto& r : found) out.push_back(r.to_json());
    return out;
}

Result<Json> side_ask(command::Call& call) {
    TRY(auto side_id, call.arg<std::string>("sideId"));
    TRY(auto turn, call.arg<std::uint64_t>("turn"));
    TRY(auto cwd, call.arg<std::string>("cwd"));
    TRY(auto resume, call.arg<std::string>("resumeSid"));
    TRY(auto fork, call.arg<bool>("fork"));
    TRY(auto question, call.arg<std::string>("question"));
    std::expected<side_chat::SideAnswer, side_chat::SideError> answer;
    try {
        answer = side_chat::ask(side_id, turn, cwd, resume, fork, question);
    } catch (const std::exception& e) {
        answer = std::unexpected(side_chat::SideError::failed(e.what()));
    }
    if (!answer) return fail(Error::with_rejection(answer.error().message, answer.error().to_json()));
    return answer->to_json();
}

Result<Json> side_stop(command::Call& call) {
    TRY(auto side_id, call.arg<std::string>("sideId"));
    TRY(auto turn, call.opt_arg<std::uint64_t>("turn"));
    return Json(side_chat::stop(side_id, turn));
}

Result<Json> recent_sessions(command::Call&) {
    try {
        return listed(recent::list(40));
    } catch (const std::exception&) {
        return Json::array();
    }
}

Result<Json> find_conversations(command::Call& call) {
    TRY(auto ids, call.arg<std::vector<std::string>>("ids"));
    TRY(auto prefix, call.opt_arg<std::string>("prefix"));
    try {
        return listed(recent::find(ids, prefix));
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
