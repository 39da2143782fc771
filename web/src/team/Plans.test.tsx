// The team plans card as the person uses it: a release Corvex did not make
// is not said as made, and the form publishes new plans, new versions that
// replace an earlier one, decisions and many sessions, with refusals in words.
import { afterEach, beforeEach, expect, it, vi } from "vitest";
import { render } from "solid-js/web";
import { setNative } from "../bridge";
import { RecordingBridge } from "../bridge/recording";
import type { PlanBody, PlanUpdates } from "../bridge/commands/teamSign";
import { toasts } from "../state/toasts";
import { MAX_SESSIONS, Plans, planBodyOf } from "./Plans";

vi.mock("../ui/dialog", () => ({ confirm: () => Promise.resolve(true) }));

let bridge: RecordingBridge;
beforeEach(() => {
  bridge = new RecordingBridge();
  setNative(bridge);
});
afterEach(() => {
  setNative(undefined);
  document.body.innerHTML = "";
});

const updates: PlanUpdates = {
  ok: true,
  available: true,
  doc: {
    contract: "local-read/1",
    kind: "cloud.plan.updates",
    project_root: "/w/app",
    plans: [{ id: "plan_0123456789ab", title: "API", version: 3, goal: "Ship it" }],
    offers: [{ plan_id: "plan_0123456789ab", version: 3, agent_id: "a1", slot: "api", goal: "Ship the API" }],
  },
};

async function card() {
  bridge.on("plan_updates", updates).on("plan_send_offered", true);
  const root = document.createElement("div");
  document.body.append(root);
  const dispose = render(() => <Plans place={{ root: "/w/app", name: "app" } as never} />, root);
  await vi.waitFor(() => expect(root.textContent).toContain("Publish a plan…"));
  // As a person types: the field is clicked once, then each key goes to
  // whatever holds the focus, so a field drawn anew mid-word loses the rest.
  const type = (el: HTMLInputElement | HTMLTextAreaElement | HTMLSelectElement, v: string) => {
    if (el instanceof HTMLSelectElement) {
      el.value = v;
      el.dispatchEvent(new Event("change", { bubbles: true }));
      return;
    }
    el.focus();
    for (const ch of v) {
      const at = document.activeElement;
      if (!(at instanceof HTMLInputElement || at instanceof HTMLTextAreaElement)) continue;
      at.value += ch;
      at.dispatchEvent(new InputEvent("input", { bubbles: true, data: ch, inputType: "insertText" }));
    }
  };
  const button = (text: string) => Array.from(root.querySelectorAll("button")).find((b) => b.textContent?.trim() === text)!;
  const field = <T extends Element>(label: string, at = 0) => root.querySelectorAll<T & HTMLInputElement>(`[aria-label="${label}"]`)[at]!;
  return { root, dispose, type, button, field };
}

it.each([
  [{ ok: true, released: false }, "error", "Corvex did not release the directive to a1: it is no longer waiting there. The plans are read again."],
  [{ ok: false, code: "superseded", error: "a newer version of the plan is out; load it" }, "error", "The directive was not released to a1: a newer version of the plan is out; load it."],
  [{ ok: true, released: true }, "done", "Released to a1."],
])("a release answered %j is said as it went", async (answer, kind, said) => {
  const c = await card();
  try {
    bridge.on("plan_release", answer);
    c.button("Release…").click();
    await vi.waitFor(() => expect(toasts.items.at(-1)?.text).toBe(said));
    expect(toasts.items.at(-1)!.kind).toBe(kind);
  } finally {
    c.dispose();
  }
});

it("publishes a new version replacing the earlier one, with decisions and two sessions", async () => {
  const c = await card();
  try {
    bridge.on("plan_publish", { ok: true, plan_id: "plan_0123456789ab", version: 4 });
    c.button("Publish a plan…").click();
    c.type(c.field<HTMLSelectElement>("Publish as"), "plan_0123456789ab");
    c.type(c.field("Plan title"), "API");
    c.type(c.field("Plan goal"), "Ship it well");
    c.type(c.field("Team decisions"), "dec-api-style, dec-tests");
    c.type(c.field("Slot"), "api");
    c.type(c.field("Role"), "builder");
    c.type(c.field("Brief"), "Write the handlers");
    c.button("Add a session").click();
    c.type(c.field("Slot", 1), "docs");
    c.type(c.field("Role", 1), "writer");
    c.type(c.field("Brief", 1), "Write the guide");
    c.button("Publish").click();
    await vi.waitFor(() => expect(bridge.callsOf("plan_publish")).toHaveLength(1));
    const [sent] = bridge.callsOf("plan_publish") as { planId: string; supersedes: number; body: PlanBody; idempotencyKey: string }[];
    expect(sent).toMatchObject({
      projectRoot: "/w/app",
      planId: "plan_0123456789ab",
      supersedes: 3,
      body: {
        title: "API",
        goal: "Ship it well",
        decisions: ["dec-api-style", "dec-tests"],
        sessions: [
          { slot: "api", role: "builder", brief: "Write the handlers" },
          { slot: "docs", role: "writer", brief: "Write the guide" },
        ],
      },
    });
    expect(sent!.idempotencyKey).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/);
    await vi.waitFor(() => expect(toasts.items.at(-1)?.text).toBe("Published version 4 of API."));
  } finally {
    c.dispose();
  }
});

