import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { setNative } from "../bridge";
import { RecordingBridge } from "../bridge/recording";
import { companionState, noteCompanion } from "../state/companion";
import { changePolicy, quietAction, readLocalStatus } from "./corvexStore";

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
