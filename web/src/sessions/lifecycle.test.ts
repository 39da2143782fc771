import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { setNative } from "../bridge";
import { RecordingBridge } from "../bridge/recording";
import { needs, resolveNeed } from "../state/needs";
import { removeSession, sessionById, sessions, upsertSession } from "../state/sessions";
import { closeTab, openTab, showTab, workbench } from "../state/workbench";
import { dismissToast, toasts } from "../state/toasts";
import {
  DAMAGED_WORKSPACE,
  RELOAD_NOTE,
  closeSession,
  haltSession,
  hooks,
  hearSessionEvents,
  relocateSession,
  loadWorkspace,
  registerCloseDuties,
  restartSession,
  saveLayoutChanges,
  saveNow,
  scheduleSave,
  startSession,
  startWatching,
} from "./lifecycle";

let bridge: RecordingBridge;
const stops: (() => void)[] = [];

beforeEach(() => {
  bridge = new RecordingBridge();
  setNative(bridge);
  stops.push(registerCloseDuties(), hearSessionEvents());
});

afterEach(() => {
  for (const s of [...sessions.list]) removeSession(s.id);
  for (const t of [...workbench.tabs]) closeTab(t.key);
  for (const n of [...needs.items]) resolveNeed(n.key);
  while (stops.length) stops.pop()!();
  setNative(undefined);
});

const flush = () => new Promise((r) => setTimeout(r, 0));

describe("a Corvex fix in a terminal", () => {
  test("runs its action at the start only; starting it again opens a plain shell", async () => {
    bridge.on("spawn_session", 7);
    const s = await startSession({ agent: "shell", driver: "shell", cwd: "/home/ana", title: "Corvex: Repair the setup", instanceAction: "setup-fix" });
    await restartSession(s.id);
    const [first, again] = bridge.callsOf("spawn_session") as Record<string, unknown>[];
    expect(first).toMatchObject({ kind: "shell", instanceAction: "setup-fix" });
    expect(again).not.toHaveProperty("instanceAction");
  });
});

describe("a terminal that connects to the team's cloud", () => {
  test.each([
    ["consenting to a sharing request", { shareConsent: "cns_abcdefghijkl2345" }],
    ["linking the Orchestrator's folder", { queenVault: "acme" }],
  ])("%s runs at the start only", async (_, what) => {
    bridge.on("spawn_session", 8);
    const s = await startSession({ agent: "shell", driver: "shell", cwd: "/home/ana", title: "Corvex", cloudConnect: true, ...what });
    await restartSession(s.id);
    const [first, again] = bridge.callsOf("spawn_session") as Record<string, unknown>[];
    expect(first).toMatchObject({ kind: "shell", cloudConnect: true, ...what });
    expect(again).not.toHaveProperty("cloudConnect");
    expect(again).not.toHaveProperty(Object.keys(what)[0]!);
  });
});

describe("moving a session", () => {
  test("a session here stops, then runs on the host in its folder there, continuing its conversation", async () => {
    bridge.on("spawn_session", 9);
    const s = await startSession({ agent: "claude", driver: "claude-pty", cwd: "/w/app/web", projectRoot: "/w/app" });
    await haltSession(s.id);
    expect(bridge.callsOf("kill_pty")).toEqual([{ id: s.id }]);
    await haltSession(s.id); // already stopped: nothing more is asked
    expect(bridge.callsOf("kill_pty")).toHaveLength(1);
    await relocateSession(s.id, { host: "box", cwd: "/home/ana/src/app/web", homeCwd: "/w/app/web", projectRoot: "/home/ana/src/app" });
    const last = (bridge.callsOf("spawn_session") as Record<string, unknown>[]).at(-1);
    expect(last).toMatchObject({ id: s.id, host: "box", cwd: "/home/ana/src/app/web", resume: true, claudeSessionId: s.agentSessionId });
    expect(sessionById(s.id)).toMatchObject({ host: "box", homeCwd: "/w/app/web", projectRoot: "/home/ana/src/app", homeProject: "/w/app", detached: false });
    // Back here: detached from the host, under its own project again.
    await haltSession(s.id);
    expect(bridge.callsOf("detach_pty")).toEqual([{ id: s.id }]);
    await relocateSession(s.id, { cwd: "/w/app/web" });
    expect((bridge.callsOf("spawn_session") as Record<string, unknown>[]).at(-1)).not.toHaveProperty("host");
    expect(sessionById(s.id)).toMatchObject({ cwd: "/w/app/web", projectRoot: "/w/app" });
    expect([sessionById(s.id)!.host, sessionById(s.id)!.homeCwd]).toEqual([undefined, undefined]);
  });
});

