// The tasks page as the person uses it: what was typed for one task stays
// with it, Refresh and a new pick read the task again (so the detail's notes
// are true), and a refused action on a row carries Corvex's own words.
import { afterEach, beforeEach, expect, it, vi } from "vitest";
import { render } from "solid-js/web";
import { setNative } from "../bridge";
import { RecordingBridge } from "../bridge/recording";
import type { TaskRecord } from "../bridge/commands/cloudCommands";
import { addProject } from "./places";
import { TasksView } from "./TasksView";

vi.mock("../ui/dialog", () => ({ confirm: () => Promise.resolve(true) }));

const five = { number: 5, title: "Fix the flaky login test", state: "open", priority: "normal", labels: ["ci"] } as TaskRecord;
const six = { number: 6, title: "Write the guide", state: "open", priority: "normal", labels: ["docs", "ux"] } as TaskRecord;
const caps = { ok: true, cloud: [], priorities: ["high", "normal"], priority: { cloud: "cli", local: null }, local: null };

let bridge: RecordingBridge;
beforeEach(() => {
  bridge = new RecordingBridge();
  bridge.on("task_caps", caps).on("cloud_run_caps", { ok: true, run: false });
  bridge.on("cloud_tasks", { ok: true, tasks: [five, six] }).on("local_tasks", { ok: true, tasks: [] });
  bridge.on("cloud_task_show", (a: { number: number }) => ({ ok: true, contract: "local-read/1", task: a.number === 5 ? five : six }));
  setNative(bridge);
  addProject("/w/app");
});
afterEach(() => {
  setNative(undefined);
  document.body.innerHTML = "";
});

async function page() {
  const root = document.createElement("div");
  document.body.append(root);
  const dispose = render(() => <TasksView />, root);
  await vi.waitFor(() => expect(root.querySelector("[data-testid=task-6] .task-open")).not.toBeNull());
  const q = <T extends Element = HTMLElement>(css: string) => root.querySelector<T>(css);
  const pick = async (n: number) => {
    q(`[data-testid=task-${n}] .task-open`)!.click();
    await vi.waitFor(() => expect(q("[data-testid=task-detail] h3")?.textContent).toContain(`#${n} `));
  };
  const button = (within: string, text: string) => [...root.querySelectorAll<HTMLButtonElement>(`${within} button`)].find((b) => b.textContent?.trim() === text)!;
  const shows = () => bridge.callsOf("cloud_task_show").length;
  return { root, dispose, q, pick, button, shows };
}

it("what was typed for one task is not carried to the next", async () => {
  bridge.on("task_priority", (a: { number: number }) => (a.number === 5 ? { ok: false, code: "forbidden", error: "You may not change this task." } : { ok: true, confirmed: true, task: six, priority: "normal" }));
  const v = await page();
  try {
    await v.pick(5);
    const labels = v.q<HTMLInputElement>("[aria-label=Labels]")!;
    expect(labels.value).toBe("ci");
    labels.value = "";
    labels.dispatchEvent(new InputEvent("input", { bubbles: true }));
    const prio = v.q<HTMLSelectElement>("[aria-label=Priority]")!;
    prio.value = "high";
    prio.dispatchEvent(new Event("change", { bubbles: true }));
    v.button("[data-testid=task-priority]", "Save").click();
    await vi.waitFor(() => expect(v.q("[data-testid=task-priority-said]")?.textContent).toContain("You may not change this task."));
    expect(bridge.callsOf("task_priority")[0]).toMatchObject({ number: 5, priority: "high", labels: [] });

    await v.pick(6);
    expect(v.q("[data-testid=task-priority-said]")).toBeNull();
    expect(v.q<HTMLInputElement>("[aria-label=Labels]")!.value).toBe("docs, ux");
    expect(v.q<HTMLSelectElement>("[aria-label=Priority]")!.value).toBe("normal");
    v.button("[data-testid=task-priority]", "Save").click();
    await vi.waitFor(() => expect(bridge.callsOf("task_priority")).toHaveLength(2));
    // #6's labels were not touched: none are sent, so they stay as they are.
    expect(bridge.callsOf("task_priority")[1]).toMatchObject({ number: 6, priority: "normal" });
    expect(bridge.callsOf("task_priority")[1]).not.toHaveProperty("labels");
  } finally {
    v.dispose();
  }
});

