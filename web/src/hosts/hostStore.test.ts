import { expect, it } from "vitest";
import type { RecordingBridge } from "../bridge/recording";
import { withFreshBridge } from "../state/testing";
import { readLink } from "./hostStore";
import { gitTops, readBacksPending } from "./movesStore";

let bridge: RecordingBridge;
withFreshBridge((b) => (bridge = b));

it("a link that cannot be read shows as down with its sentence", async () => {
  bridge.refuse("remote_link", "No host is called build.");
  expect(await readLink("build")).toEqual({ up: false, reconnecting: false, error: "No host is called build.", since_ms: 0, rtt_ms: null, home: null });
  expect(bridge.callsOf("remote_link")).toEqual([{ alias: "build" }]);
});

it("a folder outside any checkout stands for itself among the git tops", async () => {
  bridge.on("remote_move_tops", ["/work/app", null]);
  expect(await gitTops(["/work/app/web", "/tmp/notes"])).toEqual(["/work/app", "/tmp/notes"]);
});

it("the runs waiting on the person: their list, or none with the sentence why", async () => {
  bridge.on("remote_back_pending", [{ host: "build", id: "s1", at: 5 }]);
  expect(await readBacksPending()).toEqual({ list: [{ host: "build", id: "s1", at: 5 }], failed: null });
  bridge.refuse("remote_back_pending", "The moves file could not be read.");
  expect(await readBacksPending()).toEqual({ list: [], failed: "The moves file could not be read." });
});
