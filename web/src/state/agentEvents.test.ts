import { readFileSync, readdirSync, statSync } from "node:fs";
import { join } from "node:path";
import { afterEach, beforeEach, expect, test } from "vitest";
import { setNative } from "../bridge";
import type { AgentEnvelope, AgentEvent } from "../bridge/events";
import { RecordingBridge } from "../bridge/recording";
import {
  type AgentEventState,
  type AgentSessionState,
  HEARD_KEEP,
  keptHeard,
  type ReviewCall,
  act,
  agentState,
  glanceOf,
  holdAgentState,
  newAgentEventState,
  onAgentEffects,
  reduceAgentEvent,
  SLICE_TAKEN,
  eventsWaiting,
  reduceSessionAction,
  reviewCallsOf,
  setSliceRunner,
  settleAsk,
  takingIn,
} from "./agentEvents";

const env = (event: AgentEvent, raw: unknown = null, ws_session = "s1", driver = "claude-stream"): AgentEnvelope => ({ ws_session, agent_session_id: null, agent: "claude", driver, event, raw });
const on = (driver: string, e: AgentEnvelope): AgentEnvelope => ({ ...e, driver, agent: driver === "acp" ? "gemini" : "claude" });
const start = env({ type: "turn_start", prompt: "go" });
const text = env({ type: "message", text: "hi", thought: false });
const perm = (request_id: string | null) => env({ type: "needs_permission", request_id, tool: "Bash", detail: "ls", input: { command: "ls" }, options: [{ id: "allow", label: "Allow", kind: "allow_once" }] });
const ask = (request_id: string) => env({ type: "question", request_id, text: "Which?", options: ["a"], questions: [] });
const end = env({ type: "turn_end", summary: null, stop_reason: null });
const exit = env({ type: "exit", reason: null });
const fail = env({ type: "error", message: "The agent stopped." });
const withdrawn = (request_id: string) => env({ type: "notice", kind: "withdrawn", message: "gone" }, { request_id });
const toolStart = (id: string, name: string, input: unknown) => env({ type: "tool_start", id, name, title: null, input });
const toolEnd = (id: string, name: string, ok = true, output: string | null = null) => env({ type: "tool_end", id, name, ok, output });
const status = (state: "working" | "waiting" | "done" | "error") => env({ type: "status", state, msg: null, progress: null }, null, "s1", "osc");

// Each event is heard at time 10 × its place in the list.
function run(events: AgentEnvelope[], state = newAgentEventState()): AgentEventState {
  events.forEach((e, i) => (state = reduceAgentEvent(state, e, 10 * (i + 1))));
  return state;
}

// ---- turns and asks (the open asks kept for a reload, the editor's checks)

type Turn = Pick<AgentSessionState, "turnsEnded" | "inTurn" | "ended" | "asks" | "error">;
const idle: Turn = { turnsEnded: 0, inTurn: false, ended: false, asks: {}, error: null };
const turn = (over: Partial<Turn>): Turn => ({ ...idle, ...over });
const turnOf = (s: AgentSessionState | undefined): Turn | undefined => s && { turnsEnded: s.turnsEnded, inTurn: s.inTurn, ended: s.ended, asks: s.asks, error: s.error };

const turnCases: [string, AgentEnvelope[], Turn | undefined][] = [
  ["no event, no session", [], undefined],
  ["a text delta alone opens no turn", [text], idle],
  ["a started turn is open", [start, text], turn({ inTurn: true })],
  ["a permission and a question wait, each from when it was first heard", [start, perm("p1"), ask("q1"), perm("p1")], turn({ inTurn: true, asks: { p1: { kind: "permission", heardAt: 20 }, q1: { kind: "question", heardAt: 30 } } })],
  ["a card without a request id waits on nothing", [start, perm(null), perm("")], turn({ inTurn: true })],
  ["a withdrawn card no longer waits; the others do", [perm("p1"), perm("p2"), withdrawn("p1")], turn({ asks: { p2: { kind: "permission", heardAt: 20 } } })],
  ["a notice of another kind leaves the cards", [perm("p1"), env({ type: "notice", kind: "info", message: "m" }, { request_id: "p1" })], turn({ asks: { p1: { kind: "permission", heardAt: 10 } } })],
  ["a turn's end closes the turn, clears its cards and is counted", [start, perm("p1"), end, start, end], turn({ turnsEnded: 2 })],
  ["an exit ends the session and clears its cards", [start, ask("q1"), exit], turn({ ended: true })],
  ["a start after the exit runs again and forgets the last failure", [fail, exit, start], turn({ inTurn: true })],
  ["a failure keeps its sentence and clears the cards", [start, perm("p1"), fail], turn({ error: "The agent stopped." })],
];

