/*
 * Binds three command names to the token account and ledger functions. Each handler hands its work
 * to the command frame as a closure, and the frame function chosen decides whether a failure
 * becomes a default answer or an error for the caller.
 */
#include "token_account/commands.hpp"

#include <nlohmann/json.hpp>

#include "command/args.hpp"
#include "command/frame.hpp"
#include "command/registry.hpp"
#include "token_account/merge_commits.hpp"
#include "token_account/merge_req.hpp"

namespace corvex::token_account {

namespace {

Json token_tasks_json(const std::vector<std::pair<std::uint64_t, std::string>>& tasks) {
    Json out = Json::array();
    // Each task becomes a two-element array rather than an object, such as [12, "/work/app"].
    for (const auto& [task, folder] : tasks) out.push_back(Json::array({task, folder}));
    return out;
}

}  // namespace

void register_commands(command::Registry& registry) {
    registry.add("token_account", [](command::Call& call) -> Result<Json> {
        TRY(auto a, (command::args::TokenAccount<SessionIn, MergeReq>::read(call)));
        // The arguments are moved into the closure, so it owns them and does not depend on the
        // handler's locals.
        return command::frame::fallback_value(
            [list = std::move(a.list), merges = std::move(a.merges)] { return to_json(account(list, merges)); },
            to_json(Account{}));
    });

    registry.add("token_ledger_close", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::TokenLedgerClose<SessionIn>::read(call));
        return command::frame::value_or_error(
            [session = std::move(a.session), project = std::move(a.project)]() -> Result<Json> {
                // A failed close returns here with its error; null is the answer only after the
                // row is written.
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
