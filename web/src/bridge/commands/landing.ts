// Landing client: the commands of this part of the native side.
// Argument and answer types start loose (`Args`, `unknown`); the view that
// uses a command narrows its row here.
import { commandNames, type Args, type Cmd, type NoArgs } from "../types";

export interface LandingCommands {
  landing_answer: Cmd<Args, unknown>;
  landing_open: Cmd<Args, unknown>;
  landing_status: Cmd<Args, unknown>;
  weave_land: Cmd<Args, unknown>;
  weave_task_lands: Cmd<Args, unknown>;
  landing_hotspots: Cmd<Args, unknown>;
  landing_source: Cmd<Args, unknown>;
  landing_source_set: Cmd<Args, unknown>;
  landing_task: Cmd<Args, unknown>;
}

export const landing = commandNames<LandingCommands>({
  landing_answer: 1,
  landing_open: 1,
  landing_status: 1,
  weave_land: 1,
  weave_task_lands: 1,
  landing_hotspots: 1,
  landing_source: 1,
  landing_source_set: 1,
  landing_task: 1,
});
