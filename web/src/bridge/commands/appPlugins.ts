// The shell's own calls ("plugin:<plugin>|<operation>"), answered by the
// window itself rather than the command table.
import { commandNames, type Cmd, type NoArgs } from "../types";

export interface UpdateInfo {
  version: string;
  currentVersion: string;
  date: string | null;
  body: string | null; // the release notes
}

// No update address is set (or the organisation's managed feed emptied it):
// nothing was looked for.
export interface NoUpdateSource {
  noSource: true;
}

export interface AppPluginCommands {
  "plugin:app|version": Cmd<NoArgs, string>;
  "plugin:app|name": Cmd<NoArgs, string>;
  "plugin:path|app_data_dir": Cmd<NoArgs, string>;
  "plugin:dialog|message": Cmd<{ message: string; title?: string; kind?: string }, boolean>;
  "plugin:dialog|open": Cmd<{ directory?: boolean; multiple?: boolean; title?: string; defaultPath?: string }, string | string[] | null>;
  "plugin:dialog|save": Cmd<{ title?: string; defaultPath?: string }, string | null>;
  "plugin:notification|notify": Cmd<{ title: string; body?: string }, null>;
  "plugin:notification|is_permission_granted": Cmd<NoArgs, boolean>;
  "plugin:notification|request_permission": Cmd<NoArgs, string>;
  "plugin:process|exit": Cmd<{ code?: number }, null>;
  "plugin:process|restart": Cmd<NoArgs, null>;
  "plugin:updater|check": Cmd<NoArgs, UpdateInfo | NoUpdateSource | null>;
  // Refused on this system: updates come from the package manager.
  "plugin:updater|download": Cmd<NoArgs, null>;
  "plugin:updater|install": Cmd<NoArgs, null>;
  "plugin:updater|download_and_install": Cmd<NoArgs, null>;
  "plugin:e2e|report": Cmd<Record<string, unknown>, null>;
}

export const appPlugins = commandNames<AppPluginCommands>({
  "plugin:app|version": 1,
  "plugin:app|name": 1,
  "plugin:path|app_data_dir": 1,
  "plugin:dialog|message": 1,
  "plugin:dialog|open": 1,
  "plugin:dialog|save": 1,
  "plugin:notification|notify": 1,
  "plugin:notification|is_permission_granted": 1,
  "plugin:notification|request_permission": 1,
  "plugin:process|exit": 1,
  "plugin:process|restart": 1,
  "plugin:updater|check": 1,
  "plugin:updater|download": 1,
  "plugin:updater|install": 1,
  "plugin:updater|download_and_install": 1,
  "plugin:e2e|report": 1,
});