describe("starting a session", () => {
  test("a terminal starts through spawn_session with its folder and size, is named, and opens its tab", async () => {
    bridge.on("spawn_session", 4242);
    const s = await startSession({ agent: "shell", driver: "shell", cwd: "/repo", projectRoot: "/repo", shell: "/bin/bash" });
    const [args] = bridge.callsOf("spawn_session") as Record<string, unknown>[];
    expect(args).toMatchObject({ id: s.id, kind: "shell", cwd: "/repo", resume: false, shell: "/bin/bash", person: true });
    expect(args!.cols).toBeGreaterThan(0);
    expect(args!.rows).toBeGreaterThan(0);
    expect(args).not.toHaveProperty("claudeSessionId");
    expect(bridge.callsOf("session_name")).toContainEqual({ id: s.id, name: s.title });
    expect(sessionById(s.id)).toMatchObject({ state: "idle", pid: 4242 });
    expect(workbench.tabs.map((t) => t.key)).toEqual([`terminal:${s.id}`]);
    expect(s.id).toMatch(/^[A-Za-z0-9._:-]{1,128}$/);
  });

  test("a folder inside a repository's linked worktree is placed under its project and that worktree", async () => {
    bridge.on("project_root", "/repo").on("worktree_top", "/repo-wt/feature").on("spawn_session", 1);
    const s = await startSession({ agent: "shell", driver: "shell", cwd: "/repo-wt/feature/src", projectRoot: "/repo-wt/feature/src" });
    expect(s).toMatchObject({ projectRoot: "/repo", worktree: "/repo-wt/feature" });
    expect(bridge.callsOf("project_root")).toEqual([{ cwd: "/repo-wt/feature/src" }]);
  });

  test("a folder that is not there on disk (\"-\") belongs to no project", async () => {
    bridge.on("project_root", "-").on("worktree_top", null).on("spawn_session", 1);
    const s = await startSession({ agent: "shell", driver: "shell", cwd: "~" });
    expect(s.projectRoot).toBeUndefined();
  });

  test("Claude Code gets its own session id and the options asked for", async () => {
    bridge.on("spawn_session", 1);
    const s = await startSession({
      agent: "claude",
      driver: "claude-pty",
      cwd: "/repo",
      model: "opus",
      effort: "high",
      permission: "plan",
      balance: true,
      corvexMode: "hybrid",
      prompt: "Read the README",
    });
    const [args] = bridge.callsOf("spawn_session") as Record<string, unknown>[];
    expect(args).toMatchObject({
      kind: "claude",
      resume: false,
      model: "opus",
      effort: "high",
      permission: "plan",
      balance: true,
      corvexMode: "hybrid",
      prompt: "Read the README",
    });
    expect(args!.claudeSessionId).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(s.agentSessionId).toBe(args!.claudeSessionId);
  });

  test.each([
    ["Claude Code", "claude-pty", "spawn_session", true],
    ["Claude Code", "claude-pty", "spawn_session", false],
    ["an ACP agent", "acp", "agent_start", true],
    ["an ACP agent", "acp", "agent_start", false],
  ] as const)("an Orchestrator conversation on %s carries Ask me first (%s) to every start, its restart too", async (_what, driver, command, ask) => {
    bridge.on("spawn_session", 1).on("agent_start", { pid: 2, agent_session_id: "c-1" });
    const s = await startSession({ agent: driver === "acp" ? "goose" : "claude", driver, stream: true, cwd: "~", orchestrator: true, queenAsk: ask, startedBy: "person" });
    await restartSession(s.id);
    const starts = bridge.callsOf(command) as Record<string, unknown>[];
    expect(starts).toHaveLength(2);
    for (const a of starts) {
      expect(a.queen).toBe(true);
      if (ask) expect(a.queenAsk).toBe(true);
      else expect(a).not.toHaveProperty("queenAsk");
    }
  });

  test("a worker another session started names its lead to spawn_session; one the person started names none", async () => {
    bridge.on("spawn_session", 1);
    await startSession({ agent: "claude", driver: "claude-pty", stream: true, cwd: "/repo", startedBy: "orchestrator", spawnedBy: "q1", host: "box" });
    await startSession({ agent: "claude", driver: "claude-pty", stream: true, cwd: "/repo", startedBy: "person", host: "box" });
    const [worker, mine] = bridge.callsOf("spawn_session") as Record<string, unknown>[];
    expect(worker).toMatchObject({ spawnedBy: "q1", host: "box" });
    expect(worker).not.toHaveProperty("person");
    expect(mine).toMatchObject({ person: true, host: "box" });
    expect(mine).not.toHaveProperty("spawnedBy");
  });

  test("a driven agent starts through agent_start and opens a chat tab for its session", async () => {
    bridge.on("agent_start", { pid: 7, agent_session_id: "conv-1" });
    const s = await startSession({ agent: "codex", driver: "acp", cwd: "/repo", role: "reviewer" });
    expect(bridge.callsOf("agent_start")).toEqual([{ id: s.id, agent: "codex", cwd: "/repo", person: true, role: "reviewer" }]);
    expect(bridge.callsOf("spawn_session")).toEqual([]);
    expect(sessionById(s.id)).toMatchObject({ kind: "acp", agentSessionId: "conv-1" });
    expect(workbench.tabs).toMatchObject([{ key: `chat:${s.id}`, kind: "chat", sessionId: s.id }]);
  });

  test("a refused start rejects with the native sentence and leaves no session behind", async () => {
    bridge.refuse("spawn_session", "The shell /bin/zsh isn't on this computer (any more). Pick another one.");
    await expect(startSession({ agent: "shell", driver: "shell", cwd: "/repo", shell: "/bin/zsh" })).rejects.toThrow(
      "The shell /bin/zsh isn't on this computer (any more). Pick another one.",
    );
    expect(sessions.list).toEqual([]);
    expect(workbench.tabs).toEqual([]);
  });
});

