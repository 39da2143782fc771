// The Orchestrator's upkeep: reading a session from its stored transcript,
// the conflicts between sessions, quiet hours, the plan pacemaker and moving
// everything to a host, over the recording bridge.
import { afterEach, beforeEach, describe, expect, test } from "vitest";
import { setNative } from "../bridge";
import { RecordingBridge } from "../bridge/recording";
import { addNeed, needs, resolveNeed } from "../state/needs";
import { type Session, patchSession, removeSession, sessionById, sessions, upsertSession } from "../state/sessions";
import { closeTab, workbench } from "../state/workbench";
import { setProjects } from "../state/projects";
import { installSessionControl } from "../sessions/lifecycle";
import { moveEverything } from "../hosts/everything";
import { setMoveEverything } from "../state/moves";
import { answerCard, cards, clearCards } from "./cards";
import { defaultBudget, defaultNotices, schedule, setBudget } from "./budget";
import { busFilesOf, busTasksOf, conflictsOf, pathsIn } from "./conflicts";
import { forgetNotes, hearNotes, noteKind } from "./notes";
import { forgetHeld, held, inQuiet, releaseHeld } from "./notices";
import { pace, STUCK_MS } from "./pacemaker";
import { forgetWaiting, tick } from "./reminders";
import { addItem, resetOrchestrator } from "./store";
import { forgetProfiles } from "./sessionTools";
import { hearGate } from "./gate";
import { runTool } from "./tools";
import { AutomationsSection } from "./Automations";
import { createComponent, render } from "solid-js/web";

let bridge: RecordingBridge;

beforeEach(() => {
  bridge = new RecordingBridge();
  bridge.on("agent_profiles", [{ id: "claude", name: "Claude Code", driver: "claude-pty" }]);
  setNative(bridge);
  forgetProfiles();
  installSessionControl();
  setMoveEverything(moveEverything);
});

afterEach(() => {
  for (const s of [...sessions.list]) removeSession(s.id);
  for (const t of [...workbench.tabs]) closeTab(t.key);
  for (const n of [...needs.items]) resolveNeed(n.key);
  clearCards();
  resetOrchestrator();
  forgetWaiting();
  forgetNotes();
  setBudget("budget", defaultBudget());
  setBudget("notices", defaultNotices());
  setBudget("queue", []);
  setBudget("triggers", []);
  forgetHeld();
  setProjects("list", []);
  setNative(undefined);
});

const QUEEN = { ws_session: "q1", agent: false, verified: { session: "q1", kind: "queen", pid: 1, pid_source: "peer" } };
let nextId = 1;
const call = (tool: string, args: Record<string, unknown> = {}) => runTool({ id: nextId++, tool, args, ...QUEEN });

function seed(s: Partial<Session> & { id: string; title: string }): Session {
  const full: Session = { kind: "claude-stream", agent: "claude", cwd: "/repo", projectRoot: "/repo", state: "idle", createdAt: 1, ...s };
  upsertSession(full);
  return sessionById(full.id)!;
}

const flush = () => new Promise((r) => setTimeout(r, 0));

async function answerWhenShown(yes: boolean): Promise<void> {
  for (let i = 0; i < 50 && !cards.list.length; i++) await flush();
  answerCard(cards.list[0]!.key, yes);
}

describe("a session read from its stored transcript", () => {
  test("its past comes from the transcript of its folder, with a question the page heard since", async () => {
    seed({ id: "s1", title: "API", agentSessionId: "abc-1", worktree: "/repo/.wt/api", host: "box" });
    bridge.on("transcript", {
      items: [
        { kind: "user", text: "add the endpoint", ts: "2026-01-01T10:00:00Z", tools: [] },
        { kind: "assistant", text: "Reading the router.", ts: "2026-01-01T10:00:05Z", tools: [["Read", "src/router.ts"], ["Edit", "src/router.ts"]] },
        { kind: "incoming", text: "status?", from: "Docs", ts: "2026-01-01T10:01:00Z", tools: [] },
        { kind: "assistant", text: "Done: GET /health.", ts: "2026-01-01T10:02:00Z", tools: [] },
      ],
      context_tokens: 0, model: null, truncated: false, artifacts: [], pending_ask: null, turn_open: false,
    });
    // Heard before the transcript's end (already in it) and after it.
    addItem("s1", { kind: "reply", text: "Reading the router.", at: Date.parse("2026-01-01T10:00:05Z") });
    addItem("s1", { kind: "question", text: "Which port?", at: Date.parse("2026-01-01T10:03:00Z") });
    const got = (await call("cloud_session", { session: "API", turns: 10 })) as { result: { items: { kind: string; text: string }[] } };
    expect(bridge.callsOf("transcript")).toEqual([{ cwd: "/repo/.wt/api", id: "abc-1", host: "box" }]);
    expect(got.result.items.map((i) => [i.kind, i.text])).toEqual([
      ["prompt", "add the endpoint"],
      ["reply", "Reading the router."],
      ["prompt", "From Docs: status?"],
      ["reply", "Done: GET /health."],
      ["question", "Which port?"],
    ]);
    const all = (await call("cloud_session", { session: "API", turns: 10, detail: true })) as { result: { items: { kind: string; tool?: string }[] } };
    expect(all.result.items.filter((i) => i.kind === "tool").map((i) => i.tool)).toEqual(["Read", "Edit"]);
  });

  test("without a transcript (none yet, or no such file) what the page heard answers", async () => {
    seed({ id: "s1", title: "API", agentSessionId: "abc-1" });
    bridge.refuse("transcript", "No transcript.");
    addItem("s1", { kind: "prompt", text: "heard", at: 5 });
    const got = (await call("cloud_session", { session: "API" })) as { result: { items: { text: string }[] } };
    expect(got.result.items.map((i) => i.text)).toEqual(["heard"]);
  });
});

