import { afterEach, beforeEach, expect, test } from "vitest";
import { setNative } from "../bridge";
import { RecordingBridge } from "../bridge/recording";
import type { UsageDoc } from "../bridge/commands/usage";
import { takeReading } from "./recorder";

let bridge: RecordingBridge;
let state: Record<string, unknown>;

beforeEach(() => {
  bridge = new RecordingBridge();
  state = { kept_by_another_view: { open: ["a"] } };
  bridge.on("logbook_state_load", () => state);
  bridge.on("logbook_state_save", (args: { value: Record<string, unknown> }) => {
    state = args.value;
    return null;
  });
  setNative(bridge);
});

afterEach(() => setNative(undefined));

const usage = (used: number): UsageDoc => ({ ok: true, available: true, quotas: [{ resource: "model_credit_usd_micros", limit: 20_000_000, used, reset_at: null, state: "ok", next_step: null }] });

test("readings taken together are kept one after the other, beside what else the state holds", async () => {
  await Promise.all([takeReading(usage(1_000_000)), takeReading(usage(2_500_000)), takeReading(null, [{ key: "s1", total: 40 }])]);
  expect(state.kept_by_another_view).toEqual({ open: ["a"] });
  const h = state.usage_history as { credit: Record<string, { first: number; last: number }>; seen: Record<string, number> };
  expect(Object.values(h.credit)).toEqual([{ first: 1_000_000, last: 2_500_000 }]);
  expect(h.seen).toEqual({ s1: 40 });
  expect(bridge.callsOf("logbook_state_save")).toHaveLength(3);
});

test("a read that gives nothing saves nothing", async () => {
  await takeReading({ ok: false, available: false, quotas: [] }, []);
  await takeReading(null, null);
  expect(bridge.callsOf("logbook_state_save")).toEqual([]);
});
