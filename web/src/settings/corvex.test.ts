import { describe, expect, it } from "vitest";
import { factRows, layerRevision, localRules } from "./corvex";

describe("the companion's documents", () => {
  it("reads a status document as rows, one level of nesting flattened", () => {
    expect(factRows({ state: "ok", service: { listening: true, port: null }, list: ["a", "b"], empty: [] })).toEqual([
      ["State", "ok"],
      ["Service · listening", "yes"],
      ["Service · port", "—"],
      ["List", "a, b"],
      ["Empty", "none"],
    ]);
    expect(factRows(null)).toEqual([]);
    expect(factRows("text")).toEqual([["Answer", "text"]]);
  });

  it("finds the local rules and revisions at the top or under layers", () => {
    const layers = {
      project: { revision: "r1", rules: [{ id: "project:docs", name: "docs", match: "docs/**", action: "include", waits_for_cloud: true }] },
      personal: { revision: "r2", rules: [{ id: "personal:tmp", name: "tmp", match: "tmp/**", action: "exclude" }, "junk"] },
      cloud: { rules: [{ id: "cloud:x" }] },
    };
    // As policy_layers answers: the companion's document under "doc".
    const answer = { available: true, doc: { kind: "policies.layers", ...layers }, caps: { layers: true, change: true, history: true } };
    for (const doc of [answer, layers, { layers }]) {
      expect(layerRevision(doc, "project")).toBe("r1");
      expect(layerRevision(doc, "personal")).toBe("r2");
      expect(localRules(doc).map((r) => [r.level, r.id, r.waits_for_cloud])).toEqual([
        ["project", "project:docs", true],
        ["personal", "personal:tmp", false],
      ]);
    }
    expect(layerRevision({ project: { revision: null } }, "project")).toBeNull();
    expect(localRules(undefined)).toEqual([]);
    expect(localRules({ available: false, why: "Corvex here has no policy layers." })).toEqual([]);
  });
});
