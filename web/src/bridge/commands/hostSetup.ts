// Host setup: the commands of this part of the native side.
// Argument and answer types start loose (`Args`, `unknown`); the view that
// uses a command narrows its row here.
import { commandNames, type Args, type Cmd, type NoArgs } from "../types";

export interface HostSetupCommands {
  setup_cancel: Cmd<Args, unknown>;
  setup_clone: Cmd<Args, unknown>;
  setup_connect: Cmd<Args, unknown>;
  setup_create_key: Cmd<NoArgs, unknown>;
  setup_facts: Cmd<Args, unknown>;
  setup_folders: Cmd<Args, unknown>;
  setup_git_config_write: Cmd<Args, unknown>;
  setup_git_scan: Cmd<Args, unknown>;
  setup_git_test: Cmd<Args, unknown>;
  setup_git_trust: Cmd<Args, unknown>;
  setup_install: Cmd<Args, unknown>;
  setup_public_key: Cmd<Args, unknown>;
  setup_scan_host: Cmd<Args, unknown>;
  setup_trust_host: Cmd<Args, unknown>;
  setup_alias_lines: Cmd<Args, unknown>;
  setup_alias_write: Cmd<Args, unknown>;
  setup_git_config_lines: Cmd<Args, unknown>;
  setup_key_page: Cmd<Args, unknown>;
}

export const hostSetup = commandNames<HostSetupCommands>({
  setup_cancel: 1,
  setup_clone: 1,
  setup_connect: 1,
  setup_create_key: 1,
  setup_facts: 1,
  setup_folders: 1,
  setup_git_config_write: 1,
  setup_git_scan: 1,
  setup_git_test: 1,
  setup_git_trust: 1,
  setup_install: 1,
  setup_public_key: 1,
  setup_scan_host: 1,
  setup_trust_host: 1,
  setup_alias_lines: 1,
  setup_alias_write: 1,
  setup_git_config_lines: 1,
  setup_key_page: 1,
});
