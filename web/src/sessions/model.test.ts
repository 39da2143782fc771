import { describe, expect, it, test } from "vitest";
import type { Session, SessionState } from "../state/sessions";
import type { PermOption } from "../bridge/events";
import { type AgentEnvelope, distinctName, effectOf, machinesOf, needKey, readWorkspace, restartSessionQuestion, sidebarRows, targetChoices, targetCommand, writeWorkspace } from "./model";

function session(over: Partial<Session> & { id: string }): Session {
  return { kind: "terminal", agent: "shell", title: over.id, cwd: "/p", state: "idle", createdAt: 1, ...over };
}

describe("the workspace file", () => {
  test("keeps sessions[].id and projects[].root at the top, drops what only lives while the app runs, keeps unknown members", () => {
    const text = writeWorkspace({
      projects: [{ root: "/repo", name: "repo" }],
      sessions: [session({ id: "s-1", cwd: "/repo", state: "working", pid: 42, termAgent: "claude", exitReason: "x", role: "dev" })],
      layout: { tabs: [{ key: "terminal:s-1", kind: "terminal", title: "s-1", sessionId: "s-1" }], active: ["terminal:s-1", null], split: false },
      rest: { fromAnotherView: { a: 1 } },
    });
    const doc = JSON.parse(text);
    expect(doc.sessions[0].id).toBe("s-1");
    expect(doc.projects[0].root).toBe("/repo");
    expect(doc.fromAnotherView).toEqual({ a: 1 });
    for (const k of ["pid", "termAgent", "exitReason", "state"]) expect(doc.sessions[0]).not.toHaveProperty(k);
    const back = readWorkspace(text);
    expect(back.sessions[0]).toMatchObject({ id: "s-1", role: "dev", cwd: "/repo", state: "ended" });
    expect(back.layout.active[0]).toBe("terminal:s-1");
    expect(back.rest).toEqual({ fromAnotherView: { a: 1 }, version: 1 });
  });

  test.each([
    ["an empty text (first start)", ""],
    ["not JSON", "{oops"],
    ["a bare number", "7"],
    ["an array", "[1,2]"],
  ])("%s reads as an empty workspace", (_name, raw) => {
    const w = readWorkspace(raw);
    expect(w.sessions).toEqual([]);
    expect(w.projects).toEqual([]);
    expect(w.layout.tabs).toEqual([]);
  });

  test("skips malformed and repeated entries instead of failing the whole file", () => {
    const w = readWorkspace(
      JSON.stringify({
        projects: [{ root: "/a" }, { root: "/a" }, { name: "no root" }, 5],
        sessions: [{ id: "s-1", kind: "weird" }, { id: "s-1" }, { title: "no id" }, null],
        layout: { tabs: [{ key: "k" }, { key: "terminal:s-1", kind: "terminal", pane: 1 }], split: true },
      }),
    );
    expect(w.projects.map((p) => p.root)).toEqual(["/a"]);
    expect(w.projects[0]!.name).toBe("a");
    expect(w.sessions.map((s) => [s.id, s.kind])).toEqual([["s-1", "terminal"]]);
    expect(w.layout.tabs.map((t) => t.key)).toEqual(["terminal:s-1"]);
    expect(w.layout.split).toBe(true);
  });
});

describe("the tabs the workspace file keeps", () => {
  const tabs = [
    { key: "git::/repo", kind: "git", title: "Source Control: repo", data: { cwd: "/repo" } },
    { key: "files:box:/srv/app", kind: "files", title: "Files: app", data: { cwd: "/srv/app", host: "box" } },
    { key: "file::/repo:src/a.ts", kind: "file", title: "a.ts", data: { cwd: "/repo", path: "src/a.ts", line: 12 }, pane: 1 },
    { key: "help:start", kind: "help", title: "Getting Started", data: { page: "start" } },
    { key: "chat:c-1", kind: "chat", title: "Claude", sessionId: "c-1" },
  ];

  test("each tab comes back with its data", () => {
    const text = writeWorkspace({ projects: [], sessions: [], layout: { tabs, active: ["git::/repo", "file::/repo:src/a.ts"], split: true }, rest: {} });
    expect(readWorkspace(text).layout.tabs).toEqual(tabs);
  });

  // A file an older build wrote keeps key, kind and title only: the key still names the place.
  test.each([
    ["git", "git::/repo", { cwd: "/repo" }],
    ["git", "git:box:/srv/app", { cwd: "/srv/app", host: "box" }],
    ["files", "files::/repo", { cwd: "/repo" }],
    ["file", "file::/repo:src/a.ts", { cwd: "/repo", path: "src/a.ts" }],
    ["file", "file:box:/srv:/srv/x.py", { cwd: "/srv", path: "/srv/x.py", host: "box" }],
    ["knowledge", "knowledge::/repo", { cwd: "/repo" }],
    ["reviews", "reviews::/repo", { cwd: "/repo" }],
    ["help", "help:keys", { page: "keys" }],
    ["file", "file::/repo", undefined],
    ["git", "git:", undefined],
    ["terminal", "terminal:s-1", undefined],
    ["git", "files::/repo", undefined],
  ])("an older %s tab %s restores with %o", (kind, key, data) => {
    const w = readWorkspace(JSON.stringify({ layout: { tabs: [{ key, kind, title: "t" }] } }));
    expect(w.layout.tabs).toEqual([{ key, kind, title: "t", ...(data ? { data } : {}) }]);
  });

  test("data that is not an object falls back to what the key says", () => {
    const w = readWorkspace(JSON.stringify({ layout: { tabs: [{ key: "git::/repo", kind: "git", title: "t", data: "x" }] } }));
    expect(w.layout.tabs[0]!.data).toEqual({ cwd: "/repo" });
  });
});

