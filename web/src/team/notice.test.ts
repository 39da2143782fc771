import { expect, test } from "vitest";
import { decidedLine, noticeOf } from "./notice";

test.each([
  ["a shared task offering every action", { from: "cloud", task_action: { task: 12, actions: ["show", "claim", "verify", "accept", "decline"] } }, { task: 12, local: false, actions: ["show", "claim", "verify", "accept", "decline"], decide: ["accept", "decline"] }],
  ["a local task cannot be decided from here: it is opened", { from: "local-tasks", task_action: { task: 3, actions: ["accept", "decline"] } }, { task: 3, local: true, actions: ["show"], decide: [] }],
  ["only the offered ones", { from: "cloud", task_action: { task: 5, actions: ["verify"] } }, { task: 5, local: false, actions: ["verify"], decide: [] }],
])("notice buttons: %s", (_, m, want) => {
  const n = noticeOf(m)!;
  expect({ task: n.task, local: n.local, actions: n.buttons.map((b) => b.action), decide: n.buttons.filter((b) => b.decide).map((b) => b.action) }).toEqual(want);
});

test.each([
  ["no action", { from: "cloud", task_action: null }],
  ["another sender", { from: "builder-1", task_action: { task: 1, actions: ["show"] } }],
  ["no task number", { from: "cloud", task_action: { task: 0, actions: ["show"] } }],
  ["no actions", { from: "cloud", task_action: { task: 1, actions: [] } }],
])("no notice: %s", (_, m) => {
  expect(noticeOf(m)).toBeNull();
});

test("a decision reads as what it came to, with what to do next", () => {
  expect(decidedLine(7, true, { ok: true })).toEqual({ ok: true, text: "Task #7 accepted." });
  expect(decidedLine(7, false, { ok: true, queued: true, retry_in_s: 30 })).toEqual({ ok: true, text: "Queued: your team's Corvex is busy; it is sent again in 30 s." });
  expect(decidedLine(7, true, { ok: false, error: "Only a lead can accept a proposed task.", fix: "Ask your team's lead." })).toEqual({ ok: false, text: "Only a lead can accept a proposed task. Ask your team's lead." });
  expect(decidedLine(7, false, { ok: false, error: "Task pickup is paused on this computer, so agents cannot claim tasks.", fix: "A person resumes it.", said: "Worker mode is paused (since 10:02)" })).toEqual({
    ok: false,
    text: "Task pickup is paused on this computer, so agents cannot claim tasks. A person resumes it. Corvex said: “Worker mode is paused (since 10:02)”",
  });
});