// What a session was lent (words of a conversation that asks) stays while its
// conversation goes on, and goes with a conversation started afresh.
test.each([
  ["an ACP agent that resumes its conversation", { kind: "acp", agent: "goose", agentSessionId: "a-1" }, { pid: 1, agent_session_id: "a-1" }, true],
  ["an ACP agent that answers with a new conversation", { kind: "acp", agent: "goose", agentSessionId: "a-1" }, { pid: 1, agent_session_id: "a-2" }, false],
  ["an ACP agent with no conversation to resume", { kind: "acp", agent: "goose" }, { pid: 1, agent_session_id: "a-3" }, false],
  ["Claude Code, which continues its own", { kind: "claude-stream", agent: "claude", agentSessionId: "c-1" }, 11, true],
  ["a shell, which starts afresh", { kind: "terminal", agent: "shell" }, 12, false],
] as const)("restarting %s: what it was lent stays only while its conversation goes on", async (_what, s, answer, kept) => {
  upsertSession({ id: "s-5", title: "Five", cwd: "/w", state: "ended", createdAt: 0, askLent: [{ from: "q1", name: "Careful", at: 1, words: "close Prod", how: "wrote" }], ...s });
  bridge.on("agent_start", answer);
  bridge.on("spawn_session", answer);
  await restartSession("s-5");
  expect(Boolean(sessionById("s-5")!.askLent)).toBe(kept);
});

test("a start again that is refused ends the session with its sentence instead of leaving it starting", async () => {
  upsertSession({ id: "s-9", kind: "claude-stream", agent: "claude", title: "Again", cwd: "/w", state: "ended", exitReason: "It ended when the app closed.", createdAt: 0, agentSessionId: "c-9" });
  bridge.refuse("spawn_session", "exec: claude: not found");
  await expect(restartSession("s-9")).rejects.toThrow("exec: claude: not found");
  expect(sessionById("s-9")).toMatchObject({ state: "ended", exitReason: "It did not start: exec: claude: not found." });
  removeSession("s-9");
});

describe("closing a session", () => {
  test("ends it and runs every close duty with what each needs; Orchestrator conversations are forgotten too", async () => {
    upsertSession({ id: "s-1", kind: "terminal", agent: "claude", title: "Fix", cwd: "/wt", projectRoot: "/repo", state: "working", createdAt: 1, agentSessionId: "c-1", role: "dev" });
    upsertSession({ id: "s-2", kind: "terminal", agent: "shell", title: "Other", cwd: "/repo", state: "idle", createdAt: 2, orchestrator: true });
    await closeSession("s-1");
    expect(bridge.callsOf("kill_pty")).toEqual([{ id: "s-1" }]);
    const [retire] = bridge.callsOf("hygiene_retire_session") as Record<string, unknown>[];
    expect(retire).toMatchObject({ machine: null, session: "s-1", keep: [{ host: "shell", role: null, session: "s-2" }] });
    expect(typeof retire!.closedAt).toBe("number");
    expect(bridge.callsOf("token_ledger_close")).toEqual([
      { session: { key: "s-1", name: "Fix", role: "dev", spawned_by: null, cwd: "/wt", id: "c-1", host: null }, project: "/repo" },
    ]);
    expect(bridge.callsOf("secret_session_ended")).toEqual([{ session: "s-1" }]);
    expect(bridge.callsOf("queen_forget_conversation")).toEqual([]);
    expect(sessionById("s-1")).toBeUndefined();

    await closeSession("s-2");
    expect(bridge.callsOf("kill_pty")[1]).toEqual({ id: "s-2", queen: true });
    expect(bridge.callsOf("queen_forget_conversation")).toEqual([{ session: "s-2" }]);
  });

  test("a failing duty does not keep the session, and the others still run", async () => {
    upsertSession({ id: "s-1", kind: "terminal", agent: "shell", title: "T", cwd: "/r", state: "idle", createdAt: 1 });
    bridge.refuse("token_ledger_close", "The ledger is locked.");
    await closeSession("s-1");
    expect(bridge.callsOf("secret_session_ended")).toHaveLength(1);
    expect(bridge.callsOf("hygiene_retire_session")).toHaveLength(1);
    expect(sessionById("s-1")).toBeUndefined();
  });

  test("detaching a host session lets go of the connection only", async () => {
    upsertSession({ id: "h-1", kind: "terminal", agent: "claude", title: "H", cwd: "/srv", host: "box", state: "working", createdAt: 1 });
    await closeSession("h-1", "detach");
    expect(bridge.callsOf("detach_pty")).toEqual([{ id: "h-1" }]);
    expect(bridge.callsOf("kill_pty")).toEqual([]);
    expect(bridge.callsOf("hygiene_retire_session")).toEqual([]);
    expect(sessionById("h-1")).toMatchObject({ detached: true });
  });
});

