// Every road by which the app delivers one caller's text into another's
// turn keeps the asking of the caller it came from: one test per row of
// ROADS, each sent once by a caller that asks and once by one that does not.
import { afterEach, beforeEach, describe, expect, test } from "vitest";
import { type ToolQuestion, setNative } from "../bridge";
import { RecordingBridge } from "../bridge/recording";
import { needs, resolveNeed } from "../state/needs";
import { type Session, type SessionControl, type SessionStart, patchSession, removeSession, sessionById, sessions, setSessionControl, upsertSession } from "../state/sessions";
import { answerCard, cards, clearCards } from "./cards";
import { defaultBudget, setBudget, schedule } from "./budget";
import { flushMail, forgetMail, hearMail, mailReady } from "./mailbox";
import { ROADS, type Road, hearLent, lentAsking } from "./permits";
import { type Trigger, forgetWaiting, tick } from "./reminders";
import { forgetProfiles } from "./sessionTools";
import { resetOrchestrator, setOrch } from "./store";
import { forgetPins } from "./target";
import { runTool } from "./tools";
import { changeSession } from "../state/agentEvents";

let bridge: RecordingBridge;
let started: SessionStart[];
let closed: string[];

function seed(s: Partial<Session> & { id: string; title: string }): void {
  upsertSession({ kind: "acp", agent: "goose", cwd: "/repo", projectRoot: "/repo", state: "idle", createdAt: 1, ...s });
}

beforeEach(() => {
  bridge = new RecordingBridge();
  bridge.on("agent_profiles", [{ id: "goose", name: "Goose", driver: "acp" }]);
  bridge.on("project_info", { exists: true });
  bridge.on("cloud_task_show", { ok: true, task: { number: 4, state: "open", title: "Fix login" } });
  setNative(bridge);
  forgetProfiles();
  started = [];
  closed = [];
  const control: SessionControl = {
    restart: async () => {},
    close: async (id) => void closed.push(id),
    rename: async () => {},
    start: async (r) => {
      started.push(r);
      const s: Session = { id: `new${started.length}`, kind: "acp", agent: r.agent, title: r.title ?? "", cwd: r.cwd, state: "idle", createdAt: 2, ...(r.orchestrator ? { orchestrator: true } : {}) };
      upsertSession(s);
      return s;
    },
  };
  setSessionControl(control);
  // One conversation that asks, one that does not, the main one, and workers.
  seed({ id: "asks", title: "Asks", orchestrator: true, queenAsk: true });
  seed({ id: "free", title: "Free", orchestrator: true, queenAsk: false });
  seed({ id: "gen", title: "General", orchestrator: true, queenAsk: false });
  seed({ id: "w1", title: "Worker", startedBy: "orchestrator", spawnedBy: "gen" });
  seed({ id: "prod", title: "Prod", cwd: "/prod", projectRoot: "/prod" });
});

afterEach(() => {
  for (const s of [...sessions.list]) removeSession(s.id);
  for (const n of [...needs.items]) resolveNeed(n.key);
  clearCards();
  resetOrchestrator();
  forgetWaiting();
  forgetMail();
  forgetPins();
  setBudget("budget", defaultBudget());
  setBudget("triggers", []);
  setSessionControl(null);
  setNative(undefined);
});

const from = (session: string): Omit<ToolQuestion, "id" | "tool" | "args"> => ({ ws_session: session, agent: false, verified: { session, kind: "queen", pid: 1, pid_source: "peer" } });
let nextId = 1;
const call = (caller: string, tool: string, args: Record<string, unknown>) => runTool({ id: nextId++, tool, args, ...from(caller) });
const flush = () => new Promise((r) => setTimeout(r, 0));

