// Stopping and releasing the team reach this computer, its hosts and the
// team's cloud at once; each place's answer, or refusal, lands in the store.
import { expect, it } from "vitest";
import type { StatusCard } from "../bridge/commands/cloudCommands";
import type { RecordingBridge } from "../bridge/recording";
import { withFreshBridge } from "../state/testing";
import { NO_RELEASE_RIGHT, NO_STOP_RIGHT, patchStop, releaseStop, stopTeam, stopView } from "./stop";

let bridge: RecordingBridge;
withFreshBridge((b) => {
  bridge = b;
  patchStop({ local: null, localError: null, hosts: {}, live: null, card: null, lastCloud: null });
});

const frozen = { v: 1, since: "2026-12-28T06:00:00Z", source: "person", reason: "Bad deploy", by: "me" };
const card = (rights: Partial<StatusCard>) => ({ org_slug: "acme", web_url: "https://cloud.example/acme", ...rights }) as StatusCard;

it("a stop freezes here and on the hosts, and stops the cloud on its page", async () => {
  patchStop({ card: card({}) });
  bridge.on("team_stop_freeze", { frozen, hosts: { build: "frozen" } });
  bridge.on("team_stop_cloud", { cloud: "step-up", url: "https://cloud.example/confirm" });
  await stopTeam("Bad deploy", ["build"]);
  expect(bridge.callsOf("team_stop_freeze")).toEqual([{ reason: "Bad deploy", hosts: ["build"] }]);
  expect(bridge.callsOf("team_stop_cloud")).toEqual([{ reason: "Bad deploy", web: "https://cloud.example/acme" }]);
  expect(stopView()).toMatchObject({ local: frozen, hosts: { build: "frozen" }, localError: null, lastCloud: { cloud: "step-up", url: "https://cloud.example/confirm" } });
});

it("without the right to stop the cloud, only this computer stops and it says why", async () => {
  patchStop({ card: card({ may_stop: false }) });
  bridge.on("team_stop_freeze", { frozen, hosts: {} });
  await stopTeam("Bad deploy", []);
  expect(bridge.callsOf("team_stop_freeze")).toEqual([{ reason: "Bad deploy" }]);
  expect(bridge.callsOf("team_stop_cloud")).toEqual([]);
  expect(stopView().lastCloud).toEqual({ cloud: "refused", why: NO_STOP_RIGHT });
});

it("refusals of both places are their sentences", async () => {
  bridge.refuse("team_stop_freeze", "The stop file could not be written.");
  bridge.refuse("team_stop_cloud", "The team's cloud did not answer.");
  await stopTeam("Bad deploy", []);
  expect(stopView()).toMatchObject({ localError: "The stop file could not be written.", lastCloud: { cloud: "unreachable", why: "The team's cloud did not answer." } });
});

it.each([
  ["signed in with the right", card({}), [{ slug: "acme", web: "https://cloud.example/acme" }], { cloud: "confirmed", since: null, generation: 3 }],
  ["without the right to release", card({ may_release: false }), [], { cloud: "refused", why: NO_RELEASE_RIGHT }],
  ["not signed in to a team", null, [], null],
])("a release, %s, thaws here and asks the cloud only when it may", async (_, c, released, lastCloud) => {
  patchStop({ card: c, local: frozen });
  bridge.on("team_stop_thaw", { frozen: null, hosts: { build: "thawed" } });
  bridge.on("team_stop_cloud_release", { cloud: "confirmed", since: null, generation: 3 });
  await releaseStop(c?.org_slug ?? null, ["build"]);
  expect(bridge.callsOf("team_stop_thaw")).toEqual([{ hosts: ["build"] }]);
  expect(bridge.callsOf("team_stop_cloud_release")).toEqual(released);
  expect(stopView()).toMatchObject({ local: null, hosts: { build: "thawed" }, lastCloud });
});

it("a refused thaw and a refused cloud release are said where the stop is shown", async () => {
  patchStop({ card: card({}), local: frozen });
  bridge.refuse("team_stop_thaw", "The host build did not answer.");
  bridge.refuse("team_stop_cloud_release", "Your sign-in has expired.");
  await releaseStop("acme", []);
  expect(stopView()).toMatchObject({ local: frozen, localError: "The host build did not answer.", lastCloud: { cloud: "refused", why: "Your sign-in has expired." } });
});
