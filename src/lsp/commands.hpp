// The language servers' front-end commands: `lsp_open`, `lsp_change`,
// `lsp_close`, `lsp_hover`, `lsp_definition` and `lsp_stop`, each with an
// optional `host`, the work on the task pool.
#pragma once

namespace corvex::command {
class Registry;
}  // namespace corvex::command

namespace corvex::lsp {

void register_commands(command::Registry& registry);

}  // namespace corvex::lsp
