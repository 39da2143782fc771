import { describe, expect, it } from "vitest";
import { fileOf, graphElements, statusWord, type Fact } from "./model";

describe("the knowledge model", () => {
  it("maps a graph to drawable elements, leaving out edges to unknown nodes", () => {
    const els = graphElements({
      ok: true,
      root: "fact/a",
      nodes: [{ id: "fact/a", label: "A" }, { id: "file:src/x.ts", label: "x.ts", kind: "file" }],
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
});
