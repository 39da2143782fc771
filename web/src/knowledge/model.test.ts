import { describe, expect, it } from "vitest";
import { anchorPreview, depths, fileOf, graphElements, pageMarkdown, relatedList, statusWord, type Fact } from "./model";

describe("the knowledge model", () => {
  it("maps a graph to drawable elements, leaving out edges to unknown nodes", () => {
    const els = graphElements({
      ok: true,
      root: "fact/a",
      nodes: [{ id: "fact/a", label: "A", kind: "" }, { id: "file:src/x.ts", label: "x.ts", kind: "file" }],
      edges: [{ from: "fact/a", to: "file:src/x.ts", rel: "describes" }, { from: "fact/a", to: "gone", rel: "mentions" }],
    });
    expect(els).toEqual([
      { data: { id: "fact/a", label: "A", kind: "", root: 1 } },
      { data: { id: "file:src/x.ts", label: "x.ts", kind: "file", root: 0 } },
      { data: { id: "e0", source: "fact/a", target: "file:src/x.ts", label: "describes" } },
    ]);
  });

  it("finds the file a node names", () => {
    expect(fileOf({ id: "file:src/x.ts", kind: "file" })).toBe("src/x.ts");
    expect(fileOf({ id: "n1", path: "lib/y.rs" })).toBe("lib/y.rs");
    expect(fileOf({ id: "fact/a", kind: "fact" })).toBeNull();
  });

  it("words a fact's standing", () => {
    const f = { status: "provisional", reason: "to verify" } as Fact;
    expect(statusWord(f)).toBe("provisional · to verify");
    expect(statusWord({ status: "verified", reason: null } as Fact)).toBe("verified");
  });

  it("lists what the root relates to, nearest first, with the way it is reached", () => {
    const list = relatedList({
      ok: true,
      root: "fact/a",
      nodes: [
        { id: "fact/a", label: "A", kind: "fact" },
        { id: "fact/c", label: "C", kind: "fact" },
        { id: "file:src/x.ts", label: "x.ts", kind: "file" },
        { id: "fact/b", label: "B", kind: "fact" },
        { id: "fact/lone", label: "Lone", kind: "fact" },
      ],
      edges: [
        { from: "fact/b", to: "file:src/x.ts", rel: "anchors" },
        { from: "fact/a", to: "file:src/x.ts", rel: "describes" },
        { from: "fact/c", to: "fact/a", rel: "cites" },
      ],
    });
    expect([...depths({ ok: true, root: "fact/a", nodes: [], edges: [{ from: "fact/c", to: "fact/a", rel: "cites" }, { from: "fact/c", to: "fact/d", rel: "cites" }] })]).toEqual([
      ["fact/a", 0],
      ["fact/c", 1],
      ["fact/d", 2],
    ]);
    expect(list).toEqual([
      { id: "file:src/x.ts", label: "x.ts", rel: "describes", path: "src/x.ts" },
      { id: "fact/c", label: "C", rel: "cites (from)", path: null },
      { id: "fact/b", label: "B", rel: "anchors (from)", path: null },
      { id: "fact/lone", label: "Lone", rel: "related", path: null },
    ]);
  });
});

describe("what the knowledge view shows of an answer", () => {
  // The anchored file's answer carries its text as "content".
  it.each([
    ["a file's text", { ok: true as const, path: "/w/api/src/x.ts", content: "export const x = 1;\n" }, { path: "/w/api/src/x.ts", text: "export const x = 1;\n" }],
    ["a file too large", { ok: false as const, path: "/w/api/big.bin", reason: "Too large to preview here. Open it instead." }, { path: "/w/api/big.bin", reason: "Too large to preview here. Open it instead.", open: true }],
    ["a file with no preview", { ok: false as const, path: "/w/api/logo.png", reason: "No preview for this file type. Open it instead." }, { path: "/w/api/logo.png", reason: "No preview for this file type. Open it instead.", open: true }],
    ["a file gone", { ok: false as const, missing: true as const, reason: "This file no longer exists." }, { path: "src/x.ts", reason: "This file no longer exists." }],
    ["a refusal before the file", { ok: false as const, reason: "folder not found" }, { path: "src/x.ts", reason: "folder not found" }],
  ])("previews %s", (_name, answer, want) => {
    expect(anchorPreview(answer, "src/x.ts")).toEqual(want);
  });

  it("draws a doc page's sections under their headings", () => {
    const section = (heading: string, level: number, text: string) => ({ id: heading, heading, level, text, anchors: [], notes: [] });
    expect(pageMarkdown([section("Overview", 1, "What it is."), section("", 1, "Untitled text."), section("Deep", 9, "- a")])).toBe(
      "## Overview\n\nWhat it is.\n\nUntitled text.\n\n###### Deep\n\n- a",
    );
  });
});
