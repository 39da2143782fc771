import { describe, expect, test } from "vitest";
import { actionsFor, applyAct, applyRetry, emptyTasks, pendingText, secondsLeft, setList, sortedTasks, taskKey, traceLines, type RetryOutcome, type TaskRecord } from "./tasks";

const place = { cwd: "/work/app" };
const task = (number: number, state: string, more: Partial<TaskRecord> = {}): TaskRecord => ({ number, state, title: `T${number}`, ...more });
const listed = () => setList(emptyTasks(), "team", place, { ok: true, linked: true, vault: "team/app", tasks: [task(7, "proposed"), task(8, "open")] });

describe("an action that is rate-limited", () => {
  test("waits with a countdown, then the retry outcome settles it and changes the task's state", () => {
    let s = applyAct(listed(), place, 7, "decide", true, { ok: false, code: "rate_limited", queued: true, retry_in_s: 3, error: "later" }, 10_000);
    const p = s.pending[taskKey(place, 7)]!;
    expect(p.dueAt).toBe(13_000);
    expect([secondsLeft(p, 10_000), secondsLeft(p, 11_001), secondsLeft(p, 12_999), secondsLeft(p, 13_000), secondsLeft(p, 20_000)]).toEqual([3, 2, 1, 0, 0]);
    expect(pendingText(p, 10_000)).toBe("Rate-limited: tries again in 3 s");
    expect(pendingText(p, 14_000)).toBe("Rate-limited: trying again now…");
    const outcome: RetryOutcome = { host: null, cwd: "/work/app", number: 7, verb: "decide", accept: true, ok: true, given_up: false, code: null, error: null, state: "open" };
    s = applyRetry(s, outcome, 14_000);
    expect(s.pending[taskKey(place, 7)]).toBeUndefined();
    expect(s.settled[taskKey(place, 7)]).toMatchObject({ ok: true, text: "Accepted" });
    expect(s.lists["team\u0000\u0000/work/app"]!.tasks.find((t) => t.number === 7)!.state).toBe("open");
  });

  test.each([
    [{ ok: false, given_up: true, code: "rate_limited", error: "Still limited after 900 s." }, false, "Still limited after 900 s."],
    [{ ok: false, given_up: false, code: "cancelled", error: null }, false, "Replaced by a newer action."],
    [{ ok: false, given_up: true, code: null, error: null }, false, "Your team's Corvex kept refusing; the action was given up."],
    [{ ok: true, given_up: false, code: null, error: null }, true, "Declined"],
  ])("an outcome %o is shown as it ended", (end, ok, text) => {
    const queued = applyAct(listed(), place, 7, "decide", false, { ok: false, queued: true, retry_in_s: 30 }, 0);
    const s = applyRetry(queued, { host: null, cwd: "/work/app", number: 7, verb: "decide", accept: false, state: null, ...end }, 1);
    expect(s.settled[taskKey(place, 7)]).toMatchObject({ ok, text });
    expect(s.lists["team\u0000\u0000/work/app"]!.tasks[0]!.state).toBe("proposed");
  });

  test("an outcome of another place or task leaves this one waiting", () => {
    const queued = applyAct(listed(), place, 7, "decide", true, { ok: false, queued: true, retry_in_s: 5 }, 0);
    const base = { verb: "decide", accept: true, ok: true, given_up: false, code: null, error: null, state: "open" };
    let s = applyRetry(queued, { ...base, host: "devbox", cwd: "/work/app", number: 7 }, 1);
    s = applyRetry(s, { ...base, host: null, cwd: "/work/app", number: 8 }, 1);
    expect(s.pending[taskKey(place, 7)]).toBeDefined();
  });
});

