import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { setNative } from "../bridge";
import { RecordingBridge } from "../bridge/recording";
import { companionState, noteCompanion } from "../state/companion";
import { changePolicy, checkpointAction, connectProvider, quietAction, readLocalStatus, steerContext } from "./corvexStore";

let bridge: RecordingBridge;
beforeEach(() => {
  bridge = new RecordingBridge();
  setNative(bridge);
});
afterEach(() => {
  noteCompanion("unknown");
  setNative(undefined);
});

describe("a policy rule change", () => {
  const rule = { name: "no-secrets", match: "*.env", action: "exclude" };
  it.each([
    ["added", "add", { kind: "policy.changed", ok: true }, "The project rule no-secrets is added."],
    ["removed", "remove", { kind: "policy.changed", ok: true }, "The project rule is removed."],
    ["refused with its message", "add", { kind: "policy.changed", code: "revision_mismatch", message: "Someone changed the layer first." }, "Someone changed the layer first."],
    ["refused by its code only", "add", { kind: "policy.changed", code: "forbidden" }, "forbidden"],
    ["not confirmed", "add", { applied: null, unconfirmed: true, level: "project", op: "add" }, "Corvex did not confirm the project rule change; the layers below show where it stands."],
  ] as const)("%s says so", async (_, op, answer, said) => {
    bridge.on("policy_change", answer);
    expect(await changePolicy("/p", "project", null, op, rule)).toBe(said);
    expect(bridge.callsOf("policy_change")).toEqual([{ cwd: "/p", level: "project", expectedRevision: "", op, rule }]);
  });

  it("a refused change settles as the refusal's sentence", async () => {
    bridge.refuse("policy_change", "Corvex is not running.");
    expect(await changePolicy("/p", "personal", "r7", "remove", rule)).toBe("Corvex is not running.");
    expect((bridge.callsOf("policy_change")[0] as { expectedRevision: string }).expectedRevision).toBe("r7");
  });
});

it("a quiet action says it is done, or its title with the refusal", async () => {
  expect(await quietAction("restart", "Restart the service")).toBe("Restart the service: done.");
  bridge.refuse("cv_quiet_action", "The service did not stop.");
  expect(await quietAction("restart", "Restart the service")).toBe("Restart the service: The service did not stop.");
});

it.each([
  ["missing", "missing"],
  ["old", "present"],
  ["unknown", "unknown"],
] as const)("a status read of a companion %s tells the page it is %s", async (state, noted) => {
  bridge.on("corvex_local_status", { state, version: null, need: "1.0", pin: "1.2", reason: null });
  const doc = await readLocalStatus();
  expect(doc).toMatchObject({ value: { state } });
  expect(companionState()).toBe(noted);
});

it("a status read the native side refuses is its sentence, not a rejection", async () => {
  bridge.refuse("corvex_local_status", "The status could not be read.");
  expect(await readLocalStatus()).toEqual({ failed: "The status could not be read." });
});

describe("a checkpoint asked of the companion", () => {
  it.each([
    ["a snapshot with a message sends it trimmed", "snapshot", undefined, "  before the move ", { cwd: "/p", action: "snapshot", message: "before the move" }],
    ["a snapshot with a blank message sends none", "snapshot", undefined, "   ", { cwd: "/p", action: "snapshot" }],
    ["a restore names its ref and never a message", "restore", "cp-3", "left in the box", { cwd: "/p", action: "restore", gitRef: "cp-3" }],
    ["a diff against a ref", "diff", "cp-1", "", { cwd: "/p", action: "diff", gitRef: "cp-1" }],
  ] as const)("%s", async (_, action, ref, message, sent) => {
    bridge.on("context_checkpoint", { text: "ok" });
    expect(await checkpointAction("/p", action, ref, message)).toEqual({ text: "ok" });
    expect(bridge.callsOf("context_checkpoint")).toEqual([sent]);
  });

  it("a refused checkpoint rejects with the refusal's sentence", async () => {
    bridge.refuse("context_checkpoint", "Corvex is not running.");
    await expect(checkpointAction("/p", "snapshot")).rejects.toThrow("Corvex is not running.");
  });
});

it("a context change sends its value only when there is one", async () => {
  await steerContext("/p", "pin", "src/a.ts");
  await steerContext("/p", "set_view", "src/a.ts", "map");
  expect(bridge.callsOf("context_control")).toEqual([
    { cwd: "/p", action: "pin", target: "src/a.ts" },
    { cwd: "/p", action: "set_view", target: "src/a.ts", value: "map" },
  ]);
});

it("connecting a source sends its filled settings and says whether it connected", async () => {
  bridge.on("intel_provider_connect", { stored: true, check: { connected: true, message: "as octo" } });
  const said = await connectProvider("/p", "postgres", { DATABASE_URL: " postgres://db " });
  expect(bridge.callsOf("intel_provider_connect")).toEqual([{ cwd: "/p", id: "postgres", pairs: [["DATABASE_URL", "postgres://db"]] }]);
  expect(said.connected).toBe(true);
});
