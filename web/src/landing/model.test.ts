import { describe, expect, it } from "vitest";
import type { LandingEntry } from "../bridge/commands/landing";
import { taskName } from "../state/lands";
import { dayLine, inLine, locate, settled, whereLine, when } from "./model";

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
    [{ state: "landed" as const, position: null, reason: null, since: "09:00" }, "Landed at 09:00"],
  ])("says where a change stands (%#)", (x, text) => {
    expect(whereLine(x)).toBe(text);
  });

  it("words the day", () => {
    const p = { name: "p", forge: "github", target_branch: "main", trunk_state: "green", queue: [], landed: [], today: { landed: 3, refused: 1, reverted: 0 } };
    expect(dayLine(p)).toBe("Today: 3 landed, 1 failed");
  });
});

describe("following a change", () => {
  const project = (name: string, queue: LandingEntry[], landed: { number: number; at: string | null; seconds: number | null }[] = []) => ({
    name, forge: "github", target_branch: "main", trunk_state: "green", queue, landed, today: { landed: 0, refused: 0, reverted: 0 },
  });
  it("finds it in a queue, then among the landed, narrowed by project", () => {
    const status = { projects: [project("web", [e(42, 3)]), project("app", [{ ...e(42, 1, "checking"), reason: "tests running" }], [{ number: 7, at: "11:00", seconds: 60 }])] };
    expect(locate(status, 42)).toEqual({ project: "web", state: "waiting", position: 3, reason: null, since: null, title: "t42" });
    expect(locate(status, 42, "APP")).toEqual({ project: "app", state: "checking", position: 1, reason: "tests running", since: null, title: "t42" });
    expect(locate(status, 7)).toEqual({ project: "app", state: "landed", position: null, reason: null, since: "11:00" });
    expect(locate(status, 8)).toBeNull();
    expect(locate(null, 8)).toBeNull();
    // A decided change keeps no place in line.
    expect(locate({ projects: [project("p", [e(9, 4, "refused")])] }, 9)?.position).toBeNull();
  });

  it.each([
    ["landed", true], ["refused", true], ["reverted", true], ["waiting", false], ["checking", false], ["landing", false],
  ] as const)("knows when %s is the end", (state, end) => {
    expect(settled(state)).toBe(end);
  });

  it.each([
    ["s-1a2b", "s-1a2b"],
    ["Fix the login!", "Fix-the-login"],
    ["  ünïcode / slashes  ", "n-code-slashes"],
  ])("names a task as Landing accepts it (%s)", (text, name) => {
    expect(taskName(text)).toBe(name);
  });
});

it("reads the status's times as clock times", () => {
  const now = new Date(2026, 11, 19, 15, 0);
  expect(when(new Date(2026, 11, 19, 11, 9, 30).toISOString(), now)).toBe("11:09");
  expect(when(new Date(2026, 11, 18, 23, 5).toISOString(), now)).toBe("2026-12-18 23:05");
  expect(when("10:30", now)).toBe("10:30");
  expect(when("2026-13-99Tnonsense", now)).toBe("2026-13-99Tnonsense");
  expect(when(null, now)).toBe("");
});
