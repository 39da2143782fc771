// Model access, API keys and secret requests: the commands of this part of the native side.
// The `Cmd` rows and the name list are made from src/command/commands.decl;
// the types they name are written here.
import { commandNames, type Args, type Cmd, type NoArgs } from "../types";

export interface Provider {
  id: string;
  name: string;
  has_key: boolean;
  via_proxy: boolean;
}

export interface AccessState {
  providers: Provider[];
  map: Record<string, string>;
  helpers: string[];
  custom_base: string;
  fits: Record<string, string[]>;
  keychain: boolean;
  vault: string;
  vault_missing: string;
  proxy_port: number | null;
  // What each running session was started with, by session id.
  sessions: Record<string, { agent: string; provider: string; via_proxy: boolean; notes: string[] }>;
  // The model variables the login shell and Claude Code's settings set.
  shell_vars: string[];
  claude_settings: string[];
}

export interface AgentInfo {
  id: string;
  name: string;
  installed: boolean;
  binary: string | null;
  version: string | null;
  sign_in: { state: string; evidence: string | null; api_key_env: string[] };
  corvex: Record<string, string | null>;
  acp: unknown;
  setup_key: string | null;
  acp_ready: boolean | null;
  acp_missing: string | null;
  acp_setup: string | null;
  acp_setup_note: string | null;
}

export interface Costs {
  available: boolean;
  total_usd: number;
  per_model: { model: string; requests: number; cost_usd: number; measured_cost_usd: number; pricing_estimated: boolean }[];
  // Oldest first.
  days: { date: string; usd: number }[];
}

// Where a requested secret can come from, and the project's standing grant.
export interface SecretSources {
  op: boolean; // the 1Password CLI is installed
  keychain: boolean; // the desktop keyring answers
  vault: string; // the keyring's name as the person knows it
  items: string[]; // secret names this project keeps in the keyring
  grant: { source: "op"; reference: string } | { source: "keychain"; item: string } | null;
  setup: string;
  ttl: number; // seconds a granted value lives
}

// Made by src/command/gen_commands.py from src/command/commands.decl: edit that file.
export interface AccessCommands {
  access_account: Cmd<{ agent: string }, string | null>;
  access_agents: Cmd<NoArgs, { agents: AgentInfo[]; provisional: boolean }>;
  access_costs: Cmd<{ today: string }, Costs>;
  access_helpers: Cmd<{ agent: string; on: boolean }, AccessState>;
  access_map: Cmd<{ agent: string; provider: string }, AccessState>;
  access_remove_key: Cmd<{ provider: string }, AccessState>;
  access_set_base: Cmd<{ url: string }, AccessState>;
  access_set_key: Cmd<{ provider: string; key: string }, AccessState>;
  access_state: Cmd<NoArgs, AccessState>;
  secret_sources: Cmd<{ project: string; name: string }, SecretSources>;
  access_open_sign_in: Cmd<{ agent: string; url: string }, null>;
  corvex_proxy_retry: Cmd<NoArgs, null>;
  secret_forget: Cmd<{ project: string; name: string }, null>;
  secret_session_ended: Cmd<{ session: string }, null>;
}

export const access = commandNames<AccessCommands>({
  access_account: 1,
  access_agents: 1,
  access_costs: 1,
  access_helpers: 1,
  access_map: 1,
  access_remove_key: 1,
  access_set_base: 1,
  access_set_key: 1,
  access_state: 1,
  secret_sources: 1,
  access_open_sign_in: 1,
  corvex_proxy_retry: 1,
  secret_forget: 1,
  secret_session_ended: 1,
});
// End of the rows made from src/command/commands.decl.