describe("conflicts between sessions", () => {
  const now = Date.parse("2026-01-01T12:00:00Z");
  const recent = "2026-01-01T11:30:00Z";
  const old = "2026-01-01T02:00:00Z";
  const s = (id: string, more: Partial<Session> = {}): Session => ({ id, title: id.toUpperCase(), kind: "claude-stream", agent: "claude", cwd: `/repo/${id}`, projectRoot: "/repo", state: "working", createdAt: id.charCodeAt(0), ...more });

  test.each([
    ["the same file changed lately", [s("a"), s("b")], { a: [["/repo/src/x.ts", recent]], b: [["/repo/src/x.ts", recent]] }, [["A", "B", "high", "both changed src/x.ts lately", "handover"]]],
    ["the same file changed long ago", [s("a"), s("b")], { a: [["/repo/src/x.ts", old]], b: [["/repo/src/x.ts", recent]] }, []],
    ["the same path on two machines", [s("a"), s("b", { host: "box" })], { a: [["/repo/src/x.ts", recent]], b: [["/repo/src/x.ts", recent]] }, []],
    ["the same shared task", [s("a", { task: 7 }), s("b", { task: 7 })], {}, [["A", "B", "medium", "both work on shared task #7", "message to both"]]],
    ["three in one folder", [s("a", { cwd: "/repo" }), s("b", { cwd: "/repo" }), s("c", { cwd: "/repo" })], {}, [["A", "B", "low"], ["A", "C", "low"], ["B", "C", "low"]].map((x) => [...x, "both work in /repo", "message to both"])],
    ["an ended session", [s("a", { cwd: "/repo" }), s("b", { cwd: "/repo", state: "ended" })], {}, []],
  ])("%s", (_what, list, files, expected) => {
    const touched = new Map(Object.entries(files).map(([k, v]) => [k, (v as string[][]).map(([path, ts]) => ({ path: path!, ts: ts! }))]));
    const got = conflictsOf(list, touched, now) as { sessions: string[]; level: string; why: string; fix: { kind: string } }[];
    expect(got.map((c) => [...c.sessions, c.level, c.why, c.fix.kind])).toEqual(expected);
  });

  test("two sessions writing about one task on the bus lately are related work; an old message is not", () => {
    const msg = (from: string, task: string, timestamp: string) => ({ from_session: from, task_id: task, timestamp, message: "x" });
    const bus = busTasksOf([msg("a", "T-9", recent), msg("b", "T-9", recent), msg("c", "T-9", old), msg("c", "T-1", recent)], now);
    const got = conflictsOf([s("a"), s("b"), s("c")], new Map(), now, bus) as { sessions: string[]; level: string; why: string }[];
    expect(got.map((c) => [...c.sessions, c.level, c.why])).toEqual([["A", "B", "medium", "both wrote about task T-9 on the bus"]]);
  });

  test.each([
    ["both name one file", { a: "I'm changing src/login.ts:40 now.", b: "Fixing the test in `src/login.ts`." }, {}, [["A", "B", "medium", "both named src/login.ts on the bus"]]],
    ["one names, in its own worktree, a file the other changed in its own", { a: "Editing /repo/a/src/login.ts next." }, { b: [["/repo/b/src/login.ts", recent]] }, [["A", "B", "medium", "A named src/login.ts on the bus, which B changed lately"]]],
    ["the other way round", { b: "Touching src/login.ts" }, { a: [["/repo/a/src/login.ts", recent]] }, [["A", "B", "medium", "B named src/login.ts on the bus, which A changed lately"]]],
    ["a bare name is not every file of that name", { a: "index.ts is next", b: "web/src/index.ts done" }, {}, []],
    ["one names a file it changed itself", { a: "src/login.ts done" }, { a: [["/repo/a/src/login.ts", recent]] }, []],
    ["both changed it already: that reason alone", { a: "README.md", b: "README.md" }, { a: [["/repo/README.md", recent]], b: [["/repo/README.md", recent]] }, [["A", "B", "high", "both changed repo/README.md lately"]]],
  ])("files on the bus: %s", (_what, said, files, expected) => {
    const list = [s("a"), s("b"), s("c", { projectRoot: "/other", cwd: "/other" })];
    const messages = [...Object.entries(said).map(([from, message]) => ({ from_session: from, message, timestamp: recent })), { from_session: "c", message: "src/login.ts and index.ts and README.md", timestamp: recent }];
    const touched = new Map(Object.entries(files).map(([k, v]) => [k, (v as string[][]).map(([path, ts]) => ({ path: path!, ts: ts! }))]));
    const got = conflictsOf(list, touched, now, new Map(), busFilesOf(messages, now)) as { sessions: string[]; level: string; why: string }[];
    expect(got.map((c) => [...c.sessions, c.level, c.why])).toEqual(expected);
  });

  test("a file named on the bus long ago is past work; the fix asks both to agree", () => {
    const bus = busFilesOf([{ from_session: "a", message: "src/x.ts", timestamp: old }, { from_session: "b", message: "src/x.ts", timestamp: recent }, { from_session: "a", message: "src/y.ts", timestamp: recent }, { from_session: "b", message: "on src/y.ts too" }], now);
    const got = conflictsOf([s("a"), s("b")], new Map(), now, new Map(), bus) as { why: string; fix: { kind: string; text: string } }[];
    expect(got.map((c) => c.why)).toEqual(["both named src/y.ts on the bus"]);
    expect(got[0]!.fix).toEqual({ kind: "message to both", text: "A and B are both on src/y.ts. Agree who changes it before either of you edits again." });
  });

  test.each([
    ["I'm changing src/login.ts:40-52 and README.md.", ["src/login.ts", "README.md"]],
    ["(`web/src/app.tsx`), ./scripts/run.sh; ~/notes/plan.txt", ["web/src/app.tsx", "scripts/run.sh", "~/notes/plan.txt"]],
    ["see https://x.io/a/b.ts, e.g. v1.2 on example.com, 3.14 or src/ or --flag.ts", []],
  ])("the files named in %j", (text, paths) => {
    expect(pathsIn(text)).toEqual(paths);
  });

  test("the overview counts the files that sessions name on the bus", async () => {
    seed({ id: "a", title: "API", state: "working", cwd: "/repo/api" });
    seed({ id: "b", title: "Docs", state: "working", cwd: "/repo/docs" });
    const ts = new Date().toISOString();
    bridge.on("bus_snapshot", { ok: true, agents: [], messages: [{ from_session: "a", message: "editing src/auth.ts", timestamp: ts }, { from_session: "b", message: "src/auth.ts needs a doc comment", timestamp: ts }] });
    const got = (await call("cloud_overview")) as { result: { conflicts: { sessions: string[]; level: string; why: string }[] } };
    expect(got.result.conflicts).toEqual([expect.objectContaining({ sessions: ["API", "Docs"], level: "medium", why: "both named src/auth.ts on the bus" })]);
  });

  test("the later session hands over to the first, both texts drafted; the overview reads the files from touched_files", async () => {
    seed({ id: "a", title: "API", agentSessionId: "id-a", createdAt: 1, state: "working" });
    seed({ id: "b", title: "Docs", agentSessionId: "id-b", createdAt: 2, state: "working", cwd: "/repo/docs", host: undefined });
    const ts = new Date().toISOString();
    bridge.on("touched_files", (a: { list: string[][] }) => a.list.map(([key]) => [key, [{ path: "/repo/README.md", ts }]]));
    const got = (await call("cloud_overview", { detail: true })) as { result: { conflicts: { level: string; fix: { from: string; to: string; texts: Record<string, string> } }[]; sessions: { files?: string[] }[] } };
    expect(bridge.callsOf("touched_files")).toEqual([{ list: [["a", "/repo", "id-a"], ["b", "/repo/docs", "id-b"]], hosts: {} }]);
    expect(got.result.conflicts).toHaveLength(1);
    expect(got.result.conflicts[0]).toMatchObject({ level: "high", fix: { from: "Docs", to: "API" } });
    expect(got.result.conflicts[0]!.fix.texts.Docs).toContain("hand it over to API");
    expect(got.result.sessions[0]!.files).toEqual(["/repo/README.md"]);
  });
});

