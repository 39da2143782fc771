// The front-end commands of the transcript, replay, artifact, usage and
// place views, each on the command frame (app/frame.hpp).
#pragma once

namespace corvex::command {
class Registry;
}  // namespace corvex::command

namespace corvex::surface {

// Registers `transcript_exists`, `transcript`, `reveal_transcript`,
// `subagents`, `sub_transcript`, `session_replay`, `session_activity`,
// `touched_files`, `read_artifact`, `artifact_diff`, `open_artifact`,
// `model_credit`, `queen_usage`, `worktree_top` and `project_root`.
void register_commands(command::Registry& registry);

}  // namespace corvex::surface