describe("a saved workspace that does not parse", () => {
  test.each([
    ["not JSON", '{"projects": [', true],
    ["JSON, if not a workspace (kept by the native side as JSON)", "[1, 2]", false],
    ["a document", '{"projects": []}', false],
    ["nothing saved yet", "", false],
  ])("%s", async (_, saved, told) => {
    for (const t of [...toasts.items]) dismissToast(t.id);
    bridge.on("load_workspace", saved);
    await loadWorkspace();
    expect(toasts.items.map((t) => t.text).filter((t) => t.includes("workspace"))).toEqual(told ? [DAMAGED_WORKSPACE] : []);
  });
});

describe("after the app restarts", () => {
  test("local terminals come back ended; host sessions still alive are attached again, the others ended", async () => {
    bridge.on(
      "load_workspace",
      JSON.stringify({
        projects: [{ root: "/repo" }],
        sessions: [
          { id: "loc", kind: "terminal", agent: "shell", title: "Local", cwd: "/repo" },
          { id: "up", kind: "terminal", agent: "claude", title: "Up", cwd: "/srv", host: "box", agentSessionId: "c-up" },
          { id: "gone", kind: "terminal", agent: "shell", title: "Gone", cwd: "/srv", host: "box" },
        ],
        layout: { tabs: [{ key: "terminal:loc", kind: "terminal", title: "Local", sessionId: "loc" }], active: ["terminal:loc", null] },
      }),
    );
    bridge.on("remote_live_sessions", ({ ids }: { ids: string[] }) => ids.filter((id) => id === "up"));
    bridge.on("spawn_session", 9);
    // A new run of the app: its terminal registry is empty.
    bridge.refuse("resize_pty", "no such session");
    await loadWorkspace();
    expect(bridge.callsOf("remote_live_sessions")).toEqual([{ alias: "box", ids: ["up", "gone"] }]);
    expect(bridge.callsOf("spawn_session")).toMatchObject([
      { id: "up", kind: "claude", host: "box", resume: true, replay: true, claudeSessionId: "c-up" },
    ]);
    expect(sessionById("loc")).toMatchObject({ state: "ended", exitReason: "It ended when the app closed." });
    expect(sessionById("gone")).toMatchObject({ state: "ended", exitReason: "It no longer runs on box." });
    expect(sessionById("up")!.state).toBe("working");
    // Names are set again: the native side forgets them at each launch.
    expect((bridge.callsOf("session_name") as { id: string }[]).map((c) => c.id).sort()).toEqual(["gone", "loc", "up", "up"]);
    expect(workbench.active[0]).toBe("terminal:loc");

    // Restarting a local Claude Code or shell terminal starts it again under the same id.
    bridge.on("spawn_session", 10);
    await restartSession("loc");
    expect(bridge.callsOf("spawn_session")[1]).toMatchObject({ id: "loc", kind: "shell", resume: false });
    expect(bridge.callsOf("kill_pty")).toEqual([]);

    await saveNow();
    const saved = JSON.parse((bridge.callsOf("save_workspace").at(-1) as { json: string }).json);
    expect(saved.sessions.map((s: { id: string }) => s.id)).toEqual(["loc", "up", "gone"]);
    expect(saved.projects).toEqual([{ root: "/repo", name: "repo" }]);
  });
});

