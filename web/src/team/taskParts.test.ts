import { describe, expect, test } from "vitest";
import type { AgentProfile } from "../bridge/commands/agents";
import type { TaskCaps } from "../bridge/commands/cloudCommands";
import { applyAct, emptyTasks, taskKey } from "./tasks";
import { budgetFields, budgetOf, capsOf, claimLine, pickupView, priorityControl, priorityShown, resultView, taskSession, turnOnArgs, updateLine, verificationLine, type TurnOnPlan } from "./taskParts";

const VERBS = ["list", "show", "propose", "claim", "update", "submit", "release", "decide", "verify", "stop"];
const caps = (more: Partial<TaskCaps> = {}): TaskCaps => ({ ok: true, cloud: VERBS, local: VERBS, via: "cli", priority: { cloud: "cli", local: "cli" }, priority_why: "version", priorities: ["high", "normal"], ...more });

describe("what Corvex can do with tasks", () => {
  test("only the priorities it offers are offered", () => {
    expect(capsOf(caps()).priorities).toEqual(["high", "normal"]);
  });

  test.each([
    // priority ways, priority_why, for a local task?, shown, why
    [{ cloud: "cli", local: null }, "version", false, true, ""],
    [{ cloud: "cli", local: null }, "version", true, false, "This computer's Corvex cannot set a task's priority; a newer Corvex can."],
    [{ cloud: null, local: "cli" }, "version", true, true, ""],
    [{ cloud: null, local: null }, "service", false, false, "Corvex's service is not running on this computer, so a task's priority cannot be set here."],
    [{ cloud: null, local: null }, "checking", true, false, "Corvex is still being looked at; a task's priority can be set once it answers."],
    [{ cloud: null, local: null }, "a word never heard", false, false, "Corvex is still being looked at; a task's priority can be set once it answers."],
  ] as const)("priority ways %o with reason %s (local %s): shown %s", (priority, why, local, shown, sentence) => {
    const c = priorityControl(capsOf(caps({ priority: { ...priority }, priority_why: why })), local);
    expect(c.show).toBe(shown);
    if (!c.show) expect(c.why).toBe(sentence);
  });

  test("local tasks are offered only where the companion keeps them", () => {
    expect(capsOf(caps()).local).toBe(true);
    expect(capsOf(caps({ local: null })).local).toBe(false);
  });

  test("before an answer, or after a failed one, nothing is offered and the failure is the reason", () => {
    for (const c of [capsOf(null), capsOf({ ok: false, error: "The companion did not answer in time." })]) {
      expect(c.priorities).toEqual([]);
      expect(c.local).toBe(false);
      expect(priorityControl(c, false).show).toBe(false);
    }
    expect(priorityControl(capsOf({ ok: false, error: "The companion did not answer in time." }), false)).toEqual({ show: false, why: "The companion did not answer in time." });
  });
});

