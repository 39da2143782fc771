// Code editor files, search and media: the commands of this part of the native side.
// Argument and answer types start loose (`Args`, `unknown`); the view that
// uses a command narrows its row here.
import { commandNames, type Args, type Cmd, type NoArgs } from "../types";

export interface CodeCommands {
  answer_page_save: Cmd<Args, unknown>;
  code_dir: Cmd<Args, unknown>;
  code_read: Cmd<Args, unknown>;
  code_stat: Cmd<Args, unknown>;
  code_tree: Cmd<Args, unknown>;
  code_write: Cmd<Args, unknown>;
  media_excerpt: Cmd<Args, unknown>;
  media_info: Cmd<Args, unknown>;
  media_open: Cmd<Args, unknown>;
  search_run: Cmd<Args, unknown>;
  media_cancel: Cmd<Args, unknown>;
}

export const code = commandNames<CodeCommands>({
  answer_page_save: 1,
  code_dir: 1,
  code_read: 1,
  code_stat: 1,
  code_tree: 1,
  code_write: 1,
  media_excerpt: 1,
  media_info: 1,
  media_open: 1,
  search_run: 1,
  media_cancel: 1,
});
