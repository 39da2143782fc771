import { describe, expect, it } from "vitest";
import type { LandingEntry } from "../bridge/commands/landing";
import { dayLine, inLine, whereLine } from "./model";

const e = (number: number, position: number | null, state: LandingEntry["state"] = "waiting"): LandingEntry => ({
  number, title: `t${number}`, state, reason: null, since: null, position, branch: null, held: null,
});

describe("the Landing queue", () => {
  it("puts changes in line by position, then the others as given", () => {
    expect(inLine([e(1, null, "landed"), e(2, 1), e(3, 0), e(4, null, "refused")]).map((x) => x.number)).toEqual([3, 2, 1, 4]);
  });

  it.each([
    [{ state: "waiting" as const, position: 0, reason: null, since: null }, "Queued, number 1 in line"],
    [{ state: "checking" as const, position: 2, reason: null, since: "10:02" }, "Testing, number 3 in line (since 10:02)"],
    [{ state: "refused" as const, position: 2, reason: "tests failed", since: null }, "Failed: tests failed"],
    [{ state: "landed" as const, position: null, reason: null, since: "09:00" }, "Landed (since 09:00)"],
  ])("says where a change stands (%#)", (x, text) => {
    expect(whereLine(x)).toBe(text);
  });

  it("words the day", () => {
    const p = { name: "p", forge: "github", target_branch: "main", trunk_state: "green", queue: [], landed: [], today: { landed: 3, refused: 1, reverted: 0 } };
    expect(dayLine(p)).toBe("Today: 3 landed, 1 failed");
  });
});
