// Setting up an agent's ACP bridge (an adapter the app installs with npm):
// the steps the native side reports as "acp-bridge" events, per agent, and
// the outcome of `acp_bridge_setup`, shown in that agent's chats.
import { createStore } from "solid-js/store";
import { invoke, listen, sentenceOf } from "../bridge";
import { toast } from "../state/toasts";

export interface BridgeProgress {
  steps: string[];
  running: boolean;
  error: string;
  done: boolean;
}

const [bridges, setBridges] = createStore<Record<string, BridgeProgress>>({});
export { bridges };

export { bridgeStepText } from "../state/bridgeSteps";

export function startBridgeProgress(): () => void {
  return listen("acp-bridge", ({ agent, step }) => {
    if (!bridges[agent]) setBridges(agent, { steps: [], running: true, error: "", done: false });
    setBridges(agent, "steps", (s) => [...s, step]);
  });
}

export async function setUpBridge(agent: string): Promise<void> {
  setBridges(agent, { steps: [], running: true, error: "", done: false });
  try {
    await invoke("acp_bridge_setup", { agent });
    setBridges(agent, { running: false, done: true });
    toast.done(`The ${agent} bridge is set up.`);
  } catch (error) {
    setBridges(agent, { running: false, error: sentenceOf(error) });
    toast.error(error);
  }
}
