import { describe, expect, it } from "vitest";
import type { ReviewTurn } from "../bridge/commands/review";
import { activityOf, handoverId, handoverRecord, metricsOf, sinceOf, sizeOf, toolResultRows, touchedOf, turnOfTouch, underRoot } from "./sessionData";

describe("the activity replay", () => {
  it("reads the companion's events whatever members they use, with its counts", () => {
    const a = activityOf({
      ok: true,
      events: [
        { type: "user_message", ts: "2026-12-19T08:00:00Z", text: "Fix the test" },
        { type: "tool_call", at: "2026-12-19T08:00:01Z", tool: "Edit", path: "src/a.ts" },
        { type: "shell", time: "2026-12-19T08:00:02Z", command: "npm test" },
        { type: "turn_end", ts: "2026-12-19T08:00:03Z", tokens: 1200 },
        "not an event",
      ],
      total: 12,
      truncated: true,
      filtered: false,
      host: "build",
      session: "s1",
    });
    expect(a).toEqual({
      ok: true,
      rows: [
        { kind: "user_message", when: "2026-12-19T08:00:00Z", text: "Fix the test" },
        { kind: "tool_call", when: "2026-12-19T08:00:01Z", text: "Edit: src/a.ts" },
        { kind: "shell", when: "2026-12-19T08:00:02Z", text: "npm test" },
        { kind: "turn_end", when: "2026-12-19T08:00:03Z", text: '{"tokens":1200}' },
      ],
      total: 12,
      truncated: true,
      filtered: false,
      host: "build",
    });
  });

  it.each([
    ["a refusal", { ok: false, error: "This session has no id Corvex knows." }, "This session has no id Corvex knows."],
    ["a failure without words", { ok: false }, "Corvex could not list this session's activity."],
    ["no document", null, "Corvex gave no activity document."],
  ])("%s is shown as its sentence", (_n, answer, sentence) => {
    expect(activityOf(answer)).toEqual({ ok: false, error: sentence });
  });

  it.each([
    ["", undefined],
    ["not a time", undefined],
    ["2026-12-19T09:30:15.250Z", "2026-12-19T09:30:15Z"],
  ])("the moment %j is sent as %j", (local, sent) => {
    expect(sinceOf(local)).toBe(sent);
  });

  it("a picked local moment goes out in UTC in the form the companion takes", () => {
    const sent = sinceOf("2026-12-19T09:30:15")!;
    expect(sent).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);
    expect(Date.parse(sent)).toBe(new Date("2026-12-19T09:30:15").getTime());
  });
});

describe("session statistics", () => {
  it("turns the document into rows, one level of nesting deep, without its kind", () => {
    const m = metricsOf({
      state: "ok",
      via: "cli",
      doc: { kind: "session.stats", contract: "local-read/1", calls: 1234, saved_tokens: 0.5, tokens: { input: 9000, output: 10 }, live: true, list: [1, 2] },
    });
    expect(m).toEqual({
      ok: true,
      via: "cli",
      rows: [
        ["calls", "1,234"],
        ["saved tokens", "0.5"],
        ["tokens · input", "9,000"],
        ["tokens · output", "10"],
        ["live", "yes"],
      ],
    });
  });

  it.each([
    ["an older companion", { state: "unsupported", why: "This Corvex version has no session.stats yet. It comes with a Corvex update." }, "This Corvex version has no session.stats yet. It comes with a Corvex update."],
    ["a refused id", { state: "error", why: "This session has no Corvex session id." }, "This session has no Corvex session id."],
    ["nothing", undefined, "Corvex gave no statistics for this session."],
  ])("%s says why there are none", (_n, answer, why) => {
    expect(metricsOf(answer)).toEqual({ ok: false, why });
  });
});

