import { describe, expect, it } from "vitest";
import { cleanupOutcome } from "./EndSession";
import { empty, parseDoc } from "./lifecycle";

describe("the sessions' life record", () => {
  it("starts empty from no text, and keeps what reads of a partly foreign document", () => {
    expect(parseDoc("")).toEqual(empty());
    const doc = parseDoc(JSON.stringify({ v: 1, done: [{ id: "s1", path: "/w" }, { nope: 1 }, null], snoozed: [], back: { s2: { path: "/x", at: 1 } }, rules: { keepBranch: false }, active: "x", extra: 5 }));
    expect(doc.done).toEqual([{ id: "s1", path: "/w" }]);
    expect(doc.snoozed).toEqual({});
    expect(doc.back).toEqual({ s2: { path: "/x", at: 1 } });
    expect(doc.rules).toEqual({ keepBranch: false });
    expect(doc.active).toEqual({});
    expect(doc.v).toBe(1);
  });

  it("refuses text that is not JSON, so a load error is not taken for an empty record", () => {
    expect(() => parseDoc("{")).toThrow();
  });
});

describe("what a clean-up did, in words", () => {
  const base = { freed: [], ports_note: "", removed: false, branch: "", branch_kept: false, kept: "", main: "", tip: "", made: "" };
  it.each([
    [{ ...base, removed: true, branch: "w/a", branch_kept: true }, "Removed the worktree of w/a (its branch is kept)."],
    [{ ...base, kept: "it has uncommitted changes" }, "The worktree was kept: it has uncommitted changes."],
    [base, "The session's hold on the worktree was released."],
    [{ ...base, removed: true, freed: [{ pid: 42, ports: [3000] }] }, "Removed the worktree. Stopped 42 (port 3000)."],
    [{ ...base, ports_note: "the computer has no lsof to find them" }, "The session's hold on the worktree was released. Listening processes were not looked at: the computer has no lsof to find them."],
  ])("(%#)", (c, text) => {
    expect(cleanupOutcome(c)).toBe(text);
  });
});
