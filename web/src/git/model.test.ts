import { describe, expect, it } from "vitest";
import { branchLine, discardArgs, fileRowToward, groupFiles, rowsOf, signInHint, stateOf, traceLabel, traceView, upstreamDiffers, type GitFile, type GitRepository } from "./model";

const file = (path: string, x: string, y: string, extra: Partial<GitFile> = {}): GitFile => ({
  path, orig: null, x, y, staged: x !== "." && x !== "?", unstaged: y !== ".", untracked: x === "?", conflict: false, submodule: false, nest: false, ...extra,
});

describe("the Source Control model", () => {
  it("puts a file staged and changed again in both groups, and keeps conflicts and untracked apart", () => {
    const g = groupFiles([file("a", "M", "M"), file("b", "A", "."), file("c", ".", "M"), file("d", "?", "?"), file("e", "U", "U", { conflict: true })]);
    expect(g.staged.map((f) => f.path)).toEqual(["a", "b"]);
    expect(g.changed.map((f) => f.path)).toEqual(["a", "c"]);
    expect(g.untracked.map((f) => f.path)).toEqual(["d"]);
    expect(g.conflicts.map((f) => f.path)).toEqual(["e"]);
  });

  it("reads the index side for staged files and the worktree side for changes", () => {
    const f = file("a", "A", "D");
    expect(stateOf(f, "staged")).toEqual({ letter: "A", word: "added" });
    expect(stateOf(f, "changed")).toEqual({ letter: "D", word: "deleted" });
    expect(stateOf(file("u", "?", "?"), "changed").word).toBe("untracked");
  });

  it("sends tracked and untracked files apart when discarding", () => {
    expect(discardArgs([file("a", ".", "M"), file("n", "?", "?")])).toEqual({ paths: ["a"], untracked: ["n"] });
  });

  it.each([
    [{ head: "main", oid: "x", upstream: null, ahead: 0, behind: 0 }, "main · not published"],
    [{ head: "main", oid: "x", upstream: "origin/main", ahead: 0, behind: 0 }, "main → origin/main · up to date"],
    [{ head: "f", oid: "x", upstream: "origin/f", ahead: 2, behind: 1 }, "f → origin/f · 2 to push · 1 to pull"],
    [{ head: null, oid: "x", upstream: null, ahead: 0, behind: 0 }, "(detached) · not published"],
  ])("words the branch line (%#)", (branch, line) => {
    expect(branchLine({ branch } as GitRepository)).toBe(line);
  });
});

it.each([
  ["github", "To get started with GitHub CLI, please run:  gh auth login", 'Sign in with "gh auth login" in a terminal, then try again.'],
  ["gitlab", "ERROR: 401 Unauthorized", 'Sign in with "glab auth login" in a terminal, then try again.'],
  ["gitea", "The forge refused the sign-in (HTTP 401).", "Give git a sign-in for this forge (its credential helper or a token), then try again."],
  ["github", "a pull request for branch \"w/x\" already exists", null],
])("says how to sign in when a forge wants it (%s: %s)", (kind, failure, hint) => {
  expect(signInHint(kind, failure)).toBe(hint);
});

describe("the file list's rows", () => {
  const g = groupFiles([file("a", "M", "M"), file("c", ".", "M"), file("d", "?", "?")]);
  const shape = (rows: ReturnType<typeof rowsOf>) => rows.map((r) => (r.kind === "head" ? `[${r.group} ${r.count}]` : `${r.file.path}:${r.side}`));

  it("heads each group with files, in the order a person works through them; a folded group keeps its head", () => {
    expect(shape(rowsOf(g))).toEqual(["[staged 1]", "a:staged", "[changed 2]", "a:changed", "c:changed", "[untracked 1]", "d:changed"]);
    expect(shape(rowsOf(g, new Set(["changed"])))).toEqual(["[staged 1]", "a:staged", "[changed 2]", "[untracked 1]", "d:changed"]);
  });

  it.each([
    ["down onto a head: the file after it", 1, 2, 3],
    ["up onto a head: the file before it", 3, 2, 1],
    ["up from the first file: stays", 1, 0, 1],
    ["down past the end: stays", 6, 7, 6],
    ["from nothing chosen: the first file", -1, 0, 1],
  ])("%s", (_, from, to, want) => {
    expect(fileRowToward(rowsOf(g), from, to)).toBe(want);
  });
});


describe("a push refused for an upstream of another name", () => {
  it.each([
    ["UPSTREAM_DIFFERS:origin/main", { remote: "origin", branch: "main" }],
    ["UPSTREAM_DIFFERS:upstream/release/1.2", { remote: "upstream", branch: "release/1.2" }],
    ["  UPSTREAM_DIFFERS:origin/main\n", { remote: "origin", branch: "main" }],
    ["This branch is not published yet.", null],
    ["UPSTREAM_DIFFERS:", null],
    ["UPSTREAM_DIFFERS:origin", null],
    ["UPSTREAM_DIFFERS:origin/", null],
    ["git said UPSTREAM_DIFFERS:origin/main", null],
  ])("%j", (text, want) => {
    expect(upstreamDiffers(text)).toEqual(want);
  });
});

describe("a change trace note as shown", () => {
  it("turns a JSON note into labelled fields, lists and dates, in the note's order", () => {
    const note = JSON.stringify({ task: 42, agentSession: "s-1", files_changed: ["a.ts", "b.ts"], tests: { passed: true, count: 1200 }, signed_at: "2026-03-01T10:20:30.123Z", started_at: 1767225600, notes: [] });
    expect(traceView(note)).toEqual({
      kind: "group",
      fields: [
        { label: "Task", value: { kind: "text", text: "42" } },
        { label: "Agent session", value: { kind: "text", text: "s-1" } },
        { label: "Files changed", value: { kind: "list", items: [{ kind: "text", text: "a.ts" }, { kind: "text", text: "b.ts" }] } },
        { label: "Tests", value: { kind: "group", fields: [{ label: "Passed", value: { kind: "text", text: "yes" } }, { label: "Count", value: { kind: "text", text: "1,200" } }] } },
        { label: "Signed at", value: { kind: "text", text: "2026-03-01 10:20:30 UTC" } },
        { label: "Started at", value: { kind: "text", text: "2026-01-01 00:00:00 UTC" } },
        { label: "Notes", value: { kind: "list", items: [] } },
      ],
    });
  });

  it.each([
    ["plain text stays as written", "Made by agent x\nfor task 7\n", { kind: "text", text: "Made by agent x\nfor task 7" }],
    ["broken JSON is its text", "{not json", { kind: "text", text: "{not json" }],
    ["a JSON list is not a document of fields", "[1,2]", { kind: "text", text: "[1,2]" }],
    ["a number under a key that names no time stays a number", '{"size": 1767225600}', { kind: "group", fields: [{ label: "Size", value: { kind: "text", text: "1,767,225,600" } }] }],
  ])("%s", (_, note, want) => {
    expect(traceView(note)).toEqual(want);
  });

  it("cuts nesting deeper than six levels to its JSON", () => {
    const deep = { a: { b: { c: { d: { e: { f: { g: { h: 1 } } } } } } } };
    let v = traceView(JSON.stringify(deep));
    for (let i = 0; i < 7; i++) v = v.kind === "group" ? v.fields[0]!.value : v;
    expect(v).toEqual({ kind: "text", text: '{"h":1}' });
  });

  it.each([["snake_case_key", "Snake case key"], ["camelCaseKey", "Camel case key"], ["dotted.key-name", "Dotted key name"], ["x", "X"]])("labels %s", (key, want) => {
    expect(traceLabel(key)).toBe(want);
  });
});
