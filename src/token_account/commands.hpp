// The token ledger's and token account's commands on the command frame:
// `token_account` (the account of the live sessions and the listed merges;
// an empty account when its task is lost), `token_ledger_close` (a closing
// session's row; rejects with the write's error) and `token_ledger_tasks`
// (the ledger's [task, folder] pairs; an empty list when its task is lost).
// Thin: the arguments, then the operation as one blocking task.
#pragma once

namespace corvex::command {
class Registry;
}  // namespace corvex::command

namespace corvex::token_account {

void register_commands(command::Registry& registry);

}  // namespace corvex::token_account
