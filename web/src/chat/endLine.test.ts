import { describe, expect, test } from "vitest";
import { endLine } from "./Items";

describe("the end line of a session", () => {
  test.each([
    [null, "The session ended."],
    ["", "The session ended."],
    ["exit 1", "The session ended (exit 1)."],
    // The person's Stop is said as the sentence it is, not as a cause in brackets.
    ["You stopped this session.", "You stopped this session."],
    ["The agent has ended: out of memory!", "The agent has ended: out of memory!"],
  ])("%j reads %j", (reason, line) => {
    expect(endLine(reason)).toBe(line);
  });
});
