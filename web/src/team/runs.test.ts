import { describe, expect, test } from "vitest";
import { costSentences, eventPage, finished, mergeEvents, mergeRuns, runRows, runnerAddArgs, runnerRows } from "./runs";

describe("the run list", () => {
  test("reads runs under either spelling, skips entries without an id, and keeps a run the list does not name yet", () => {
    const rows = runRows({
      kind: "run.list",
      runs: [
        { id: "run_0123456789abcdef", state: "running", task: "Fix the login test", agent: "claude", computer: { name: "big-box" } },
        { run_id: "run_1111111111111111", status: "done", title: "Notes" },
        { state: "running" },
        "noise",
      ],
    });
    expect(rows.map((r) => [r.id, r.state, r.task, r.computer])).toEqual([
      ["run_0123456789abcdef", "running", "Fix the login test", "big-box"],
      ["run_1111111111111111", "done", "Notes", ""],
    ]);
    const started = runRows([{ run: { id: "run_2222222222222222", state: "starting" } }]);
    expect(mergeRuns(started, rows).map((r) => r.id)).toEqual(["run_0123456789abcdef", "run_1111111111111111", "run_2222222222222222"]);
    expect(mergeRuns(rows, [{ ...rows[0]!, state: "stopped" }]).map((r) => r.state)).toEqual(["stopped", "done"]);
  });

  test.each([
    ["running", false],
    ["Done", true],
    [" failed ", true],
    ["stopped", true],
    ["queued", false],
  ])("a run in state %j has ended: %s", (state, ended) => {
    expect(finished(state)).toBe(ended);
  });
});

describe("a run's events read in pages", () => {
  test("each event once, in sequence order, and the next page starts after the last sequence", () => {
    const one = eventPage({ kind: "run.events", events: [{ seq: 1, kind: "log", message: "cloning" }, { seq: 2, kind: "log", message: "testing" }] });
    expect(one.next).toBe(2);
    const two = eventPage({ events: [{ seq: 2, kind: "log", message: "testing" }, { seq: 3, kind: "state", data: { state: "done" } }] });
    const all = mergeEvents(one.events, two.events);
    expect(all.map((e) => [e.seq, e.text])).toEqual([
      [1, "cloning"],
      [2, "testing"],
      [3, '{"state":"done"}'],
    ]);
  });

  test("a cursor the companion names wins over the sequences; events without sequence are kept once by what they say", () => {
    expect(eventPage({ events: [{ seq: 4 }], next_since: 90 }).next).toBe(90);
    const page = eventPage({ events: [{ at: "09:00", type: "log", text: "a" }, { at: "09:01", type: "log", text: "b" }] });
    expect(page.next).toBeNull();
    const again = eventPage({ events: [{ at: "09:00", type: "log", text: "a" }] });
    expect(mergeEvents(page.events, again.events).map((e) => e.text)).toEqual(["a", "b"]);
  });
});

describe("the cost a start asks to confirm", () => {
  test.each([
    [{ billing: "billed", usd_per_hour: 2, free_hours_left: null, balance_usd: 14.5 }, ["This run costs $2.00 an hour on a cloud computer.", "Your team's balance is $14.50."]],
    [{ billing: "free", usd_per_hour: 0, free_hours_left: 1.5, balance_usd: null }, ["This run is free: 1.5 hours of free time left."]],
    [{ billing: null, usd_per_hour: null, free_hours_left: null, balance_usd: null }, ["Corvex asks you to confirm the cost of this run."]],
    [{ billing: "billed", usd_per_hour: null, free_hours_left: 1, balance_usd: null }, ["This run is billed.", "1 hour of free time left first."]],
  ])("%j", (details, sentences) => {
    expect(costSentences(details)).toEqual(sentences);
  });
});

describe("runners", () => {
  test("rows from the companion's list, and the add form as the command takes it", () => {
    const rows = runnerRows({ kind: "cloud.runners", available: true, runners: [{ id: "rn_1", name: "ci-1", forge: "github", target: "acme/app", labels: ["linux", 3], personal: true }, { labels: [] }] });
    expect(rows).toEqual([{ id: "rn_1", name: "ci-1", forge: "github", target: "acme/app", labels: ["linux"], state: "", computer: "personal" }]);
    expect(runnerAddArgs({ forge: "gitlab", target: " https://gitlab.acme.dev ", name: "", labels: "linux, gpu  big", where: "team", team: "team_42" })).toEqual({
      forge: "gitlab",
      target: "https://gitlab.acme.dev",
      labels: ["linux", "gpu", "big"],
      personal: false,
      team: "team_42",
    });
    expect(runnerAddArgs({ forge: "github", target: "acme/app", name: "ci-1", labels: "", where: "personal", team: "ignored" })).toEqual({ forge: "github", target: "acme/app", labels: [], personal: true, name: "ci-1" });
  });
});