test.each(turnCases)("turns: %s", (_name, events, want) => {
  const state = run(events);
  expect(turnOf(state.sessions.s1)).toEqual(want);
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

// ---- what the events say the session does (the sessions view's rows)

const statusCases: [string, AgentEnvelope[], string | null][] = [
  ["a card says nothing of it", [perm("p1")], null],
  ["a notice or a plan says nothing of it", [env({ type: "notice", kind: "info", message: "m" }), env({ type: "plan", entries: [] })], null],
  ["a turn's start works", [start], "working"],
  ["a tool's end works", [toolEnd("t1", "Read")], "working"],
  ["a turn's end is idle", [start, text, end], "idle"],
  ["a failure fails", [start, fail], "failed"],
  ["a limit fails", [env({ type: "limit", provider: "anthropic", message: "rate_limit" })], "failed"],
  ["refused access fails", [env({ type: "access", provider: "anthropic", reason: "auth", message: "Sign in." })], "failed"],
  ["an exit is done", [start, exit], "done"],
  ["a terminal's waiting status is idle", [status("waiting")], "idle"],
  ["a terminal's done status is done", [status("done")], "done"],
  ["a terminal's error status fails", [status("error")], "failed"],
  ["a status without a state keeps the last said", [status("working"), env({ type: "status", state: null, msg: "hm", progress: null }, null, "s1", "osc")], "working"],
];

test.each(statusCases)("status: %s", (_name, events, want) => {
  expect(run(events).sessions.s1?.status?.state ?? null).toBe(want);
});

test("status: each event that says a state says it anew, with when, even the same again", () => {
  const state = run([start]);
  const first = state.sessions.s1!.status;
  reduceAgentEvent(state, text, 50);
  expect(state.sessions.s1!.status).toEqual({ state: "working", at: 50 });
  expect(state.sessions.s1!.status).not.toBe(first);
  reduceAgentEvent(state, perm("p1"), 60);
  expect(state.sessions.s1!.status).toEqual({ state: "working", at: 50 });
});

// ---- the conversation (the chat)

type Shown = { items: string[]; open: string[]; busy: boolean; ended: boolean };
const shownOf = (s: AgentSessionState | undefined): Shown | null | undefined =>
  s?.chat && {
    items: s.chat.items.map((i) => (i.kind === "answer" ? `answer ${i.text}` : i.kind === "permission" || i.kind === "question" ? `${i.kind} ${i.requestId} ${i.state}` : i.kind)),
    open: [...s.chat.open],
    busy: s.chat.busy,
    ended: s.chat.ended,
  };

const chatCases: [string, AgentEnvelope[], Shown | null | undefined][] = [
  ["a turn with a reply in two blocks", [start, text, text, end], { items: ["user", "answer hi\n\nhi", "turn-end"], open: [], busy: false, ended: false }],
  ["an ACP agent's pieces make one reply", [on("acp", start), on("acp", text), on("acp", text)], { items: ["user", "answer hihi"], open: [], busy: true, ended: false }],
  ["cards wait on the person, oldest first", [start, perm("p1"), ask("q1")], { items: ["user", "permission p1 open", "question q1 open"], open: ["p1", "q1"], busy: true, ended: false }],
  ["a turn's end expires what still waits", [start, perm("p1"), end], { items: ["user", "permission p1 expired", "turn-end"], open: [], busy: false, ended: false }],
  ["a withdrawn card closes", [start, perm("p1"), withdrawn("p1")], { items: ["user", "permission p1 withdrawn"], open: [], busy: true, ended: false }],
  ["an exit ends the conversation", [start, exit], { items: ["user", "exit"], open: [], busy: false, ended: true }],
  ["a terminal's events are no conversation", [on("osc", start), on("claude-pty", perm("p1"))], null],
];

test.each(chatCases)("conversation: %s", (_name, events, want) => {
  expect(shownOf(run(events).sessions.s1)).toEqual(want);
});

test("conversation: the first event names its agent and driver, and a Claude Code chat offers its modes", () => {
  const chat = run([start]).sessions.s1!.chat!;
  expect([chat.sessionId, chat.agent, chat.driver, chat.modes.length > 0]).toEqual(["s1", "claude", "claude-stream", true]);
  const acp = run([on("acp", start)]).sessions.s1!.chat!;
  expect([acp.agent, acp.driver, acp.modes]).toEqual(["gemini", "acp", []]);
});

// ---- the turn marks' track, and the review calls each event asks for

const shellStart = toolStart("b1", "Bash", { command: "ls" });
const edit = toolStart("e1", "Edit", { file_path: "/w/a.ts" });

// Each event: the calls it asks for, and the track after it.
const markCases: [string, AgentEnvelope[], ReviewCall[][], { open: boolean; armed: boolean; shells: string[] }][] = [
  ["a turn is marked at its start and its end", [start, end], [[{ call: "review_mark", phase: "start" }], [{ call: "review_mark", phase: "end" }]], { open: false, armed: false, shells: [] }],
  [
    "a shell command is registered, and ended with its tool",
    [start, shellStart, shellStart, toolEnd("b1", "Bash")],
    [[{ call: "review_mark", phase: "start" }], [{ call: "review_tool", phase: "start", toolId: "b1" }], [], [{ call: "review_tool", phase: "end", toolId: "b1" }]],
    { open: true, armed: false, shells: [] },
  ],
  [
    "a shell still running is ended before the turn's end",
    [start, shellStart, end],
    [[{ call: "review_mark", phase: "start" }], [{ call: "review_tool", phase: "start", toolId: "b1" }], [{ call: "review_tool", phase: "end", toolId: "b1" }, { call: "review_mark", phase: "end" }]],
    { open: false, armed: false, shells: [] },
  ],
  ["an edit touches the file its start named", [edit, toolEnd("e1", "Edit")], [[], [{ call: "review_touch", paths: ["/w/a.ts"] }]], { open: false, armed: false, shells: [] }],
  ["a failed edit touches nothing", [edit, toolEnd("e1", "Edit", false, "no such file")], [[], []], { open: false, armed: false, shells: [] }],
  ["a read touches nothing", [toolStart("r1", "Read", { file_path: "/w/a.ts" }), toolEnd("r1", "Read")], [[], []], { open: false, armed: false, shells: [] }],
  ["an exit outside a turn marks nothing", [exit], [[]], { open: false, armed: false, shells: [] }],
  ["an exit inside a turn closes it", [start, exit], [[{ call: "review_mark", phase: "start" }], [{ call: "review_mark", phase: "end" }]], { open: false, armed: false, shells: [] }],
  ["a terminal's own events mark nothing", [on("osc", start), on("osc", end)], [[], []], { open: false, armed: false, shells: [] }],
  ["an ACP agent's execute is its shell", [on("acp", start), on("acp", toolStart("x1", "execute", {}))], [[{ call: "review_mark", phase: "start" }], [{ call: "review_tool", phase: "start", toolId: "x1" }]], { open: true, armed: false, shells: ["x1"] }],
];

test.each(markCases)("marks: %s", (_name, events, calls, after) => {
  let state = newAgentEventState();
  const heard: ReviewCall[][] = [];
  events.forEach((e, i) => {
    const before = glanceOf(state.sessions.s1);
    state = reduceAgentEvent(state, e, i);
    heard.push(reviewCallsOf(e, before.marks, state.sessions.s1!.marks));
  });
  expect(heard).toEqual(calls);
  const m = state.sessions.s1!.marks;
  expect({ open: m.open, armed: m.armed, shells: m.shells }).toEqual(after);
});

test("marks: a start the composer marked before its prompt is not marked again; the armed mark stays past a turn's end, not past an exit", () => {
  const state = run([start, end]);
  state.sessions.s1!.marks.armed = true;
  state.sessions.s1!.marks.open = true;
  const before = glanceOf(state.sessions.s1);
  reduceAgentEvent(state, start, 30);
  expect(reviewCallsOf(start, before.marks, state.sessions.s1!.marks)).toEqual([]);
  expect(state.sessions.s1!.marks).toMatchObject({ open: true, armed: false });
  state.sessions.s1!.marks.armed = true;
  reduceAgentEvent(state, end, 40);
  expect(state.sessions.s1!.marks).toMatchObject({ open: false, armed: true });
  reduceAgentEvent(state, exit, 50);
  expect(state.sessions.s1!.marks.armed).toBe(false);
});

// ---- what a session said (the Orchestrator's session tools and view)

test("heard: prompts without the Orchestrator's brief, one item per streamed reply, no thinking, tools, questions and failures", () => {
  const state = run([
    env({ type: "turn_start", prompt: "<cloud-brief>\nYou are the lead.\n</cloud-brief>\n\nplan the release" }),
    env({ type: "message", text: "On ", thought: false }),
    env({ type: "message", text: "it.", thought: true }),
    env({ type: "message", text: "it.", thought: false }),
    toolStart("t1", "Bash", { command: "ls" }),
    ask("q1"),
    fail,
    env({ type: "turn_start", prompt: "<cloud-brief>\nonly a brief\n</cloud-brief>" }),
  ]);
  expect(state.sessions.s1!.heard).toEqual([
    { kind: "prompt", text: "plan the release", at: 10 },
    { kind: "reply", text: "On it.", at: 20 },
    { kind: "tool", tool: "Bash", text: "Bash", at: 50 },
    { kind: "question", text: "Which?", at: 60 },
    { kind: "error", text: "The agent stopped.", at: 70 },
  ]);
});

test("heard: a reply a minute apart, or after a paragraph's end, is a new item; only the last ones are kept", () => {
  let state = newAgentEventState();
  state = reduceAgentEvent(state, env({ type: "message", text: "One.\n\n", thought: false }), 0);
  state = reduceAgentEvent(state, env({ type: "message", text: "Two.", thought: false }), 1);
  state = reduceAgentEvent(state, env({ type: "message", text: "Three.", thought: false }), 60_001);
  expect(state.sessions.s1!.heard.map((i) => i.text)).toEqual(["One.\n\n", "Two.", "Three."]);
  // Past the trim and just before the next one: the last ones read, never more kept than twice as many.
  for (const more of [HEARD_KEEP + 5, 3 * HEARD_KEEP - 1]) {
    let s = newAgentEventState();
    for (let i = 0; i < more; i++) s = reduceAgentEvent(s, ask(`q${i}`), 70_000 + i);
    const kept = keptHeard(s.sessions.s1!.heard);
    expect(kept.length).toBe(HEARD_KEEP);
    expect(kept.map((k) => k.at)).toEqual(Array.from({ length: HEARD_KEEP }, (_, i) => 70_000 + more - HEARD_KEEP + i));
    expect(s.sessions.s1!.heard.length).toBeLessThan(2 * HEARD_KEEP);
  }
});

// The question card a session waits on, for the Orchestrator's answers.
const questionCases: [string, AgentEnvelope[], unknown][] = [
  ["a question with its request waits", [start, ask("q1")], { requestId: "q1", text: "Which?", options: ["a"], questions: [] }],
  ["a later question takes its place", [ask("q1"), env({ type: "question", request_id: "q2", text: "Then?", options: ["x", "y"], questions: [{ question: "Then?" }] })], { requestId: "q2", text: "Then?", options: ["x", "y"], questions: [{ question: "Then?" }] }],
  ["a question without a request waits on nothing", [env({ type: "question", request_id: null, text: "Hm?", options: [], questions: [] })], null],
  ["the turn's end takes it away", [ask("q1"), end], null],
  ["a permission is no question", [perm("p1")], null],
];

test.each(questionCases)("question: %s", (_name, events, want) => {
  expect(run(events).sessions.s1!.question).toEqual(want);
});

// ---- the page's one listener and the effect step

let bridge: RecordingBridge;
const stops: (() => void)[] = [];
beforeEach(() => setNative((bridge = new RecordingBridge())));
afterEach(() => {
  while (stops.length) stops.pop()!();
  setNative(undefined);
});

test("the page listens once; every effect runs for each event in turn, with the glance before and the state already reduced", () => {
  const heard: string[] = [];
  stops.push(onAgentEffects((e, before, s) => heard.push(`a ${e.event.type} ${before.open.join()}>${s.sessions.r1?.chat?.open.join()}`)));
  stops.push(onAgentEffects((e, before, s) => heard.push(`b ${e.event.type} ${before.status?.state}>${s.sessions.r1?.status?.state}`)));
  expect(bridge.listening("agent-event")).toBe(1);
  bridge.emit("agent-event", { ...start, ws_session: "r1" });
  bridge.emit("agent-event", { ...perm("p9"), ws_session: "r1" });
  bridge.emit("agent-event", { ...end, ws_session: "r1" });
  expect(heard).toEqual(["a turn_start >", "b turn_start undefined>working", "a needs_permission >p9", "b needs_permission working>working", "a turn_end p9>", "b turn_end working>idle"]);
  expect(agentState.sessions.r1!.chat!.items.map((i) => i.kind)).toEqual(["user", "permission", "turn-end"]);
  // The person's own actions change the same conversation.
  act("r1", { type: "chat", action: { type: "cancel" } });
  expect(agentState.sessions.r1!.chat!.pending).toBe("cancel");
  // The last effect gone, the page no longer listens; a fresh bridge is listened to again.
  stops.pop()!();
  expect(bridge.listening("agent-event")).toBe(1);
  stops.pop()!();
  expect(bridge.listening("agent-event")).toBe(0);
  const old = bridge;
  stops.push(onAgentEffects(() => heard.push("c")));
  setNative((bridge = new RecordingBridge()));
  stops.push(onAgentEffects(() => heard.push("d")));
  expect([old.listening("agent-event"), bridge.listening("agent-event")]).toEqual([0, 1]);
  bridge.emit("agent-event", { ...text, ws_session: "r1" });
  expect(heard.slice(6)).toEqual(["c", "d"]);
});

test("a reader of the state alone keeps the page listening, and lets go once however often it is told", () => {
  const release = holdAgentState();
  const effect = onAgentEffects(() => {});
  expect(bridge.listening("agent-event")).toBe(1);
  effect();
  const turns = agentState.turnsEnded;
  bridge.emit("agent-event", { ...end, ws_session: "r2" });
  expect(agentState.turnsEnded).toBe(turns + 1);
  release();
  release();
  expect(bridge.listening("agent-event")).toBe(0);
  const other = holdAgentState();
  expect(bridge.listening("agent-event")).toBe(1);
  other();
  expect(bridge.listening("agent-event")).toBe(0);
});

// Slices on a test's clock: each event costs the page `msEach`, and a slice
// runs when the test takes it from `later`.
function slicesOnATestClock(msEach: number) {
  const clock = { t: 0 };
  const later: (() => void)[] = [];
  setSliceRunner({ clock: () => clock.t, later: (run) => later.push(run) });
  stops.push(() => setSliceRunner(null));
  stops.push(onAgentEffects(() => void (clock.t += msEach)));
  return { clock, later };
}

test("a long conversation in one batch is taken in slices of under 50 ms each, in its order; a few events at a time at once", async () => {
  // Each event costs the page 1 ms on this clock; slices run when told.
  const { clock, later } = slicesOnATestClock(1);
  const prompt = (p: string) => ({ ...env({ type: "turn_start", prompt: p }), ws_session: "long" });
  const prompts = () => agentState.sessions.long?.chat?.items.flatMap((i) => (i.kind === "user" ? [i.text] : [])) ?? [];

  // As a session sends them: taken at once, however slow.
  for (let i = 0; i < SLICE_TAKEN; i++) bridge.emit("agent-event", prompt(`a${i}`));
  expect(eventsWaiting()).toBe(0);
  expect(prompts()).toHaveLength(SLICE_TAKEN);
  await Promise.resolve();

  // A history of 3,000 events in one batch.
  const n = 3_000;
  const spans: number[] = [];
  let from = clock.t;
  for (let i = 0; i < n; i++) bridge.emit("agent-event", prompt(`q${i}`));
  spans.push(clock.t - from);
  expect(eventsWaiting()).toBeGreaterThan(n / 2);
  await Promise.resolve();
  // One heard meanwhile waits behind them.
  bridge.emit("agent-event", prompt("after"));
  while (later.length) {
    from = clock.t;
    later.shift()!();
    spans.push(clock.t - from);
  }
  expect(eventsWaiting()).toBe(0);
  expect(Math.max(...spans)).toBeLessThanOrEqual(50);
  expect(spans.length).toBeGreaterThan(n / 50);
  const got = prompts();
  expect(got).toHaveLength(SLICE_TAKEN + n + 1);
  expect(got.slice(SLICE_TAKEN, SLICE_TAKEN + 3)).toEqual(["q0", "q1", "q2"]);
  expect(got.slice(-2)).toEqual([`q${n - 1}`, "after"]);
  expect(got.slice(SLICE_TAKEN, -1).every((p, i) => p === `q${i}`)).toBe(true);
});

// The task that brings a batch has the rest of the batch to go through
// besides: however quick the events, it takes only the first few.
test("the task that brings a long batch takes only its first few events, however quick they are", () => {
  const { clock, later } = slicesOnATestClock(0.01);
  for (let i = 0; i < 3_000; i++) bridge.emit("agent-event", { ...env({ type: "turn_start", prompt: `q${i}` }), ws_session: "quick" });
  expect(eventsWaiting()).toBe(3_000 - SLICE_TAKEN);
  // The slices after it each run their time.
  later.shift()!();
  expect(3_000 - SLICE_TAKEN - eventsWaiting()).toBeGreaterThan(SLICE_TAKEN);
  while (later.length) later.shift()!();
  expect(agentState.sessions.quick?.chat?.items).toHaveLength(3_000);
});

// A slice whose task came late (another task held the page meanwhile)
// asks once more, behind what came due by then, rather than run on from it.
test("a slice that comes late asks again once before it takes its events", () => {
  const { clock, later } = slicesOnATestClock(1);
  for (let i = 0; i < 200; i++) bridge.emit("agent-event", { ...env({ type: "turn_start", prompt: `q${i}` }), ws_session: "late" });
  const waitingAfterHearing = eventsWaiting();
  expect(waitingAfterHearing).toBeGreaterThan(0);
  clock.t += 40; // another task held the page
  later.shift()!();
  expect([eventsWaiting(), later.length]).toEqual([waitingAfterHearing, 1]);
  later.shift()!();
  expect(eventsWaiting()).toBeLessThan(waitingAfterHearing);
  while (later.length) later.shift()!();
  expect(agentState.sessions.late?.chat?.items).toHaveLength(200);
});

// A view holds still while its session's events wait, and is let go in a
// task of its own after the slice that took the last of them.
test("a session is taking in while its events wait behind a slice, and let go a task after its last is taken", () => {
  const { clock, later } = slicesOnATestClock(1);
  const to = (ws_session: string, p: string) => ({ ...env({ type: "turn_start", prompt: p }), ws_session });

  bridge.emit("agent-event", to("quick", "one"));
  expect([takingIn("quick"), eventsWaiting()]).toEqual([false, 0]);
  for (let i = 0; i < 500; i++) bridge.emit("agent-event", to(i % 5 ? "long" : "mixed", `q${i}`));
  expect([takingIn("long"), takingIn("mixed"), takingIn("quick")]).toEqual([true, true, false]);
  const seen: [number, boolean, boolean][] = [];
  while (later.length) {
    later.shift()!();
    seen.push([eventsWaiting(), takingIn("long"), takingIn("mixed")]);
  }
  // Held through every slice that left events of theirs waiting, and
  // through the one that took the last: let go only in the task after it.
  const lastSlice = seen.findIndex(([w]) => w === 0);
  expect(lastSlice).toBeGreaterThan(0);
  expect(seen.slice(0, lastSlice + 1).every(([, long, mixed]) => long && mixed)).toBe(true);
  expect(seen.at(-1)).toEqual([0, false, false]);
  expect(seen.length).toBe(lastSlice + 2);
});

// ---- the page's own actions, through the same reducer

const actionCases: [string, Parameters<typeof reduceSessionAction>[2][], (s: AgentSessionState | undefined) => unknown, unknown][] = [
  ["a chat opened at the first look keeps its agent", [{ type: "chat-open", agent: "gemini", driver: "acp" }], (s) => [s?.chat?.agent, s?.chat?.driver], ["gemini", "acp"]],
  ["a second look keeps the chat it found", [{ type: "chat-open", agent: "a", driver: "acp" }, { type: "chat", action: { type: "cancel" } }, { type: "chat-open", agent: "b", driver: "acp" }], (s) => [s?.chat?.agent, s?.chat?.pending], ["a", "cancel"]],
  ["a held message leaves once taken, the next stays", [{ type: "chat", action: { type: "sent", text: "one", hold: true } }, { type: "chat", action: { type: "sent", text: "two", hold: true } }, { type: "chat", action: { type: "held-taken" } }], (s) => s?.chat?.queue.map((q) => q.text), ["two"]],
  ["a dropped message is only a held one", [{ type: "chat", action: { type: "sent", text: "one", hold: false } }, { type: "chat", action: { type: "held-dropped", index: 0 } }], (s) => s?.chat?.queue.length, 1],
  ["a refused cancel leaves nothing pending", [{ type: "chat", action: { type: "cancel" } }, { type: "chat", action: { type: "cancel-refused" } }], (s) => s?.chat?.pending, null],
  ["the composer's mark opens the turn, armed", [{ type: "marks-armed" }], (s) => [s?.marks.open, s?.marks.armed], [true, true]],
  ["a refused prompt disarms it and leaves the turn open", [{ type: "marks-armed" }, { type: "marks-disarmed" }], (s) => [s?.marks.open, s?.marks.armed], [true, false]],
  ["what the Orchestrator said is heard, then forgotten", [{ type: "heard", item: { kind: "prompt", text: "go", at: 1 } }, { type: "heard-forget" }], (s) => s?.heard, []],
  ["an undo makes no session that is not there", [{ type: "marks-disarmed" }, { type: "marks-denied", toolId: "t1" }, { type: "chat-forget" }, { type: "heard-forget" }, { type: "question-answered" }, { type: "marks-forget" }], (s) => s, undefined],
];

test.each(actionCases)("%s", (_, actions, read, expected) => {
  const state = newAgentEventState();
  for (const a of actions) reduceSessionAction(state, "s1", a);
  expect(read(state.sessions.s1)).toEqual(expected);
});

test("a refused shell command leaves the marks' shells, and the question card closes once answered", () => {
  const state = run([toolStart("t1", "Bash", { command: "ls" }), toolStart("t2", "Bash", { command: "pwd" }), ask("q1")]);
  reduceSessionAction(state, "s1", { type: "marks-denied", toolId: "t1" });
  reduceSessionAction(state, "s1", { type: "question-answered" });
  expect(state.sessions.s1!.marks.shells).toEqual(["t2"]);
  expect(state.sessions.s1!.question).toBeNull();
});

// Nothing beside the reducer writes the agent state: the page's sources
// (tests aside) reach it only through `act` and the events.
test("the page writes the agent state only through its reducer", () => {
  const root = join(__dirname, "..");
  const files = (dir: string): string[] =>
    readdirSync(dir).flatMap((name) => {
      const path = join(dir, name);
      if (statSync(path).isDirectory()) return files(path);
      return /\.tsx?$/.test(name) && !/\.test\.tsx?$/.test(name) ? [path] : [];
    });
  const writers = files(root)
    .filter((p) => !p.endsWith(join("state", "agentEvents.ts")))
    .filter((p) => /\b(changeSession|changeChat|updateChat|setAgentState)\s*\(/.test(readFileSync(p, "utf8")))
    .map((p) => p.slice(root.length + 1));
  expect(files(root).length).toBeGreaterThan(100);
  expect(writers).toEqual([]);
});