describe("quiet hours", () => {
  const at = (hm: string) => new Date(`2026-01-01T${hm}:00`);
  test.each([
    [{ from: "22:00", to: "07:00" }, "23:30", true],
    [{ from: "22:00", to: "07:00" }, "06:59", true],
    [{ from: "22:00", to: "07:00" }, "07:00", false],
    [{ from: "12:00", to: "13:00" }, "12:30", true],
    [{ from: "12:00", to: "13:00" }, "13:30", false],
    [{ from: "09:00", to: "09:00" }, "09:00", false],
    [null, "03:00", false],
  ])("%o at %s: %s", (quiet, hm, expected) => {
    expect(inQuiet(quiet, at(hm))).toBe(expected);
  });

  test("a notice in quiet hours is held and told once they end; an urgent one goes out at once", async () => {
    setBudget("notices", { on: true, quiet: { from: "00:00", to: "23:59" } });
    expect(await call("cloud_notify", { title: "Build green", body: "all four" })).toEqual({ result: { sent: false, held: true, why: "Quiet hours until 23:59: it goes out then, with anything else held." } });
    expect(await call("cloud_notify", { title: "Tests done" })).toMatchObject({ result: { held: true } });
    expect(bridge.callsOf("plugin:notification|notify")).toEqual([]);
    expect(await call("cloud_notify", { title: "Disk full", body: "the host stopped", urgent: true })).toEqual({ result: { sent: true } });
    expect(bridge.callsOf("plugin:notification|notify")).toEqual([{ title: "Disk full", body: "the host stopped" }]);
    expect(await releaseHeld(at("12:00"))).toBe(false);
    setBudget("notices", "quiet", null);
    expect(await releaseHeld(at("12:00"))).toBe(true);
    expect(bridge.callsOf("plugin:notification|notify").at(-1)).toEqual({ title: "2 notices from the Orchestrator", body: "Build green · Tests done" });
    expect(held.list).toEqual([]);
    const { orch } = await import("./store");
    expect(orch.log.filter((e) => e.tool === "cloud_notify").map((e) => e.summary)).toEqual(["Build green · held back", "Tests done · held back", "Disk full · sent"]);
  });

  test("a reminder for the person still reaches the conversation in quiet hours, without a notification", async () => {
    setBudget("notices", { on: true, quiet: { from: "00:00", to: "23:59" } });
    seed({ id: "q1", title: "General", orchestrator: true });
    await call("cloud_remind", { text: "call the bank", at: "in 1 min", for: "person" });
    expect(await tick(Date.now() + 120_000)).toBe(1);
    expect(bridge.callsOf("agent_prompt")).toEqual([{ id: "q1", text: "Update from Corvex: call the bank" }]);
    expect(bridge.callsOf("plugin:notification|notify")).toEqual([]);
    expect(held.list.map((h) => h.body)).toEqual(["call the bank"]);
  });
});

