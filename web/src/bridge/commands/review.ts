// Turn review and edit-overlap guard: the commands of this part of the native side.
// Argument and answer types start loose (`Args`, `unknown`); the view that
// uses a command narrows its row here.
import { commandNames, type Args, type Cmd, type NoArgs } from "../types";

export interface ReviewCommands {
  review_file: Cmd<Args, unknown>;
  review_files: Cmd<Args, unknown>;
  review_mark: Cmd<{ id: string; cwd: string; phase: "start" | "end"; host?: string }, unknown>;
  review_open_external: Cmd<Args, unknown>;
  review_project: Cmd<Args, unknown>;
  review_reject_file: Cmd<Args, unknown>;
  review_tool: Cmd<{ id: string; cwd: string; phase: "start" | "end" | "denied"; toolId: string; host?: string }, null>;
  review_touch: Cmd<{ id: string; cwd: string; paths: string[]; host?: string }, null>;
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