describe("terminals a keeper held through the restart", () => {
  test("are attached again without their commands typed anew; the others stay ended", async () => {
    bridge.on(
      "load_workspace",
      JSON.stringify({
        projects: [{ root: "/repo" }],
        sessions: [
          { id: "kept", kind: "terminal", agent: "aider", title: "Aider", cwd: "/repo", options: { launch: "aider", command: "make test" } },
          { id: "lost", kind: "terminal", agent: "shell", title: "Lost", cwd: "/repo" },
          { id: "chat", kind: "claude-stream", agent: "claude", title: "Chat", cwd: "/repo" },
          { id: "far", kind: "terminal", agent: "shell", title: "Far", cwd: "/srv", host: "box" },
        ],
        layout: { tabs: [], active: [null, null] },
      }),
    );
    bridge.refuse("resize_pty", "no such session");
    bridge.refuse("agent_respond", "This session's agent is not running.");
    bridge.on("remote_live_sessions", []);
    // A keeper that also names an id it was not asked about.
    bridge.on("kept_sessions", ["kept", "stranger"]);
    bridge.on("spawn_session", 31);
    await loadWorkspace();
    expect(bridge.callsOf("kept_sessions")).toEqual([{ ids: ["kept", "lost"] }]);
    expect(bridge.callsOf("spawn_session")).toMatchObject([{ id: "kept", kind: "aider", cwd: "/repo" }]);
    expect(bridge.callsOf("write_pty")).toEqual([]);
    expect(sessionById("kept")).toMatchObject({ state: "working", pid: 31, exitReason: undefined });
    expect(sessionById("lost")).toMatchObject({ state: "ended", exitReason: "It ended when the app closed." });
    expect(sessionById("stranger")).toBeUndefined();
  });

  test("a refused question or a refused attach leaves the session ended with a reason", async () => {
    const saved = JSON.stringify({
      projects: [],
      sessions: [{ id: "t", kind: "terminal", agent: "shell", title: "T", cwd: "/repo" }],
      layout: { tabs: [], active: [null, null] },
    });
    bridge.on("load_workspace", saved);
    bridge.refuse("resize_pty", "no such session");
    bridge.refuse("kept_sessions", "The keeper did not answer.");
    await loadWorkspace();
    expect(sessionById("t")).toMatchObject({ state: "ended", exitReason: "It ended when the app closed." });
    expect(bridge.callsOf("spawn_session")).toEqual([]);

    removeSession("t");
    bridge.on("kept_sessions", ["t"]);
    bridge.refuse("spawn_session", "The kept terminal is gone.");
    await loadWorkspace();
    expect(sessionById("t")).toMatchObject({ state: "ended" });
    expect(String(sessionById("t")!.exitReason)).toContain("The kept terminal is gone.");
  });
});

describe("the page loaded again while the app runs on", () => {
  const saved = JSON.stringify({
    projects: [{ root: "/repo" }],
    sessions: [
      { id: "sh", kind: "terminal", agent: "shell", title: "Shell", cwd: "/repo" },
      { id: "gone", kind: "terminal", agent: "shell", title: "Gone", cwd: "/repo" },
      { id: "cl", kind: "claude-stream", agent: "claude", title: "Claude", cwd: "/repo", agentSessionId: "c-1" },
      { id: "ac", kind: "acp", agent: "gemini", title: "Gemini", cwd: "/repo" },
      { id: "old", kind: "claude-stream", agent: "claude", title: "Old", cwd: "/repo" },
      { id: "hs", kind: "terminal", agent: "shell", title: "On box", cwd: "/srv", host: "box" },
    ],
    layout: {
      tabs: [
        { key: "terminal:sh", kind: "terminal", title: "Shell", sessionId: "sh" },
        { key: "chat:cl", kind: "chat", title: "Claude", sessionId: "cl" },
        { key: "git::/repo", kind: "git", title: "Source Control: repo", data: { cwd: "/repo" } },
      ],
      active: ["terminal:sh", null],
    },
  });

  test("what still runs shows running with a note that its output is gone; what ended offers a restart", async () => {
    const notes: [string, string][] = [];
    hooks.note = (id, text) => notes.push([id, text]);
    bridge.on("load_workspace", saved);
    bridge.on("resize_pty", ({ id }: { id: string }) => {
      if (id !== "sh" && id !== "hs") throw "no such session";
      return null;
    });
    // The drivers' own answers to a request they never asked, and the registry's for a session it has not.
    const answers: Record<string, string> = {
      cl: "Claude no longer waits for this answer.",
      ac: "This question was already answered.",
      old: "This session's agent is not running.",
    };
    bridge.on("agent_respond", ({ id }: { id: string }) => {
      throw answers[id];
    });
    await loadWorkspace();
    const state = (id: string) => [sessionById(id)?.state, sessionById(id)?.exitReason];
    expect(["sh", "gone", "cl", "ac", "old", "hs"].map(state)).toEqual([
      ["idle", undefined],
      ["ended", "It no longer runs."],
      ["idle", undefined],
      ["idle", undefined],
      ["ended", "It no longer runs."],
      ["idle", undefined],
    ]);
    expect(bridge.callsOf("resize_pty")).toEqual([
      { id: "sh", cols: 100, rows: 30 },
      { id: "gone", cols: 100, rows: 30 },
      { id: "hs", cols: 100, rows: 30 },
    ]);
    expect(notes).toEqual([
      ["sh", RELOAD_NOTE],
      ["hs", RELOAD_NOTE],
    ]);
    // The host's terminal is still attached: it is not attached again.
    expect(bridge.callsOf("remote_live_sessions")).toEqual([]);
    // Nothing was started or ended again.
    expect(bridge.callsOf("spawn_session")).toEqual([]);
    expect(bridge.callsOf("kill_pty")).toEqual([]);
    expect(bridge.callsOf("agent_start")).toEqual([]);
    expect(workbench.tabs.find((t) => t.key === "git::/repo")?.data).toEqual({ cwd: "/repo" });
    delete hooks.note;
  });

  test("each tab's data is saved with it", async () => {
    bridge.on("load_workspace", saved);
    bridge.refuse("resize_pty", "no such session");
    bridge.refuse("agent_respond", "This session's agent is not running.");
    bridge.on("remote_live_sessions", []);
    await loadWorkspace();
    openTab({ key: "file::/repo:src/a.ts", kind: "file", title: "a.ts", data: { cwd: "/repo", path: "src/a.ts", line: 3 } });
    await saveNow();
    const doc = JSON.parse((bridge.callsOf("save_workspace").at(-1) as { json: string }).json);
    expect(doc.layout.tabs.map((t: { key: string; data?: unknown }) => [t.key, t.data ?? null])).toEqual([
      ["terminal:sh", null],
      ["chat:cl", null],
      ["git::/repo", { cwd: "/repo" }],
      ["file::/repo:src/a.ts", { cwd: "/repo", path: "src/a.ts", line: 3 }],
    ]);
  });
});

