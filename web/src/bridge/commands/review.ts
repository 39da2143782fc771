// Turn review and edit-overlap guard: the commands of this part of the native side.
// Argument and answer types start loose (`Args`, `unknown`); the view that
// uses a command narrows its row here.
import { commandNames, type Args, type Cmd, type NoArgs } from "../types";

export interface ReviewCommands {
  review_file: Cmd<Args, unknown>;
  review_files: Cmd<Args, unknown>;
  review_mark: Cmd<Args, unknown>;
  review_open_external: Cmd<Args, unknown>;
  review_project: Cmd<Args, unknown>;
  review_reject_file: Cmd<Args, unknown>;
  review_tool: Cmd<Args, unknown>;
  review_touch: Cmd<Args, unknown>;
  review_turns: Cmd<Args, unknown>;
  review_undo: Cmd<Args, unknown>;
}

export const review = commandNames<ReviewCommands>({
  review_file: 1,
  review_files: 1,
  review_mark: 1,
  review_open_external: 1,
  review_project: 1,
  review_reject_file: 1,
  review_tool: 1,
  review_touch: 1,
  review_turns: 1,
  review_undo: 1,
});
