import { describe, expect, it } from "vitest";
import { afterSave, fromRead, resolve, searchNotes, treeOf, unsavedCount, visibleRows, type OpenFile } from "./model";

const file = (): OpenFile =>
  fromRead("/p", undefined, { path: "src/a.ts", abs: "/p/src/a.ts", mtime_ms: 1, size: 2, text: "one\n", hash: "h1", via: "direct", readonly: false });

describe("the editor's save model", () => {
  it("a saved file takes the new token and text", () => {
    const f = afterSave({ ...file(), state: "saving" }, "two\n", { ok: true, path: "src/a.ts", hash: "h2", mtime_ms: 2, size: 4, via: "corvex" });
    expect(f).toMatchObject({ base: "h2", saved: "two\n", state: "clean" });
  });

  it("a conflict keeps the old token, so nothing is ever written over the other version by accident", () => {
    const f = afterSave(file(), "two\n", { ok: false, conflict: true, path: "src/a.ts", hash: "h9" });
    expect(f.state).toBe("conflict");
    expect(f.base).toBe("h1");
    expect(f.saved).toBe("one\n");
  });

  it("an unconfirmed save is reported with its note and not taken for saved", () => {
    const f = afterSave(file(), "two\n", { ok: false, unconfirmed: true, path: "src/a.ts", hash: "h3", note: "Not confirmed: x The file may or may not be saved; the app does not send it again." });
    expect(f.state).toBe("unconfirmed");
    expect(f.note).toContain("may or may not be saved");
    expect(f.saved).toBe("one\n");
  });

  it("resolving: theirs replaces mine; mine is saved over theirs' token", () => {
    const c = { ...file(), state: "conflict" as const, theirs: { text: "theirs\n", hash: "h9" } };
    expect(resolve(c, "theirs")).toMatchObject({ file: { base: "h9", saved: "theirs\n", state: "clean" }, text: "theirs\n" });
    expect(resolve(c, "mine").file).toMatchObject({ base: "h9", state: "dirty" });
  });

  it("counts files with unsaved text or an unsettled save", () => {
    const a = file();
    const b = { ...file(), key: "b", state: "conflict" as const };
    const held = (t: string) => ({ length: t.length, text: () => t });
    expect(unsavedCount([a, b], () => undefined)).toBe(1);
    expect(unsavedCount([a, b], (k) => (k === a.key ? held("edited") : undefined))).toBe(2);
    // The same length is compared whole: "one\n" against "two\n".
    expect(unsavedCount([a], () => held("two\n"))).toBe(1);
    expect(unsavedCount([a], () => held("one\n"))).toBe(0);
  });

  it("tells an edit of another length without reading the text", () => {
    let reads = 0;
    const big = { length: 5_000_001, text: () => (reads++, "") };
    expect(unsavedCount([file()], () => big)).toBe(1);
    expect(reads).toBe(0);
  });
});

describe("the file tree", () => {
  it("builds folders first, sorted, and shows only open folders' children", () => {
    const t = treeOf(["README.md", "src/b.ts", "src/a.ts", "src/lib/c.ts", "a.txt"]);
    expect(t.children.map((c) => c.name)).toEqual(["src", "a.txt", "README.md"]);
    expect(visibleRows(t, new Set()).map((r) => r.node.path)).toEqual(["src", "a.txt", "README.md"]);
    expect(visibleRows(t, new Set(["src"])).map((r) => `${r.depth}:${r.node.path}`)).toEqual(["0:src", "1:src/lib", "1:src/a.ts", "1:src/b.ts", "0:a.txt", "0:README.md"]);
  });
});

describe("search notes", () => {
  it("drop the companion's count lines and keep what else it says", () => {
    expect(searchNotes(["12 matches in 3 files", "(1 match in 1 file)", "Found 2 symbols", "[hint] narrow it", "d.rs:0 line zero"])).toEqual(["[hint] narrow it", "d.rs:0 line zero"]);
  });
});