describe("a task's record in words", () => {
  test("an update reads its summary and who wrote it", () => {
    expect(updateLine({ at: "2026-03-01T10:00Z", by: "coder-1", summary: "Found the race in the login test." })).toEqual({ at: "2026-03-01T10:00Z", by: "coder-1", text: "Found the race in the login test." });
    // A record's update with nothing in it (a non-object element) still reads as a line.
    expect(updateLine({ at: null, by: null, summary: null })).toEqual({ at: "", by: "", text: "(no summary)" });
  });

  test("a result shows its outcome, who made it, its summary and evidence", () => {
    const r = resultView({ summary: "Fixed the wait.", outcome: "done", at: "10:02", evidence: 25, refs: [{ kind: "commit", ref: "abc123" }, { kind: "pr", ref: "#12" }], agent: "coder-1", instance: "laptop", session: null });
    expect(r).toEqual({ head: "Outcome: done · by coder-1 on laptop · 10:02", summary: "Fixed the wait.", refs: ["commit: abc123", "pr: #12"], evidence: "25 pieces of evidence (the first 2 shown)" });
    expect(resultView({ summary: null, outcome: null, at: null, evidence: 0, refs: [], agent: null, instance: null, session: null })).toMatchObject({ head: "", evidence: "No evidence given." });
    expect(resultView(null)).toBeNull();
  });

  test.each([
    [{ verdict: "accept", by: "reviewer", at: "11:00", reason: "All 100 runs pass." }, "Verified by reviewer 11:00 · All 100 runs pass."],
    [{ verdict: "reject", by: null, at: null, reason: null }, "Rejected"],
    [{ verdict: "maybe", by: "x" }, null],
    [null, null],
  ])("verification %o reads %s", (v, line) => {
    expect(verificationLine(v)).toBe(line);
  });

  test.each([
    [{ agent: "coder-1", instance: "laptop", at: "09:00", released_at: null, released_reason: null }, "coder-1 on laptop · claimed 09:00 · holds it"],
    [{ agent: "coder-2", instance: null, at: "08:00", released_at: "08:30", released_reason: "timed out" }, "coder-2 · claimed 08:00 · released 08:30: timed out"],
    [{ agent: null, instance: null, at: null }, "an agent · claimed · holds it"],
  ])("claim %o reads %s", (c, line) => {
    expect(claimLine(c)).toBe(line);
  });

  test("a refused action keeps what to do next beside its sentence", () => {
    const place = { cwd: "/w/app" };
    const s = applyAct(emptyTasks(), place, 5, "decide", true, { ok: false, code: "worker_paused", error: "Task pickup is paused on this computer, so agents cannot claim tasks.", fix: "A person resumes it with Resume on this computer on the Tasks page; an agent cannot." }, 1);
    expect(s.settled[taskKey(place, 5)]).toMatchObject({ ok: false, text: "Task pickup is paused on this computer, so agents cannot claim tasks.", fix: "A person resumes it with Resume on this computer on the Tasks page; an agent cannot." });
    const plain = applyAct(emptyTasks(), place, 5, "decide", true, { ok: false, code: "failed", error: "No." }, 1);
    expect(plain.settled[taskKey(place, 5)]!.fix).toBeUndefined();
  });
});

describe("the task pickup card", () => {
  test.each([
    [
      { ok: true, state: "off", on: false, vaults: null, refusals: [], tasks_used: 2, tasks_cap: 10, code: "worker_off", title: "Task pickup is off on this computer, so agents cannot claim tasks.", fix: "Turn on task pickup.", can_turn_on: true },
      { ok: true, state: "off", headline: "Task pickup is off on this computer, so agents cannot claim tasks.", fix: "Turn on task pickup.", vaults: "", today: "2 of 10 tasks today", canTurnOn: true, paused: false },
    ],
    [
      { ok: true, state: "active", on: true, vaults: 3, refusals: [], tasks_used: 1, can_turn_on: true },
      { ok: true, state: "active", headline: "Task pickup is on: agents on this computer may claim the team's tasks.", fix: "", vaults: "3 vaults", today: "1 task today", canTurnOn: false, paused: false },
    ],
    [
      { ok: true, state: "paused", on: false, vaults: 1, refusals: [], code: "worker_paused", title: "Paused.", fix: "Resume it." },
      { ok: true, state: "paused", headline: "Paused.", fix: "Resume it.", vaults: "1 vault", today: "", canTurnOn: false, paused: true },
    ],
    [
      { ok: false, code: "unsupported", error: "Worker mode needs a newer Corvex.", refusals: [] },
      { ok: false, state: "", headline: "Worker mode needs a newer Corvex.", fix: "", vaults: "", today: "", canTurnOn: false, paused: false },
    ],
  ])("state %o is shown as its sentence, fix and counts", (doc, view) => {
    expect(pickupView(doc)).toEqual(view);
  });

  test("a member named reason is not a sentence of the card", () => {
    expect(pickupView({ ok: true, state: "unknown", on: false, vaults: null, refusals: [], reason: "made up" }).headline).toBe("Corvex did not say whether task pickup is on.");
  });
});