describe("touched files and their turns", () => {
  const turn = (n: number, started: number, ended: number | null, touched: string[] = []): ReviewTurn => ({
    n,
    start: "",
    end: null,
    started,
    ended,
    files: null,
    add: null,
    del: null,
    outside: null,
    touched,
    uncertain: false,
  });
  const turns = [turn(1, Date.parse("2026-12-19T08:00:00Z"), Date.parse("2026-12-19T08:05:00Z")), turn(2, Date.parse("2026-12-19T08:10:00Z"), null, ["src/late.ts"])];

  it.each([
    ["during the first turn", { path: "/w/src/a.ts", ts: "2026-12-19T08:01:00Z" }, 1],
    ["in the turn still open", { path: "/w/src/b.ts", ts: "2026-12-19T08:30:00Z" }, 2],
    ["between turns, named by a turn", { path: "/w/src/late.ts", ts: "2026-12-19T08:07:00Z" }, 2],
    ["between turns, named by none", { path: "/w/src/c.ts", ts: "2026-12-19T08:07:00Z" }, undefined],
    ["without a time", { path: "/w/src/late.ts", ts: "" }, 2],
  ])("a touch %s belongs to turn %#", (_n, t, n) => {
    expect(turnOfTouch(turns, t, "/w/")).toBe(n);
  });

  it("reads its conversation's list from the answer, by its key", () => {
    const answer = [
      ["other", [{ path: "/x", ts: "1" }]],
      ["s", [{ path: "/w/a.ts", ts: "2026-12-19T08:01:00Z" }, { ts: "no path" }]],
    ];
    expect(touchedOf(answer, "s")).toEqual([{ path: "/w/a.ts", ts: "2026-12-19T08:01:00Z" }]);
    expect(touchedOf(answer, "missing")).toEqual([]);
    expect(touchedOf(null, "s")).toEqual([]);
  });

  it.each([
    ["/w/src/a.ts", "/w", "src/a.ts"],
    ["/w/src/a.ts", "/w/", "src/a.ts"],
    ["/wx/a.ts", "/w", "/wx/a.ts"],
    ["/elsewhere/a.ts", "", "/elsewhere/a.ts"],
  ])("%s under %j reads %s", (path, root, rel) => {
    expect(underRoot(path, root)).toBe(rel);
  });
});

describe("hand-over records", () => {
  const git = (files: number, patch: string) => ({
    root: "/w",
    branch: "feature",
    base: "b".repeat(40),
    head: "h".repeat(40),
    tree: "t".repeat(40),
    files: Array.from({ length: files }, (_, i) => ({ p: `src/file-${i}.ts`, a: i, d: 0 })),
    uncommitted: 1,
    patch,
    patch_cut: false,
  });
  const record = (g: ReturnType<typeof git>, note = "Tests pass; the docs are left.") =>
    JSON.parse(handoverRecord({ id: "ho-1", session: "s1", title: "Login", note, at: "2026-12-19T08:00:00Z", git: g }));

  it("carries the version, id, note and facts whole when they fit", () => {
    const r = record(git(2, "@@ -1 +1 @@\n-a\n+b\n"));
    expect(r).toMatchObject({ v: "cloud.handover/1", id: "ho-1", note: "Tests pass; the docs are left.", branch: "feature", patch: "@@ -1 +1 @@\n-a\n+b\n" });
    expect(r.files).toHaveLength(2);
    expect(r.files_left_out).toBeUndefined();
  });

  it.each([
    ["a long patch is left out first", 3, "x".repeat(5000), 3, false],
    ["then files from the end, counted", 200, "y".repeat(5000), undefined, false],
  ])("%s, staying within 4,000 characters", (_n, files, patch, kept, hasPatch) => {
    const text = handoverRecord({ id: "ho-1", session: "s1", title: "Login", note: "é".repeat(500), at: "", git: git(files, patch) });
    expect([...text].length).toBeLessThanOrEqual(4000);
    const r = JSON.parse(text);
    expect("patch" in r).toBe(hasPatch);
    if (kept !== undefined) expect(r.files).toHaveLength(kept);
    else expect(r.files.length + r.files_left_out).toBe(200);
  });

  it("makes ids the record check takes", () => {
    const id = handoverId(new Date("2026-12-19T08:09:10.123Z"), () => 0.5);
    expect(id).toMatch(/^[A-Za-z0-9-]{1,64}$/);
    expect(id.startsWith("ho-20261219080910-")).toBe(true);
  });
});

describe("the notable tool results", () => {
  it("lists them newest first with their one-line argument, failure and archive", () => {
    const rows = toolResultRows([
      { id: "t1", tool: "Bash", arg: "make test\n  --verbose", size: 5000, summary: "12 passed", ts: "2026-12-19T08:00:00Z", archive: null, error: false },
      "not a handle",
      { tool: "Read", arg: "no id" },
      { id: "t2", tool: "", arg: "", size: 12_345, summary: "", ts: "2026-12-19T08:01:00Z", archive: "ar-9", error: true },
    ]);
    expect(rows).toEqual([
      { id: "t2", tool: "Tool", arg: "", summary: "", size: "12k characters", failed: true, archive: "ar-9", when: "2026-12-19T08:01:00Z" },
      { id: "t1", tool: "Bash", arg: "make test", summary: "12 passed", size: "5.0k characters", failed: false, archive: null, when: "2026-12-19T08:00:00Z" },
    ]);
  });

  it("reads an answer that is not a list as none", () => {
    expect(toolResultRows(null)).toEqual([]);
    expect(toolResultRows({ id: "t1" })).toEqual([]);
  });

  it.each([
    [999, "999 characters"],
    [1000, "1.0k characters"],
    [4096, "4.1k characters"],
    [10_000, "10k characters"],
    [999_499, "999k characters"],
    [999_999, "1.0M characters"],
    [2_500_000, "2.5M characters"],
  ])("writes %d characters as %s", (n, text) => {
    expect(sizeOf(n)).toBe(text);
  });
});
