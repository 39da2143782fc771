import { expect, test } from "vitest";
import type { StatusCard } from "../bridge/commands/cloudCommands";
import { metricsOn, proofOf } from "./card";

const card = (project: StatusCard["project"], more: Partial<StatusCard> = {}): StatusCard => ({ ok: true, connected: true, cloud: "https://corvex.example.com", project, ...more });

test.each([
  ["a shared vault proven for this cloud", card({ name: "app", shared: true, vault: "team/app", cloud: "https://corvex.example.com" }), { proven: true, text: "Proven for https://corvex.example.com." }],
  ["a shared vault with no proof yet", card({ name: "app", shared: true, vault: "team/app" }), { proven: false, text: "Not yet proven for the team's cloud you are signed in to." }],
  ["a vault proven for another account", card({ name: "app", shared: false, vault: null, foreign: "team/app", note: "belongs to another account" }), { proven: false, text: "Proven for another account's cloud." }],
  ["a project that is not shared", card({ name: "app", shared: false, vault: null, waiting: false, note: "" }), null],
  ["no project on the card", card(null), null],
])("the proof line of %s", (_what, c, line) => {
  expect(proofOf(c)).toEqual(line);
});

test.each([
  [{ metrics_sharing: "on" }, true],
  [{ metrics_sharing: " Enabled " }, true],
  [{ metrics_sharing: "off", metrics_team: true }, false],
  [{ metrics_sharing: null, metrics_team: true }, true],
  [{}, false],
])("host metrics read from %j: %s", (more, on) => {
  expect(metricsOn(card(null, more))).toBe(on);
});
