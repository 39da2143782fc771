import { describe, expect, test } from "vitest";
import type { UsageDoc } from "../bridge/commands/usage";
import { DAY_MS } from "./chart";
import { DAYS_KEPT, creditUsed, emptyHistory, historyOf, recordCredit, recordTokens, spendColumns, tokenColumns } from "./history";

const D0 = Date.UTC(2026, 11, 1);
const at = (day: number, hour = 12) => D0 + day * DAY_MS + hour * 3_600_000;

describe("model credit spent per day", () => {
  test("each day is its last reading less the one before; a day without reading is a gap; a reset starts a new period", () => {
    let h = emptyHistory();
    h = recordCredit(h, at(0, 9), 1_000_000); // first reading: the day counts from here
    h = recordCredit(h, at(0, 18), 3_500_000);
    h = recordCredit(h, at(1, 10), 4_000_000);
    h = recordCredit(h, at(3, 10), 6_000_000); // day 2 unseen
    h = recordCredit(h, at(4, 10), 250_000); // the credit was reset
    const c = spendColumns(h);
    expect(c.x).toEqual([0, 1, 2, 3, 4].map((d) => (D0 + d * DAY_MS) / 1000));
    expect(c.series[0]!.values).toEqual([2.5, 0.5, null, 2, 0.25]);
  });

  test("readings older than the days kept are dropped", () => {
    let h = recordCredit(emptyHistory(), at(0), 1);
    h = recordCredit(h, at(DAYS_KEPT), 2);
    expect(Object.keys(h.credit)).toEqual([String(D0 + DAYS_KEPT * DAY_MS)]);
  });

  test.each([
    ["the credit quota's use", { ok: true, available: true, quotas: [{ resource: "model_credit_usd_micros", limit: 20_000_000, used: 7_000_000, reset_at: null, state: "ok", next_step: null }], model_credit: { left_usd_micros: 1 } }, 7_000_000],
    ["the credit block's limit less what is left", { ok: true, available: true, quotas: [], model_credit: { left_usd_micros: 12_500_000, limit_usd_micros: 20_000_000 } }, 7_500_000],
    ["a block without a limit", { ok: true, available: true, quotas: [], model_credit: { left_usd_micros: 12_500_000 } }, null],
    ["a failed read", { ok: false, available: false, quotas: [] }, null],
  ])("credit used from %s", (_what, doc, used) => {
    expect(creditUsed(doc as UsageDoc)).toBe(used);
  });
});

describe("tokens per day", () => {
  test("the first reading sets where each session stands; later growth and new sessions count for their day", () => {
    let h = recordTokens(emptyHistory(), at(0), [{ key: "a", total: 5000 }], true);
    h = recordTokens(h, at(0, 15), [{ key: "a", total: 7000 }, { key: "b", total: 300 }], false);
    h = recordTokens(h, at(1), [{ key: "a", total: 7000 }, { key: "b", total: 1300 }], false);
    // A session whose transcript reads lower later does not count backwards.
    h = recordTokens(h, at(2), [{ key: "a", total: 10 }], false);
    expect(tokenColumns(h).series[0]!.values).toEqual([2300, 1000, 0]);
    expect(h.seen).toEqual({ a: 7000, b: 1300 });
  });

  test("the history survives the state document, and anything malformed in it is left out", () => {
    const h = recordTokens(recordCredit(emptyHistory(), at(0), 5), at(0), [{ key: "a", total: 1 }], false);
    expect(historyOf(JSON.parse(JSON.stringify({ other: 1, usage_history: h })))).toEqual(h);
    expect(historyOf({ usage_history: { credit: { x: { first: "1", last: 2 } }, tokens: { y: -1, z: 4 }, seen: [] } })).toEqual({ credit: {}, tokens: { z: 4 }, seen: {} });
    expect(historyOf(null)).toEqual(emptyHistory());
  });
});
