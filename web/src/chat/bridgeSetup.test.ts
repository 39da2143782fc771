import { afterEach, beforeEach, expect, it } from "vitest";
import { setNative } from "../bridge";
import { RecordingBridge } from "../bridge/recording";
import { bridgeStepText, bridges, setUpBridge, startBridgeProgress } from "./bridgeSetup";

let bridge: RecordingBridge;
let stop: () => void;
beforeEach(() => {
  bridge = new RecordingBridge();
  setNative(bridge);
  stop = startBridgeProgress();
});
afterEach(() => {
  stop();
  setNative(undefined);
});

it("while npm installs the bridge, its step is said in words, and the end says it is set up", async () => {
  let finish!: () => void;
  bridge.on("acp_bridge_setup", () => {
    bridge.emit("acp-bridge", { agent: "codex", step: "download" });
    return new Promise<null>((r) => (finish = () => r(null)));
  });
  const setting = setUpBridge("codex");
  const now = () => bridgeStepText(bridges.codex?.steps.at(-1));
  expect(bridges.codex?.running).toBe(true);
  expect(now()).toBe("npm is installing the bridge's packages; this can take a few minutes…");
  bridge.emit("acp-bridge", { agent: "codex", step: "check" });
  expect(now()).toBe("Checking the installed bridge…");
  bridge.emit("acp-bridge", { agent: "codex", step: "done" });
  finish();
  await setting;
  expect({ running: bridges.codex?.running, done: bridges.codex?.done, said: now() }).toEqual({ running: false, done: true, said: "Set up." });
});

it("a step the page does not know is shown as it came, and no step yet as the start", () => {
  expect(bridgeStepText("unpack")).toBe("unpack");
  expect(bridgeStepText(undefined)).toBe("Starting…");
});