it.each([
  ["an earlier answer", { ok: true, contract: "local-read/1", task: five, stale: { age_s: 300, code: "unreachable", error: "Corvex did not answer." } }, "Not fresh: this is the task as read 5 min ago because Corvex could not be reached now (Corvex did not answer). Refresh to read it again."],
  ["an account change", { ok: false, available: false, code: "account_changed", tasks: [] }, "The signed-in account changed while the task was read. What is shown is from the list; pick the task again to read it afresh."],
] as [string, unknown, string][])("after %s, Refresh and a new pick read the task again", async (_, first, said) => {
  const v = await page();
  try {
    bridge.on("cloud_task_show", () => first);
    await v.pick(5);
    await vi.waitFor(() => expect(v.q("[data-testid=task-detail-note]")?.textContent).toBe(said));
    const before = v.shows();

    bridge.on("cloud_task_show", () => ({ ok: true, contract: "local-read/1", task: five }));
    v.button(".review-head", "Refresh").click();
    await vi.waitFor(() => expect(v.q("[data-testid=task-detail-note]")).toBeNull());
    expect(v.shows()).toBe(before + 1);

    bridge.on("cloud_task_show", () => first);
    await v.pick(5);
    await vi.waitFor(() => expect(v.q("[data-testid=task-detail-note]")?.textContent).toBe(said));
    expect(v.shows()).toBe(before + 2);
  } finally {
    v.dispose();
  }
});

it("a read in the text form does not blank the title and state the list knew", async () => {
  bridge.on("cloud_task_show", () => ({ ok: true, contract: null, task: { number: 5, title: "", goal: "Pass 100 runs in a row", acceptance: null, created_by: null, state: null } }));
  const v = await page();
  try {
    await v.pick(5);
    await vi.waitFor(() => expect(v.q("[data-testid=task-detail]")?.textContent).toContain("Pass 100 runs in a row"));
    expect(v.q("[data-testid=task-detail] h3")!.textContent).toBe("#5 Fix the flaky login test");
    expect(v.q("[data-testid=task-detail-state]")?.textContent).toBe("open");
  } finally {
    v.dispose();
  }
});

it("a refused action on a row says Corvex's own words beside the app's", async () => {
  bridge.on("task_act", { ok: false, code: "paused", error: "Task pickup is paused on this computer.", fix: "Resume it on the Tasks page.", said: "Worker mode is paused by ana@acme at 10:02" });
  const v = await page();
  try {
    v.button("[data-testid=task-6] .task-actions", "Stop…").click();
    await vi.waitFor(() => expect(v.q("[data-testid=task-6] [data-testid=task-said]")).not.toBeNull());
    expect(v.q("[data-testid=task-6] [data-testid=task-said]")!.textContent).toBe(
      "Task pickup is paused on this computer. Resume it on the Tasks page. Corvex said: “Worker mode is paused by ana@acme at 10:02”",
    );
  } finally {
    v.dispose();
  }
});

it.each([
  ["Corvex is not installed", "cor-vex was not found on this computer", "quiet", "Corvex is not installed on this computer."],
  ["the list is refused", "The team vault refused the read.", "error", "The team vault refused the read."],
])("a list not read because %s is said in the tone it deserves", async (_why, error, tone, said) => {
  bridge.on("cloud_tasks", { ok: false, tasks: [], error });
  const root = document.createElement("div");
  document.body.append(root);
  const dispose = render(() => <TasksView />, root);
  try {
    const line = () => root.querySelector("[data-testid=tasks-team]")?.querySelector("h3 + p");
    await vi.waitFor(() => expect(line()?.textContent).toBe(said));
    expect(line()!.className).toBe(tone);
  } finally {
    dispose();
  }
});