describe("the plan pacemaker", () => {
  const NOW = 10 * 3_600_000;
  const on = (id: string, more: Partial<ReturnType<typeof defaultBudget>> = {}) => setBudget("budget", { ...defaultBudget(), on: [id], ...more });
  const ticks = () => (bridge.callsOf("agent_prompt") as { id: string; text: string }[]).filter((p) => p.text.includes("**Plan tick**"));

  test("a conversation the person did not turn on is never checked", async () => {
    seed({ id: "q1", title: "General", orchestrator: true });
    seed({ id: "w1", title: "API", spawnedBy: "q1", startedBy: "orchestrator", state: "idle" });
    expect(await pace(NOW)).toEqual([]);
    expect(bridge.calls.map((c) => c.name)).toEqual([]);
  });

  test("its own session waiting wakes it with one Plan tick line; the next tick waits tick_minutes", async () => {
    seed({ id: "q1", title: "General", orchestrator: true });
    seed({ id: "w1", title: "API", spawnedBy: "q1", startedBy: "orchestrator", state: "idle", stateSince: NOW - 5 * 60_000 });
    on("q1");
    expect(await pace(NOW)).toEqual(["q1"]);
    const [sent] = ticks();
    expect(sent!.id).toBe("q1");
    expect(sent!.text.split("\n").slice(0, 3)).toEqual(["Update from Corvex", expect.stringMatching(/^- \*\*Plan tick\*\* \d\d:\d\d: 7 free slots\.$/), "- Your sessions waiting: API (ready for 5 min)."]);
    expect(JSON.parse(String((bridge.callsOf("schedule_save").at(-1) as { json: string }).json)).budget.ticks).toEqual({ q1: NOW });
    expect(await pace(NOW + 19 * 60_000)).toEqual([]);
    expect(await pace(NOW + 20 * 60_000)).toEqual(["q1"]);
  });

  test("nothing actionable: no model call, no line, but the tick counts", async () => {
    seed({ id: "q1", title: "General", orchestrator: true });
    seed({ id: "w1", title: "API", spawnedBy: "q1", startedBy: "orchestrator", state: "working", stateSince: NOW - 60_000 });
    on("q1");
    expect(await pace(NOW)).toEqual([]);
    expect(bridge.callsOf("agent_prompt")).toEqual([]);
    expect(schedule.budget.ticks.q1).toBe(NOW);
  });

  test("a conversation in its turn is checked once it is free", async () => {
    seed({ id: "q1", title: "General", orchestrator: true, state: "working" });
    seed({ id: "w1", title: "API", spawnedBy: "q1", startedBy: "orchestrator", state: "working", stateSince: NOW - STUCK_MS });
    on("q1");
    expect(await pace(NOW)).toEqual([]);
    patchSession("q1", { state: "idle" });
    expect(await pace(NOW + 1)).toEqual(["q1"]);
    expect(ticks()[0]!.text).toContain("- Possibly stuck: API (working for 30 min without a change).");
  });

  const TASKS = [
    { number: 1, state: "claimed", running: false, title: "[ds06] Parser" },
    { number: 2, state: "submitted", title: "[ds06] Lexer" },
    { number: 3, state: "open", title: "[ds06] Printer" },
    { number: 4, state: "open", title: "[ds06] Docs", priority: "high" },
    { number: 5, state: "open", title: "[other] Logo" },
    { number: 6, state: "claimed", running: false, title: "[ds06] Worked on" },
  ];

  test("the plan scope's orphaned, unreviewed and next open items wake it; a task with a live worker is not orphaned", async () => {
    seed({ id: "q1", title: "General", orchestrator: true });
    seed({ id: "w6", title: "#6 Worked on", task: 6, state: "working", stateSince: NOW });
    on("q1", { scopes: { q1: { prefixes: ["[ds06]"] } } });
    bridge.on("cloud_tasks", { ok: true, tasks: TASKS });
    expect(await pace(NOW)).toEqual(["q1"]);
    expect(bridge.callsOf("cloud_tasks")).toEqual([{ cwd: "/repo" }]);
    const text = ticks()[0]!.text;
    expect(text).toContain("- Orphaned: #1 [ds06] Parser (repo): claimed, no live worker.");
    expect(text).toContain("- Unreviewed: #2 [ds06] Lexer (repo): submitted, nobody reviews it.");
    expect(text).toContain("- Next open in your plan scope: #4 [ds06] Docs (repo), high; #3 [ds06] Printer (repo).");
    expect(text).not.toContain("#5");
    expect(text).not.toContain("#6");
  });

  test("on hold, plan items are left out and not even read; an ended hold lapses", async () => {
    seed({ id: "q1", title: "General", orchestrator: true });
    seed({ id: "w", title: "Other", state: "working" });
    bridge.on("cloud_tasks", { ok: true, tasks: TASKS });
    on("q1", { scopes: { q1: { projects: ["repo"] } }, holds: { q1: { reason: "release freeze", until: new Date(NOW + 3_600_000).toISOString() } } });
    expect(await pace(NOW)).toEqual([]);
    expect(bridge.callsOf("cloud_tasks")).toEqual([]);
    setBudget("budget", "ticks", {});
    expect(await pace(NOW + 2 * 3_600_000)).toEqual(["q1"]);
    expect(schedule.budget.holds).toEqual({});
  });

  test("two passes at once tick a conversation once", async () => {
    seed({ id: "q1", title: "General", orchestrator: true });
    seed({ id: "w1", title: "API", spawnedBy: "q1", startedBy: "orchestrator", state: "idle", stateSince: NOW - 5 * 60_000 });
    on("q1", { scopes: { q1: { prefixes: ["[ds06]"] } } });
    // The tasks are read between the look and the line, so the second pass starts while the first waits.
    bridge.on("cloud_tasks", { ok: true, tasks: TASKS });
    const woke = await Promise.all([pace(NOW), pace(NOW)]);
    expect(woke.flat()).toEqual(["q1"]);
    expect(ticks()).toHaveLength(1);
  });

  test("a conversation the person turns on in Automations is looked at then, not at the clock's next pass", async () => {
    seed({ id: "q1", title: "General", orchestrator: true });
    seed({ id: "w1", title: "API", spawnedBy: "q1", startedBy: "orchestrator", state: "idle", stateSince: Date.now() - 5 * 60_000 });
    const root = document.createElement("div");
    document.body.append(root);
    const dispose = render(() => createComponent(AutomationsSection, {}), root);
    try {
      const box = root.querySelector<HTMLInputElement>("[data-testid=works-alone-General]")!;
      box.click();
      for (let i = 0; i < 50 && !ticks().length; i++) await flush();
      expect(schedule.budget.on).toEqual(["q1"]);
      expect(ticks().map((t) => t.id)).toEqual(["q1"]);
      expect(ticks()[0]!.text).toContain("- Your sessions waiting: API (ready for 5 min).");
      // Turned off, nothing more is looked at.
      box.click();
      for (let i = 0; i < 10; i++) await flush();
      expect(schedule.budget.on).toEqual([]);
      expect(ticks()).toHaveLength(1);
    } finally {
      dispose();
      root.remove();
    }
  });

  test("an actionable tick starts a conversation that is not running, then tells it", async () => {
    seed({ id: "q1", title: "General", orchestrator: true, state: "ended", agentSessionId: "qq-1", cwd: "/home/me/corvex-orchestrator" });
    seed({ id: "w1", title: "API", spawnedBy: "q1", startedBy: "orchestrator", state: "failed" });
    on("q1");
    expect(await pace(NOW)).toEqual(["q1"]);
    expect(bridge.callsOf("spawn_session")[0]).toMatchObject({ id: "q1", resume: true, queen: true });
    expect(ticks()[0]!.text).toContain("API (error for");
  });

  test.each([
    ["hold", { hold: { reason: "freeze" } }, { hold: null }],
    ["scope", { plan_scope: { labels: ["ui"] } }, { plan_scope: {} }],
  ])("a %s a conversation sets on itself is ended by null or empty, and saved so", async (action, set, clear) => {
    seed({ id: "q1", title: "General", orchestrator: true });
    await call("cloud_budget", { action, ...set });
    const key = action === "hold" ? "holds" : "scopes";
    expect(Object.keys(schedule.budget[key])).toEqual(["q1"]);
    expect(await call("cloud_budget", { action, ...clear })).toMatchObject({ result: { [action]: null } });
    expect(schedule.budget[key]).toEqual({});
    expect(JSON.parse(String((bridge.callsOf("schedule_save").at(-1) as { json: string }).json)).budget[key]).toEqual({});
  });

  test("the budget answer says when each conversation's next tick is due", async () => {
    seed({ id: "q1", title: "General", orchestrator: true });
    on("q1", { ticks: { q1: Date.now() } });
    const got = (await call("cloud_budget")) as { result: { you: { next_tick: string; works_on_its_own: boolean }; tick_minutes: number } };
    expect(got.result.tick_minutes).toBe(20);
    expect(got.result.you.works_on_its_own).toBe(true);
    expect(Date.parse(got.result.you.next_tick) - Date.now()).toBeGreaterThan(19 * 60_000);
  });
});

