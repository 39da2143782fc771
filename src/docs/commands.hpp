// The docs view's commands: `project_docs`, `project_doc` and `doc_file`.
#pragma once

namespace corvex::app {
class Registry;
}

namespace corvex::docs {
void register_commands(app::Registry& registry);
}
