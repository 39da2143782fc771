// The front end's memory commands on the command frame: `queen_memory`
// (force, host, cwd, handoff: the list of the Orchestrator's folder here, or
// of `cwd` on a host) and `queen_memory_forget` (category, key: a removal in
// the Orchestrator's folder on this computer). The list resolves with a
// memory answer and rejects only for its arguments, "invalid host" and "a
// host needs the Orchestrator's folder there"; the forget resolves with its
// confirmation text or rejects with why.
#pragma once

namespace corvex::command {
class Registry;
}  // namespace corvex::command

namespace corvex::memory {

void register_commands(command::Registry& registry);

}  // namespace corvex::memory