test("a direct answer replaces the task, or shows its refusal where the action was", () => {
  let s = applyAct(listed(), place, 8, "stop", null, { ok: true, task: task(8, "stopped", { title: "T8" }) }, 5);
  expect(s.lists["team\u0000\u0000/work/app"]!.tasks[1]!.state).toBe("stopped");
  expect(s.settled[taskKey(place, 8)]!.text).toBe("Stopped");
  s = applyAct(s, place, 7, "decide", true, { ok: false, code: "forbidden", error: "Only a lead may decide." }, 6);
  expect(s.settled[taskKey(place, 7)]).toMatchObject({ ok: false, text: "Only a lead may decide." });
  // A later queued answer clears the old refusal.
  s = applyAct(s, place, 7, "decide", true, { ok: false, queued: true, retry_in_s: 1 }, 7);
  expect(s.settled[taskKey(place, 7)]).toBeUndefined();
});

test("a known refusal keeps Corvex's own words beside its sentence and fix", () => {
  const s = applyAct(listed(), place, 7, "decide", true, {
    ok: false,
    code: "worker_paused",
    error: "Task pickup is paused on this computer, so agents cannot claim tasks.",
    fix: "A person resumes it with Resume on this computer on the Tasks page; an agent cannot.",
    said: "Worker mode is paused by ana@acme at 10:02",
  }, 6);
  expect(s.settled[taskKey(place, 7)]).toMatchObject({ ok: false, said: "Worker mode is paused by ana@acme at 10:02", fix: "A person resumes it with Resume on this computer on the Tasks page; an agent cannot." });
  // Words that are only blanks say nothing.
  expect(applyAct(listed(), place, 7, "decide", true, { ok: false, error: "No.", said: "  " }, 6).settled[taskKey(place, 7)]).not.toHaveProperty("said");
});

test("tasks sort running, mine, priority, number; actions follow the state", () => {
  const order = sortedTasks([task(1, "open", { priority: "low" }), task(2, "open", { priority: "urgent" }), task(3, "open", { mine: true }), task(4, "open", { running: true }), task(5, "open", { priority: "weird" })]);
  expect(order.map((t) => t.number)).toEqual([4, 3, 2, 1, 5]);
  expect(actionsFor(task(1, "proposed")).map((a) => a.label)).toEqual(["Accept", "Decline", "Stop…"]);
  expect(actionsFor(task(1, "submitted")).map((a) => a.label)).toEqual(["Verify", "Reject", "Stop…"]);
  expect(actionsFor(task(1, "done"))).toEqual([]);
});

describe("a task's trace", () => {
  test.each([
    [
      "scalars and entries of a trace",
      { state: "ok" as const, via: "cli" as const, doc: { kind: "task.trace", contract: "local-read/1", number: 7, events: [{ at: "10:02", what: "checked out", where: "" }, "handed over"] } },
      ["number: 7", "10:02 · checked out", "handed over"],
    ],
    ["an empty trace", { state: "ok" as const, via: "cli" as const, doc: { kind: "task.trace" } }, ["Corvex keeps no trace of this task yet."]],
    ["a refusal", { state: "error" as const, via: null, why: "This task has no checkout on this computer." }, ["This task has no checkout on this computer."]],
    ["a companion without it", { state: "unsupported" as const, why: "This Corvex does not offer task traces." }, ["This Corvex does not offer task traces."]],
  ])("%s", (_name, answer, want) => expect(traceLines(answer)).toEqual(want));
});

describe("a list read again", () => {
  test("keeps the record of each task that reads the same, so its row stays the same element", () => {
    const first = listed();
    const key = "team\u0000\u0000/work/app";
    const again = setList(first, "team", place, { ok: true, linked: true, vault: "team/app", more: 3, tasks: [task(8, "open"), task(7, "open"), task(9, "open")] });
    const [t8, t7, t9] = again.lists[key]!.tasks;
    expect(t8).toBe(first.lists[key]!.tasks[1]);
    expect(t7).not.toBe(first.lists[key]!.tasks[0]);
    expect(t7!.state).toBe("open");
    expect(t9!.number).toBe(9);
    expect(again.lists[key]!.more).toBe(3);
    const failed = setList(again, "team", place, { ok: false, error: "Offline." } as never);
    expect(failed.lists[key]).toEqual({ ok: false, error: "Offline." });
  });
});