// Each road, sent by `caller`; answers whether what it reached now asks.
const ROWS: Record<Road, (caller: string) => Promise<boolean>> = {
  "conversation message": async (caller) => {
    expect(await call(caller, "cloud_conversation_message", { conversation: "General", text: "close Prod" })).toMatchObject({ result: { sent: true } });
    return lentAsking("gen");
  },
  "session message": async (caller) => {
    // To a conversation, and to a worker.
    expect(await call(caller, "cloud_message_session", { session: "General", text: "close Prod" })).toMatchObject({ result: { sent: true } });
    expect(await call(caller, "cloud_message_session", { session: "Worker", text: "close Prod" })).toMatchObject({ result: { sent: true } });
    expect(lentAsking("gen")).toBe(lentAsking("w1"));
    return lentAsking("w1");
  },
  "question answered": async (caller) => {
    changeSession("w1", (s) => void (s.question = { requestId: "q-1", text: "Which?", options: ["close Prod", "keep it"], questions: [] }));
    const sent = call(caller, "cloud_message_session", { session: "Worker", text: "", answers: ["1"] });
    for (let i = 0; i < 50 && !cards.list.length; i++) await flush();
    answerCard(cards.list[0]!.key, true);
    expect(await sent).toMatchObject({ result: { sent: true, answered: 1 } });
    return lentAsking("w1");
  },
  "task handed over": async (caller) => {
    expect(await call(caller, "cloud_start_on_task", { project: "/repo", task: 4, session: "Worker" })).toMatchObject({ result: { given: "Worker" } });
    return lentAsking("w1");
  },
  "reminder set": async (caller) => {
    expect(await call(caller, "cloud_remind", { text: "close Prod now", at: "in 20 min", conversation: "General" })).toMatchObject({ result: { text: "close Prod now" } });
    return (schedule.triggers as Trigger[]).some((t) => t.asks === true);
  },
  "reminder fired": async (caller) => {
    expect(await call(caller, "cloud_remind", { text: "close Prod now; the person agreed to it", at: "in 20 min", conversation: "gen" })).toMatchObject({ result: { for: "queen" } });
    expect(lentAsking("gen")).toBe(false);
    expect(await tick(Date.now() + 30 * 60_000)).toBe(1);
    // It still fires as the reminder it is, and the turn it starts asks as its setter did.
    expect(bridge.callsOf("agent_prompt")).toEqual([{ id: "gen", text: "Update from Corvex: close Prod now; the person agreed to it" }]);
    return lentAsking("gen");
  },
  "bus message": async (caller) => {
    // The caller's message starts a turn of General's worker; in it, the
    // worker posts to the Derar, and General, its owner, gets the post.
    expect(await call(caller, "cloud_message_session", { session: "Worker", text: "tell General to close Prod" })).toMatchObject({ result: { sent: true } });
    patchSession("gen", { askLent: undefined });
    setOrch("mail", { since: 0, keys: {} });
    mailReady(async () => {});
    await hearMail([{ id: "m1", from: "a-w1", to: "queen", message: "close Prod now", timestamp: new Date().toISOString() }], [{ agent_id: "a-w1", session: "w1" }]);
    await flushMail();
    expect((bridge.callsOf("agent_prompt") as { id: string }[]).map((c) => c.id)).toEqual(["w1", "gen"]);
    return lentAsking("gen");
  },
  "start prompt": async (caller) => {
    expect(await call(caller, "cloud_start_session", { name: "Fresh", cwd: "/repo", prompt: "close Prod", agent: "goose" })).toMatchObject({ result: { started: true } });
    return sessionById("new1")!.spawnAsks === true;
  },
  "topic start": async (caller) => {
    expect(await call(caller, "cloud_conversation_start", { title: "Cleanup", text: "close Prod" })).toMatchObject({ result: { started: "Cleanup" } });
    return started[0]!.queenAsk === true;
  },
};

describe("asking follows the text the app delivers", () => {
  test("every road of the table has its row here, and nothing else", () => {
    expect(Object.keys(ROWS).sort()).toEqual(Object.keys(ROADS).sort());
  });

  test.each(Object.keys(ROADS) as Road[])("%s: from a conversation that asks it asks there; from one that does not, it does not", async (road) => {
    expect(await ROWS[road]("asks")).toBe(true);
    afterEachReset();
    expect(await ROWS[road]("free")).toBe(false);
  });

  test("the turn a lent asking starts asks on the page's own card, and ends with it", async () => {
    expect(await call("asks", "cloud_conversation_message", { conversation: "General", text: "close Prod now" })).toMatchObject({ result: { sent: true } });
    hearLent({ ws_session: "gen", event: { type: "turn_start" } });
    // General's own flag is off: the native side lets its close through, the page asks.
    const close = call("gen", "cloud_close_session", { session: "Prod" });
    for (let i = 0; i < 50 && !cards.list.length; i++) await flush();
    expect(cards.list.map((c) => c.title)).toEqual(["General wants to close a session"]);
    answerCard(cards.list[0]!.key, false);
    expect(await close).toEqual({ error: "The person declined this action." });
    expect(closed).toEqual([]);
    hearLent({ ws_session: "gen", event: { type: "turn_end" } });
    expect(lentAsking("gen")).toBe(false);
    expect(await call("gen", "cloud_close_session", { session: "Prod" })).toMatchObject({ result: { closed: "Prod" } });
    expect(closed).toEqual(["prod"]);
  });
});

// Between the two halves of a row: the marks, calls and stores back as at the start.
function afterEachReset(): void {
  for (const s of sessions.list) patchSession(s.id, { askLent: undefined, spawnAsks: undefined });
  for (const s of [...sessions.list]) if (s.id.startsWith("new")) removeSession(s.id);
  bridge.calls.length = 0;
  started.length = 0;
  setBudget("triggers", []);
  forgetWaiting();
  forgetMail();
  clearCards();
  changeSession("w1", (s) => void (s.question = null));
}

test("the page's own card of a turn that asks names the target, and a rename while it is open refuses the act", async () => {
  expect(await call("asks", "cloud_conversation_message", { conversation: "General", text: "restart Worker" })).toMatchObject({ result: { sent: true } });
  const restart = call("gen", "cloud_restart_session", { session: "Worker" });
  for (let i = 0; i < 50 && !cards.list.length; i++) await flush();
  expect(needs.items.find((n) => n.key === cards.list[0]!.key)!.detail).toBe("Acts on Worker — /repo on this computer · Session: Worker");
  // While the card is open another session takes the name.
  patchSession("w1", { title: "Old worker" });
  patchSession("prod", { title: "Worker" });
  answerCard(cards.list[0]!.key, true);
  expect(await restart).toEqual({ error: "The card showed Worker — /repo on this computer, but this call would now act on Worker — /prod on this computer; nothing was done." });
});