describe("turning task pickup on", () => {
  const A = "a".repeat(32);
  const B = "b".repeat(32);
  const plan: TurnOnPlan = { ok: true, vaults: [{ id: A, name: "Team app" }, { id: B, name: B }], ids: [A, B], daily_budget: { tasks: 5, tokens: 1.5 }, prev_optin_id: "opt_" + "0".repeat(32) };

  test("the proposed budget fills only its whole numbers", () => {
    expect(budgetFields(plan.daily_budget)).toEqual({ tasks: "5", tokens: "" });
    expect(budgetFields("5")).toEqual({ tasks: "", tokens: "" });
    expect(budgetFields(null)).toEqual({ tasks: "", tokens: "" });
  });

  test.each([
    [{ tasks: "", tokens: "" }, { ok: true, budget: null }],
    [{ tasks: " 4 ", tokens: "200000" }, { ok: true, budget: { tasks: 4, tokens: 200000 } }],
    [{ tasks: "0", tokens: "" }, { ok: true, budget: { tasks: 0 } }],
    [{ tasks: "-1", tokens: "" }, { ok: false, error: "The tasks a day must be a whole number, 0 or more." }],
    [{ tasks: "", tokens: "1e6" }, { ok: false, error: "The tokens a day must be a whole number, 0 or more." }],
    [{ tasks: "99999999999999999999", tokens: "" }, { ok: false, error: "The tasks a day must be a whole number, 0 or more." }],
  ])("budget %o", (fields, out) => {
    expect(budgetOf(fields)).toEqual(out);
  });

  test("the signed turn-on carries the chosen vaults in the plan's order, the budget and the previous opt-in", () => {
    expect(turnOnArgs("/w/app", plan, [B, A], { tasks: "3", tokens: "" })).toEqual({ ok: true, args: { cwd: "/w/app", vaults: [A, B], dailyBudget: { tasks: 3 }, prevOptinId: plan.prev_optin_id } });
    expect(turnOnArgs("/w/app", { ...plan, prev_optin_id: null }, [B, "c".repeat(32)], { tasks: "", tokens: "" })).toEqual({ ok: true, args: { cwd: "/w/app", vaults: [B] } });
  });

  test("nothing is sent without a vault or with a bad budget", () => {
    expect(turnOnArgs("/w/app", plan, [], { tasks: "", tokens: "" })).toEqual({ ok: false, error: "Choose at least one vault to pick up tasks from." });
    expect(turnOnArgs("/w/app", plan, [A], { tasks: "two", tokens: "" }).ok).toBe(false);
  });
});

describe("a session on a task", () => {
  const profile = (id: string, driver: string): AgentProfile =>
    ({ id, name: id, driver, launch: { binary: id, args: [], resume_args: [], env: [], model_args: [], adapter: null, tui_resume: [] }, attach: { mcp: false, hooks: "", proxy: false, agent_hooks: "", setup_key: null, guide: false }, caps: { chat: true, approvals: true, resume: true, terminal: true, queen: true }, sign_in: [], key_env: [], warning: null }) as AgentProfile;

  test("Claude Code takes the brief as its prompt; a chat agent gets it once started; without either, none", () => {
    const place = { root: "/w/app" };
    const claude = taskSession([profile("aider", "terminal"), profile("gemini", "acp"), profile("claude", "claude-pty")], place, "Task #5", "Task #5: Fix");
    expect(claude).toEqual({ request: { agent: "claude", driver: "claude-pty", stream: true, prompt: "Task #5: Fix", cwd: "/w/app", projectRoot: "/w/app", title: "Task #5", startedBy: "person" }, sendAfter: false });
    const chat = taskSession([profile("gemini", "acp")], { root: "/w/app", host: "box" }, "Task #5", "Task #5: Fix");
    expect(chat).toEqual({ request: { agent: "gemini", driver: "acp", cwd: "/w/app", projectRoot: "/w/app", host: "box", title: "Task #5", startedBy: "person" }, sendAfter: true });
    expect(taskSession([profile("aider", "terminal")], place, "Task #5", "x")).toBeNull();
  });
});

describe("the priority list shows what Save sends", () => {
  test.each([
    ["a task without one", "", null, ["high", "normal", "low"], "normal"],
    ["a task without one, no normal offered", "", undefined, ["urgent", "low"], "low"],
    ["a task's own", "", "high", ["high", "normal", "low"], "high"],
    ["an own priority not offered", "", "p9", ["high", "normal"], "normal"],
    ["a numeric own priority", "", 2, ["1", "2", "3"], "2"],
    ["the person's pick", "low", "high", ["high", "normal", "low"], "low"],
  ])("%s", (_what, picked, own, priorities, shown) => {
    const value = priorityShown(picked, own, priorities);
    expect(value).toBe(shown);
    expect(priorities).toContain(value);
  });
});
