// The team plans card reads the companion's document inside plan_updates'
// answer: its plans and the directives waiting to be released.
import { describe, expect, it } from "vitest";
import type { PlanUpdates } from "../bridge/commands/teamSign";
import { directiveRef, offersOf, plansOf, plansUnavailable } from "./Plans";

// As the native side answers it (the companion's document under "doc").
const ready: PlanUpdates = {
  ok: true,
  available: true,
  doc: {
    contract: "local-read/1",
    kind: "cloud.plan.updates",
    project_root: "/work/app",
    plans: [{ id: "plan_0123456789ab", agents: [{ agent_id: "a1", slot: "api", state: "waiting" }] }, { id: "plan_2", title: "Docs", version: 2, goal: "Write them" }],
    offers: [
      { plan_id: "plan_0123456789ab", version: 3, agent_id: "a1", slot: "api", goal: "Ship the API", brief: "Write the handlers" },
      { plan_id: "plan_2", version: 2, agent_id: "a2", goal: 7 as unknown as string },
    ],
  },
};

describe("the team plans of a project", () => {
  it("lists the plans and the whole offers of the document", () => {
    expect(plansOf(ready)).toEqual([
      { id: "plan_0123456789ab", title: "plan_0123456789ab", version: null, goal: "" },
      { id: "plan_2", title: "Docs", version: 2, goal: "Write them" },
    ]);
    expect(offersOf(ready).map((o) => [o.agent_id, o.slot, o.goal])).toEqual([["a1", "api", "Ship the API"]]);
    expect(plansUnavailable(ready)).toBe("");
  });

  it.each([
    ["not offered here", { ok: true, available: false, code: "no_project" } as PlanUpdates, "No team plans here: this place has no project folder. Open a session in a project to see its plans."],
    ["no code", { ok: true, available: false, code: null } as PlanUpdates, "No team plans here: Corvex holds none for this project, or could not say."],
    ["the project has no vault", { ok: true, available: false, code: "not_bound" } as PlanUpdates, "This project is not linked to a team vault yet. Link it with Corvex, then look again."],
    ["Corvex is missing", { ok: true, available: false, code: "not_installed" } as PlanUpdates, "Corvex is not installed on this computer, and team plans come through it."],
    ["Corvex refused for a reason of its own", { ok: true, available: false, code: "zz_new" } as PlanUpdates, "No team plans can be shown here: Corvex gave a reason this app does not know. Refresh to try again, or update the app."],
    ["a failed read", { ok: false, available: false, error: "Corvex did not answer." } as PlanUpdates, "Corvex did not answer."],
    ["the account changed during the read", { ok: false, available: false, code: "account_changed" } as PlanUpdates, "The signed-in account changed while the plans were read; look again in a moment."],
  ])("says why there are none when %s", (_name, answer, said) => {
    expect(plansUnavailable(answer)).toBe(said);
    expect(plansOf(answer)).toEqual([]);
    expect(offersOf(answer)).toEqual([]);
  });
});

describe("releasing a directive", () => {
  it.each([
    ["a single slot", { plan_id: "plan_0123456789ab", version: 3, slot: "api" }, "plan_0123456789ab:3:api"],
    ["the plan-wide directive", { plan_id: "plan_2", version: 12 }, "plan_2:12:all"],
  ])("names %s by plan, version and slot", (_name, offer, ref) => {
    expect(directiveRef(offer)).toBe(ref);
  });
});
