#include "token_account/commands.hpp"

#include <nlohmann/json.hpp>

#include "command/frame.hpp"
#include "command/registry.hpp"
#include "token_account/merge_commits.hpp"
#include "token_account/merge_req.hpp"

namespace corvex::token_account {

namespace {

Json token_tasks_json(const std::vector<std::pair<std::uint64_t, std::string>>& tasks) {
    Json out = Json::array();
    for (const auto& [task, folder] : tasks) out.push_back(Json::array({task, folder}));
    return out;
}

}  // namespace

void register_commands(command::Registry& registry) {
    registry.add("token_account", [](command::Call& call) -> Result<Json> {
        TRY(auto list, call.arg<std::vector<SessionIn>>("list"));
        TRY(auto merges, call.arg_as_written<std::vector<MergeReq>>("merges"));
        return command::frame::fallback_value([list = std::move(list), merges = std::move(merges)] {
            return to_json(account(list, merges));
        }, to_json(Account{}));
    });

    registry.add("token_ledger_close", [](command::Call& call) -> Result<Json> {
        TRY(auto session, call.arg<SessionIn>("session"));
        TRY(auto project, call.arg<std::string>("project"));
        return command::frame::value_or_error([session = std::move(session), project = std::move(project)]() -> Result<Json> {
            TRY_VOID(close_session(ledger_path(), session, project));
            return Json(nullptr);
        });
    });

    registry.add("token_ledger_tasks", [](command::Call&) -> Result<Json> {
        return command::frame::fallback_value([] { return token_tasks_json(ledger_tasks(ledger_read(ledger_path()))); },
                                          Json::array());
    });
}

}  // namespace corvex::token_account
