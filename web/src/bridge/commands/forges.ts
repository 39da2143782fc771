// Forges, pull-request review and pipelines: the commands of this part of the native side.
// Argument and answer types start loose (`Args`, `unknown`); the view that
// uses a command narrows its row here.
import { commandNames, type Args, type Cmd, type NoArgs } from "../types";

export interface ForgesCommands {
  pr_review_detail: Cmd<Args, unknown>;
  pr_review_me: Cmd<Args, unknown>;
  pr_review_merge: Cmd<Args, unknown>;
  pr_review_upload: Cmd<Args, unknown>;
  pr_review_verdict: Cmd<Args, unknown>;
}

export const forges = commandNames<ForgesCommands>({
  pr_review_detail: 1,
  pr_review_me: 1,
  pr_review_merge: 1,
  pr_review_upload: 1,
  pr_review_verdict: 1,
});
