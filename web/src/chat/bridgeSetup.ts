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

// What each reported step means while the person waits: npm's install can
// take minutes, and its step is the one that needs saying.
const STEPS: Record<string, string> = {
  download: "npm is installing the bridge's packages; this can take a few minutes…",
  check: "Checking the installed bridge…",
  done: "Set up.",
};

export function bridgeStepText(step: string | undefined): string {
  if (!step) return "Starting…";
  return STEPS[step] ?? step;
}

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
