// Companion service client: the commands of this part of the native side.
// Argument and answer types start loose (`Args`, `unknown`); the view that
// uses a command narrows its row here.
import { commandNames, type Args, type Cmd, type NoArgs } from "../types";

export interface CompanionCommands {
  cloud_computer_write: Cmd<Args, unknown>;
  cloud_computers: Cmd<NoArgs, unknown>;
  cv_export: Cmd<Args, unknown>;
  cv_report: Cmd<Args, unknown>;
  cv_verify: Cmd<NoArgs, unknown>;
}

export const companion = commandNames<CompanionCommands>({
  cloud_computer_write: 1,
  cloud_computers: 1,
  cv_export: 1,
  cv_report: 1,
  cv_verify: 1,
});
