// The task detail as the person reads it: a refused or failed read of the
// task is said (the list's record is shown instead), an earlier answer is
// marked, a priority change Corvex does not confirm is not said as done, and
// labels can be cleared.
import { afterEach, beforeEach, expect, it, vi } from "vitest";
import { render } from "solid-js/web";
import { setNative } from "../bridge";
import { RecordingBridge } from "../bridge/recording";
import type { TaskRecord } from "../bridge/commands/cloudCommands";
import { toasts } from "../state/toasts";
import { Detail } from "./TasksView";
import { setCaps } from "./taskActions";
import { capsOf } from "./taskParts";
import { updateTasks } from "./stores";
import { emptyTasks, setList } from "./tasks";

const place = { root: "/w/app", name: "app" };
const listed = { number: 12, title: "Ship the API", state: "open", priority: "normal", labels: ["ui", "docs"] } as TaskRecord;

let bridge: RecordingBridge;
beforeEach(() => {
  bridge = new RecordingBridge();
  bridge.on("cloud_run_caps", { ok: true, run: false });
  // After a change the lists are read again.
  bridge.on("cloud_tasks", { ok: true, tasks: [listed] }).on("local_tasks", { ok: true, tasks: [] });
  setNative(bridge);
  updateTasks(() => setList(emptyTasks(), "team", { cwd: place.root, host: null }, { ok: true, tasks: [listed] }));
  setCaps(capsOf({ ok: true, cloud: [], priorities: ["high", "normal"], priority: { cloud: "cli", local: null }, local: null } as never));
});
afterEach(() => {
  setNative(undefined);
  document.body.innerHTML = "";
});

function mount() {
  const root = document.createElement("div");
  document.body.append(root);
  const dispose = render(() => <Detail place={place} number={12} local={false} />, root);
  return { root, dispose, note: () => root.querySelector("[data-testid=task-detail-note]")?.textContent ?? null };
}

it.each([
  ["refused", { ok: false, code: "forbidden", error: "You may not read this vault's tasks." }, "Task #12 could not be read in full (You may not read this vault's tasks). What is shown is from the list, which may be older."],
  ["failed", { ok: false, error: "folder not found" }, "Task #12 could not be read in full (folder not found). What is shown is from the list, which may be older."],
  ["gone", { ok: true, contract: "local-read/1", task: null }, "Corvex holds no record of task #12 now. What is shown is from the list, which may be older."],
  [
    "an earlier answer",
    { ok: true, contract: "local-read/1", task: { ...listed, title: "Ship the API v2" }, stale: { age_s: 300, code: "unreachable", error: "Corvex did not answer." } },
    "Not fresh: this is the task as read 5 min ago because Corvex could not be reached now (Corvex did not answer). Refresh to read it again.",
  ],
] as [string, Record<string, unknown>, string][])("a detail read that is %s is said over the record shown", async (_, answer, said) => {
  bridge.on("cloud_task_show", answer);
  const v = mount();
  try {
    await vi.waitFor(() => expect(v.note()).toBe(said));
    expect(v.root.querySelector("h3")!.textContent).toContain(answer.task ? "Ship the API v2" : "Ship the API");
  } finally {
    v.dispose();
  }
});

it("a fresh detail says nothing about its read", async () => {
  bridge.on("cloud_task_show", { ok: true, contract: "local-read/1", task: { ...listed, goal: "All endpoints" } });
  const v = mount();
  try {
    await vi.waitFor(() => expect(v.root.textContent).toContain("All endpoints"));
    expect(v.note()).toBeNull();
  } finally {
    v.dispose();
  }
});

const save = (root: HTMLElement) => [...root.querySelectorAll("button")].find((b) => b.textContent === "Save")!.click();

it("a priority change Corvex ran but does not confirm is said so, not toasted as updated", async () => {
  bridge.on("cloud_task_show", { ok: true, contract: "local-read/1", task: listed }).on("task_priority", { ok: true, confirmed: false, task: listed, priority: "high" });
  const v = mount();
  try {
    await vi.waitFor(() => expect(v.root.querySelector("[data-testid=task-priority]")).not.toBeNull());
    const before = toasts.items.length;
    save(v.root);
    await vi.waitFor(() => expect(v.root.querySelector("[data-testid=task-priority-said]")?.textContent).toContain("so it is not confirmed. Look at the task before setting it again."));
    expect(toasts.items.slice(before).map((t) => t.text)).not.toContain("Task #12 updated.");
    // Labels not touched stay as they are: none are sent.
    expect(bridge.callsOf("task_priority")[0]).not.toHaveProperty("labels");
  } finally {
    v.dispose();
  }
});

it("emptying the labels clears them", async () => {
  bridge.on("cloud_task_show", { ok: true, contract: "local-read/1", task: listed }).on("task_priority", { ok: true, confirmed: true, task: { ...listed, labels: [] }, priority: "normal" });
  const v = mount();
  try {
    await vi.waitFor(() => expect(v.root.querySelector<HTMLInputElement>("[aria-label=Labels]")?.value).toBe("ui, docs"));
    const box = v.root.querySelector<HTMLInputElement>("[aria-label=Labels]")!;
    box.value = "";
    box.dispatchEvent(new InputEvent("input", { bubbles: true }));
    expect(box.value).toBe("");
    save(v.root);
    await vi.waitFor(() => expect(bridge.callsOf("task_priority")).toHaveLength(1));
    expect(bridge.callsOf("task_priority")[0]).toMatchObject({ number: 12, labels: [] });
    await vi.waitFor(() => expect(toasts.items.at(-1)?.text).toBe("Task #12 updated."));
  } finally {
    v.dispose();
  }
});
