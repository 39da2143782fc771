// The front end's decision commands: `decisions_read` (the repository's
// decision files and drafts, the review suggestions, the team's list from
// the companion's service and whether the project can be shared) and
// `decision_draft_save`. Each resolves its place, runs its work as one task
// of the pool and rejects with a sentence.
#pragma once

namespace corvex::command {
class Registry;
}  // namespace corvex::command

namespace corvex::decisions {

void register_commands(command::Registry& registry);

}  // namespace corvex::decisions
