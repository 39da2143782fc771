import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { afterEach, beforeEach, describe, expect, test } from "vitest";
import { setNative } from "../bridge";
import { RecordingBridge } from "../bridge/recording";
import { needs, resolveNeed } from "../state/needs";
import { type Session, removeSession, sessionById, sessions, upsertSession } from "../state/sessions";
import { closeTab, workbench } from "../state/workbench";
// The real session control: the Orchestrator's starts go where the person's go.
import { installSessionControl, registerCloseDuties } from "../sessions/lifecycle";
import { answerCard, cards, clearCards } from "./cards";
import { defaultBudget, schedule, setBudget } from "./budget";
import { forgetProfiles } from "./sessionTools";
import { orch, resetOrchestrator } from "./store";
import { TOOLS, runTool } from "./tools";
import { onSessionClose } from "../state/sessionClose";
import { recordClosed } from "./sessionTools";

// vitest runs in web/; the catalogue is the native side's own list.
const CATALOGUE = resolve(process.cwd(), "../src/orchestrator_tools/catalogue.cpp");
const PLAN_TOOL = resolve(process.cwd(), "../src/orchestrator_tools/plan_tool.cpp");

let bridge: RecordingBridge;
const stops: (() => void)[] = [];

const PROFILES = [
  { id: "claude", name: "Claude Code", driver: "claude-pty" },
  { id: "goose", name: "Goose", driver: "acp" },
];

beforeEach(() => {
  bridge = new RecordingBridge();
  bridge.on("agent_profiles", PROFILES);
  bridge.on("roles_load", { roles: [{ id: "coder" }, { id: "tester" }, { id: "reviewer" }] });
  bridge.on("project_info", { exists: true, repo: true });
  setNative(bridge);
  forgetProfiles();
  installSessionControl();
  stops.push(registerCloseDuties(), onSessionClose("orchestrator_recently_closed", (s) => { const f = sessionById(s.id); if (f) recordClosed(f); }));
});

afterEach(() => {
  for (const s of [...sessions.list]) removeSession(s.id);
  for (const t of [...workbench.tabs]) closeTab(t.key);
  for (const n of [...needs.items]) resolveNeed(n.key);
  clearCards();
  resetOrchestrator();
  setBudget("budget", defaultBudget());
  setBudget("queue", []);
  setBudget("triggers", []);
  while (stops.length) stops.pop()!();
  setNative(undefined);
});

const QUEEN = { ws_session: "q1", agent: false, verified: { session: "q1", kind: "queen", pid: 1, pid_source: "peer" } };
const WORKER = { caller: "w1", agent: true, verified: { session: "w1", kind: "worker", pid: 2, pid_source: "peer" } };
let nextId = 1;
const call = (tool: string, args: Record<string, unknown> = {}, who: Record<string, unknown> = QUEEN) => runTool({ id: nextId++, tool, args, ...who });

function seed(s: Partial<Session> & { id: string; title: string }): Session {
  const full: Session = { kind: "claude-stream", agent: "claude", cwd: "/repo", projectRoot: "/repo", state: "idle", createdAt: 1, ...s };
  upsertSession(full);
  return full;
}

const flush = () => new Promise((r) => setTimeout(r, 0));

// Answers the only open card when it shows.
async function answerWhenShown(yes: boolean): Promise<void> {
  for (let i = 0; i < 50 && !cards.list.length; i++) await flush();
  answerCard(cards.list[0]!.key, yes);
}

