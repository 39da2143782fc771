import { afterEach, beforeEach, describe, expect, test } from "vitest";
import { setNative } from "../bridge";
import { RecordingBridge } from "../bridge/recording";
import { needs, resolveNeed } from "./needs";
import { removeSession, sessions } from "./sessions";
import { closeTab, workbench } from "./workbench";
import { dismissToast, toasts } from "./toasts";
import { forgetLogbookRefusals, logbook } from "./logbook";
import { closeSession, hearSessionEvents, registerCloseDuties, relocateSession, restartSession, startSession } from "../sessions/lifecycle";

let bridge: RecordingBridge;
const stops: (() => void)[] = [];

beforeEach(() => {
  bridge = new RecordingBridge();
  bridge.on("spawn_session", 7);
  bridge.on("logbook_append", (a: { event: unknown }) => a.event);
  setNative(bridge);
  stops.push(registerCloseDuties(), hearSessionEvents());
});

afterEach(() => {
  for (const s of [...sessions.list]) removeSession(s.id);
  for (const t of [...workbench.tabs]) closeTab(t.key);
  for (const n of [...needs.items]) resolveNeed(n.key);
  for (const t of [...toasts.items]) dismissToast(t.id);
  forgetLogbookRefusals();
  while (stops.length) stops.pop()!();
  setNative(undefined);
});

const flush = () => new Promise((r) => setTimeout(r, 0));
const events = () => (bridge.callsOf("logbook_append") as { event: Record<string, unknown> }[]).map((c) => c.event);
const kinds = () => events().map((e) => e.kind);
const agentEvent = (id: string, event: Record<string, unknown>) => bridge.emit("agent-event", { ws_session: id, event });

describe("a session's life in the logbook", () => {
  test("a start, its turns, a question, its end and its close each leave one line naming it", async () => {
    const s = await startSession({ agent: "claude", driver: "claude-pty", stream: true, cwd: "/w/app", projectRoot: "/w/app", title: "API", role: "coder" });
    expect(events()[0]).toEqual({ kind: "session.started", session: "API", key: s.id, project: "/w/app", state: "working", by: "person", summary: "new: claude on this computer, role coder" });
    agentEvent(s.id, { type: "turn_start", prompt: "secret plans for the release" });
    agentEvent(s.id, { type: "turn_end" });
    // A turn that ends while nothing worked is no second finish.
    agentEvent(s.id, { type: "turn_end" });
    agentEvent(s.id, { type: "turn_start" });
    agentEvent(s.id, { type: "question", text: "Which database password?", request_id: "r1" });
    agentEvent(s.id, { type: "error", message: "The agent stopped: no credit left." });
    agentEvent(s.id, { type: "exit" });
    await closeSession(s.id);
    await flush();
    expect(kinds()).toEqual(["session.started", "session.finished", "session.asked", "session.failed", "session.ended", "session.closed"]);
    expect(events()[2]).toMatchObject({ key: s.id, summary: "a question" });
    expect(events()[3]).toMatchObject({ state: "failed", summary: "error: The agent stopped: no credit left." });
    // What the person and the agent wrote never reaches the logbook.
    expect(JSON.stringify(events())).not.toMatch(/secret plans|database password/);
  });

  test("a terminal's permission request and its exit are logged; a refused start is logged as failed with its sentence", async () => {
    const t = await startSession({ agent: "codex", driver: "terminal", cwd: "/w/app", title: "Shell work" });
    agentEvent(t.id, { type: "needs_permission", tool: "Bash", detail: "rm -rf build", request_id: "p1", input: {}, options: [] });
    // The same request again is not a second question.
    agentEvent(t.id, { type: "needs_permission", tool: "Bash", detail: "rm -rf build", request_id: "p1", input: {}, options: [] });
    bridge.emit("pty-exit", { id: t.id, reason: "exit code 1" });
    bridge.refuse("spawn_session", "The folder /gone does not exist.");
    await expect(startSession({ agent: "claude", driver: "claude-pty", cwd: "/gone", title: "Nowhere" })).rejects.toMatchObject({ message: "The folder /gone does not exist." });
    await flush();
    expect(events().slice(1)).toEqual([
      { kind: "session.asked", session: "Shell work", key: t.id, project: "/w/app", state: "idle", by: "person", summary: "Bash asks permission" },
      { kind: "session.ended", session: "Shell work", key: t.id, project: "/w/app", state: "ended", by: "person", summary: "exit code 1" },
      expect.objectContaining({ kind: "session.failed", session: "Nowhere", state: "ended", summary: "did not start: The folder /gone does not exist." }),
    ]);
  });

  test("a first turn that is over before the start answers is logged after the start", async () => {
    bridge.on("spawn_session", (a: { id: string }) => {
      agentEvent(a.id, { type: "turn_start" });
      agentEvent(a.id, { type: "turn_end" });
      return 7;
    });
    await startSession({ agent: "claude", driver: "claude-pty", stream: true, cwd: "/w/app", title: "Quick" });
    await flush();
    expect(events().map((e) => [e.kind, e.state])).toEqual([["session.started", "idle"], ["session.finished", "idle"]]);
  });

  test("a restart is a start again, and a move names where it went", async () => {
    const s = await startSession({ agent: "claude", driver: "claude-pty", cwd: "/w/app/web", projectRoot: "/w/app", title: "Web" });
    await restartSession(s.id);
    await relocateSession(s.id, { host: "box", cwd: "/home/ana/src/app/web", projectRoot: "/home/ana/src/app", start: false });
    await flush();
    expect(events().slice(1)).toEqual([
      expect.objectContaining({ kind: "session.started", key: s.id, summary: "restarted: claude on this computer" }),
      expect.objectContaining({ kind: "session.moved", key: s.id, to: "box", summary: "this computer → box" }),
    ]);
  });

  test("a refusal of the logbook is shown once, and the work goes on", async () => {
    bridge.refuse("logbook_append", "The logbook for this month is full.");
    await logbook({ kind: "folder.created", folder: "api" });
    await logbook({ kind: "folder.deleted", folder: "api" });
    expect(bridge.callsOf("logbook_append")).toHaveLength(2);
    expect(toasts.items.map((t) => t.text)).toEqual(['The logbook did not take "folder.created": The logbook for this month is full.']);
  });
});
