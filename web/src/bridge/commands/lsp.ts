// Language servers: the commands of this part of the native side.
// Argument and answer types start loose (`Args`, `unknown`); the view that
// uses a command narrows its row here.
import { commandNames, type Args, type Cmd, type NoArgs } from "../types";

export interface LspCommands {
  lsp_change: Cmd<Args, unknown>;
  lsp_close: Cmd<Args, unknown>;
  lsp_definition: Cmd<Args, unknown>;
  lsp_hover: Cmd<Args, unknown>;
  lsp_open: Cmd<Args, unknown>;
  lsp_stop: Cmd<Args, unknown>;
}

export const lsp = commandNames<LspCommands>({
  lsp_change: 1,
  lsp_close: 1,
  lsp_definition: 1,
  lsp_hover: 1,
  lsp_open: 1,
  lsp_stop: 1,
});