describe("the sidebar's rows", () => {
  test("projects, then folder and worktrees when there is more than one place, then sessions; the rest under Other folders", () => {
    const rows = sidebarRows(
      [{ root: "/repo", name: "repo" }, { root: "/empty", name: "empty" }, { root: "/repo", name: "repo on h", host: "h" }],
      [
        session({ id: "a", cwd: "/repo" }),
        session({ id: "b", cwd: "/repo/sub" }),
        session({ id: "c", cwd: "/wt/feature", projectRoot: "/repo", worktree: "/wt/feature" }),
        session({ id: "d", cwd: "/repo", host: "h" }),
        session({ id: "e", cwd: "/elsewhere" }),
      ],
    );
    expect(rows.map((r) => (r.type === "session" ? `s:${r.session.id}:${r.depth}` : r.type === "place" ? `f:${r.label}` : `p:${r.project.name}:${r.count}`))).toEqual([
      "p:repo:3",
      "f:main folder",
      "s:a:2",
      "s:b:2",
      "f:feature",
      "s:c:2",
      "p:empty:0",
      "p:repo on h:1",
      "s:d:1",
      "p:Other folders:1",
      "s:e:1",
    ]);
  });

  test("the Orchestrator's conversations stand in a group of their own, before the projects, whatever their folder", () => {
    const rows = sidebarRows(
      [{ root: "/repo", name: "repo" }, { root: "/home/me", name: "me" }],
      [session({ id: "a", cwd: "/repo" }), session({ id: "q", cwd: "/home/me", orchestrator: true }), session({ id: "q2", cwd: "~", orchestrator: true })],
    );
    expect(rows.map((r) => (r.type === "session" ? `s:${r.session.id}` : r.type === "project" ? `p:${r.project.name}:${r.count}` : r.type))).toEqual([
      "p:Orchestrator:2",
      "s:q",
      "s:q2",
      "p:repo:1",
      "s:a",
      "p:me:0",
    ]);
  });

  test("a collapsed project shows only its own row", () => {
    const rows = sidebarRows([{ root: "/repo", name: "repo", collapsed: true }], [session({ id: "a", cwd: "/repo" })]);
    expect(rows).toHaveLength(1);
    expect(rows[0]).toMatchObject({ type: "project", count: 1 });
  });

  test("a folder that only starts like a project root is not in it", () => {
    const rows = sidebarRows([{ root: "/repo", name: "repo" }], [session({ id: "a", cwd: "/repo-two" })]);
    expect(rows.map((r) => r.type)).toEqual(["project", "project", "session"]);
  });
});

