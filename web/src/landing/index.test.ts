import { describe, expect, it } from "vitest";
import type { LandState, LandingSnapshot } from "../bridge/commands/landing";
import { follow } from "../state/lands";
import { toasts } from "../state/toasts";
import { tellEnds } from "./index";

const status = (number: number, state: LandState | "gone"): LandingSnapshot => ({
  mode: "local",
  generated_at: "",
  frozen: null,
  projects: [
    {
      name: "app", forge: "github", target_branch: "main", trunk_state: "green",
      queue: state === "gone" || state === "landed" ? [] : [{ number, title: "t", state, reason: state === "refused" ? "tests failed" : null, since: null, position: 0, branch: null, held: null }],
      landed: state === "landed" ? [{ number, at: null, seconds: 60 }] : [],
      today: { landed: 0, refused: 0, reverted: 0 },
    },
  ],
});
const said = () => toasts.items.map((t) => `${t.kind}: ${t.text}`);

describe("the ends of followed changes", () => {
  it("notes what had ended before the start, then says each new end once", () => {
    follow({ number: 1, project: "app", task: "t1", asked: null });
    tellEnds(status(1, "landed")); // the first status after the start
    expect(said()).toEqual([]);

    follow({ number: 2, project: "app", task: "t2", asked: { project: "app", state: "waiting", position: 3, reason: null, since: null } });
    tellEnds(status(2, "checking"));
    expect(said()).toEqual([]);
    tellEnds(status(2, "landed"));
    tellEnds(status(2, "landed"));
    expect(said()).toEqual(["done: #2 landed in app."]);

    follow({ number: 3, project: "app", task: "t3", asked: null });
    tellEnds(status(3, "refused"));
    expect(said()).toEqual(["done: #2 landed in app.", "error: #3 failed in app: tests failed"]);
  });
});
