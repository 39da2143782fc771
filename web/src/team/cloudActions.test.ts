import { afterEach, beforeEach, expect, it } from "vitest";
import { setNative } from "../bridge";
import { RecordingBridge } from "../bridge/recording";
import type { SigninStep } from "./signin";
import { cloudEpoch, readStatusCard, setMetricsUpload, signIn } from "./cloudActions";

let bridge: RecordingBridge;
beforeEach(() => {
  bridge = new RecordingBridge();
  setNative(bridge);
});
afterEach(() => setNative(undefined));

it("a sign-in tells its lines while it is the run shown, ends with its outcome and stops listening", async () => {
  let shown = true;
  // A sign-in that went through reads the team's stop switch again too.
  bridge.on("team_stop_local", { frozen: false }).on("team_stop_live", { stopped: null }).on("cloud_status", { ok: false, error: "" });
  bridge.on("cloud_connect_start", () => {
    bridge.emit("cloud-signin-line", JSON.stringify({ event: "code", user_code: "ABCD-1234", verification_uri: "https://team.example/device" }));
    bridge.emit("cloud-signin-line", "not a document");
    bridge.emit("cloud-signin-line", { event: "connected" });
    shown = false;
    bridge.emit("cloud-signin-line", { event: "step", message: "late line of an older run" });
    return { status: 0, events: 2, stderr: "", problem: null };
  });
  const steps: SigninStep[] = [];
  const before = cloudEpoch();
  await signIn(7, "https://team.example", () => shown, (s) => steps.push(s));
  expect(steps.map((s) => [s.event, s.tone])).toEqual([
    ["code", "info"],
    ["connected", "done"],
    ["end", "done"],
  ]);
  expect(steps[0]).toMatchObject({ code: "ABCD-1234", url: "https://team.example/device" });
  expect(steps[2]?.text).toBe("You are signed in.");
  expect(bridge.callsOf("cloud_connect_start")).toEqual([{ run: 7, url: "https://team.example" }]);
  expect(cloudEpoch()).toBe(before + 1);
  expect(bridge.callsOf("team_stop_local")).toHaveLength(1);
  expect(bridge.listening("cloud-signin-line")).toBe(0);
});

it("a sign-in the native side refuses ends as its sentence, reads nothing again and stops listening", async () => {
  bridge.refuse("cloud_connect_start", "Corvex is not installed on this computer.");
  const steps: SigninStep[] = [];
  const before = cloudEpoch();
  await signIn(8, null, () => true, (s) => steps.push(s));
  expect(steps).toEqual([{ event: "end", tone: "error", text: "Corvex is not installed on this computer." }]);
  expect(bridge.callsOf("cloud_connect_start")).toEqual([{ run: 8 }]);
  expect(cloudEpoch()).toBe(before);
  expect(bridge.listening("cloud-signin-line")).toBe(0);
});

it("a status card read afresh asks past the cache, and a refused one is a card with its sentence", async () => {
  bridge.refuse("cloud_status", "The project folder is missing.");
  expect(await readStatusCard("/p", "lab", true)).toEqual({ ok: false, error: "The project folder is missing." });
  await readStatusCard(undefined, undefined, false);
  expect(bridge.callsOf("cloud_status")).toEqual([{ cwd: "/p", host: "lab", force: true }, {}]);
});

it("a refused metrics change settles as its sentence", async () => {
  bridge.refuse("cloud_metrics_upload", "Your organisation has turned metrics sharing off.");
  expect(await setMetricsUpload(true)).toBe("Your organisation has turned metrics sharing off.");
  bridge.on("cloud_metrics_upload", null);
  expect(await setMetricsUpload(false)).toBeNull();
});
