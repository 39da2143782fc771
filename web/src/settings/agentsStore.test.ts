import { expect, it } from "vitest";
import { RecordingBridge } from "../bridge/recording";
import { toasts } from "../state/toasts";
import { mapAgent, readAccount, removeKey, retryProxy, setBase, setHelpers, setUpBridge, storeKey, type Changed } from "./agentsStore";
import { withFreshBridge } from "../state/testing";

let bridge: RecordingBridge;
withFreshBridge((b) => (bridge = b));

const state = { providers: [], map: {}, fits: {}, helpers: [], custom_base: "" };

it.each([
  ["a stored key", () => storeKey("anthropic", "sk-1"), "access_set_key", { provider: "anthropic", key: "sk-1" }],
  ["a removed key", () => removeKey("anthropic"), "access_remove_key", { provider: "anthropic" }],
  ["a custom base", () => setBase("https://models.example"), "access_set_base", { url: "https://models.example" }],
  ["an agent's provider", () => mapAgent("codex", "openai"), "access_map", { agent: "codex", provider: "openai" }],
  ["an agent's helpers", () => setHelpers("claude", false), "access_helpers", { agent: "claude", on: false }],
] as [string, () => Promise<Changed>, string, unknown][])("%s settles with the new state, or the refusal's sentence", async (_, run, command, args) => {
  bridge.on(command, state);
  expect(await run()).toEqual({ ok: true, state });
  bridge.refuse(command, "The keyring is locked.");
  expect(await run()).toEqual({ ok: false, error: "The keyring is locked." });
  expect(bridge.callsOf(command)).toEqual([args, args]);
});

it("an account or a bridge the native side cannot set up is said as its sentence", async () => {
  bridge.refuse("access_account", "claude is not installed.").refuse("acp_bridge_setup", "npm is missing.");
  expect(await readAccount("claude")).toBe("claude is not installed.");
  expect(await setUpBridge("gemini")).toBe("npm is missing.");
  bridge.on("acp_bridge_setup", null);
  expect(await setUpBridge("gemini")).toBeNull();
});

it("trying the proxy again says how it went as a toast", async () => {
  expect(await retryProxy()).toBe(true);
  bridge.refuse("corvex_proxy_retry", "Corvex is not running.");
  expect(await retryProxy()).toBe(false);
  expect(toasts.items.map((t) => [t.kind, t.text])).toEqual([
    ["done", "The proxy will be tried again for the next session."],
    ["error", "Corvex is not running."],
  ]);
});
