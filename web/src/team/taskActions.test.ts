import { describe, expect, it } from "vitest";
import { RecordingBridge } from "../bridge/recording";
import { toasts } from "../state/toasts";
import { bringTasks, proposeTask, resumePickup } from "./taskActions";
import { withFreshBridge } from "../state/testing";

let bridge: RecordingBridge;
withFreshBridge((b) => (bridge = b));

const said = () => toasts.items.map((t) => [t.kind, t.text]);
const here = { root: "/p", name: "p" };
const onHost = { root: "/srv/p", host: "lab", name: "p" };
const fields = { title: "Fix the login wait", acceptance: "The test passes 100 times" };

describe("proposing a task", () => {
  it.each([
    ["kept on this computer", here, true, {}, ["local_task_propose"], null, "Task 3 is proposed here."],
    ["signed", here, false, { task_propose_signed: { ok: true, signed: true } }, ["task_propose_signed"], null, "Proposed (signed): Fix the login wait"],
    ["taken unsigned by the signed path", here, false, { task_propose_signed: { ok: true, signed: false } }, ["task_propose_signed"], null, "Proposed: Fix the login wait"],
    ["where no signed proposal is offered", here, false, { task_propose_signed: { ok: false, code: "not_offered" } }, ["task_propose_signed", "cloud_task_propose"], null, "Task 3 is proposed to the team."],
    ["where the signed path fails outright", here, false, { task_propose_signed: () => { throw "no key"; } }, ["task_propose_signed", "cloud_task_propose"], null, "Task 3 is proposed to the team."],
    ["on a host, never signed", onHost, false, {}, ["cloud_task_propose"], null, "Task 3 is proposed to the team."],
    ["refused by the team", here, false, { task_propose_signed: { ok: false, code: "not_member", error: "" } }, ["task_propose_signed"], "The team did not take the proposal (not_member).", null],
  ] as const)("%s", async (_, place, keep, answers, calls, refused, toast) => {
    bridge.on("local_task_propose", "Task 3 is proposed here.").on("cloud_task_propose", "Task 3 is proposed to the team.");
    for (const [name, a] of Object.entries(answers)) bridge.on(name, a);
    expect(await proposeTask(place, fields, keep)).toBe(refused);
    expect(bridge.calls.map((c) => c.name)).toEqual(calls);
    expect(said()).toEqual(toast ? [["done", toast]] : []);
  });

  it("a refused proposal settles as its sentence and says nothing else", async () => {
    bridge.refuse("cloud_task_propose", "The project has no vault.");
    expect(await proposeTask(onHost, fields, false)).toBe("The project has no vault.");
    expect(bridge.callsOf("cloud_task_propose")).toEqual([{ cwd: "/srv/p", host: "lab", ...fields }]);
    expect(said()).toEqual([]);
  });
});

it("resuming task pickup says why it did not, and reads again only when the companion answered", async () => {
  bridge.on("worker_resume", { ok: false });
  expect(await resumePickup()).toEqual({ said: "Task pickup did not resume.", answered: true });
  bridge.on("worker_resume", { ok: true });
  expect(await resumePickup()).toEqual({ said: "", answered: true });
  bridge.refuse("worker_resume", "Corvex is not running.");
  expect(await resumePickup()).toEqual({ said: "Corvex is not running.", answered: false });
  expect(said()).toEqual([["done", "Task pickup resumed."]]);
});

it("bringing local tasks in says each outcome as a toast", async () => {
  bridge.on("task_bring", { ok: false });
  expect(await bringTasks(onHost, "#team")).toBe(true);
  bridge.on("task_bring", { ok: true });
  expect(await bringTasks(onHost, "#team")).toBe(true);
  bridge.refuse("task_bring", "The vault is gone.");
  expect(await bringTasks(onHost, "#team")).toBe(false);
  expect(said()).toEqual([
    ["error", "The tasks were not brought in."],
    ["done", "This computer's tasks are now in #team."],
    ["error", "The vault is gone."],
  ]);
  expect(bridge.callsOf("task_bring")[0]).toEqual({ cwd: "/srv/p", vault: "#team", host: "lab" });
});
