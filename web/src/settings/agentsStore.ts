// What Settings › Agents & models reads and changes on the native side:
// access state and agents, costs, accounts, keys in the keyring, the
// provider map, helpers, the custom base, the chat bridge, the proxy and
// sign-in pages. A change settles with the new access state or the
// refusal's sentence; the ones said as toasts say so here.
import { invoke, sentenceOf } from "../bridge";
import type { AccessState } from "../bridge/commands/access";
import { toast } from "../state/toasts";

export const readAccessState = () => invoke("access_state");
export const readAgents = () => invoke("access_agents");
export const readCosts = (today: string) => invoke("access_costs", { today }).catch((e: unknown) => ({ failed: sentenceOf(e) }));

// The account line an agent reports, or why it could not say.
export async function readAccount(agent: string): Promise<string | null> {
  try {
    return await invoke("access_account", { agent });
  } catch (e) {
    return sentenceOf(e);
  }
}

export type Changed = { ok: true; state: AccessState } | { ok: false; error: string };

async function changed(run: () => Promise<AccessState>): Promise<Changed> {
  try {
    return { ok: true, state: await run() };
  } catch (e) {
    return { ok: false, error: sentenceOf(e) };
  }
}

export const storeKey = (provider: string, key: string) => changed(() => invoke("access_set_key", { provider, key }));
export const removeKey = (provider: string) => changed(() => invoke("access_remove_key", { provider }));
export const setBase = (url: string) => changed(() => invoke("access_set_base", { url }));
export const mapAgent = (agent: string, provider: string) => changed(() => invoke("access_map", { agent, provider }));
export const setHelpers = (agent: string, on: boolean) => changed(() => invoke("access_helpers", { agent, on }));

// Null once the bridge is set up, else the sentence for the agent's row.
export async function setUpBridge(agent: string): Promise<string | null> {
  try {
    await invoke("acp_bridge_setup", { agent });
    return null;
  } catch (e) {
    return sentenceOf(e);
  }
}

// Said as a toast; true when the proxy is to be tried again.
export function retryProxy(): Promise<boolean> {
  return invoke("corvex_proxy_retry").then(
    () => {
      toast.done("The proxy will be tried again for the next session.");
      return true;
    },
    (e: unknown) => {
      toast.error(e);
      return false;
    },
  );
}

export function openSignIn(agent: string, url: string): Promise<void> {
  return invoke("access_open_sign_in", { agent, url }).then(
    () => void toast.info("The sign-in page is open in your browser."),
    (e: unknown) => void toast.error(e),
  );
}

// Settings › Agents: an agent's install page, and its hook settings written again.
export const openInstallPage = (url: string) => invoke("open_url", { url });
export const rewriteHookSettings = () => invoke("refresh_session_settings");
