import { afterEach, describe, expect, test } from "vitest";
import { render } from "solid-js/web";
import { setNative } from "../bridge";
import type { Preflight } from "../bridge/commands/moves";
import { RecordingBridge } from "../bridge/recording";
import { patchSession, removeSession, sessions, setSessionControl, upsertSession, type Session } from "../state/sessions";
import { MovesPanel } from "./MovesPanel";
import { followed, saveFollowed } from "./moves";
import { setMoveRequest } from "./request";

const session = (id: string, more: Partial<Session> = {}): Session => ({ id, kind: "terminal", agent: "shell", title: id, cwd: "/repo", state: "idle", createdAt: 0, ...more });
const preflight = (over: Partial<Preflight> = {}): Preflight => ({ home: "/home/me", rcwd: "", top: "", repo: true, branch: "main", behind: false, changed: [], changed_total: 0, stays: [], secrets: [], same: false, transcripts: [], blocked: null, ...over });
const QUEEN_DIR = "/home/me/.corvex/queen";

// The sessions' control as the sessions view gives it, writing down each step.
function control() {
  const steps: string[] = [];
  setSessionControl({
    restart: async () => {},
    close: async () => {},
    rename: async () => {},
    halt: async (id) => {
      steps.push(`halt ${id}`);
      patchSession(id, { detached: true });
    },
    relocate: async (id, to) => {
      steps.push(`relocate ${id} ${to.host ?? "here"}:${to.cwd}${to.projectRoot ? ` in ${to.projectRoot}` : ""}`);
      patchSession(id, { host: to.host, cwd: to.cwd, detached: false });
    },
  });
  return steps;
}

function bridge() {
  const b = new RecordingBridge()
    .on("remote_back_pending", [])
    .on("remote_move_tops", (a: { cwds: string[] }) => a.cwds.map((c) => (c.startsWith("/repo") ? "/repo" : null)))
    .on("remote_move_preflight", (a: { rcwd: string }) => preflight({ rcwd: a.rcwd }))
    .on("remote_move_group", (a: { rcwd: string }) => ({ home: "/home/me", rcwd: a.rcwd.replace("~", "/home/me"), pushed: false, fast_forward: false, applied: true, transcript_bytes: 12, fingerprint: "f" }))
    .on("queen_vault_state", { folder: QUEEN_DIR });
  setNative(b);
  return b;
}

const flush = () => new Promise((r) => setTimeout(r, 0));
async function until(what: () => unknown, label: string) {
  for (let i = 0; i < 200; i++) {
    if (what()) return;
    await flush();
  }
  throw new Error(`never shown: ${label}`);
}

let dispose: (() => void) | undefined;
function show() {
  const root = document.createElement("div");
  document.body.append(root);
  dispose = render(() => <MovesPanel registry={{ hosts: [{ alias: "box", label: "box" } as never], default: "box" }} />, root);
  return {
    root,
    click: (test: string) => (root.querySelector(`[data-test="${test}"]`) as HTMLButtonElement).click(),
    text: (test: string) => Array.from(root.querySelectorAll(`[data-test="${test}"]`)).map((e) => e.textContent ?? ""),
  };
}

afterEach(() => {
  dispose?.();
  document.body.innerHTML = "";
  for (const s of [...sessions.list]) removeSession(s.id);
  setSessionControl(null);
  setNative(undefined);
  saveFollowed([]);
});

