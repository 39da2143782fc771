import { describe, expect, it } from "vitest";
import type { FileChange, FileView } from "./model";
import { diffable, nextUndecided, rejectable, rejectionMessage, sideKind, turnCounts } from "./model";

const change = (path: string, own = true, extra: Partial<FileChange> = {}): FileChange => ({
  path, status: "M", add: 1, del: 0, binary: false, special: false, own, ...extra,
});
const view = (before: FileView["before"], after: FileView["after"], hidden?: string): FileView => ({
  own: true, ended: true, special: false, unchanged_since: true, abs: "/r/a", before, after, ...(hidden ? { hidden } : {}),
});

describe("the review's model", () => {
  it.each([
    [null, "absent"],
    [{ text: "x" }, "text"],
    [{ binary: true as const, size: 3 }, "binary"],
    [{ too_large: true as const, size: 3_000_000 }, "too_large"],
  ])("tells a side's kind: %j is %s", (side, kind) => {
    expect(sideKind(side)).toBe(kind);
  });

  it.each([
    [view({ text: "a" }, { text: "b" }), true, ""],
    [view(null, { text: "b" }), true, ""],
    [view({ text: "a" }, { binary: true, size: 9 }), false, "binary"],
    [view({ too_large: true, size: 3e6 }, { text: "b" }), false, "too large"],
    [view(null, null, "Corvex does not show this file in this project — accept or reject it as a whole."), false, "Corvex does not show"],
  ])("shows a line diff only for text on both sides (%#)", (v, ok, why) => {
    const d = diffable(v);
    expect(d.ok).toBe(ok);
    if (!d.ok) expect(d.why).toContain(why);
  });

  it("moves on to the next undecided file of the agent's own, wrapping around", () => {
    const files = [change("a"), change("b", false), change("c"), change("d")];
    const decided = new Set(["c"]);
    expect(nextUndecided(files, (p) => decided.has(p), "a")).toBe("d");
    expect(nextUndecided(files, (p) => decided.has(p), "d")).toBe("a");
    decided.add("a").add("d");
    expect(nextUndecided(files, (p) => decided.has(p), "a")).toBeUndefined();
  });

  it("never offers to take back a change the agent did not make, or a link", () => {
    expect(rejectable(change("a"))).toBe(true);
    expect(rejectable(change("a", false))).toBe(false);
    expect(rejectable(change("a", true, { special: true }))).toBe(false);
  });

  it("tells the agent each file it must not change again", () => {
    const text = rejectionMessage(["src/a.ts", "b.md"], 3);
    expect(text).toContain("turn 3");
    expect(text).toContain("- src/a.ts\n- b.md");
    expect(rejectionMessage(["x"], 1)).toContain("this file");
  });

  it("words a turn's counts, outside changes included", () => {
    const t = { n: 2, start: "a", end: "b", started: 1, ended: 2, files: 1, add: 4, del: 2, outside: 3, touched: [], uncertain: false };
    expect(turnCounts(t)).toBe("1 file +4 −2, 3 outside");
    expect(turnCounts({ ...t, files: null })).toBe("");
  });
});