describe("moving everything to a host", () => {
  const hosts = (dflt: string, aliases = ["box"]) => bridge.on("remote_hosts_load", { registry: { hosts: aliases.map((a) => ({ alias: a, label: a })), default: dflt }, aliases });
  const GROUP = (a: { cwd: string; rcwd: string }) => ({ home: "/home/me", rcwd: a.rcwd.replace("~", "/home/me"), pushed: true, fast_forward: false, applied: true, transcript_bytes: 10, fingerprint: "abc" });
  const PLAN = (blocked: string | null) => () => ({ home: "/home/me", rcwd: "", top: "", repo: true, branch: "main", behind: false, changed: [], changed_total: 0, stays: [], secrets: [], same: false, blocked });

  test.each([
    ["no default host", "local", {}, "No default host is set in Settings › Remote computers; nothing was moved."],
    ["a host the app does not know", "box", { host: "elsewhere" }, "elsewhere is not a host of Settings › Remote computers; nothing was moved."],
  ])("with %s it is refused", async (_what, dflt, args, sentence) => {
    hosts(dflt);
    expect(await call("cloud_move_everything", args)).toEqual({ error: sentence });
    expect(bridge.callsOf("remote_move_group")).toEqual([]);
  });

  test("each folder waits for its turns, goes over with its transcripts, and its sessions resume on the host under the same id", async () => {
    hosts("box");
    bridge.on("remote_move_tops", (a: { cwds: string[] }) => a.cwds.map((c) => (c.startsWith("/repo") ? "/repo" : null)));
    bridge.on("remote_move_preflight", PLAN(null));
    bridge.on("remote_move_group", GROUP);
    seed({ id: "a1", title: "API", cwd: "/repo/api", agentSessionId: "c-1", state: "working" });
    seed({ id: "a2", title: "Docs", cwd: "/repo", agentSessionId: "c-2" });
    seed({ id: "g1", title: "Goose", kind: "acp", agent: "goose", cwd: "/repo" });
    seed({ id: "q1", title: "General", orchestrator: true, cwd: "~", agentSessionId: "c-q", state: "working" });
    bridge.on("queen_vault_state", { folder: "/home/me/.corvex/queen", linked: null });
    const pending = call("cloud_move_everything", {});
    await answerWhenShown(true);
    expect(needs.items.find((n) => n.kind === "permission")).toBeUndefined();
    for (let i = 0; i < 10; i++) await flush();
    // API is still in its turn: nothing has moved yet.
    expect(bridge.callsOf("remote_move_group")).toEqual([]);
    patchSession("a1", { state: "idle" });
    const got = (await pending) as { result: { host: string; moved: { session: string; to: string }[]; not_moved: { session: string; why: string }[] } };
    expect(bridge.callsOf("remote_move_group")).toEqual([
      { alias: "box", cwd: "/repo", rcwd: "~/src/repo", queen: false, transcripts: [{ cwd: "/repo/api", rcwd: "~/src/repo/api", claude_id: "c-1" }, { cwd: "/repo", rcwd: "~/src/repo", claude_id: "c-2" }] },
    ]);
    expect(got.result.moved).toEqual([
      { session: "API", key: "a1", to: "/home/me/src/repo/api" },
      { session: "Docs", key: "a2", to: "/home/me/src/repo" },
    ]);
    expect(got.result.not_moved.map((n) => n.session)).toEqual(["Goose", "General"]);
    expect(got.result.not_moved[1]!.why).toBe("It asked for this move; it follows to box once its turn ends.");
    expect(bridge.callsOf("kill_pty")).toEqual([{ id: "a1" }, { id: "a2" }]);
    expect(bridge.callsOf("spawn_session")).toEqual([
      expect.objectContaining({ id: "a1", host: "box", cwd: "/home/me/src/repo/api", resume: true, claudeSessionId: "c-1" }),
      expect.objectContaining({ id: "a2", host: "box", cwd: "/home/me/src/repo", resume: true, claudeSessionId: "c-2" }),
    ]);
    expect(sessionById("a1")).toMatchObject({ host: "box", projectRoot: "/home/me/src/repo" });
    const { projects } = await import("../state/projects");
    expect(projects.list.filter((p) => p.host === "box")).toEqual([{ root: "/home/me/src/repo", name: "repo", host: "box" }]);
    // The conversation that asked follows once its turn is over, into its private folder.
    patchSession("q1", { state: "idle" });
    for (let i = 0; i < 20 && bridge.callsOf("remote_move_group").length < 2; i++) await flush();
    expect(bridge.callsOf("remote_move_group")[1]).toEqual({ alias: "box", cwd: "/home/me/.corvex/queen", rcwd: "~/corvex-orchestrator", queen: true, transcripts: [{ cwd: "/home/me/.corvex/queen", rcwd: "~/corvex-orchestrator", claude_id: "c-q" }] });
    for (let i = 0; i < 20 && !sessionById("q1")?.host; i++) await flush();
    expect(sessionById("q1")).toMatchObject({ host: "box", cwd: "/home/me/corvex-orchestrator" });
  });

  test("the person's card says what would go; declined, nothing moves; set to ask, it still asks unless the person allowed the gate card of this call", async () => {
    hosts("box");
    seed({ id: "a1", title: "API", cwd: "/repo" });
    seed({ id: "q1", title: "General", orchestrator: true, kind: "acp", agent: "goose" });
    const declined = call("cloud_move_everything", {});
    for (let i = 0; i < 50 && !cards.list.length; i++) await flush();
    expect(cards.list[0]).toMatchObject({ title: "General wants to move everything to box", detail: "2 sessions of this computer: API, General" });
    answerCard(cards.list[0]!.key, false);
    expect(await declined).toEqual({ error: "The person kept everything on this computer; nothing was moved." });
    expect(bridge.callsOf("remote_move_tops")).toEqual([]);
    // The flag alone is no approval: a start may not have carried it.
    patchSession("q1", { queenAsk: true });
    const again = call("cloud_move_everything", {});
    for (let i = 0; i < 50 && !cards.list.length; i++) await flush();
    expect(cards.list[0]).toMatchObject({ title: "General wants to move everything to box" });
    answerCard(cards.list[0]!.key, false);
    expect(await again).toEqual({ error: "The person kept everything on this computer; nothing was moved." });
    // Allowed from a list that did not show where it goes: the page's own card still asks.
    hearGate({ ws_session: "q1", event: { type: "needs_permission", request_id: "cloud-gate-8", tool: "cloud_move_everything", input: {} } });
    answerCard(cards.list[0]!.key, true);
    const vague = call("cloud_move_everything", {});
    for (let i = 0; i < 50 && !cards.list.length; i++) await flush();
    expect(cards.list[0]).toMatchObject({ title: "General wants to move everything to box" });
    answerCard(cards.list[0]!.key, false);
    expect(await vague).toEqual({ error: "The person kept everything on this computer; nothing was moved." });
    // The person allowed this call on the conversation's gate card with all it changes shown: no second card.
    hearGate({ ws_session: "q1", event: { type: "needs_permission", request_id: "cloud-gate-9", tool: "cloud_move_everything", input: {} } });
    answerCard(cards.list[0]!.key, true, { shown: "", whole: true });
    bridge.on("remote_move_tops", [null]);
    bridge.on("remote_move_preflight", PLAN("Not today."));
    expect(await call("cloud_move_everything", {})).toMatchObject({ result: { moved: [], not_moved: [{ session: "General" }, { session: "API", why: "Not today." }] } });
    expect(bridge.callsOf("agent_respond")).toEqual([
      { id: "q1", requestId: "cloud-gate-8", optionId: "allow" },
      { id: "q1", requestId: "cloud-gate-9", optionId: "allow" },
    ]);
    expect(cards.list).toEqual([]);
    // That yes was taken once: the next call asks again.
    const third = call("cloud_move_everything", {});
    for (let i = 0; i < 50 && !cards.list.length; i++) await flush();
    expect(cards.list[0]).toMatchObject({ title: "General wants to move everything to box" });
    answerCard(cards.list[0]!.key, false);
    await third;
  });

  test("a shell terminal starts again on the host in its folder; another agent's terminal stays", async () => {
    hosts("box");
    bridge.on("remote_move_tops", (a: { cwds: string[] }) => a.cwds.map(() => "/repo"));
    bridge.on("remote_move_preflight", PLAN(null));
    bridge.on("remote_move_group", GROUP);
    seed({ id: "t1", title: "Shell", kind: "terminal", agent: "shell", cwd: "/repo/tools" });
    seed({ id: "t2", title: "Codex", kind: "terminal", agent: "codex", cwd: "/repo" });
    const asked = call("cloud_move_everything", {});
    await answerWhenShown(true);
    const got = (await asked) as { result: { moved: { session: string }[]; not_moved: { session: string; why: string }[] } };
    expect(got.result.moved.map((m) => m.session)).toEqual(["Shell"]);
    expect(got.result.not_moved).toEqual([{ session: "Codex", key: "t2", why: "codex in a terminal starts only on this computer; start it again on the host." }]);
    expect(bridge.callsOf("remote_move_group")).toEqual([expect.objectContaining({ transcripts: [] })]);
    expect(bridge.callsOf("spawn_session")).toEqual([expect.objectContaining({ id: "t1", kind: "shell", host: "box", cwd: "/home/me/src/repo/tools" })]);
  });

  test("a blocked folder and a session waiting on the person stay, each with why", async () => {
    hosts("box");
    bridge.on("remote_move_tops", (a: { cwds: string[] }) => a.cwds.map(() => "/repo"));
    bridge.on("remote_move_preflight", PLAN("Uncommitted files that look like secrets never leave this computer: .env. Commit them elsewhere, move them out of the folder, or ignore them, then move again."));
    seed({ id: "a1", title: "API", cwd: "/repo", agentSessionId: "c-1" });
    seed({ id: "a2", title: "Asks", cwd: "/repo", agentSessionId: "c-2" });
    addNeed({ key: "agent:a2:r1", kind: "question", sessionId: "a2", title: "Which port?" });
    const asked = call("cloud_move_everything", { host: "box" });
    await answerWhenShown(true);
    const got = (await asked) as { result: { moved: unknown[]; not_moved: { session: string; why: string }[] } };
    expect(got.result.moved).toEqual([]);
    expect(got.result.not_moved).toEqual([
      { session: "Asks", key: "a2", why: "It waits on the person's answer or approval; answer it first." },
      { session: "API", key: "a1", why: expect.stringContaining("look like secrets") },
    ]);
    expect(bridge.callsOf("remote_move_group")).toEqual([]);
    expect(sessionById("a1")!.host).toBeUndefined();
  });
});

