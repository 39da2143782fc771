import { afterEach, beforeEach, expect, it } from "vitest";
import { setNative } from "../bridge";
import { RecordingBridge } from "../bridge/recording";
import { readActivity, readToolResult, saveHandover } from "./sessionReads";

let bridge: RecordingBridge;
beforeEach(() => {
  bridge = new RecordingBridge();
  setNative(bridge);
});
afterEach(() => setNative(undefined));

const here = { cwd: "/p", host: undefined };
const lab = { cwd: "/srv/p", host: "lab" };

it.each([
  ["whole, as the replay", here, undefined, [], "session_replay", { cwd: "/p", id: "s1" }],
  ["from a moment on", lab, "2026-12-28T05:00:00Z", [], "session_activity", { cwd: "/srv/p", id: "s1", host: "lab", since: "2026-12-28T05:00:00Z" }],
  ["of chosen kinds", here, undefined, ["edit"], "session_activity", { cwd: "/p", id: "s1", kinds: ["edit"] }],
] as const)("a session's activity read %s", async (_, at, since, kinds, command, args) => {
  await readActivity(at, "s1", since, [...kinds]);
  expect(bridge.calls).toEqual([{ name: command, args }]);
});

it("an activity read that fails is its sentence", async () => {
  bridge.refuse("session_replay", "Corvex kept no record of this session.");
  expect(await readActivity(here, "s1", undefined, [])).toEqual({ ok: false, error: "Corvex kept no record of this session." });
});

it.each([
  ["confirmed", { key: "h-1", confirmed: true }, { said: "Kept as h-1." }],
  ["sent with the companion's words", { key: "h-1", confirmed: false, message: "queued" }, { said: "Sent as h-1: queued" }],
  ["sent without a confirmation", { key: "h-1" }, { said: "Sent as h-1; Corvex did not confirm it." }],
])("a hand-over record %s says so", async (_, answer, said) => {
  bridge.on("handover_save", answer);
  expect(await saveHandover("/p", "{}")).toEqual(said);
});

it("a refused hand-over or tool result is its sentence", async () => {
  bridge.refuse("handover_save", "Corvex is not running.").refuse("session_tool_result", "The transcript is gone.");
  expect(await saveHandover("/p", "{}")).toEqual({ error: "Corvex is not running." });
  expect(await readToolResult(lab, "a1", "tu-1")).toEqual({ id: "tu-1", error: "The transcript is gone." });
  expect(bridge.callsOf("session_tool_result")).toEqual([{ cwd: "/srv/p", id: "a1", toolUseId: "tu-1", host: "lab" }]);
});
