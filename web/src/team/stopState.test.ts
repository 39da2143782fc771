import { expect, test } from "vitest";
import type { StatusCard } from "../bridge/commands/cloudCommands";
import { cloudMay, cloudStopWord } from "./stopState";

const card = (more: Partial<StatusCard>) => ({ connected: true, ...more }) as StatusCard;

test.each([
  ["the live answer says it runs", { stopped: false }, card({ team_stop_unknown: true }), "running"],
  ["not signed in", null, card({ connected: false }), "not known (not signed in)"],
  ["nothing kept yet", { stopped: null }, card({ team_stop_waiting: true, team_stop_unknown: true }), "not known yet: Corvex is waiting to hear from the team's cloud"],
  ["stale word of the cloud", { stopped: null }, card({ team_stop_unknown: true, team_stop_waiting: false }), "not known: Corvex has no fresh word from the team's cloud"],
  ["a known release", null, card({ team_stop_released: 4, team_stop_unknown: false }), "released"],
  ["fresh word, no stop", null, card({ team_stop_unknown: false, team_stop_waiting: false }), "not stopped"],
])("the cloud's stop when none is shown: %s", (_, live, c, want) => {
  expect(cloudStopWord(live, c)).toBe(want);
});

test.each([
  [{ may_stop: false, may_release: true }, false, true],
  [{ may_stop: true, may_release: false }, true, false],
  [{ may_stop: null, may_release: null }, true, true],
])("rights %o: stop %s, release %s", (rights, stop, release) => {
  expect(cloudMay(card(rights), "may_stop")).toBe(stop);
  expect(cloudMay(card(rights), "may_release")).toBe(release);
});