describe("a project the person set to observe", () => {
  test.each([
    ["cloud_start_session", { name: "New", cwd: "/repo", prompt: "go" }, "spawn_session"],
    ["cloud_message_session", { session: "API", text: "hi" }, "agent_prompt"],
    ["cloud_close_session", { session: "API" }, "kill_pty"],
    ["cloud_restart_session", { session: "API" }, "spawn_session"],
    ["cloud_set_role", { session: "API", role: "tester" }, "agent_set_role"],
    ["cloud_folder", { action: "create", name: "api", project: "/repo" }, null],
    ["cloud_move_sessions", { sessions: ["API"], folder: "x" }, null],
  ])("%s waits for the person; declined, nothing is done", async (tool, args, command) => {
    const { setOrch } = await import("./store");
    setOrch("rules", "authority", "/repo", "observe");
    bridge.on("roles_load", { roles: [{ id: "tester" }] }).on("project_info", { exists: true });
    seed({ id: "s1", title: "API" });
    const pending = call(tool, args);
    for (let i = 0; i < 50 && !cards.list.length; i++) await flush();
    expect(cards.list[0]!.detail).toBe("repo is set to observe: the Orchestrator only reads there.");
    answerCard(cards.list[0]!.key, false);
    expect(await pending).toEqual({ error: "repo is read-only for the Orchestrator (observe), and the person kept it so; nothing was done." });
    if (command) expect(bridge.callsOf(command)).toEqual([]);
    expect(sessionById("s1")).toMatchObject({ title: "API" });
    expect(sessionById("s1")!.folder).toBeUndefined();
  });

  test("its four session tools are never permitted without the person, whatever Ask me first says", async () => {
    const { setOrch } = await import("./store");
    const { permit } = await import("./permits");
    seed({ id: "q1", title: "General", orchestrator: true, queenAsk: false });
    seed({ id: "s1", title: "API" });
    const q = { id: 1, tool: "cloud_message_session", args: { session: "API" }, ws_session: "q1" };
    expect(permit(q)).toEqual({ allow: true, folder: "repo" });
    setOrch("rules", "authority", "/repo", "observe");
    expect(permit(q)).toEqual({ allow: false });
  });
});

describe("the start queue", () => {
  test("a queued start goes when a slot frees and tells the conversation once", async () => {
    bridge.on("project_info", { exists: true });
    setBudget("budget", "total", 1);
    seed({ id: "q1", title: "General", orchestrator: true });
    seed({ id: "s1", title: "Busy", startedBy: "orchestrator", spawnedBy: "q1", state: "working" });
    expect(await call("cloud_start_session", { name: "Next", cwd: "/repo", prompt: "p" })).toMatchObject({ result: { queued: true, id: expect.stringMatching(/^q-\d+$/) } });
    const { drainQueue } = await import("./queue");
    await drainQueue();
    expect(bridge.callsOf("spawn_session")).toEqual([]);
    patchSession("s1", { state: "ended" });
    await drainQueue();
    expect(bridge.callsOf("spawn_session")).toEqual([expect.objectContaining({ prompt: "p" })]);
    const told = (bridge.callsOf("agent_prompt") as { id: string; text: string }[]).filter((p) => p.id === "q1");
    expect(told).toHaveLength(1);
    expect(told[0]!.text).toMatch(/^Update from Corvex: your queued start q-\d+ "Next" has started \(key [0-9a-f-]+\)\.$/);
    await drainQueue();
    expect(bridge.callsOf("agent_prompt")).toHaveLength(1);
  });
});

describe("reminders on a folder", () => {
  test("all sessions of a folder done fires once the last one finishes", async () => {
    const { onTurnEnd } = await import("./reminders");
    seed({ id: "q1", title: "General", orchestrator: true });
    seed({ id: "a", title: "A", folder: "api", state: "working" });
    seed({ id: "b", title: "B", folder: "api", state: "working" });
    seed({ id: "c", title: "C", folder: "docs", state: "working" });
    await call("cloud_remind", { text: "api folder finished", on: { event: "folder.done", folder: "api" } });
    patchSession("a", { state: "idle" });
    await onTurnEnd("a");
    expect(bridge.callsOf("agent_prompt")).toEqual([]);
    patchSession("c", { state: "idle" });
    await onTurnEnd("c");
    expect(bridge.callsOf("agent_prompt")).toEqual([]);
    patchSession("b", { state: "idle" });
    await onTurnEnd("b");
    expect(bridge.callsOf("agent_prompt")).toEqual([{ id: "q1", text: "Update from Corvex: api folder finished" }]);
  });
});

