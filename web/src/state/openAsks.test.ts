import { afterEach, beforeEach, expect, test } from "vitest";
import { listen, setNative } from "../bridge";
import { RecordingBridge } from "../bridge/recording";
import { askSettled, replayOpenAsks, startOpenAsks } from "./openAsks";

let bridge: RecordingBridge;
const stops: (() => void)[] = [];

beforeEach(() => {
  sessionStorage.clear();
  bridge = new RecordingBridge();
  setNative(bridge);
});

afterEach(() => {
  while (stops.length) stops.pop()!();
  setNative(undefined);
});

const perm = (ws_session: string, request_id: string) => ({ ws_session, agent: "claude", driver: "claude", event: { type: "needs_permission", request_id, tool: "Bash", detail: "ls", input: { command: "ls" }, options: [] } });
const question = (ws_session: string, request_id: string) => ({ ws_session, agent: "claude", driver: "claude", event: { type: "question", request_id, text: "Which?", options: ["a", "b"], questions: [] } });

test("what running sessions still wait on is heard again after a load; answered, ended, withdrawn and stopped sessions' asks are not", () => {
  stops.push(startOpenAsks());
  bridge.emit("agent-event", perm("s1", "p-1"));
  bridge.emit("agent-event", question("s1", "q-1"));
  bridge.emit("agent-event", perm("q1", "cloud-gate-4"));
  bridge.emit("agent-event", perm("s2", "p-2")); // its turn ends
  bridge.emit("agent-event", { ws_session: "s2", event: { type: "turn_end" } });
  bridge.emit("agent-event", perm("s3", "p-3")); // answered
  askSettled("s3", "p-3");
  bridge.emit("agent-event", perm("s4", "p-4")); // the agent no longer waits
  bridge.emit("agent-event", { ws_session: "s4", raw: { request_id: "p-4" }, event: { type: "notice", kind: "withdrawn", message: "gone" } });
  bridge.emit("agent-event", perm("s5", "p-5")); // its session no longer runs after the load
  stops.pop()!();

  // The page loads anew: its views listen again, and the native side sends nothing.
  const heard: unknown[] = [];
  stops.push(listen("agent-event", (env) => heard.push(env)));
  replayOpenAsks(new Set(["s1", "q1", "s2", "s3", "s4"]));
  expect(heard).toEqual([perm("s1", "p-1"), question("s1", "q-1"), perm("q1", "cloud-gate-4")]);
  // Still open, they come again on the next load; s5 stays dropped.
  heard.length = 0;
  replayOpenAsks(new Set(["s1", "q1", "s5"]));
  expect(heard).toEqual([perm("s1", "p-1"), question("s1", "q-1"), perm("q1", "cloud-gate-4")]);
});
