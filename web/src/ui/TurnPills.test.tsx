import { afterEach, beforeEach, expect, test, vi } from "vitest";
import { render } from "solid-js/web";
import { setNative } from "../bridge";
import { RecordingBridge } from "../bridge/recording";
import { env } from "../chat/fixtures/streams";
import { forgetMarks, marksSettled, onMarked, startMarks } from "../chat/marks";
import { removeSession, upsertSession } from "../state/sessions";
import { forgetTurns, noteMarked, setTurnOpener, turnsOf } from "../state/turns";
import { TurnPills } from "./TurnPills";

const turn = (n: number, over: object = {}) => ({ n, start: "a", end: "b", started: 1, ended: 2, files: 2, add: 5, del: 1, outside: 0, touched: [], uncertain: false, ...over });

let bridge: RecordingBridge;
let stop: () => void;
let off: () => void;
let dispose: () => void;
let opened: [string, number][];

beforeEach(() => {
  bridge = new RecordingBridge().on("review_turns", { id: "s1", root: "/w", turns: [turn(1), turn(2, { files: 0, add: 0, del: 0 })], base: null, next: 3, loose: [] });
  setNative(bridge);
  upsertSession({ id: "s1", kind: "claude-stream", agent: "claude", title: "s1", cwd: "/w", state: "working", createdAt: 0 });
  stop = startMarks();
  // As the review wires them at the start of the page.
  off = onMarked(noteMarked);
  opened = [];
  setTurnOpener(
    (id, n) => opened.push([id, n]),
    (id) => opened.push([id, -1]),
  );
  const root = document.createElement("div");
  document.body.append(root);
  dispose = render(() => <TurnPills sessionId="s1" />, root);
});

afterEach(() => {
  dispose();
  document.body.innerHTML = "";
  off();
  stop();
  forgetMarks("s1");
  forgetTurns("s1");
  removeSession("s1");
  setTurnOpener(null);
  setNative(undefined);
});

const pills = () => Array.from(document.querySelectorAll<HTMLButtonElement>("[data-testid=turn-pills] button[data-turn]"), (b) => b.textContent);

test("earlier turns that changed files show once; each mark's answer updates its pill; a pill opens its turn", async () => {
  await vi.waitFor(() => expect(pills()).toEqual(["Turn 1· 2 files+5−1"]));
  expect(bridge.callsOf("review_turns")).toEqual([{ id: "s1", cwd: "/w" }]);

  bridge.on("review_mark", (a: { phase: string }) => (a.phase === "start" ? turn(3, { end: null, files: null, add: null, del: null }) : turn(3, { files: 1, add: 7, del: 0 })));
  bridge.emit("agent-event", env({ type: "turn_start", prompt: "x" }));
  await marksSettled("s1");
  expect(pills()).toEqual(["Turn 1· 2 files+5−1", "Turn 3· running"]);
  bridge.emit("agent-event", env({ type: "turn_end", summary: null, stop_reason: "end_turn" }));
  await marksSettled("s1");
  expect(pills()).toEqual(["Turn 1· 2 files+5−1", "Turn 3· 1 file+7−0"]);
  expect(turnsOf("s1").map((t) => t.n)).toEqual([1, 2, 3]);

  document.querySelector<HTMLButtonElement>("[data-turn='3']")!.click();
  document.querySelector<HTMLButtonElement>("[data-testid=open-checkpoints]")!.click();
  expect(opened).toEqual([
    ["s1", 3],
    ["s1", -1],
  ]);
});

test.each([
  ["changed nothing (the review keeps no turn)", null, ["Turn 1· 2 files+5−1"]],
  ["changed a file", turn(3, { files: 1, add: 2, del: 0 }), ["Turn 1· 2 files+5−1", "Turn 3· 1 file+2−0"]],
])("a turn that %s ends its running pill when it ends", async (_what, end, after) => {
  await vi.waitFor(() => expect(pills()).toEqual(["Turn 1· 2 files+5−1"]));
  bridge.on("review_mark", (a: { phase: string }) => (a.phase === "start" ? turn(3, { end: null, files: null, add: null, del: null }) : end));
  bridge.emit("agent-event", env({ type: "turn_start", prompt: "x" }));
  await marksSettled("s1");
  expect(pills()).toEqual(["Turn 1· 2 files+5−1", "Turn 3· running"]);
  bridge.emit("agent-event", env({ type: "turn_end", summary: null, stop_reason: "end_turn" }));
  await marksSettled("s1");
  expect(pills()).toEqual(after);
});
