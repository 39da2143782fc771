import { afterEach, beforeEach, expect, it } from "vitest";
import { setNative } from "../bridge";
import { RecordingBridge } from "../bridge/recording";
import { exportEvidence, readAudit, readCredit, readLogbook, readMonth, readTokenAccount, verifyEvidence } from "./reads";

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

const NOW = Date.UTC(2026, 11, 28, 6, 0);
it.each([
  ["everything of a week", "", "", 7, { since: NOW - 7 * 86_400_000, limit: 2000 }],
  ["a query, trimmed, of one kind", "  merge  ", "landing", 30, { since: NOW - 30 * 86_400_000, limit: 2000, query: "merge", kind: "landing" }],
  ["a blank query as no query", "   ", "", 90, { since: NOW - 90 * 86_400_000, limit: 2000 }],
] as const)("the logbook asks for %s", async (_, query, kind, days, args) => {
  await readLogbook(query, kind, days, NOW);
  expect(bridge.callsOf("logbook_query")).toEqual([args]);
});

it("a logbook the native side refuses reads as no events with its sentence", async () => {
  bridge.refuse("logbook_query", "The logbook could not be read.");
  expect(await readLogbook("", "", 7, NOW)).toEqual({ events: [], total: 0, shown: 0, error: "The logbook could not be read." });
});

it("the token account is still read when the ledger's tasks are not, counting no merge", async () => {
  bridge.refuse("token_ledger_tasks", "The ledger is busy.");
  bridge.on("token_account", { sessions: [], by_role: [] });
  const list = [{ key: "s1", name: "one", role: null, spawned_by: null, cwd: "/p", id: "", host: null }];
  expect(await readTokenAccount(list, [])).toEqual({ sessions: [], by_role: [] });
  expect(bridge.callsOf("token_account")).toEqual([{ list, merges: [] }]);
});

it("a refused token account is its sentence", async () => {
  bridge.on("token_ledger_tasks", []);
  bridge.refuse("token_account", "Corvex is not running.");
  expect(await readTokenAccount([], [])).toEqual({ error: "Corvex is not running." });
});
