// Companion service client: the commands of this part of the native side.
// Arguments are typed as the native handler reads them; a row left `Args`
// reads them elsewhere. Answers are typed where a view reads them.
import { commandNames, type Args, type Cmd, type NoArgs } from "../types";

export interface CompanionCommands {
  cloud_computer_write: Cmd<{ action: string; id?: string; name?: string; role?: string; requestId: string; yes: boolean }, unknown>;
  cloud_computers: Cmd<NoArgs, unknown>;
  cv_export: Cmd<{ parent: string; name: string }, unknown>;
  cv_report: Cmd<{ days?: number; force?: boolean }, unknown>;
  cv_verify: Cmd<NoArgs, unknown>;
}

export const companion = commandNames<CompanionCommands>({
  cloud_computer_write: 1,
  cloud_computers: 1,
  cv_export: 1,
  cv_report: 1,
  cv_verify: 1,
});
