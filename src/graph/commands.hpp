// The front end's relations and anchor commands on the command frame:
// `knowledge_related` (cwd, id, depth, force, host) and
// `knowledge_anchor_file` (cwd, path, host). Both always resolve with a
// document: a refused host or a failed work is a document with "ok" false;
// only their arguments can reject the call.
#pragma once

namespace corvex::command {
class Registry;
}  // namespace corvex::command

namespace corvex::graph {

void register_commands(command::Registry& registry);

}  // namespace corvex::graph
