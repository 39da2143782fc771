import { expect, test } from "vitest";
import { DAY_MS, bytes, compact, countedText, dayLabel, figure, notShown, perDay, quotaName, tokensOf, totalsBy, usageAbsent } from "./chart";

const day = (n: number, h = 0) => Date.UTC(2026, 0, n, h);

test("per-day columns fill quiet days with zero, rank groups and fold the rest into other", () => {
  const items = [
    { t: day(1, 3), k: "a", v: 5 },
    { t: day(1, 20), k: "a", v: 1 },
    { t: day(3), k: "b", v: 10 },
    { t: day(3), k: "c", v: 1 },
    { t: day(3), k: "d", v: 2 },
    { t: null, k: "a", v: 100 },
  ];
  const c = perDay(items, (i) => i.t, (i) => i.k, (i) => i.v, 2);
  expect(c.x).toEqual([day(1) / 1000, day(2) / 1000, day(3) / 1000]);
  expect(c.series).toEqual([
    { label: "b", values: [0, 0, 10] },
    { label: "a", values: [6, 0, 0] },
    { label: "other", values: [0, 0, 3] },
  ]);
  for (const s of c.series) expect(s.values).toHaveLength(c.x.length);
  expect(perDay([], () => 0, () => "", () => 1)).toEqual({ x: [], series: [] });
  expect(perDay([{ t: day(5) + DAY_MS - 1 }], (i) => i.t, () => "x", () => 1).x).toEqual([day(5) / 1000]);
});

test("totals by key drop non-positive values and keep the largest", () => {
  const rows = [{ r: "lead", n: 5 }, { r: "dev", n: 9 }, { r: "lead", n: 7 }, { r: "qa", n: 0 }, { r: "x", n: NaN }];
  expect(totalsBy(rows, (r) => r.r, (r) => r.n)).toEqual({ labels: ["lead", "dev"], values: [12, 9] });
  expect(totalsBy(rows, (r) => r.r, (r) => r.n, 1)).toEqual({ labels: ["lead"], values: [12] });
});

test("token blocks and compact figures", () => {
  expect(tokensOf({ input: 10, output: 5, cache_read: 100, cache_write: 1, other: 9 })).toBe(116);
  expect(tokensOf({ input: -1, output: "2" })).toBe(0);
  expect(tokensOf(null)).toBe(0);
  expect([compact(999), compact(1234), compact(12_345), compact(2_500_000), compact(3e9)]).toEqual(["999", "1234", "12.3k", "2.5M", "3.0B"]);
  expect([compact(1.5), compact(0.25), compact(2)]).toEqual(["1.5", "0.3", "2"]);
  expect(dayLabel(Date.UTC(2026, 11, 17) / 1000)).toBe("Dec 17");
  expect([bytes(512), bytes(200_000_000), bytes(1e9), bytes(1_250_000)]).toEqual(["512 B", "200 MB", "1 GB", "1.3 MB"]);
  expect([figure("storage_bytes", 2e8), figure("model_credit_usd_micros", 1_500_000), figure("bus_messages", 850)]).toEqual(["200 MB", "$1.50", "850"]);
});

test.each([
  ["model_credit_usd_micros", "Model credit"],
  ["storage_bytes", "Storage"],
  ["seats_usd_micros", "Seats"],
  ["agent_hours", "Agent hours"],
])("the quota %s is named %j", (resource, name) => {
  expect(quotaName(resource)).toBe(name);
});

test.each([
  ["proxy", "by the gateway"],
  ["not_via_proxy", "not counted: the session did not go through the gateway"],
  ["not_attributed", "not counted: the gateway did not tie them to this session"],
  ["unknown", "not counted: how the session was attached is not known"],
  ["someday_new", "not counted"],
])("a session counted as %s reads %j", (attribution, words) => {
  expect(countedText(attribution)).toBe(words);
});

test.each([
  ["not_offered", "Your Corvex does not offer this here."],
  ["quota_locked", "Your team's cloud gives no usage here."],
  [null, "Your team's cloud gives no usage here."],
])("the team's usage not shown for %j says %j", (code, sentence) => {
  expect(usageAbsent(code)).toBe(sentence);
});

test.each([
  [{ ok: false, code: "not_offered", error: "" }, "Your Corvex does not offer this here."],
  [{ ok: false, code: "refused", error: "Your role may not read the audit." }, "Your role may not read the audit."],
  [{ ok: false, code: "quota_locked" }, "Not available (quota_locked)."],
  [{ ok: false }, "Not available."],
])("a read that shows nothing says why: %j", (doc, sentence) => {
  expect(notShown(doc)).toBe(sentence);
});