describe("the tool table", () => {
  test("every tool of the catalogue that reaches the page has a handler, and nothing else has one", () => {
    const text = readFileSync(CATALOGUE, "utf8");
    const names = [...text.matchAll(/cat_add\(out, "(cloud_[a-z_]+)"/g)].map((m) => m[1]!);
    const plan = /out\["name"\] = "(cloud_[a-z_]+)"/.exec(readFileSync(PLAN_TOOL, "utf8"))![1]!;
    const reaching = [...names, plan];
    expect(reaching.length).toBe(39);
    expect(Object.keys(TOOLS).sort()).toEqual(reaching.sort());
    expect(TOOLS).not.toHaveProperty("cloud_request_secret");
  });

  test("an unknown tool is refused with its sentence and logged", async () => {
    expect(await call("cloud_nope")).toEqual({ error: "The app does not know the tool cloud_nope." });
    expect(orch.log.at(-1)).toMatchObject({ tool: "cloud_nope", ok: false });
  });
});

describe("session tools", () => {
  test("a start goes through spawn_session as the Orchestrator's, shows in the sessions, and files its plan tag's folder", async () => {
    const answer = (await call("cloud_start_session", { name: "[cv11-6] API tests", cwd: "/repo", prompt: "write the tests", role: "tester" })) as { result: Record<string, unknown> };
    expect(answer.result).toMatchObject({ started: true, name: "[cv11-6] API tests", role: "tester", folder: "cv11", agent: "claude" });
    const [spawn] = bridge.callsOf("spawn_session") as Record<string, unknown>[];
    expect(spawn).toMatchObject({ kind: "claude", cwd: "/repo", role: "tester", prompt: "write the tests", stream: true });
    expect(spawn).not.toHaveProperty("person");
    const s = sessionById(String(answer.result.key))!;
    expect(s).toMatchObject({ startedBy: "orchestrator", spawnedBy: "q1", folder: "cv11", projectRoot: "/repo" });
    // The native side takes only hexadecimal digits and dashes as a session id.
    expect(s.id).toMatch(/^[0-9a-f-]{1,64}$/);
    expect(orch.folders["/repo"]).toEqual(["cv11"]);
  });

  test("a start by project name maps to its root; an ACP agent gets its goal as its first prompt", async () => {
    seed({ id: "s1", title: "Old", projectRoot: "/work/corvex", cwd: "/work/corvex" });
    const answer = (await call("cloud_start_session", { name: "Docs", cwd: "corvex", prompt: "fix the docs", agent: "goose" })) as { result: Record<string, unknown> };
    expect(bridge.callsOf("agent_start")[0]).toMatchObject({ agent: "goose", cwd: "/work/corvex", person: false, role: "coder" });
    expect(bridge.callsOf("agent_prompt")[0]).toEqual({ id: answer.result.key, text: "fix the docs" });
  });

  test.each([
    ["an agent that is not installed", { name: "x", cwd: "/repo", prompt: "p", agent: "nope" }, "The agent nope is not installed here; pick one of cloud_start_session's agents that is."],
    ["a folder that does not exist", { name: "x", cwd: "/gone", prompt: "p" }, "The folder /gone does not exist."],
    ["a project nobody knows", { name: "x", cwd: "someproject", prompt: "p" }, 'No project "someproject" in this app; cloud_projects lists them.'],
    ["no prompt", { name: "x", cwd: "/repo" }, "prompt is required."],
  ])("a start with %s is refused and starts nothing", async (_what, args, sentence) => {
    bridge.on("project_info", (a: { root: string }) => ({ exists: a.root !== "/gone" }));
    expect(await call("cloud_start_session", args)).toEqual({ error: sentence });
    expect(bridge.callsOf("spawn_session")).toEqual([]);
    expect(sessions.list).toEqual([]);
  });

  test("a start past the conversation's share is queued, not refused", async () => {
    setBudget("budget", "total", 1);
    seed({ id: "s1", title: "Busy", startedBy: "orchestrator", spawnedBy: "q1", state: "working" });
    const answer = (await call("cloud_start_session", { name: "Next", cwd: "/repo", prompt: "p" })) as { result: Record<string, unknown> };
    expect(answer.result).toMatchObject({ queued: true, position: 1, text: "queued (position 1)" });
    expect(bridge.callsOf("spawn_session")).toEqual([]);
    expect(schedule.queue.map((q) => q.plan.name)).toEqual(["Next"]);
    // Nothing frees a slot yet; once the busy one ends, the queued start is next.
    const { takeStartable } = await import("./budget");
    expect(takeStartable()).toBeUndefined();
    const { patchSession } = await import("../state/sessions");
    patchSession("s1", { state: "ended" });
    expect(takeStartable()?.plan).toMatchObject({ name: "Next", cwd: "/repo", prompt: "p" });
    expect(schedule.queue).toEqual([]);
  });

  test("a message goes to a chat session by agent_prompt and to a terminal by its keys; a retry with the same key sends nothing again", async () => {
    seed({ id: "s1", title: "API" });
    seed({ id: "t1", title: "Shell work", kind: "terminal", agent: "codex" });
    expect(await call("cloud_message_session", { session: "api", text: "run the tests", idempotency_key: "k1" })).toMatchObject({ result: { sent: true, session: "API" } });
    expect(await call("cloud_message_session", { session: "api", text: "run the tests", idempotency_key: "k1" })).toMatchObject({ result: { sent: true } });
    // The app says who it comes from.
    expect(bridge.callsOf("agent_prompt")).toEqual([{ id: "s1", text: "From the Orchestrator: run the tests" }]);
    seed({ id: "q1", title: "General", orchestrator: true });
    await call("cloud_message_session", { session: "t1", text: "ls" });
    expect(bridge.callsOf("write_pty")).toEqual([{ id: "t1", data: "From the Orchestrator (General): ls\r" }]);
  });

  test.each([
    ["no such session", "nobody", 'No session "nobody" in this app; cloud_overview lists them.'],
    ["two of that name", "twin", '2 sessions are named "twin"; use its key (a1, a2).'],
    ["a prefix of two", "tw", '"tw" fits 2 sessions (Twin, twin); use the full name or its key.'],
  ])("a message to %s is refused", async (_what, session, sentence) => {
    seed({ id: "a1", title: "Twin" });
    seed({ id: "a2", title: "twin" });
    expect(await call("cloud_message_session", { session, text: "hi" })).toEqual({ error: sentence });
    expect(bridge.callsOf("agent_prompt")).toEqual([]);
  });

  test("answers to a question card wait for the person every time; declined, nothing is sent", async () => {
    const questions = [
      { question: "Which database?", options: [{ label: "Postgres" }, { label: "SQLite" }] },
      { question: "Which parts?", options: [{ label: "api" }, { label: "web" }], multiSelect: true },
    ];
    seed({ id: "s1", title: "API", openQuestion: { requestId: "q-7", questions } });
    const declined = call("cloud_message_session", { session: "API", text: "", answers: ["Postgres", ["api"]] });
    await answerWhenShown(false);
    expect(await declined).toEqual({ error: "The person declined these answers; nothing was sent." });
    expect(bridge.callsOf("agent_respond")).toEqual([]);
    const accepted = call("cloud_message_session", { session: "API", text: "", answers: ["2", ["api", "web"]] });
    await answerWhenShown(true);
    expect(await accepted).toMatchObject({ result: { sent: true, answered: 2 } });
    // One answer for the card, in the form the chat view's own card sends.
    expect(bridge.callsOf("agent_respond")).toEqual([
      { id: "s1", requestId: "q-7", optionId: JSON.stringify({ "Which database?": "SQLite", "Which parts?": "api, web" }) },
    ]);
    expect(await call("cloud_message_session", { session: "API", answers: ["x"] })).toEqual({ error: "API is not waiting on a question card; send text without answers." });
  });

  test("a question card the native side stopped waiting for goes away unanswered", async () => {
    seed({ id: "s1", title: "API", openQuestion: { requestId: "q-9", text: "Go on?", options: ["Yes"] } });
    const gone = new AbortController();
    const pending = runTool({ id: 99, tool: "cloud_message_session", args: { session: "API", text: "Yes" }, ...QUEEN }, gone.signal);
    for (let i = 0; i < 50 && !cards.list.length; i++) await flush();
    expect(needs.items.map((n) => n.kind)).toEqual(["question"]);
    gone.abort();
    expect(await pending).toEqual({ error: "The person declined these answers; nothing was sent." });
    expect(cards.list).toEqual([]);
    expect(needs.items).toEqual([]);
    expect(bridge.callsOf("agent_respond")).toEqual([]);
  });

  test.each([
    ["text alone answers a single question", { text: "Yes" }, { optionId: "Yes" }],
    ["a number picks that option", { text: "", answers: [1] }, { optionId: "Yes" }],
    ["a wrong count of answers is refused", { text: "", answers: ["Yes", "No"] }, "The card asks 1 question; pass one answer for each, in order."],
  ])("a single-question card: %s", async (_what, args, expected) => {
    seed({ id: "s1", title: "API", openQuestion: { requestId: "q-8", text: "Go on?", options: ["Yes", "No"] } });
    const pending = call("cloud_message_session", { session: "API", ...args });
    if (typeof expected === "string") {
      expect(await pending).toEqual({ error: expected });
      return;
    }
    await answerWhenShown(true);
    await pending;
    expect(bridge.callsOf("agent_respond")).toEqual([{ id: "s1", requestId: "q-8", ...expected }]);
  });

  test("close, then resume brings the same conversation back; rename and restart go through the session control", async () => {
    seed({ id: "s1", title: "API", agentSessionId: "uuid-1", role: "tester", folder: "cv11" });
    expect(await call("cloud_rename_session", { session: "API", name: "API · tests" })).toEqual({ result: { renamed: "s1", name: "API · tests" } });
    expect(bridge.callsOf("session_name")).toContainEqual({ id: "s1", name: "API · tests" });
    await call("cloud_restart_session", { session: "s1" });
    expect(bridge.callsOf("spawn_session")[0]).toMatchObject({ id: "s1", resume: true, claudeSessionId: "uuid-1" });
    expect(await call("cloud_close_session", { session: "API · tests" })).toMatchObject({ result: { closed: "API · tests", key: "s1" } });
    expect(bridge.callsOf("kill_pty")).toContainEqual({ id: "s1" });
    expect(sessionById("s1")).toBeUndefined();
    const resumed = (await call("cloud_resume_session", { conversation: "api · tests" })) as { result: Record<string, unknown> };
    expect(resumed.result).toMatchObject({ resumed: "API · tests", folder: "cv11", history: true });
    expect(bridge.callsOf("spawn_session")[1]).toMatchObject({ resume: true, claudeSessionId: "uuid-1", role: "tester" });
    expect(sessionById(String(resumed.result.key))).toMatchObject({ startedBy: "orchestrator", folder: "cv11" });
    expect(await call("cloud_resume_session", { conversation: "api · tests" })).toMatchObject({ error: expect.stringContaining("No recently closed conversation") });
  });

  test("a worker gives the Orchestrator a task by the name agents know it by", async () => {
    seed({ id: "q9", title: "Masterplan", orchestrator: true });
    seed({ id: "q1", title: "General", orchestrator: true });
    seed({ id: "w1", title: "API" });
    expect(await call("cloud_message_session", { session: "Derar", text: "review my branch" }, WORKER)).toMatchObject({ result: { sent: true, session: "General" } });
    expect(bridge.callsOf("agent_prompt")).toEqual([{ id: "q1", text: "From API: review my branch" }]);
  });

  test("an Orchestrator conversation is not closed by the close tool", async () => {
    seed({ id: "q1", title: "General", orchestrator: true });
    expect(await call("cloud_close_session", { session: "General" })).toEqual({ error: "An Orchestrator conversation is not closed with this tool." });
  });

  test("set role switches a chat session's role through agent_set_role; an unknown role is refused", async () => {
    seed({ id: "s1", title: "API" });
    expect(await call("cloud_set_role", { session: "API", role: "reviewer" })).toMatchObject({ result: { role: "reviewer" } });
    expect(bridge.callsOf("agent_set_role")).toEqual([{ id: "s1", agent: "claude", role: "reviewer" }]);
    expect(sessionById("s1")!.role).toBe("reviewer");
    expect(await call("cloud_set_role", { session: "API", role: "pilot" })).toEqual({ error: "No role pilot; cloud_roles lists them." });
  });

  test("the overview names each session's state the Orchestrator's way and keeps within _max_tokens", async () => {
    seed({ id: "s1", title: "Working", state: "working" });
    seed({ id: "s2", title: "Done", state: "idle" });
    seed({ id: "q1", title: "General", orchestrator: true });
    const full = (await call("cloud_overview")) as { result: { sessions: { name: string; state: string }[]; queens: unknown[]; more?: string } };
    expect(full.result.sessions.map((s) => [s.name, s.state])).toEqual([["Working", "working"], ["Done", "ready"]]);
    expect(full.result.queens).toHaveLength(1);
    expect(full.result.more).toBeUndefined();
    for (let i = 0; i < 40; i++) seed({ id: `x${i}`, title: `Session ${i} with a long name`, cwd: `/repo/${i}` });
    const cut = (await call("cloud_overview", { _max_tokens: 400 })) as { result: { sessions: unknown[]; more?: string } };
    expect(cut.result.sessions.length).toBeLessThan(42);
    expect(cut.result.more).toMatch(/more left out/);
    expect(JSON.stringify(cut.result).length / 4).toBeLessThanOrEqual(400);
  });

  test("a session reads page by page from the newest end", async () => {
    seed({ id: "s1", title: "API" });
    const { addItem } = await import("./store");
    for (let i = 1; i <= 5; i++) addItem("s1", { kind: i % 2 ? "prompt" : "question", text: `item ${i}`, at: i });
    const first = (await call("cloud_session", { session: "API" })) as { result: { items: { text: string }[]; next_cursor?: number } };
    expect(first.result.items.map((i) => i.text)).toEqual(["item 3", "item 4", "item 5"]);
    expect(first.result.next_cursor).toBe(3);
    const older = (await call("cloud_session", { session: "API", cursor: 3 })) as { result: { items: { text: string }[]; next_cursor?: number } };
    expect(older.result.items.map((i) => i.text)).toEqual(["item 1", "item 2"]);
    expect(older.result.next_cursor).toBeUndefined();
  });

  test("what a session said is kept from its events; the Orchestrator's brief is not the person's words", async () => {
    const { hearSession } = await import("./sessionTools");
    seed({ id: "q1", title: "General", orchestrator: true });
    hearSession({ ws_session: "q1", event: { type: "turn_start", prompt: "<cloud-brief>\nYou are the Derar of this app.\n</cloud-brief>\n\nplan the release" } });
    hearSession({ ws_session: "q1", event: { type: "message", text: "On ", thought: false } });
    hearSession({ ws_session: "q1", event: { type: "message", text: "it.", thought: false } });
    hearSession({ ws_session: "q1", event: { type: "message", text: "thinking", thought: true } });
    const got = (await call("cloud_session", { session: "General", turns: 10 })) as { result: { items: { kind: string; text: string }[] } };
    expect(got.result.items.map((i) => [i.kind, i.text])).toEqual([["prompt", "plan the release"], ["reply", "On it."]]);
  });

  test("messages come from the bus newest first, filtered by session", async () => {
    seed({ id: "s1", title: "API" });
    // Bus message records as the snapshot gives them: agent ids, and the sessions they belong to.
    const rec = (from: string, fromSession: string | null, to: string | null, toSession: string | null, timestamp: string, message: string) =>
      ({ id: message, from, to, category: "note", priority: null, message, timestamp, project_root: "/repo", from_session: fromSession, to_session: toSession, read_by: [], task_id: null, thread: null, remote: false, remote_address: null, task_action: null });
    bridge.on("bus_snapshot", { ok: true, agents: [], messages: [
      rec("agent-1", "s1", "agent-2", "s2", "2026-01-01T10:00:00Z", "first"),
      rec("agent-2", "s2", "agent-3", null, "2026-01-01T10:01:00Z", "not about API"),
      rec("agent-2", "s2", "agent-1", "s1", "2026-01-01T10:02:00Z", "third\nline"),
    ] });
    const got = (await call("cloud_messages", { session: "API" })) as { result: { messages: { text: string; when: string }[] } };
    expect(got.result.messages.map((m) => [m.text, m.when])).toEqual([["third line", "2026-01-01T10:02:00Z"], ["first", "2026-01-01T10:00:00Z"]]);
  });

  test("roles list with how many sessions each project runs", async () => {
    seed({ id: "s1", title: "A" });
    seed({ id: "s2", title: "B", state: "ended" });
    expect(await call("cloud_roles")).toMatchObject({ result: { roles: [{ id: "coder" }, { id: "tester" }, { id: "reviewer" }], running: { repo: 1 } } });
  });
});

describe("folder and project tools", () => {
  test("folders are made, renamed (their sessions follow) and deleted (their sessions stay)", async () => {
    seed({ id: "s1", title: "A" });
    expect(await call("cloud_folder", { action: "create", name: "api", project: "repo" })).toEqual({ result: { created: "api", project: "repo" } });
    expect(await call("cloud_folder", { action: "create", name: "API", project: "repo" })).toEqual({ error: 'repo already has a folder "API".' });
    await call("cloud_move_sessions", { sessions: ["A"], folder: "api" });
    expect(sessionById("s1")!.folder).toBe("api");
    expect(await call("cloud_folder", { action: "rename", name: "api", new_name: "backend" })).toMatchObject({ result: { to: "backend", sessions: 1 } });
    expect(sessionById("s1")!.folder).toBe("backend");
    await call("cloud_folder", { action: "delete", name: "backend" });
    expect(sessionById("s1")!.folder).toBeUndefined();
    expect(sessionById("s1")).toBeDefined();
    expect(await call("cloud_folder", { action: "create", name: "x" })).toEqual({ error: "project is required to create a folder." });
  });

  test("move sessions refuses a folder of another project, and null takes them out", async () => {
    seed({ id: "s1", title: "A" });
    seed({ id: "s2", title: "B", projectRoot: "/other", cwd: "/other" });
    expect(await call("cloud_move_sessions", { sessions: ["A", "B"], folder: "x", project: "/repo" })).toEqual({ error: "B is not in repo: a folder holds only sessions of its own project." });
    await call("cloud_move_sessions", { sessions: ["A"], folder: "x" });
    expect(await call("cloud_move_sessions", { sessions: ["A"], folder: null })).toEqual({ result: { moved: ["A"], folder: null } });
    expect(sessionById("s1")!.folder).toBeUndefined();
  });

  test("a priority is set freely; an authority change waits for the person", async () => {
    seed({ id: "s1", title: "A" });
    expect(await call("cloud_project", { project: "repo", priority: 1 })).toEqual({ result: { project: "repo", priority: 1 } });
    const asked = call("cloud_project", { project: "repo", authority: "execute" });
    await answerWhenShown(false);
    expect(await asked).toEqual({ error: "The person kept the authority of repo at organise." });
    const again = call("cloud_project", { project: "repo", authority: "execute" });
    await answerWhenShown(true);
    expect(await again).toEqual({ result: { project: "repo", authority: "execute" } });
    const listed = (await call("cloud_projects")) as { result: { projects: Record<string, unknown>[] } };
    expect(listed.result.projects[0]).toMatchObject({ name: "repo", authority: "execute", priority: 1 });
    expect(await call("cloud_project", { project: "repo", priority: 5 })).toEqual({ error: "priority is 1, 2 or 3." });
  });
});

describe("tools that pass to this computer's Corvex", () => {
  test.each([
    ["cloud_status", { cwd: "/repo" }, "cloud_status", { cwd: "/repo" }],
    ["cloud_pipelines", { project: "repo" }, "pipelines_poll", { cwd: "/repo", auto: false }],
    ["cloud_knowledge", { session: "A", query: "tokens" }, "project_knowledge", { cwd: "/repo", limit: 40, query: "tokens" }],
    ["cloud_docs", { project: "/repo", page: "intro" }, "project_doc", { cwd: "/repo", id: "intro" }],
    ["cloud_docs", { project: "/repo" }, "project_docs", { cwd: "/repo" }],
    ["cloud_related", { project: "/repo", entry: "fact/x", depth: 9 }, "knowledge_related", { cwd: "/repo", id: "fact/x", depth: 3 }],
    ["cloud_history", { kind: "queen.", not_conversation: "q1", limit: 5000 }, "logbook_query", { kind: "queen.", notConv: "q1", limit: 1000 }],
    ["cloud_propose_task", { project: "repo", title: "Make the build green", acceptance: "ci passes" }, "cloud_task_propose", { cwd: "/repo", title: "Make the build green", acceptance: "ci passes" }],
    ["cloud_task_decide", { project: "repo", number: 4, accept: true }, "task_act", { cwd: "/repo", verb: "decide", number: 4, accept: true }],
    ["cloud_task_priority", { project: "repo", task: "#12", priority: "high", labels: ["ui"] }, "task_priority", { cwd: "/repo", local: false, number: 12, priority: "high", labels: ["ui"] }],
  ])("%s calls %s", async (tool, args, command, sent) => {
    seed({ id: "s1", title: "A" });
    bridge.on(command, { ok: true });
    expect(await call(tool, args)).toEqual({ result: { ok: true } });
    expect(bridge.callsOf(command)[0]).toMatchObject(sent);
  });

  test.each([
    ["cloud_propose_task", { project: "/repo", title: "tiny", acceptance: "x" }, "title is one line of 5–180 characters."],
    ["cloud_task_decide", { project: "/repo", number: 4, accept: false }, "reason is needed when declining."],
    ["cloud_task_priority", { project: "/repo", task: 3, priority: "high", labels: ["Bad Label"] }, "labels are at most 16, each 1–32 of a-z, 0-9 and -."],
    ["cloud_start_on_task", { project: "/repo", task: "abc" }, 'task is a task number: 398, "398" or "#398".'],
    ["cloud_history", { since: "last tuesday-ish" }, '"last tuesday-ish" is not a time: HH:MM, an ISO date, an RFC 3339 time, today, yesterday, 30m, 24h or 7d.'],
    ["cloud_move_everything", {}, "No default host is set in Settings › Remote computers; nothing was moved."],
  ])("%s refuses bad arguments with its sentence", async (tool, args, sentence) => {
    expect(await call(tool, args)).toEqual({ error: sentence });
  });

  test("a post goes to the project's vault bus as the calling conversation; an unshared project is refused", async () => {
    bridge.on("cloud_status", (a: { cwd: string }) => (a.cwd === "/repo" ? { workspace: "acme", project: { name: "repo", shared: true, vault: "repo-vault" } } : { workspace: "acme", project: { name: "x", shared: false, vault: null } }));
    bridge.on("bus_cloud_post", { cloud: { state: "queued", reason: "awaiting_cloud" } });
    expect(await call("cloud_post", { project: "/repo", text: "Is the API frozen?" })).toEqual({ result: { cloud: { state: "queued", reason: "awaiting_cloud" } } });
    expect(bridge.callsOf("bus_cloud_post")).toEqual([{ address: "#acme/repo-vault", message: "Is the API frozen?", category: "question", projectRoot: "/repo", session: "q1" }]);
    expect(await call("cloud_post", { project: "/other", text: "x" })).toEqual({ error: "/other is not shared with a vault of your team; nothing was posted." });
  });

  test("related without an entry takes the best match of the query", async () => {
    bridge.on("project_knowledge", { ok: true, facts: [{ category: "decision", key: "api-freeze", text: "The API is frozen" }], total: 1 });
    await call("cloud_related", { project: "/repo", query: "api freeze" });
    expect(bridge.callsOf("knowledge_related")).toEqual([{ cwd: "/repo", id: "decision/api-freeze", depth: 2 }]);
    bridge.on("project_knowledge", { ok: true, facts: [], total: 0 });
    expect(await call("cloud_related", { project: "/repo", query: "nothing" })).toEqual({ error: 'No entry matches "nothing".' });
  });

  test("memory is filtered by kind and words", async () => {
    bridge.on("queen_memory", { ok: true, facts: [
      { category: "preference", key: "style", text: "Short reports, please" },
      { category: "agent", key: "api", text: "The API session reports late" },
      { category: "note", key: "x", text: "short lived" },
    ], total: 3 });
    const got = (await call("cloud_memory", { kind: "person", query: "short" })) as { result: { facts: { key: string; kind: string }[] } };
    expect(got.result.facts.map((f) => [f.key, f.kind])).toEqual([["style", "person"]]);
    bridge.on("queen_memory", { ok: false, reason: "Corvex is not installed on this computer.", facts: [], total: 0 });
    expect(await call("cloud_memory", {})).toEqual({ error: "Corvex is not installed on this computer." });
  });

  test("a native refusal comes back word for word", async () => {
    bridge.refuse("cloud_tasks", "This project is not shared with a vault.");
    expect(await call("cloud_tasks", { project: "/repo" })).toEqual({ error: "This project is not shared with a vault." });
  });

  test("with Ask me first on, a task decision waits for the person", async () => {
    const { setRules } = await import("./store");
    setRules({ askFirst: true });
    const asked = call("cloud_task_decide", { project: "/repo", number: 4, accept: true });
    await answerWhenShown(false);
    expect(await asked).toEqual({ error: "The person declined this action." });
    expect(bridge.callsOf("task_act")).toEqual([]);
  });

  test("a task start names the session after the task and files it under Tasks", async () => {
    bridge.on("cloud_task_show", { title: "Fix login", state: "open" });
    const got = (await call("cloud_start_on_task", { project: "/repo", task: "#7" })) as { result: Record<string, unknown> };
    expect(got.result).toMatchObject({ name: "#7 Fix login", folder: "Tasks", role: "coder" });
    expect(sessionById(String(got.result.key))!.task).toBe(7);
  });
});

describe("budget, reminders and conversations", () => {
  test("only the conversation the person titled Masterplan sets the budget, and the person approves it", async () => {
    seed({ id: "q1", title: "General", orchestrator: true });
    seed({ id: "q2", title: "Masterplan", orchestrator: true, titledBy: "person" });
    expect(await call("cloud_budget", { action: "set", total: 4 })).toEqual({ error: 'Only the Masterplan conversation (the one the person titled exactly "Masterplan") may set the budget.' });
    const set = call("cloud_budget", { action: "set", total: 4, shares: { General: 1 } }, { ...QUEEN, ws_session: "q2" });
    await answerWhenShown(true);
    expect(await set).toEqual({ result: { total: 4, tick_minutes: 20, shares: { q1: 1 } } });
    const saved = JSON.parse(String((bridge.callsOf("schedule_save").at(-1) as { json: string }).json));
    expect(saved).toMatchObject({ v: 1, triggers: [], budget: { total: 4, shares: { q1: 1 } } });
    const got = (await call("cloud_budget")) as { result: { conversations: { conversation: string; share: number }[] } };
    expect(got.result.conversations.map((c) => [c.conversation, c.share])).toEqual([["General", 1], ["Masterplan", 3]]);
  });

  test("a reminder is kept in schedule.json, listed and cancelled", async () => {
    const made = (await call("cloud_remind", { text: "check the tests", at: "in 20 min" })) as { result: { id: string } };
    const saved = JSON.parse(String((bridge.callsOf("schedule_save").at(-1) as { json: string }).json));
    expect(saved.triggers[0]).toMatchObject({ id: made.result.id, text: "check the tests", owner: "q1" });
    expect(saved.triggers[0].when).toBeGreaterThan(Date.now());
    expect(((await call("cloud_reminders")) as { result: { reminders: unknown[] } }).result.reminders).toHaveLength(1);
    expect(await call("cloud_remind_cancel", { id: made.result.id })).toEqual({ result: { cancelled: made.result.id } });
    expect(await call("cloud_remind_cancel", { id: made.result.id })).toEqual({ error: `No reminder ${made.result.id}; cloud_reminders lists them.` });
    expect(await call("cloud_remind", { text: "x", every: "5m" })).toEqual({ error: "An interval is at least 15m and at most 366d." });
  });

  test("a conversation names itself; a worker cannot, and General keeps its name", async () => {
    seed({ id: "q1", title: "New topic", orchestrator: true });
    expect(await call("cloud_conversation_title", { title: "Release 3.12" })).toEqual({ result: { title: "Release 3.12" } });
    expect(sessionById("q1")!.title).toBe("Release 3.12");
    expect(await call("cloud_conversation_title", { title: "x y" }, WORKER)).toEqual({ error: "Only an Orchestrator conversation names itself." });
    seed({ id: "q1", title: "General", orchestrator: true });
    expect(await call("cloud_conversation_title", { title: "Other" })).toEqual({ error: 'The main conversation "General" keeps its name.' });
  });

  test("a new conversation starts as an Orchestrator session with its mandate; a message reaches it by title", async () => {
    seed({ id: "q1", title: "General", orchestrator: true, cwd: "/home/me" });
    const got = (await call("cloud_conversation_start", { title: "Masterplan", text: "plan the release" })) as { result: { key: string } };
    expect(bridge.callsOf("spawn_session")[0]).toMatchObject({ queen: true, prompt: "plan the release", cwd: "/home/me" });
    expect(sessionById(got.result.key)).toMatchObject({ orchestrator: true, title: "Masterplan" });
    expect(await call("cloud_conversation_message", { conversation: "masterplan", text: "news" })).toEqual({ result: { sent: true, conversation: "Masterplan" } });
    expect(bridge.callsOf("agent_prompt")).toEqual([{ id: got.result.key, text: "news" }]);
  });

  test("notify and open reach the person", async () => {
    seed({ id: "s1", title: "API" });
    expect(await call("cloud_notify", { title: "Done", body: "all four green" })).toEqual({ result: { sent: true } });
    expect(bridge.callsOf("plugin:notification|notify")).toEqual([{ title: "Done", body: "all four green" }]);
    await call("cloud_open", { session: "API" });
    expect(needs.items.find((n) => n.key === "offer:s1")!.actions!.map((a) => a.label)).toEqual(["Open", "Dismiss"]);
  });
});

describe("the plan card", () => {
  const folder = (name: string, n: number) => ({ name, sessions: Array.from({ length: n }, (_, i) => ({ name: `${name}-${i}`, prompt: "go" })) });

  test.each([
    ["five folders", [1, 1, 1, 1, 1].map((n, i) => folder(`f${i}`, n)), "A plan has at most 4 folders; this one has 5."],
    ["nine sessions", [folder("a", 5), folder("b", 4)], "A plan has at most 8 sessions; this one has 9."],
    ["a repeated name", [folder("a", 1), { name: "b", sessions: [{ name: "a-0", prompt: "x" }] }], 'Two sessions of the plan are named "a-0"; names are unique in a plan.'],
    ["an unknown role", [{ name: "a", sessions: [{ name: "x", prompt: "p", role: "pilot" }] }], 'No role pilot (session "x"); cloud_roles lists them.'],
  ])("a plan with %s is refused before any card shows", async (_what, folders, sentence) => {
    expect(await call("cloud_propose_plan", { title: "T", project: "/repo", folders })).toEqual({ error: sentence });
    expect(cards.list).toEqual([]);
  });

  test("accepted, its folders are made and every session starts with a brief naming its partners", async () => {
    const asked = call("cloud_propose_plan", { title: "SDK", summary: "Two sides.", project: "/repo", folders: [folder("api", 2), folder("docs", 1)] });
    await answerWhenShown(true);
    const got = (await asked) as { result: { sessions: { name: string; state: string }[] } };
    expect(got.result.sessions.map((s) => [s.name, s.state])).toEqual([["api-0", "started"], ["api-1", "started"], ["docs-0", "started"]]);
    expect(orch.folders["/repo"]).toEqual(["api", "docs"]);
    const first = bridge.callsOf("spawn_session")[0] as { prompt: string };
    expect(first.prompt).toContain('You are "api-0" in the plan "SDK"');
    expect(first.prompt).toContain("api-1 (api)");
    expect(first.prompt).not.toContain("api-0 (api)");
  });

  test("declined, nothing is made", async () => {
    const asked = call("cloud_propose_plan", { title: "SDK", project: "/repo", folders: [folder("api", 1)] });
    await answerWhenShown(false);
    expect(await asked).toEqual({ error: "The person declined the plan; nothing was made or started." });
    expect(bridge.callsOf("spawn_session")).toEqual([]);
    expect(orch.folders).toEqual({});
  });
});