describe("what an agent event does", () => {
  const env = (event: AgentEnvelope["event"]): AgentEnvelope => ({ ws_session: "s", agent_session_id: null, agent: "claude", driver: "claude-pty", event, raw: null });
  const s = session({ id: "s", agent: "claude", title: "Fix", state: "working" });

  test("a terminal permission request with no options marks the session: answer in the terminal", () => {
    const e = effectOf(s, env({ type: "needs_permission", request_id: "t1", tool: "Bash", detail: "rm -rf build", input: {}, options: [] }), true);
    expect(e.need).toEqual({
      key: needKey("s", "t1"),
      kind: "permission",
      title: "Fix: Bash asks permission",
      detail: "rm -rf build — answer in the terminal",
    });
    expect(e.patch.state).toBe("idle");
  });

  test.each<[string, boolean, PermOption[]]>([
    ["a driven session's request (it has a card)", false, []],
    ["a request that carries options", true, [{ id: "allow", label: "Allow", kind: "allow_once" }]],
  ])("no mark for %s", (_name, terminal, options) => {
    const e = effectOf(s, env({ type: "needs_permission", request_id: "t1", tool: "Bash", detail: "", input: {}, options }), terminal);
    expect(e.need).toBeUndefined();
  });

  test.each<[string, AgentEnvelope["event"], string[]]>([
    ["the tool's end with the request's id", { type: "tool_end", id: "t1", name: "Bash", ok: true, output: null }, [needKey("s", "t1")]],
    ["the turn's end", { type: "turn_end", summary: null, stop_reason: null }, ["*"]],
    ["the agent's exit", { type: "exit", reason: null }, ["*"]],
  ])("%s clears the mark", (_name, event, clear) => {
    expect(effectOf(s, env(event), true).clear).toEqual(clear);
  });

  // The state an event says is the agent state's (its table); the row takes
  // it unless it is in it already, and a terminal's question says idle.
  test.each<[string, AgentEnvelope["event"], SessionState | undefined, string | undefined]>([
    ["a said state the row is not in goes on it", { type: "turn_end", summary: null, stop_reason: null }, "idle", "idle"],
    ["a said state the row is in already patches nothing", { type: "turn_start", prompt: "go" }, "working", undefined],
    ["an event that said none patches nothing", { type: "plan", entries: [] }, undefined, undefined],
    ["a terminal's question says idle", { type: "question", request_id: "q1", text: "Which?", options: [], questions: [] }, undefined, "idle"],
  ])("%s", (_name, event, said, state) => {
    expect(effectOf(s, env(event), true, said).patch.state).toBe(state);
  });
});

test("the janitor's machines: this computer always, then each host with its open sessions", () => {
  const list = [
    session({ id: "a", agent: "claude", role: "dev" }),
    session({ id: "b", host: "h2" }),
    session({ id: "c", host: "h1", state: "ended" }),
  ];
  expect(machinesOf(list)).toEqual([
    { machine: null, keep: [{ host: "claude", role: "dev", session: "a" }] },
    { machine: "h1", keep: [] },
    { machine: "h2", keep: [{ host: "shell", role: null, session: "b" }] },
  ]);
});

describe("a made-up session name", () => {
  test.each([
    ["free", [], "Terminal · proj"],
    ["taken once", ["Terminal · proj"], "Terminal · proj 2"],
    ["taken with its second", ["Terminal · proj", "Terminal · proj 2"], "Terminal · proj 3"],
    ["a gap is filled", ["Terminal · proj", "Terminal · proj 3"], "Terminal · proj 2"],
    ["only a numbered one taken", ["Terminal · proj 2"], "Terminal · proj"],
    ["another folder does not count", ["Terminal · proj-x", "Terminal · other"], "Terminal · proj"],
  ])("%s", (_why, taken, name) => {
    expect(distinctName("Terminal · proj", taken)).toBe(name);
  });
});

describe("the run targets offered", () => {
  const targets = [
    { kind: "npm", name: "test", command: "npm run test", source: "package.json" },
    { kind: "npm", name: "build", command: "npm run build", source: "package.json" },
    { kind: "make", name: "test", command: "make test", source: "Makefile" },
    { kind: "just", name: "serve", command: "just serve", source: "justfile" },
  ];

  test("are named, with their file only where two share a name", () => {
    expect(targetChoices(targets).map((c) => c.label)).toEqual(["test (package.json)", "build", "test (Makefile)", "serve"]);
  });

  test.each([
    ["the script test", "0", "npm run test"],
    ["the make target of the same name", "2", "make test"],
    ["a unique name", "3", "just serve"],
    ["nothing chosen", "", undefined],
    ["a choice no longer listed", "9", undefined],
  ])("%s runs its own command", (_, key, want) => {
    expect(targetCommand(targetChoices(targets), key)).toBe(want);
  });
});

describe("restarting a session", () => {
  const s = (over: Partial<Session>): Session => ({ id: "s1", kind: "claude-stream", agent: "claude", title: "Fix the build", cwd: "/w", state: "working", createdAt: 0, ...over });
  it.each<[Partial<Session>, boolean]>([
    [{}, true],
    [{ kind: "acp" }, true],
    [{ kind: "terminal", agent: "codex" }, true],
    [{ state: "idle" }, false],
    [{ state: "ended" }, false],
    [{ state: "failed" }, false],
    [{ detached: true }, false],
  ])("%j asks first: %s", (over, asks) => {
    const q = restartSessionQuestion(s(over));
    expect(q !== null).toBe(asks);
    if (q) expect(q.body).toEqual(["Fix the build is working. Restarting it stops what it is doing now."]);
  });
});
