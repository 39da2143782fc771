import { expect, test } from "vitest";
import type { GatewayView } from "../bridge/commands/usage";
import { gatewayLine } from "./gateway";

const view = (over: Partial<GatewayView>): GatewayView => ({
  ok: true,
  available: true,
  state: null,
  next_step: null,
  retry_after_s: null,
  expires_at: null,
  ...over,
});

test.each([
  ["ready", view({ state: "ready" }), "ready", /^Ready: /],
  ["used up, with the way to buy more but no page to buy it on", view({ state: "stopped", next_step: "top_up" }), "held", /^Used up: .*bought from your team's Corvex account; Corvex gave this page no link to it\.$/],
  ["used up, nothing to buy", view({ state: "stopped" }), "held", /^Used up: .*balance\.$/],
  ["refused for this person", view({ state: "forbidden" }), "held", /^Refused: .*owner of the team\.$/],
  ["too many keys here", view({ state: "too_many_keys" }), "held", /^Too many sessions on this computer/],
  ["not set up", view({ available: false, state: "not_configured" }), "quiet", /^Not set up: /],
  ["not offered", view({ available: false }), "quiet", /does not offer its balance/],
  ["a state this page does not know", view({ state: "later" }), "quiet", /did not hand over a key/],
  ["the read failed", view({ ok: false, available: false }), "quiet", /could not be read\.$/],
  ["the command could not be reached", { ...view({ ok: false }), error: " The app is closing. " }, "quiet", /^The app is closing\.$/],
] as const)("%s", (_name, v, tone, text) => {
  const line = gatewayLine(v);
  expect(line.tone).toBe(tone);
  expect(line.text).toMatch(text);
});

test("Buy extra usage is said only with the page to buy it on, which the line offers", () => {
  const stopped = view({ state: "stopped", next_step: "top_up" });
  const offered = gatewayLine(stopped, "https://corvex.example/billing/top-up");
  expect(offered.text).toMatch(/ Buy extra usage to go on\.$/);
  expect(offered.buy).toBe("https://corvex.example/billing/top-up");
  const without = gatewayLine(stopped);
  expect(without.text).not.toMatch(/Buy extra usage/);
  expect(without.buy).toBeUndefined();
  expect(gatewayLine(view({ state: "stopped" }), "https://corvex.example/billing/top-up").buy).toBeUndefined();
});
