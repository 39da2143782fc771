// The editor's file commands: `code_read`, `code_write`, `code_stat`,
// `code_tree`, `code_dir` (each with an optional `host`; the work on the task
// pool, its sentence the rejection) and the unsaved count with the editor's
// own quit (`code_unsaved`, `code_quit`).
#pragma once

namespace corvex::command {
class Registry;
}  // namespace corvex::command

namespace corvex::code {

void register_commands(command::Registry& registry);

}  // namespace corvex::code
