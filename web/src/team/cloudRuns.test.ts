import { expect, it } from "vitest";
import type { RecordingBridge } from "../bridge/recording";
import { withFreshBridge } from "../state/testing";
import { readRunCaps, readRunners, refusalOf, startRun } from "./cloudRuns";

let bridge: RecordingBridge;
withFreshBridge((b) => (bridge = b));

const run = { cwd: "/p", task: "Fix it", agent: "claude", access: "own", yes: false };

it.each([
  ["an answer that is not an object", null, { ok: false, code: "failed", error: "Corvex did not answer." }],
  ["a list", [], { ok: false, code: "failed", error: "Corvex did not answer." }],
  ["an object, as it is", { ok: false, code: "confirmation_required", details: { cost: 3 } }, { ok: false, code: "confirmation_required", details: { cost: 3 } }],
])("a run's start answered with %s", async (_, answer, read) => {
  bridge.on("cloud_run_start", answer);
  expect(await startRun(run)).toEqual(read);
  expect(bridge.callsOf("cloud_run_start")).toEqual([run]);
});

it("what Corvex offers and its runners, when refused, are answers with the sentence", async () => {
  bridge.refuse("cloud_run_caps", "Corvex is not signed in.");
  bridge.refuse("cloud_runners_list", "Corvex is not signed in.");
  expect(await readRunCaps()).toEqual({ ok: false, error: "Corvex is not signed in." });
  expect(await readRunners()).toEqual({ ok: false, code: "unknown", error: "Corvex is not signed in." });
});

it.each([
  ["a Corvex without runs", { ok: false, code: "unsupported", error: "no" }, "This Corvex does not offer runs in the cloud."],
  ["its own sentence", { ok: false, code: "quota", error: "The team's balance is spent." }, "The team's balance is spent."],
  ["only a code", { ok: false, code: "quota" }, "Corvex refused (quota)."],
  ["nothing", { ok: false }, "Corvex refused (unknown)."],
])("a refusal with %s is said", (_, answer, said) => {
  expect(refusalOf(answer)).toBe(said);
});