describe("tabs kept in the workspace file", () => {
  test("open again with the data their kind reads, and a kind this page does not know keeps its own", async () => {
    bridge.on(
      "load_workspace",
      JSON.stringify({
        projects: [],
        sessions: [],
        layout: {
          tabs: [
            { key: "file:box:/repo:a.ts", kind: "file", title: "a.ts", data: { cwd: "/repo", path: "a.ts", host: 7, line: "3", old: true } },
            { key: "git::/repo", kind: "git", title: "Source Control", data: { cwd: 5 } },
            { key: "prs::/repo", kind: "prs", title: "Pull requests" },
            { key: "later:1", kind: "later", title: "Later", data: { any: { thing: [1] } } },
          ],
          active: ["later:1", null],
        },
      }),
    );
    await loadWorkspace();
    expect(workbench.tabs.map((t) => [t.key, t.data ?? null])).toEqual([
      ["file:box:/repo:a.ts", { cwd: "/repo", path: "a.ts" }],
      ["git::/repo", null],
      // Kept by a build that saved no data: the key gives it back.
      ["prs::/repo", { cwd: "/repo" }],
      ["later:1", { any: { thing: [1] } }],
    ]);
    await saveNow();
    const doc = JSON.parse((bridge.callsOf("save_workspace").at(-1) as { json: string }).json);
    expect(doc.layout.tabs.find((t: { key: string }) => t.key === "later:1")).toEqual({ key: "later:1", kind: "later", title: "Later", data: { any: { thing: [1] } } });
    expect(doc.layout.active[0]).toBe("later:1");
  });
});

describe("the layout", () => {
  test("is saved when a tab opens or closes, with no session changing", async () => {
    bridge.on("load_workspace", "");
    await loadWorkspace();
    const stop = saveLayoutChanges();
    stops.push(stop);
    const savedKeys = () =>
      bridge.callsOf("save_workspace").map((c) => (JSON.parse((c as { json: string }).json).layout.tabs as { key: string }[]).map((t) => t.key));
    openTab({ key: "git::/repo", kind: "git", title: "Source Control: repo", data: { cwd: "/repo" } });
    await vi.waitFor(() => expect(savedKeys().at(-1)).toEqual(["git::/repo"]));
    closeTab("git::/repo");
    await vi.waitFor(() => expect(savedKeys().at(-1)).toEqual([]));
  });
});

