// The Landing view against the recording bridge: what the poller sends wins
// over an answer that was read before it.
import { afterEach, beforeEach, expect, test } from "vitest";
import { render } from "solid-js/web";
import { setNative } from "../bridge";
import { RecordingBridge } from "../bridge/recording";
import type { LandingAnswer } from "../bridge/commands/landing";
import { LandingView } from "./LandingView";

let bridge: RecordingBridge;
let root: HTMLDivElement;
let dispose: () => void;

const answer = (frozen: boolean): LandingAnswer => ({
  ok: true,
  present: true,
  source: "local",
  status: { mode: "local", generated_at: "2026-12-19T10:00:00Z", projects: [], frozen: frozen ? { since: null, source: "local", reason: "release 2.4 is being cut", generation: null } : null },
});

beforeEach(() => {
  bridge = new RecordingBridge();
  bridge.on("landing_source", { source: "local" });
  setNative(bridge);
  root = document.createElement("div");
  document.body.append(root);
});

afterEach(() => {
  dispose();
  root.remove();
  setNative(undefined);
});

const settled = async () => {
  for (let i = 0; i < 5; i++) await new Promise((r) => setTimeout(r, 0));
};

test("a status the poller sends while the view's own read is under way is not undone by that read's older answer", async () => {
  let release: (a: LandingAnswer) => void = () => undefined;
  bridge.on("landing_status", () => new Promise<LandingAnswer>((r) => (release = r)));
  dispose = render(() => <LandingView />, root);
  await settled();
  expect(bridge.callsOf("landing_status")).toHaveLength(1);
  bridge.emit("landing-status", answer(true));
  await settled();
  expect(root.querySelector(".frozen")?.textContent).toContain("release 2.4 is being cut");
  release(answer(false));
  await settled();
  expect(root.querySelector(".frozen")?.textContent).toContain("release 2.4 is being cut");
});

test("the view's own read is shown when nothing came meanwhile, and the poller's next status replaces it", async () => {
  bridge.on("landing_status", answer(false));
  dispose = render(() => <LandingView />, root);
  await settled();
  expect(root.textContent).toContain("Landing serves no project yet.");
  expect(root.querySelector(".frozen")).toBeNull();
  bridge.emit("landing-status", answer(true));
  await settled();
  expect(root.querySelector(".frozen")?.textContent).toContain("release 2.4 is being cut");
});
