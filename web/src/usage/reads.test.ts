import { afterEach, beforeEach, expect, it } from "vitest";
import { setNative } from "../bridge";
import { RecordingBridge } from "../bridge/recording";
import { exportEvidence, readAudit, readCredit, readMonth, verifyEvidence } from "./reads";

let bridge: RecordingBridge;
beforeEach(() => {
  bridge = new RecordingBridge();
  setNative(bridge);
});
afterEach(() => setNative(undefined));

it.each([
  ["model credit", "model_credit", readCredit],
  ["the exchange audit", "exchange_audit", readAudit],
] as const)("a read of %s the native side refuses is a document with its sentence", async (_, command, read) => {
  bridge.refuse(command, "Corvex is not running.");
  expect(await read()).toEqual({ ok: false, error: "Corvex is not running." });
});

it("a refused month of savings keeps the month asked, with nothing counted", async () => {
  bridge.refuse("savings_month", "Corvex is not running.");
  expect(await readMonth("2026-12", "2026-12-28")).toMatchObject({ ok: false, error: "Corvex is not running.", month: "2026-12", days: [], saved: 0 });
  expect(bridge.callsOf("savings_month")).toEqual([{ month: "2026-12", today: "2026-12-28" }]);
});

it("a refused verification or export settles as its sentence", async () => {
  bridge.refuse("cv_verify", "Corvex gave no verification document.").refuse("cv_export", "Choose a folder that exists.");
  expect(await verifyEvidence()).toEqual({ error: "Corvex gave no verification document." });
  expect(await exportEvidence("/nowhere", "evidence-1")).toEqual({ error: "Choose a folder that exists." });
  expect(bridge.callsOf("cv_export")).toEqual([{ parent: "/nowhere", name: "evidence-1" }]);
});