describe("the workspace read at start", () => {
  test.each([
    ["read", (b: RecordingBridge) => b.on("load_workspace", ""), "loaded"],
    ["unreadable", (b: RecordingBridge) => b.refuse("load_workspace", "Permission denied."), "unreadable"],
  ])("%s, says so to those who clean up after it", async (_what, script, state) => {
    script(bridge);
    await loadWorkspace();
    const { workspaceState, workspaceLoaded } = await import("../state/sessions");
    expect(workspaceState()).toBe(state);
    expect(await workspaceLoaded()).toBe(state === "loaded");
  });
});

describe("a first turn that ends before the start answers", () => {
  test("leaves the session ready, not working", async () => {
    // The agent is quick: its whole first turn arrives before spawn_session's answer.
    bridge.on("spawn_session", (a: { id: string }) => {
      bridge.emit("agent-event", { ws_session: a.id, agent: "claude", driver: "claude-pty", event: { type: "turn_start", prompt: "go" } });
      bridge.emit("agent-event", { ws_session: a.id, agent: "claude", driver: "claude-pty", event: { type: "turn_end", stop_reason: "end_turn" } });
      return 7;
    });
    const s = await startSession({ agent: "claude", driver: "claude-pty", stream: true, cwd: "/repo", prompt: "go" });
    expect(sessionById(s.id)).toMatchObject({ state: "idle", pid: 7 });
  });
});

describe("the row's state from the agent's events", () => {
  test("each event that says a state puts it on the row, even the one it said last after the row changed; one that says none leaves the row", () => {
    upsertSession({ id: "d-1", kind: "claude-stream", agent: "claude", title: "Fix", cwd: "/r", state: "starting", createdAt: 1 });
    const hear = (event: unknown) => bridge.emit("agent-event", { ws_session: "d-1", agent_session_id: null, agent: "claude", driver: "claude-stream", event, raw: null } as never);
    const seen: string[] = [];
    for (const event of [
      { type: "turn_start", prompt: "go" },
      { type: "message", text: "on it", thought: false },
      { type: "turn_end", summary: null, stop_reason: "end_turn" },
    ]) {
      hear(event);
      seen.push(sessionById("d-1")!.state);
    }
    expect(seen).toEqual(["working", "working", "idle"]);
    // Started again: the row says so, until an event says otherwise.
    upsertSession({ ...sessionById("d-1")!, state: "starting" });
    hear({ type: "plan", entries: [] });
    expect(sessionById("d-1")!.state).toBe("starting");
    hear({ type: "turn_end", summary: null, stop_reason: "end_turn" });
    expect(sessionById("d-1")!.state).toBe("idle");
  });
});

describe("a terminal Claude Code asking permission", () => {
  test("marks the session needs-you until the agent moves past the request", async () => {
    upsertSession({ id: "s-1", kind: "terminal", agent: "claude", title: "Fix", cwd: "/r", state: "working", createdAt: 1 });
    const ask = { type: "needs_permission", request_id: "tu-1", tool: "Bash", detail: "make", input: {}, options: [] };
    bridge.emit("agent-event", { ws_session: "s-1", agent: "claude", driver: "claude-pty", event: ask });
    bridge.emit("agent-event", { ws_session: "s-1", agent: "claude", driver: "claude-pty", event: ask });
    await flush();
    expect(needs.items).toMatchObject([{ kind: "permission", sessionId: "s-1", detail: "make — answer in the terminal" }]);
    // Another tool's end is not this request's answer.
    bridge.emit("agent-event", { ws_session: "s-1", event: { type: "tool_end", id: "tu-0", name: "Read", ok: true, output: null } });
    expect(needs.items).toHaveLength(1);
    bridge.emit("agent-event", { ws_session: "s-1", event: { type: "tool_end", id: "tu-1", name: "Bash", ok: true, output: null } });
    expect(needs.items).toEqual([]);
  });

  test("the terminal's end ends the session and clears its marks", () => {
    upsertSession({ id: "s-1", kind: "terminal", agent: "claude", title: "Fix", cwd: "/r", state: "working", createdAt: 1 });
    bridge.emit("agent-event", { ws_session: "s-1", event: { type: "question", request_id: "q", text: "Which?", options: ["a"], questions: [] } });
    expect(needs.items).toHaveLength(1);
    bridge.emit("pty-exit", { id: "s-1", reason: "no reason given" });
    expect(sessionById("s-1")).toMatchObject({ state: "ended", exitReason: "no reason given" });
    expect(needs.items).toEqual([]);
  });
});