it("removing a session keeps what was typed in the others", async () => {
  const c = await card();
  try {
    bridge.on("plan_publish", { ok: true, plan_id: "plan_fedcba987654", version: 1 });
    c.button("Publish a plan…").click();
    c.type(c.field("Plan title"), "Docs");
    c.type(c.field("Plan goal"), "Write them");
    c.type(c.field("Slot"), "api");
    c.button("Add a session").click();
    c.type(c.field("Slot", 1), "docs");
    c.type(c.field("Role", 1), "writer");
    c.type(c.field("Brief", 1), "Write the guide");
    c.root.querySelector<HTMLButtonElement>("[aria-label='Remove this session']")!.click();
    expect(c.root.querySelectorAll("[data-testid=plan-session]")).toHaveLength(1);
    expect(c.field("Slot").value).toBe("docs");
    c.button("Publish").click();
    await vi.waitFor(() => expect(bridge.callsOf("plan_publish")).toHaveLength(1));
    expect((bridge.callsOf("plan_publish")[0] as { body: PlanBody }).body.sessions).toEqual([{ slot: "docs", role: "writer", brief: "Write the guide" }]);
  } finally {
    c.dispose();
  }
});

it.each([
  [{ ok: false, code: "stale_version", current_version: 7 }, "A newer version of this plan is out (version 7). The plans are read again: publish again to replace that version."],
  [{ ok: false, code: "not_installed" }, "Corvex is not installed on this computer, and team plans come through it."],
  [{ ok: false, code: "plan_exists" }, "This plan exists already. Publish it as a new version of that plan instead."],
  [{ ok: false, code: "zz_new" }, "Corvex did not publish the plan. Try again in a moment."],
])("a refused publish (%j) says why in words", async (answer, said) => {
  const c = await card();
  try {
    bridge.on("plan_publish", answer);
    c.button("Publish a plan…").click();
    c.type(c.field("Plan title"), "New");
    c.type(c.field("Plan goal"), "Do it");
    c.button("Publish").click();
    await vi.waitFor(() => expect(c.root.querySelector("[role=alert]")?.textContent).toBe(said));
    // A new plan names no plan and no version; a plan may hold no session.
    expect(bridge.callsOf("plan_publish")[0]).not.toHaveProperty("planId");
    expect((bridge.callsOf("plan_publish")[0] as { body: PlanBody }).body.sessions).toEqual([]);
  } finally {
    c.dispose();
  }
});

it("offers the team's active decisions to tick, and sends the ticked ones with those typed", async () => {
  bridge.on("decisions_read", {
    repo: null,
    review: null,
    shared: true,
    cloud: { offered: true, ok: true, doc: { decisions: [{ id: "dec-api-style", title: "One API style", status: "active" }, { id: "dec-old", title: "Old rule", status: "superseded" }] } },
  });
  const c = await card();
  try {
    bridge.on("plan_publish", { ok: true, plan_id: "plan_0123456789ab", version: 1 });
    c.button("Publish a plan…").click();
    await vi.waitFor(() => expect(c.root.querySelector("[data-testid=plan-decisions]")).not.toBeNull());
    expect([...c.root.querySelectorAll<HTMLInputElement>("[data-decision]")].map((b) => b.dataset.decision)).toEqual(["dec-api-style"]);
    c.root.querySelector<HTMLInputElement>("[data-decision=dec-api-style]")!.click();
    c.type(c.field("Plan title"), "New");
    c.type(c.field("Plan goal"), "Do it");
    c.type(c.field("Team decisions"), "dec-tests");
    c.button("Publish").click();
    await vi.waitFor(() => expect(bridge.callsOf("plan_publish")).toHaveLength(1));
    expect((bridge.callsOf("plan_publish")[0] as { body: PlanBody }).body.decisions).toEqual(["dec-api-style", "dec-tests"]);
  } finally {
    c.dispose();
  }
});

it("offers sessions up to the most a plan holds", async () => {
  const c = await card();
  try {
    c.button("Publish a plan…").click();
    for (let i = 1; i < MAX_SESSIONS; i++) c.button("Add a session").click();
    expect(c.root.querySelectorAll("[data-testid=plan-session]")).toHaveLength(MAX_SESSIONS);
    expect(c.button("Add a session")).toBeUndefined();
    expect(c.root.textContent).toContain(`A plan holds at most ${MAX_SESSIONS} sessions.`);
  } finally {
    c.dispose();
  }
});

it.each([
  ["a slot used twice", [{ slot: "api", role: "r", brief: "b" }, { slot: "api", role: "r", brief: "b" }], "", 'Two sessions share the slot "api": give each its own.'],
  ["the slot all", [{ slot: "all", role: "r", brief: "b" }], "", "Session 1's slot is not accepted"],
  ["a half-filled session", [{ slot: "api", role: "", brief: "" }], "", "Session 1 needs its slot, its role and its brief."],
  ["a decision without its prefix", [], "api-style", '"api-style" is not a decision id'],
])("the form refuses %s before sending", (_, sessions, decisions, said) => {
  const out = planBodyOf({ title: "T", goal: "G", decisions, sessions });
  expect(typeof out).toBe("string");
  expect(out as string).toContain(said);
});
