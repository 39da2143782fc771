import { afterEach, beforeEach, expect, it } from "vitest";
import { setNative } from "../bridge";
import { RecordingBridge } from "../bridge/recording";
import { artifactDiff, readActivity, readArtifact, readToolResult, readTranscript, saveHandover } from "./sessionReads";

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

it.each([
  ["a picture as its data address", "/p/shot.png", { kind: "image", mime: "image/png", content: "iVBO", size: 4 }, { text: "", image: "data:image/png;base64,iVBO" }],
  ["a whole page as a page", "/p/out.html", { kind: "text", mime: "text/html", content: "<!doctype html><html><body>hi</body></html>", size: 40 }, { text: "<!doctype html><html><body>hi</body></html>", page: { kind: "html", text: "<!doctype html><html><body>hi</body></html>", title: "out.html" } }],
  ["text named .html that is no page as text", "/p/bit.html", { kind: "text", mime: "text/html", content: "<b>bold</b>", size: 11 }, { text: "<b>bold</b>" }],
  ["a file too large as its sentence", "/p/big.log", { kind: "too_large", mime: "", content: "", size: 9e9 }, { text: "This file is too large to show here." }],
  ["another kind by its name when it brings no text", "/p/a.bin", { kind: "binary", mime: "", content: "", size: 3 }, { text: "binary" }],
] as const)("a written file is shown as %s", async (_, path, answer, shown) => {
  bridge.on("read_artifact", answer);
  expect(await readArtifact(lab, path)).toEqual(shown);
  expect(bridge.callsOf("read_artifact")).toEqual([{ path, host: "lab" }]);
});

it("a file with no changes says so", async () => {
  bridge.on("artifact_diff", null);
  expect(await artifactDiff(here, "/p/a.ts")).toBe("No changes.");
});

it.each([
  ["here with no stamp", here, null, { cwd: "/p", id: "c1" }],
  ["on a host with the last stamp", lab, "st-9", { cwd: "/srv/p", id: "c1", host: "lab", known: "st-9" }],
] as const)("a transcript is asked for %s", async (_, at, known, args) => {
  await readTranscript(at, "c1", known);
  expect(bridge.callsOf("transcript")).toEqual([args]);
});