describe("the look at which agent runs in each terminal", () => {
  afterEach(() => vi.useRealTimers());

  test("asks again only about terminals that printed since the last look, and again after a failed ask", async () => {
    vi.useFakeTimers();
    upsertSession({ id: "t-1", kind: "terminal", agent: "shell", title: "A", cwd: "/r", state: "idle", createdAt: 1 });
    upsertSession({ id: "t-2", kind: "terminal", agent: "shell", title: "B", cwd: "/r", state: "idle", createdAt: 2 });
    let failing = "t-2";
    bridge.on("term_agent", ({ id }: { id: string }) => {
      if (id === failing) throw "The terminal could not be read.";
      return id === "t-1" ? "claude" : null;
    });
    const asked = () => (bridge.callsOf("term_agent") as { id: string }[]).map((a) => a.id).sort();
    stops.push(startWatching(5000));

    await vi.advanceTimersByTimeAsync(3000);
    expect(asked()).toEqual(["t-1", "t-2"]);
    expect(sessionById("t-1")?.termAgent).toBe("claude");

    // Nothing printed: only the one whose ask failed is asked again.
    failing = "";
    bridge.calls.length = 0;
    await vi.advanceTimersByTimeAsync(2000);
    expect(asked()).toEqual(["t-2"]);
    bridge.calls.length = 0;
    await vi.advanceTimersByTimeAsync(5000);
    expect(asked()).toEqual([]);

    // Output in one terminal: that one is looked at again, once.
    bridge.emit("pty-output", { id: "t-1", data: new Uint8Array([0x24]) });
    await vi.advanceTimersByTimeAsync(5000);
    expect(asked()).toEqual(["t-1"]);
    bridge.calls.length = 0;
    await vi.advanceTimersByTimeAsync(5000);
    expect(asked()).toEqual([]);
  });
});

describe("a layout save while the person types", () => {
  afterEach(() => vi.useRealTimers());

  test("only which tab is shown waits for a pause in the keys, no longer than its hold; every other change is saved as before", async () => {
    bridge.on("load_workspace", "");
    await loadWorkspace();
    vi.useFakeTimers();
    const saves = () => bridge.callsOf("save_workspace").length;
    const key = () => window.dispatchEvent(new KeyboardEvent("keydown", { key: "a" }));
    const typeFor = async (ms: number) => {
      for (let t = 0; t < ms; t += 100) {
        await vi.advanceTimersByTimeAsync(100);
        key();
      }
    };

    // No keys: saved after its delay.
    scheduleSave(400, "may wait");
    await vi.advanceTimersByTimeAsync(400);
    expect(saves()).toBe(1);

    // Keys typed: nothing is written while they come; a second after the last one it is.
    scheduleSave(400, "may wait");
    await typeFor(3000);
    expect(saves()).toBe(1);
    await vi.advanceTimersByTimeAsync(999);
    expect(saves()).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(saves()).toBe(2);

    // Typing that never pauses holds it eight seconds at most, however often the shown tab changes.
    scheduleSave(400, "may wait");
    for (let s = 0; s < 7; s++) {
      await typeFor(1000);
      scheduleSave(400, "may wait");
    }
    expect(saves()).toBe(2);
    await typeFor(1000);
    expect(saves()).toBe(3);

    // A session or a tab opened is saved after its delay, keys or not, and so is a shown tab waiting beside it.
    scheduleSave(400, "may wait");
    await typeFor(200);
    scheduleSave();
    await typeFor(400);
    expect(saves()).toBe(4);

    // The page going away saves at once.
    key();
    scheduleSave(0);
    await vi.advanceTimersByTimeAsync(0);
    expect(saves()).toBe(5);
  });

  test("a tab opened is saved while keys are typed; a tab only shown waits", async () => {
    bridge.on("load_workspace", "");
    await loadWorkspace();
    stops.push(saveLayoutChanges());
    openTab({ key: "git::/a", kind: "git", title: "Source Control: a", data: { cwd: "/a" } });
    openTab({ key: "git::/b", kind: "git", title: "Source Control: b", data: { cwd: "/b" } });
    await vi.waitFor(() => expect(JSON.parse((bridge.callsOf("save_workspace").at(-1) as { json: string }).json).layout.tabs).toHaveLength(2));
    vi.useFakeTimers();
    stops.push(() => closeTab("git::/a"), () => closeTab("git::/b"), () => closeTab("git::/c"));
    const saves = () => bridge.callsOf("save_workspace").length;
    const before = saves();
    const typing = setInterval(() => window.dispatchEvent(new KeyboardEvent("keydown", { key: "a" })), 100);
    try {
      showTab("git::/a");
      await vi.advanceTimersByTimeAsync(3000);
      expect(saves()).toBe(before);
      openTab({ key: "git::/c", kind: "git", title: "Source Control: c", data: { cwd: "/c" } });
      await vi.advanceTimersByTimeAsync(400);
      expect(saves()).toBe(before + 1);
      expect(JSON.parse((bridge.callsOf("save_workspace").at(-1) as { json: string }).json).layout.tabs).toHaveLength(3);
    } finally {
      clearInterval(typing);
    }
  });
});
