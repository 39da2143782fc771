import { describe, expect, it } from "vitest";
import type { IntelCaps } from "../bridge/commands/gateway";
import { factArgs, relateArgs, writeSaid, writeUnavailable } from "./writes";

const caps = (knowledge: Record<string, unknown>, service = true): IntelCaps => ({
  service,
  local_read: service,
  version: null,
  tools: null,
  knowledge,
  policies: false,
  policy_layers: false,
  providers: false,
  provider_check: false,
});

describe("changing the project's knowledge", () => {
  it.each([
    ["no confidence", "", { category: "decision", key: "db", value: "Postgres." }],
    ["a confidence of 0", "0", { category: "decision", key: "db", value: "Postgres.", confidence: 0 }],
    ["a confidence of 1", "1", { category: "decision", key: "db", value: "Postgres.", confidence: 1 }],
    ["a fraction", " .75 ", { category: "decision", key: "db", value: "Postgres.", confidence: 0.75 }],
  ])("sends a fact with %s, trimmed", (_what, confidence, args) => {
    expect(factArgs({ category: " decision ", key: "db ", value: " Postgres. ", confidence })).toEqual({ args });
  });

  it.each(["1.5", "-0.1", "high", "1e-1"])("refuses a confidence of %s instead of letting it be dropped", (confidence) => {
    expect(factArgs({ category: "decision", key: "db", value: "Postgres.", confidence })).toEqual({ refused: "Confidence is a number from 0 to 1." });
  });

  it("relates two entries by their names", () => {
    expect(relateArgs("decision/db", "depends_on", " architecture/store ")).toEqual({ from: "decision/db", to: "architecture/store", relation: "depends_on" });
  });

  it.each([
    ["the summary still unknown", undefined, "relate", undefined, null],
    ["a project on another computer", caps({ relate: "socket" }), "relate", "box", "Facts are changed through the Corvex on this computer; this project is on another computer."],
    ["no companion", caps({}, false), "remember", undefined, "Corvex is not installed on this computer, so facts cannot be changed here."],
    ["no way to relate", caps({ remember: "tool", edit: "tool", relate: null, remove: "tool" }), "relate", undefined, "Relating facts is not offered by the Corvex on this computer."],
    ["no way to relate known before the service answered", { ...caps({ remember: "tool", edit: "tool", relate: null, remove: "tool" }), local_read: false }, "relate", undefined, null],
    ["the knowledge tool", caps({ remember: "tool" }), "remember", undefined, null],
    ["the knowledge route", caps({ relate: "socket" }), "relate", undefined, null],
    ["a way not named", caps({ remove: "carrier pigeon" }), "remove", undefined, "Removing facts is not offered by the Corvex on this computer."],
  ] as const)("says when an action is not available: %s", (_what, c, verb, host, said) => {
    expect(writeUnavailable(c, verb, host)).toBe(said);
  });

  it.each([
    ["a confirmed change", { confirmed: true, message: "Remembered decision/db." }, { sentence: "Remembered decision/db.", confirmed: true }],
    ["the companion's own unconfirmed sentence", { confirmed: false, message: "Corvex did not confirm it; the list shows whether it was saved." }, { sentence: "Corvex did not confirm it; the list shows whether it was saved.", confirmed: false }],
    ["another unconfirmed sentence", { confirmed: false, message: "Sent." }, { sentence: "Sent. Corvex did not confirm it; the list shows whether it was saved.", confirmed: false }],
    ["no sentence at all", { confirmed: false, message: null }, { sentence: "Corvex did not confirm it; the list shows whether it was saved.", confirmed: false }],
  ])("says what happened after %s", (_what, answer, said) => {
    expect(writeSaid(answer)).toEqual(said);
  });
});
