// The docs view's commands: `project_docs`, `project_doc` and `doc_file`.
#pragma once

namespace corvex::command {
class Registry;
}  // namespace corvex::command

namespace corvex::docs {
void register_commands(command::Registry& registry);
}
