import { describe, expect, it } from "vitest";
import { roleTerms } from "./roleTerms";

// Texts shaped as the built-in catalogue writes them.
const BUS_RULE =
  'Coordinate over the Corvex agent bus (ctx_agent); ask the Derar or the lead there, not the person. To reach the Derar: ctx_agent action post with to_agent "queen" (the app delivers it to her). Broadcast (no to_agent) only what every agent needs.';
const PLAN_REVIEWER =
  "You are the Plan Reviewer (stages plan and design). You judge someone else's plan (gate G1) and, below risk H, the design (gate G2): critique, then accept or reject with concrete findings.";

describe("the terms beside a role's texts", () => {
  it("explains each term once, in the order the texts use them", () => {
    const terms = roleTerms([PLAN_REVIEWER, BUS_RULE, "critique, accept or reject of the plan (G1) and, below risk H, of the design (G2)"]);
    expect(terms.map((t) => t.term)).toEqual(["gate G1", "risk H", "gate G2", "the Derar", "queen"]);
    expect(terms.find((t) => t.term === "the Derar")!.meaning).toMatch(/Orchestrator/);
    expect(terms.find((t) => t.term === "gate G1")!.meaning).toBe("a check the work must pass before it moves on: a reviewer has accepted the plan.");
  });
  it.each([
    ["a gate without words of its own", ["after gate G4"], [["gate G4", "a check the work must pass before it moves on."]]],
    ["no terms", ["You do one quick check: answer the question you were given in a few lines, with the evidence. Change nothing."], []],
    ["words that only look like terms", ["Queens of G12x and GG1 in the queenly hall"], []],
  ])("%s", (_what, texts, want) => {
    expect(roleTerms(texts).map((t) => [t.term, t.meaning])).toEqual(want);
  });
});
