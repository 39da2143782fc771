import { expect, it } from "vitest";
import type { RecordingBridge } from "../bridge/recording";
import { withFreshBridge } from "../state/testing";
import { askToLand, readLandingStatus, setLandingSource } from "./store";

let bridge: RecordingBridge;
withFreshBridge((b) => (bridge = b));

it("a status landing refuses is an answer that says why", async () => {
  bridge.refuse("landing_status", "Landing is not installed.");
  expect(await readLandingStatus()).toEqual({ ok: false, present: true, source: null, status: null, error: "Landing is not installed." });
});

it.each([
  ["the team's service with its token", "https://land.example", "LAND_TOKEN", { url: "https://land.example", tokenEnv: "LAND_TOKEN" }],
  ["only an address", "https://land.example", "", { url: "https://land.example" }],
  ["nothing", "", "", {}],
])("a source set to %s sends only the fields given", async (_, url, tokenEnv, sent) => {
  await setLandingSource(url, tokenEnv);
  expect(bridge.callsOf("landing_source_set")).toEqual([sent]);
});

it.each([
  ["a page and a branch", { branch: "fix", url: "https://forge.example/pr/7" }, { branch: "fix", url: "https://forge.example/pr/7" }],
  ["neither", { branch: "", url: "" }, {}],
])("a land asked with %s", async (_, given, sent) => {
  await askToLand({ task: "land-7", number: 7, headSha: "a".repeat(40), ...given });
  expect(bridge.callsOf("weave_land")).toEqual([{ task: "land-7", number: 7, headSha: "a".repeat(40), ...sent }]);
});
