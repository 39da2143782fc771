import { describe, expect, it } from "vitest";
import type { CodeFile } from "../bridge/commands/code";
import { afterSave, fromRead, indentOf, resolve, searchNotes, staleOf, treeOf, unsavedCount, visibleRows, type OpenFile } from "./model";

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
    // A file read again as binary shows a panel: the editor it had holds nothing to save.
    const binary = fromRead("/p", undefined, { path: "src/a.ts", abs: "/p/src/a.ts", mtime_ms: 2, size: 9, binary: true });
    expect(unsavedCount([binary], () => held("one\n"))).toBe(0);
  });

  it("tells an edit of another length without reading the text", () => {
    let reads = 0;
    const big = { length: 5_000_001, text: () => (reads++, "") };
    expect(unsavedCount([file()], () => big)).toBe(1);
    expect(reads).toBe(0);
  });
});

describe("a read as the editor takes it", () => {
  const lead = { path: "a.bin", abs: "/p/a.bin", mtime_ms: 5, size: 6_291_456 };
  // Every answer of `code_read`, as the native side builds it.
  it.each<[string, CodeFile, { kind: string | null; sentence?: RegExp; note?: string; readonly: boolean; base: string; why?: RegExp }]>([
    ["too large", { ...lead, too_large: true }, { kind: "too_large", sentence: /^This file is 6\.0 MiB; the editor opens files of up to 5 MiB\.$/, readonly: true, base: "" }],
    ["binary", { ...lead, size: 10, binary: true }, { kind: "binary", sentence: /binary data/, readonly: true, base: "" }],
    ["not UTF-8", { ...lead, size: 10, not_utf8: true }, { kind: "not_utf8", sentence: /not UTF-8 text/, readonly: true, base: "" }],
    ["refused, with the companion's note", { ...lead, size: 10, refused: true, note: "Secret files stay out of view." }, { kind: "refused", sentence: /Corvex does not show this file/, note: "Secret files stay out of view.", readonly: true, base: "" }],
    ["a revision too large (no size)", { path: "a.bin", too_large: true }, { kind: "too_large", sentence: /larger than the 5 MiB/, readonly: true, base: "" }],
    ["a revision that is binary", { path: "a.bin", binary: true }, { kind: "binary", sentence: /binary data/, readonly: true, base: "" }],
    ["no text and no reason", { ...lead }, { kind: "none", sentence: /without its text/, readonly: true, base: "" }],
    ["text", { ...lead, size: 4, text: "one\n", hash: "h1", via: "direct", readonly: false }, { kind: null, readonly: false, base: "h1" }],
    ["text with parts withheld", { ...lead, size: 4, text: "o…\n", hash: "h1", via: "service", readonly: true, note: "Corvex shows this file with parts withheld, so it opens read-only." }, { kind: null, readonly: true, base: "h1", why: /parts withheld/ }],
    ["text at a revision (no version token)", { path: "a.ts", text: "old\n", readonly: true, rev: "HEAD~1", eol_unknown: true }, { kind: null, readonly: true, base: "", why: /no version to save against/ }],
    ["text without a token or a read-only mark", { ...lead, size: 4, text: "one\n" }, { kind: null, readonly: true, base: "", why: /no version to save against/ }],
  ])("%s", (_, answer, want) => {
    const f = fromRead("/p", undefined, answer);
    expect(f.withheld?.kind ?? null).toBe(want.kind);
    if (want.sentence) expect(f.withheld?.sentence).toMatch(want.sentence);
    expect(f.withheld?.note).toBe(want.note);
    expect(f.readonly).toBe(want.readonly);
    expect(f.base).toBe(want.base);
    if (want.why) expect(f.readonlyWhy).toMatch(want.why);
    else expect(f.readonlyWhy).toBeUndefined();
    // Nothing without text passes for a text: it is never "" that could be saved.
    if (want.kind) expect(f.saved).toBe("");
  });

  it("knows the file on disk as read, and a save's answer as the new one", () => {
    const f = file();
    expect(f.disk).toEqual({ exists: true, mtime_ms: 1, size: 2 });
    const saved = afterSave(f, "two\n", { ok: true, path: "src/a.ts", hash: "h2", mtime_ms: 9, size: 4, via: "corvex" });
    expect(saved.disk).toEqual({ exists: true, mtime_ms: 9, size: 4 });
    expect(afterSave(f, "two\n", { ok: false, unconfirmed: true, path: "src/a.ts", hash: "h3", note: "x" }).disk).toBeUndefined();
  });
});

describe("a file changed behind its tab", () => {
  const known = (disk: OpenFile["disk"]) => ({ ...file(), disk });
  it.each<[string, OpenFile["disk"], { exists: boolean; mtime_ms?: number; size?: number }, "changed" | "gone" | undefined]>([
    ["same time and size", { exists: true, mtime_ms: 1, size: 2 }, { exists: true, mtime_ms: 1, size: 2 }, undefined],
    ["a new time", { exists: true, mtime_ms: 1, size: 2 }, { exists: true, mtime_ms: 7, size: 2 }, "changed"],
    ["a new size at the same time", { exists: true, mtime_ms: 1, size: 2 }, { exists: true, mtime_ms: 1, size: 3 }, "changed"],
    ["gone", { exists: true, mtime_ms: 1, size: 2 }, { exists: false }, "gone"],
    ["still gone after the person kept their edits", { exists: false }, { exists: false }, undefined],
    ["back again after it went", { exists: false }, { exists: true, mtime_ms: 3, size: 1 }, "changed"],
    ["unknown since a save that was not confirmed", undefined, { exists: true, mtime_ms: 3, size: 1 }, undefined],
  ])("%s", (_, disk, stat, want) => expect(staleOf(known(disk), stat)).toBe(want));
});

describe("the indent unit", () => {
  it.each<[string, string, string, string]>([
    ["a Python file of 4 spaces", "a.py", "def f():\n    if x:\n        return 1\n", "    "],
    ["a Python file of 2 spaces keeps its own", "a.py", "def f():\n  if x:\n    return 1\n", "  "],
    ["a TypeScript file of tabs", "a.ts", "function f() {\n\tif (x) {\n\t\treturn 1;\n\t}\n}\n", "\t"],
    ["a TypeScript file of 4 spaces", "a.ts", "function f() {\n    return 1;\n}\n", "    "],
    ["a new Python file: the language's 4", "a.py", "", "    "],
    ["a flat Go file: tabs", "main.go", "package main\n", "\t"],
    ["a Makefile without rules yet: tabs", "sub/Makefile", "X = 1\n", "\t"],
    ["a flat Rust file: 4", "lib.rs", "fn main() {}\n", "    "],
    ["a flat TypeScript file: 2", "a.ts", "export const a = 1;\n", "  "],
    ["a file with no extension: 2", "LICENSE", "MIT\n", "  "],
  ])("%s", (_, path, text, want) => expect(indentOf(text, path)).toBe(want));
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