describe("reminders on merge and install notes", () => {
  const after = (ms: number) => new Date(Date.now() + ms).toISOString();
  const note = (id: string, message: string, more: Record<string, unknown> = {}) => ({ id, from: "w-1", to: null, message, timestamp: after(1000), from_session: "w", ...more });
  const told = () => bridge.callsOf("agent_prompt").map((c) => (c as { text: string }).text);

  test.each([
    [{ category: "merge", message: "feat/login is in" }, "merge"],
    [{ category: "Installed", message: "x" }, "install"],
    [{ message: "MERGED feat/login 1a2b3c into main" }, "merge"],
    [{ message: "**Merged:** !12 into main" }, "merge"],
    [{ message: "INSTALLED main 1a2b3c on this computer" }, "install"],
    [{ message: "install: Corvex 3.1 is live\nrestart your app" }, "install"],
    [{ message: "Installed the deps, running the tests" }, null],
    [{ message: "Merge conflict in src/x.ts" }, null],
    [{ message: "DONE: feat/login 1a2b3c" }, null],
    [{ category: "progress", message: "I merged it locally, then MERGED" }, null],
  ])("%o is a %s note", (m, kind) => {
    expect(noteKind(m)).toBe(kind);
  });

  test("a merge note after the reminder fires it once; earlier notes, other kinds and the same note again do not", async () => {
    seed({ id: "q1", title: "General", orchestrator: true });
    seed({ id: "w", title: "Worker", state: "working" });
    await call("cloud_remind", { text: "check that main builds", on: { event: "note.merge" } });
    expect(await hearNotes([note("m0", "MERGED feat/a before the reminder", { timestamp: "2020-01-01T00:00:00Z" }), note("m1", "INSTALLED main 1a2b3c")])).toBe(2);
    expect(told()).toEqual([]);
    const first = note("m2", "MERGED feat/login 1a2b3c into main");
    await hearNotes([first]);
    await hearNotes([first, note("m3", "MERGED feat/docs 4d5e6f into main", { timestamp: after(2000) })]);
    expect(told()).toEqual(["Update from Corvex: check that main builds"]);
    const listed = (await call("cloud_reminders", { all: true })) as { result: { reminders: { fired?: string }[] } };
    expect(listed.result.reminders[0]!.fired).toBeTruthy();
  });

  test("with repeat it fires on every new note, in the order they were written, never twice on one", async () => {
    seed({ id: "q1", title: "General", orchestrator: true });
    await call("cloud_remind", { text: "a build was installed", on: { event: "note.install", repeat: true } });
    const both = [note("i1", "Installed: main 1a2b3c", { timestamp: after(1000) }), note("i2", "Installed: main 4d5e6f", { timestamp: after(2000) })];
    await hearNotes(both);
    expect(told()).toEqual(["Update from Corvex: a build was installed", "Update from Corvex: a build was installed"]);
    forgetNotes();
    // Read again (the app started afresh): what it already fired on stays quiet.
    await hearNotes(both);
    expect(told()).toHaveLength(2);
  });

  test("each note goes into the logbook once with its own time, and none the logbook holds already, also after a restart", async () => {
    seed({ id: "w", title: "Worker", state: "working" });
    const stored: Record<string, unknown>[] = [{ kind: "bus.merge", t: Date.parse(after(1500)) }];
    bridge.on("logbook_query", () => ({ events: stored.slice(-1), total: stored.length, shown: 1 }));
    bridge.on("logbook_append", (a: { event: Record<string, unknown> }) => (stored.push(a.event), a.event));
    const old = note("m1", "MERGED feat/old into main", { timestamp: after(1000) });
    const when = after(2000);
    const fresh = note("m2", "MERGED feat/login 1a2b3c into main\nall tests pass", { timestamp: when, project_root: "/w/app" });
    await hearNotes([old, fresh, note("p1", "still testing", { timestamp: after(3000) })]);
    expect(bridge.callsOf("logbook_append")).toEqual([
      { event: { kind: "bus.merge", t: Date.parse(when), key: "w", session: "Worker", project: "/w/app", by: "w-1", summary: "MERGED feat/login 1a2b3c into main" } },
    ]);
    forgetNotes();
    await hearNotes([old, fresh]);
    expect(bridge.callsOf("logbook_append")).toHaveLength(1);
  });

  test("narrowed to a session, it fires only on that session's notes, also from the stream before the session is known", async () => {
    seed({ id: "q1", title: "General", orchestrator: true });
    seed({ id: "w", title: "Worker", state: "working" });
    seed({ id: "x", title: "Other", state: "working" });
    await call("cloud_remind", { text: "Worker's branch is in", on: { event: "note.merge", session: "Worker" } });
    await hearNotes([note("m1", "MERGED feat/other", { from: "x-1", from_session: "x" }), note("m2", "MERGED feat/nobody", { from: "stranger", from_session: null })]);
    expect(told()).toEqual([]);
    await hearNotes([note("m3", "MERGED feat/worker", { from_session: null })], [{ agent_id: "w-1", session: "w" }]);
    expect(told()).toEqual(["Update from Corvex: Worker's branch is in"]);
  });
});

describe("the projects the Orchestrator knows", () => {
  test("a project the person added to the sidebar counts before it has a session", async () => {
    const { addProject, removeProject } = await import("../sessions/lifecycle");
    const p = addProject("/work/shop");
    try {
      bridge.on("project_info", { exists: true });
      const got = (await call("cloud_start_session", { name: "Cart", cwd: "shop", prompt: "build the cart" })) as { result: { started: boolean; project: string } };
      expect(got.result).toMatchObject({ started: true, project: "shop" });
      expect(bridge.callsOf("spawn_session")[0]).toMatchObject({ cwd: "/work/shop" });
    } finally {
      removeProject(p);
    }
  });
});

describe("a conversation's usage line", () => {
  test.each([
    [{ context_tokens: 150_000, tokens_today: 1_234_567, wakes_today: 3, tick_wakes_today: 2 }, "context 150k (75% full) · today 1235k tokens · 3 wakes (2 by plan ticks)"],
    [{ context_tokens: 0, wakes_today: 1, handoff_at: "2026-01-01T10:00:00Z", asks_at: "2026-01-01T10:00:00Z" }, "context 0 (0% full) · today 0 tokens · 1 wake · hand-off written, not saved yet · waits on your answer"],
  ])("%o", async (u, text) => {
    const { usageText } = await import("./Conversations");
    expect(usageText(u)).toBe(text);
  });
});

