import { afterEach, beforeEach, expect, it, vi } from "vitest";
import { setNative } from "../bridge";
import { RecordingBridge } from "../bridge/recording";
import { toasts } from "../state/toasts";
import type { SigninStep } from "./signin";
import { cloudEpoch, readStatusCard, setMetricsUpload, shareProject, signIn } from "./cloudActions";

vi.mock("../ui/dialog", () => ({ confirm: () => Promise.resolve(true) }));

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
  bridge.refuse("cloud_metrics_upload", "Your organization has turned metrics sharing off.");
  expect(await setMetricsUpload(true)).toBe("Your organization has turned metrics sharing off.");
  bridge.on("cloud_metrics_upload", null);
  expect(await setMetricsUpload(false)).toBeNull();
});

it.each([
  ["taken", /already holds a "\.cor-vex-id" that is not a valid identity.*Move it aside/],
  ["missing", /is not an existing folder on this computer\. Open the project from where it is now/],
  ["broad", /is too broad to share.*Share the project's own folder instead\./],
  ["inside", /lies inside a larger project.*Share that enclosing project instead\./],
  ["write: Permission denied", /could not be written into \/w\/p: Permission denied\. Check that the folder is writable/],
])("a project refused its identity (%s) is told why and what to do, never as the bare reason nor as shared", async (reason, said) => {
  bridge.on("share_identity", false).refuse("share_give_id", reason);
  const before = cloudEpoch();
  await shareProject("/w/p");
  const last = toasts.items.at(-1)!;
  expect(last.kind).toBe("error");
  expect(last.text).toMatch(said);
  expect(last.text).toContain("/w/p");
  expect(bridge.callsOf("share_give_id")).toEqual([{ root: "/w/p" }]);
  expect(cloudEpoch()).toBe(before);
});
