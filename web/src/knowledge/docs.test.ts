import { describe, expect, it } from "vitest";
import type { DocSection, FileView } from "../bridge/commands/knowledge";
import { anchorRows, docFilePreview, docsNotices, noteRows, projectFileOf } from "./model";

describe("links in a doc page", () => {
  it.each([
    ["src/main.ts", "src/main.ts"],
    ["./docs/a%20b.md#part", "docs/a b.md"],
    ["README.md?plain=1", "README.md"],
    ["https://example.invalid/x", null],
    ["mailto:a@example.invalid", null],
    ["corvex://localhost/index.html", null],
    ["/index.html?again", null],
    ["#section", null],
    ["../outside.txt", null],
    ["docs/../../x", null],
    ["%E0%A4%A", null],
    ["  ", null],
  ])("%s names the project file %s", (href, path) => {
    expect(projectFileOf(href)).toBe(path);
  });
});

describe("the preview of a file a page names", () => {
  const view = (kind: FileView["kind"], over: Partial<FileView> = {}): FileView => ({ kind, mime: "", content: "", size: 0, ...over });
  it("shows text as text and an image as a data address", () => {
    expect(docFilePreview("a.ts", view("text", { content: "let a = 1;", size: 10 }))).toEqual({ path: "a.ts", text: "let a = 1;", size: 10 });
    expect(docFilePreview("p.png", view("image", { mime: "image/png", content: "iVBOR", size: 5 }))).toEqual({ path: "p.png", image: "data:image/png;base64,iVBOR", size: 5 });
  });
  it.each([
    [view("binary", { size: 2048 }), /binary file of 2\.0 KB/],
    [view("too_large", { size: 30 * 1024 * 1024 }), /too large to preview \(30\.0 MB\)/],
    [view("missing"), /not in the project/],
    [view("dir"), /folder of the project/],
  ])("says why there is nothing to show for %o", (v, said) => {
    const p = docFilePreview("x", v);
    expect("sentence" in p && p.sentence).toMatch(said);
  });
  it("marks a folder so Files can be offered", () => {
    expect(docFilePreview("src", view("dir"))).toMatchObject({ folder: true });
    expect(docFilePreview("src", view("missing"))).not.toHaveProperty("folder");
  });
});

describe("what a docs answer says beside its pages", () => {
  it.each([
    [{}, []],
    [{ needs_update: true }, [true]],
    [{ code: "not_synced" }, [false]],
    [{ code: "no_vault", local: "needs_update" as const }, [true]],
    [{ code: "no_vault", local: "unavailable" as const, local_reason: "no docs folder" }, [false]],
    [{ code: "no_vault", local: "unavailable" as const }, []],
    [{ needs_update: false, code: "not_synced", local: "needs_update" as const }, [false, true]],
  ])("%o gives notices offering an update: %o", (answer, updates) => {
    expect(docsNotices(answer).map((n) => n.update)).toEqual(updates);
  });
  it("says local docs were never synced, and why local docs could not be read", () => {
    expect(docsNotices({ code: "not_synced" })[0]!.sentence).toMatch(/never synced/);
    expect(docsNotices({ local: "unavailable", local_reason: "no docs folder" })[0]!.sentence).toContain("no docs folder");
  });
});

describe("a page's anchors and notes", () => {
  const section = (heading: string, anchors: Record<string, unknown>[], notes: Record<string, unknown>[] = []): DocSection => ({ id: heading, heading, level: 2, text: "", anchors, notes });
  it("lists each anchor once, with the file it names", () => {
    const a = { kind: "file", path: "src/a.ts", symbol: "run", line: 4, state: "to_verify" };
    const rows = anchorRows({
      anchors: [{ kind: "symbol", path: "", symbol: "Thing", line: null, state: "fresh" }],
      sections: [section("One", [a]), section("Two", [{ ...a }, { kind: "url", path: "https://example.invalid", state: "gone" }, { kind: "dir", path: "src/", state: "fresh" }])],
    });
    expect(rows).toEqual([
      { path: "", label: "Thing", state: "fresh", file: null },
      { path: "src/a.ts", label: "src/a.ts · run line 4", state: "to_verify", file: "src/a.ts" },
      { path: "https://example.invalid", label: "https://example.invalid", state: "gone", file: null },
      { path: "src/", label: "src/", state: "fresh", file: "src/" },
    ]);
  });
  it("lists notes open first, with author, time and section", () => {
    const rows = noteRows({
      notes: [{ id: "n0", body: "Resolved one", state: "resolved", author: null, at: null }],
      sections: [section("Setup", [], [{ id: "n1", body: "Still open", state: "open", author: "ana", at: "2026-12-01" }, { id: "n2", body: "", state: "open" }])],
    });
    expect(rows).toEqual([
      { id: "n1", body: "Still open", open: true, by: "ana · 2026-12-01", section: "Setup" },
      { id: "n0", body: "Resolved one", open: false, by: "", section: null },
    ]);
  });
});
