import { afterEach, beforeEach, expect, test } from "vitest";
import { setNative } from "../bridge";
import type { AgentEnvelope, AgentEvent } from "../bridge/events";
import { RecordingBridge } from "../bridge/recording";
import { type AgentEventState, type AgentSessionState, newAgentEventState, readAgentEvents, reduceAgentEvent, settleAsk } from "./agentEvents";

const env = (event: AgentEvent, raw: unknown = null, ws_session = "s1"): AgentEnvelope => ({ ws_session, agent_session_id: null, agent: "claude", driver: "claude-stream", event, raw });
const start = env({ type: "turn_start", prompt: "go" });
const text = env({ type: "message", text: "hi", thought: false });
const perm = (request_id: string | null) => env({ type: "needs_permission", request_id, tool: "Bash", detail: "ls", input: { command: "ls" }, options: [] });
const ask = (request_id: string) => env({ type: "question", request_id, text: "Which?", options: ["a"], questions: [] });
const end = env({ type: "turn_end", summary: null, stop_reason: null });
const exit = env({ type: "exit", reason: null });
const fail = env({ type: "error", message: "The agent stopped." });
const withdrawn = (request_id: string) => env({ type: "notice", kind: "withdrawn", message: "gone" }, { request_id });

const idle: AgentSessionState = { turnsEnded: 0, inTurn: false, ended: false, asks: {}, error: null };
const session = (over: Partial<AgentSessionState>): AgentSessionState => ({ ...idle, ...over });

// Each event is heard at time 10 × its place in the list.
function run(events: AgentEnvelope[]): AgentEventState {
  let state = newAgentEventState();
  events.forEach((e, i) => (state = reduceAgentEvent(state, e, 10 * (i + 1))));
  return state;
}

const cases: [string, AgentEnvelope[], AgentSessionState | undefined][] = [
  ["a text delta alone says nothing of the session", [text], undefined],
  ["a started turn is open", [start, text], session({ inTurn: true })],
  ["a permission and a question wait, each from when it was first heard", [start, perm("p1"), ask("q1"), perm("p1")], session({ inTurn: true, asks: { p1: { kind: "permission", heardAt: 20 }, q1: { kind: "question", heardAt: 30 } } })],
  ["a card without a request id waits on nothing", [start, perm(null), perm("")], session({ inTurn: true })],
  ["a withdrawn card no longer waits; the others do", [perm("p1"), perm("p2"), withdrawn("p1")], session({ asks: { p2: { kind: "permission", heardAt: 20 } } })],
  ["a notice of another kind leaves the cards", [perm("p1"), env({ type: "notice", kind: "info", message: "m" }, { request_id: "p1" })], session({ asks: { p1: { kind: "permission", heardAt: 10 } } })],
  ["a turn's end closes the turn, clears its cards and is counted", [start, perm("p1"), end, start, end], session({ turnsEnded: 2 })],
  ["an exit ends the session and clears its cards", [start, ask("q1"), exit], session({ ended: true })],
  ["a start after the exit runs again and forgets the last failure", [fail, exit, start], session({ inTurn: true })],
  ["a failure keeps its sentence and clears the cards", [start, perm("p1"), fail], session({ error: "The agent stopped." })],
];

test.each(cases)("%s", (_name, events, want) => {
  const state = run(events);
  expect(state.sessions.s1).toEqual(want);
  expect(state.turnsEnded).toBe(want?.turnsEnded ?? 0);
});

test("sessions are kept apart, the count of ended turns spans them, and an answered card no longer waits", () => {
  let state = run([perm("p1"), env({ type: "needs_permission", request_id: "p1", tool: "Bash", detail: "", input: null, options: [] }, null, "s2"), end]);
  expect(state.sessions.s1!.asks).toEqual({});
  expect(state.sessions.s2!.asks).toEqual({ p1: { kind: "permission", heardAt: 20 } });
  expect(state.turnsEnded).toBe(1);
  state = settleAsk(state, "s2", "p1");
  expect(state.sessions.s2!.asks).toEqual({});
  // An envelope without a session changes nothing.
  expect(reduceAgentEvent(newAgentEventState(), { ...end, ws_session: "" }, 1)).toEqual(newAgentEventState());
});

let bridge: RecordingBridge;
const stops: (() => void)[] = [];
beforeEach(() => setNative((bridge = new RecordingBridge())));
afterEach(() => {
  while (stops.length) stops.pop()!();
  setNative(undefined);
});

test("the page listens once; every reader hears each event in turn, with the state already reduced", () => {
  const heard: string[] = [];
  stops.push(readAgentEvents((e, s) => heard.push(`a ${e.event.type} ${Object.keys(s.sessions.r1?.asks ?? {}).join()}`)));
  stops.push(readAgentEvents((e, s) => heard.push(`b ${e.event.type} ${s.sessions.r1?.inTurn}`)));
  expect(bridge.listening("agent-event")).toBe(1);
  bridge.emit("agent-event", { ...perm("p9"), ws_session: "r1" });
  bridge.emit("agent-event", { ...start, ws_session: "r1" });
  expect(heard).toEqual(["a needs_permission p9", "b needs_permission false", "a turn_start p9", "b turn_start true"]);
  // The last reader gone, the page no longer listens; a fresh bridge is listened to again.
  stops.pop()!();
  expect(bridge.listening("agent-event")).toBe(1);
  stops.pop()!();
  expect(bridge.listening("agent-event")).toBe(0);
  const old = bridge;
  stops.push(readAgentEvents(() => heard.push("c")));
  setNative((bridge = new RecordingBridge()));
  stops.push(readAgentEvents(() => heard.push("d")));
  expect([old.listening("agent-event"), bridge.listening("agent-event")]).toEqual([0, 1]);
  bridge.emit("agent-event", { ...text, ws_session: "r1" });
  expect(heard.slice(4)).toEqual(["c", "d"]);
});
