import { describe, expect, it } from "vitest";
import { packView } from "./briefPack";

describe("a sub-agent's brief", () => {
  it("shows the pack's own text and its other members as sections, not as JSON", () => {
    const v = packView(
      {
        brief: " Fix the parser's error on empty input. ",
        files: ["src/parse.ts", "src/parse.test.ts"],
        budget: { tokens: 4000, used: 1200 },
        constraints: [{ kind: "no_network", strict: true }],
        notes: [],
        extra: null,
      },
      "{…}",
    );
    expect(v.text).toBe("Fix the parser's error on empty input.");
    expect(v.sections).toEqual([
      { title: "Files", lines: ["src/parse.ts", "src/parse.test.ts"] },
      { title: "Budget", lines: ["Tokens: 4000", "Used: 1200"] },
      { title: "Constraints", lines: ["Kind: no_network · Strict: yes"] },
    ]);
    expect(v.sections.flatMap((s) => s.lines).join("\n")).not.toMatch(/[{}]/);
  });
  it.each([
    ["no JSON: the answer's text", null, " plain answer \n", { text: "plain answer", sections: [] }],
    ["a list", ["a", 2], "", { text: null, sections: [{ title: "Items", lines: ["a", "2"] }] }],
    ["a record without a text member", { step_one: "read", count: 3 }, "", { text: null, sections: [{ title: "Step one", lines: ["read"] }, { title: "Count", lines: ["3"] }] }],
  ])("%s", (_n, pack, text, want) => expect(packView(pack, text)).toEqual(want));
});