describe("Settings › Move everything", () => {
  test("plans and moves what the Orchestrator's move does: each folder's sessions, the Orchestrator's conversations, and says what stays", async () => {
    const b = bridge();
    const steps = control();
    upsertSession(session("a1", { agent: "claude", kind: "claude-stream", title: "API", cwd: "/repo/api", agentSessionId: "c-1", state: "working" }));
    upsertSession(session("w1", { title: "Worker", startedBy: "orchestrator" }));
    upsertSession(session("g1", { kind: "acp", agent: "goose", title: "Goose" }));
    upsertSession(session("q1", { agent: "claude", kind: "claude-stream", title: "General", cwd: "~", orchestrator: true, agentSessionId: "c-q" }));
    upsertSession(session("e1", { title: "Old", state: "ended" }));
    const ui = show();
    ui.click("move-everything");
    await until(() => ui.text("move-confirm").length, "the plan");
    const folders = ui.text("move-folder");
    expect(folders).toHaveLength(2);
    expect(folders[0]).toMatch(/^\/repo/);
    expect(folders[1]).toMatch(/^The Orchestrator's conversations/);
    expect(ui.text("move-stays")[0]).toContain("Goose");
    expect(ui.text("move-stays")[0]).toContain("Agent Client Protocol");
    expect(ui.text("move-confirm")).toEqual(["Move 2 folders with 3 sessions to box"]);
    expect(b.callsOf("remote_move_group")).toEqual([]);

    ui.click("move-confirm");
    // API is in its turn: nothing moves until it ends.
    await until(() => ui.text("move-progress")[0]?.includes("finish their turns"), "waiting for turns");
    expect(b.callsOf("remote_move_group")).toEqual([]);
    patchSession("a1", { state: "idle" });
    await until(() => ui.text("move-folder").filter((t) => t.includes("Moved to")).length === 2, "both outcomes");

    expect(b.callsOf("remote_move_group")).toEqual([
      { alias: "box", cwd: "/repo", rcwd: "~/src/repo", queen: false, transcripts: [{ cwd: "/repo/api", rcwd: "~/src/repo/api", claude_id: "c-1" }] },
      { alias: "box", cwd: QUEEN_DIR, rcwd: "~/corvex-orchestrator", queen: true, transcripts: [{ cwd: QUEEN_DIR, rcwd: "~/corvex-orchestrator", claude_id: "c-q" }] },
    ]);
    expect(steps).toEqual([
      "halt a1",
      "halt w1",
      "relocate a1 box:/home/me/src/repo/api in /home/me/src/repo",
      "relocate w1 box:/home/me/src/repo in /home/me/src/repo",
      "halt q1",
      // Its folder is private to it: no sidebar project.
      "relocate q1 box:/home/me/corvex-orchestrator",
    ]);
    expect(sessions.list.find((s) => s.id === "g1")!.host).toBeUndefined();
    expect(sessions.list.find((s) => s.id === "e1")!.host).toBeUndefined();
    // Host sync follows the folder, never the Orchestrator's.
    expect(followed().map((t) => [t.root, t.remote_root])).toEqual([["/repo", "/home/me/src/repo"]]);
  });

  test("a folder whose preflight is blocked stays with its reason, the others still go", async () => {
    const b = bridge().on("remote_move_preflight", (a: { rcwd: string; queen: boolean }) =>
      preflight({ rcwd: a.rcwd, secrets: a.queen ? [] : [".env"], blocked: a.queen ? null : "Uncommitted files that look like secrets never leave this computer: .env." }),
    );
    const steps = control();
    upsertSession(session("t1"));
    upsertSession(session("q1", { agent: "claude", kind: "claude-stream", title: "General", orchestrator: true, agentSessionId: "c-q" }));
    const ui = show();
    ui.click("move-everything");
    await until(() => ui.text("move-confirm").length, "the plan");
    expect(ui.text("move-blocked")).toEqual(["Uncommitted files that look like secrets never leave this computer: .env."]);
    expect(ui.root.textContent).toContain("Files that look like secrets: .env");
    expect(ui.text("move-confirm")).toEqual(["Move 1 folder with 1 session to box"]);
    ui.click("move-confirm");
    await until(() => ui.text("move-folder").some((t) => t.includes("Moved to")), "the outcome");
    expect(b.callsOf("remote_move_group")).toEqual([expect.objectContaining({ queen: true })]);
    expect(steps).toEqual(["halt q1", "relocate q1 box:/home/me/corvex-orchestrator"]);
  });
});

test("moving one Orchestrator conversation moves its folder's group: all its conversations here", async () => {
  const b = bridge();
  control();
  upsertSession(session("t1"));
  upsertSession(session("q1", { agent: "claude", kind: "claude-stream", title: "General", orchestrator: true, agentSessionId: "c-q" }));
  upsertSession(session("q2", { agent: "claude", kind: "claude-stream", title: "Release", orchestrator: true, agentSessionId: "c-r" }));
  const ui = show();
  setMoveRequest({ session: "q2", alias: "box" });
  await until(() => ui.text("move-confirm").length, "the plan");
  expect(ui.text("move-folder")).toHaveLength(1);
  expect(ui.text("move-sessions")[0]).toContain("General");
  expect(ui.text("move-sessions")[0]).toContain("Release");
  expect(b.callsOf("remote_move_preflight")).toEqual([
    { alias: "box", cwd: QUEEN_DIR, rcwd: "~/corvex-orchestrator", queen: true, transcripts: [
      { cwd: QUEEN_DIR, rcwd: "~/corvex-orchestrator", claude_id: "c-q" },
      { cwd: QUEEN_DIR, rcwd: "~/corvex-orchestrator", claude_id: "c-r" },
    ] },
  ]);
  expect(b.callsOf("remote_move_tops")).toEqual([]);
});

test("the person may stop the waiting: a session still in its turn stops here and goes", async () => {
  const b = bridge();
  const steps = control();
  upsertSession(session("a1", { agent: "claude", kind: "claude-stream", title: "API", agentSessionId: "c-1", state: "working" }));
  const ui = show();
  ui.click("move-everything");
  await until(() => ui.text("move-confirm").length, "the plan");
  ui.click("move-confirm");
  await until(() => ui.text("move-now").length, "the way not to wait");
  expect(b.callsOf("remote_move_group")).toEqual([]);
  ui.click("move-now");
  await until(() => ui.text("move-folder").some((t) => t.includes("Moved to")), "the outcome");
  expect(steps).toEqual(["halt a1", "relocate a1 box:/home/me/src/repo in /home/me/src/repo"]);
  expect(ui.text("move-now")).toEqual([]);
});