describe("a reminder for a conversation in its turn", () => {
  test("waits until the turn ends, then goes once", async () => {
    const { sendNextLine } = await import("../state/lineOrder");
    // An ACP agent refuses a message in its turn (Claude Code's driver queues it).
    seed({ id: "q1", title: "General", orchestrator: true, kind: "acp", agent: "goose", state: "working" });
    await call("cloud_remind", { text: "check the build", at: "in 1 min" });
    expect(await tick(Date.now() + 120_000)).toBe(1);
    expect(bridge.callsOf("agent_prompt")).toEqual([]);
    patchSession("q1", { state: "idle" });
    // Its turn ends: the lines that waited for it go.
    await sendNextLine("q1");
    await tick(Date.now() + 240_000);
    expect(bridge.callsOf("agent_prompt")).toEqual([{ id: "q1", text: "Update from Corvex: check the build" }]);
  });

  test("an agent that refuses it while busy gets it at the next chance", async () => {
    seed({ id: "q1", title: "General", orchestrator: true, kind: "acp", agent: "goose" });
    let busy = true;
    bridge.on("agent_prompt", () => {
      if (busy) throw "The agent is still working on the last message.";
      return null;
    });
    await call("cloud_remind", { text: "check the build", at: "in 1 min" });
    await tick(Date.now() + 120_000);
    busy = false;
    await tick(Date.now() + 240_000);
    expect(bridge.callsOf("agent_prompt")).toEqual([
      { id: "q1", text: "Update from Corvex: check the build" },
      { id: "q1", text: "Update from Corvex: check the build" },
    ]);
    await tick(Date.now() + 360_000);
    expect(bridge.callsOf("agent_prompt")).toHaveLength(2);
  });
});

describe("a message into a conversation in its turn", () => {
  test("a working ACP session reads a message after its turn", async () => {
    const { sendNextLine } = await import("../state/lineOrder");
    seed({ id: "w1", title: "Goose work", kind: "acp", agent: "goose", state: "working" });
    expect(await call("cloud_message_session", { session: "Goose work", text: "also the docs" })).toMatchObject({ result: { sent: true, when: "after its current turn" } });
    expect(bridge.callsOf("agent_prompt")).toEqual([]);
    patchSession("w1", { state: "idle" });
    // Its turn ends: the lines that waited for it go.
    await sendNextLine("w1");
    expect(bridge.callsOf("agent_prompt")).toEqual([{ id: "w1", text: "From the Orchestrator: also the docs" }]);
  });

  test("an ACP conversation gets it once its turn ends; a Claude Code one at once", async () => {
    const { sendNextLine } = await import("../state/lineOrder");
    seed({ id: "q2", title: "Masterplan", orchestrator: true, kind: "acp", agent: "goose", state: "working" });
    seed({ id: "q3", title: "Release", orchestrator: true, state: "working" });
    expect(await call("cloud_conversation_message", { conversation: "Masterplan", text: "news" })).toEqual({ result: { sent: true, conversation: "Masterplan", when: "once its current turn ends" } });
    expect(await call("cloud_conversation_message", { conversation: "Release", text: "news" })).toEqual({ result: { sent: true, conversation: "Release" } });
    expect(bridge.callsOf("agent_prompt")).toEqual([{ id: "q3", text: "news" }]);
    patchSession("q2", { state: "idle" });
    // Its turn ends: the lines that waited for it go.
    await sendNextLine("q2");
    expect(bridge.callsOf("agent_prompt")).toEqual([{ id: "q3", text: "news" }, { id: "q2", text: "news" }]);
  });
});

describe("Automations in words", () => {
  test.each([
    [{ projects: ["shop"], prefixes: ["[ds06]"], tasks: [4, "#5"] }, "projects shop · titles starting [ds06] · tasks #4, #5"],
    [{ labels: ["ui", "api"] }, "labels ui, api"],
    [{}, "everything"],
  ])("a plan scope %o reads %s", async (scope, text) => {
    const { scopeText } = await import("./Automations");
    expect(scopeText(scope)).toBe(text);
  });

  test("a hold without an end says only why", async () => {
    const { holdText } = await import("./Automations");
    expect(holdText({ reason: "release freeze" })).toBe("On hold: release freeze");
    expect(holdText({})).toBe("On hold");
  });
});

describe("the Masterplan conversation", () => {
  const QUEEN2 = { ...QUEEN, ws_session: "q2", verified: { session: "q2", kind: "queen", pid: 1, pid_source: "peer" } };
  test.each([
    ["the person started it so", {}, null, true],
    ["the person renamed it so", { title: "Plans" }, "person", true],
    ["it named itself so", { title: "Plans" }, "tool", false],
    ["it was renamed so by the Orchestrator", { title: "Plans" }, "rename", false],
  ])("%s: may set the budget %s", async (_what, start, how, may) => {
    seed({ id: "q2", title: "Masterplan", orchestrator: true, ...start });
    if (how === "person") {
      const { renameSession } = await import("../sessions/lifecycle");
      await renameSession("q2", "Masterplan");
    } else if (how === "tool") {
      await runTool({ id: nextId++, tool: "cloud_conversation_title", args: { title: "Masterplan" }, ...QUEEN2 });
    } else if (how === "rename") {
      await call("cloud_rename_session", { session: "Plans", name: "Masterplan" });
    }
    expect(sessionById("q2")!.title).toBe("Masterplan");
    const set = runTool({ id: nextId++, tool: "cloud_budget", args: { action: "set", total: 3 }, ...QUEEN2 });
    if (may) await answerWhenShown(true);
    const got = await set;
    if (may) expect(got).toMatchObject({ result: { total: 3 } });
    else expect(got).toEqual({ error: 'Only the Masterplan conversation (the one the person titled exactly "Masterplan") may set the budget.' });
  });
});

describe("the overview's machines and slots", () => {
  test("each machine with its running sessions and folders, and the free slots of the budget and of the caller's share", async () => {
    seed({ id: "q1", title: "General", orchestrator: true });
    seed({ id: "a", title: "A", state: "working", startedBy: "orchestrator", spawnedBy: "q1" });
    seed({ id: "b", title: "B", state: "idle", host: "box", cwd: "/srv/api", projectRoot: "/srv/api" });
    seed({ id: "c", title: "C", state: "ended", host: "box", cwd: "/srv/old", projectRoot: "/srv/old" });
    setBudget("budget", { ...defaultBudget(), total: 3, shares: { q1: 2 } });
    const got = (await call("cloud_overview")) as { result: { hosts: unknown[]; free_slots: unknown } };
    expect(got.result.hosts).toEqual([{ host: "this computer", running: 1, folders: ["repo"] }, { host: "box", running: 1, folders: ["api"] }]);
    expect(got.result.free_slots).toEqual({ total: 2, yours: 1 });
  });
});

describe("a notice about a session", () => {
  test("opens that session when the person comes back to the app, not before", async () => {
    seed({ id: "s1", title: "API" });
    expect(await call("cloud_notify", { title: "API is done", session: "API" })).toEqual({ result: { sent: true } });
    expect(workbench.tabs).toEqual([]);
    window.dispatchEvent(new Event("focus"));
    expect(workbench.tabs.map((t) => t.key)).toEqual(["chat:s1"]);
    window.dispatchEvent(new Event("focus"));
    expect(workbench.tabs).toHaveLength(1);
  });
});
