// Live bus messages keep the task actions a notice offers: read from the
// stream's copy as the snapshot reads them, and never wiped by a copy that
// lacks them.
import { describe, expect, it } from "vitest";
import { type BusMessage, busReduce, emptyBus, messageOfEvent } from "./bus";
import { noticeOf } from "../team/notice";

const snapshotMessage = (extra: Partial<BusMessage> = {}): BusMessage => ({
  id: "m1",
  from: "cloud",
  to: null,
  category: "task",
  priority: null,
  message: "Task #12 waits for you",
  timestamp: "2026-12-28T10:00:00Z",
  project_root: "/w",
  from_session: null,
  to_session: null,
  thread: null,
  remote: false,
  remote_address: null,
  task_action: { task: 12, actions: ["show", "accept", "decline"] },
  ...extra,
});

describe("a live copy of a notice the snapshot read", () => {
  it("keeps the snapshot's task action, so the notice still offers its buttons", () => {
    let s = busReduce(emptyBus(), { type: "snapshot", doc: { ok: true, agents: [], messages: [snapshotMessage()] } });
    s = busReduce(s, { type: "event", event: { type: "message", project_root: "/w", data: { id: "m1", from: "cloud", message: "Task #12 waits for you", timestamp: "2026-12-28T10:00:00Z" } }, at: 1 });
    expect(s.messages).toHaveLength(1);
    expect(s.messages[0]!.task_action).toEqual({ task: 12, actions: ["show", "accept", "decline"] });
    expect(noticeOf(s.messages[0]!)?.buttons.map((b) => b.action)).toEqual(["show", "accept", "decline"]);
  });

  it("takes a newer action the live copy carries", () => {
    let s = busReduce(emptyBus(), { type: "snapshot", doc: { ok: true, agents: [], messages: [snapshotMessage()] } });
    s = busReduce(s, { type: "event", event: { type: "message", project_root: "/w", data: { id: "m1", from: "cloud", message: "x", task_action: { task: 12, actions: ["show"] } } }, at: 1 });
    expect(s.messages[0]!.task_action).toEqual({ task: 12, actions: ["show"] });
  });
});

describe("the task action of a message that comes live", () => {
  it.each([
    ["the shared tasks, in list order, unknown and repeated names dropped", { from: "cloud", task_action: { task: 12, actions: ["decline", "show", "open", "show"] } }, { task: 12, actions: ["show", "decline"] }],
    ["local tasks, as a JSON text", { from: "local-tasks", task_action: '{"task":3,"actions":["claim"]}' }, { task: 3, actions: ["claim"] }],
    ["a registry copy's metadata", { from_agent: "local-tasks", metadata: { "cor_vex.task_action": { task: 5, actions: ["verify"] } } }, { task: 5, actions: ["verify"] }],
    ["a text that is not JSON", { from: "cloud", task_action: "{task" }, null],
    ["task 0", { from: "cloud", task_action: { task: 0, actions: ["show"] } }, null],
    ["task 1.5", { from: "cloud", task_action: { task: 1.5, actions: ["show"] } }, null],
    ["task as text", { from: "cloud", task_action: { task: "12", actions: ["show"] } }, null],
    ["no known action", { from: "cloud", task_action: { task: 4, actions: ["open"] } }, null],
    ["another sender", { from: "Cloud", task_action: { task: 4, actions: ["show"] } }, null],
  ])("%s", (_, data, action) => {
    expect(messageOfEvent({ id: "x", message: "m", ...data }, "/w")!.task_action).toEqual(action);
  });
});
