import { describe, expect, test } from "vitest";
import type { UsageToday } from "../bridge/commands/attach";
import type { EvidenceVerify, SavingsReport } from "../bridge/commands/companion";
import type { SavingsMonth } from "../bridge/commands/gateway";
import type { MergeTokens } from "../bridge/commands/surface";
import { auditTable, creditHistory, creditView, evidenceTables, evidenceView, exportName, exportView, localDate, memoryView, mergeRows, mergesOf, monthView, taskOf, todayFigures, verifyView, when } from "./documents";

const AT = Date.UTC(2026, 11, 27, 14, 30);
const local = (ms: number) => new Date(ms).toLocaleString();

describe("when", () => {
  test.each([
    ["milliseconds", AT, local(AT)],
    ["seconds", AT / 1000, local(AT)],
    ["a date text", "2026-12-27T14:30:00Z", local(AT)],
    ["zero", 0, null],
    ["a word", "soon", null],
    ["nothing", null, null],
  ])("%s", (_n, v, out) => expect(when(v)).toBe(out));
});

const today = (over: Partial<UsageToday>): UsageToday => ({ ok: true, error: null, date: "2026-12-27", input: 120_000, saved: 45_000, commands: 12, usd: "$0.41", source: "gain.daily", ...over });

describe("today's savings", () => {
  test.each([
    ["from the daily figures", today({}), ["120.0k tokens", "45.0k tokens", "12 commands", "$0.41"], null],
    ["a day without entry", today({ input: 0, saved: 0, commands: null, usd: null }), ["0 tokens", "0 tokens", "—", "—"], null],
    ["from the statistics", today({ source: "stats", usd: null, commands: 1 }), ["120.0k tokens", "45.0k tokens", "1 command", "—"], /no dollar figure/],
  ])("%s", (_n, t, values, note) => {
    const v = todayFigures(t);
    expect(v.figures.map((f) => f.value)).toEqual(values);
    if (note) expect(v.note).toMatch(note);
    else expect(v.note).toBeNull();
  });
  test("a failed read says why and shows no figure", () => {
    expect(todayFigures(today({ ok: false, error: "cor-vex is not on the login PATH.", input: null }))).toEqual({ figures: [], note: "cor-vex is not on the login PATH." });
  });
  test("the date is the local calendar day", () => expect(localDate(new Date(2026, 0, 5, 23, 59))).toBe("2026-01-05"));
});

const month = (over: Partial<SavingsMonth>): SavingsMonth => ({
  ok: true,
  error: null,
  month: "2026-12",
  source: "gain.daily",
  days: [{ date: "2026-12-01", input: 2000, saved: 500, commands: 3, usd: 0.2 }],
  input: 2000,
  saved: 500,
  commands: 3,
  usd: 0.2,
  digest: "ab",
  signature: null,
  verified: null,
  ...over,
});

describe("the month's savings", () => {
  test("totals and days carry their units", () => {
    const v = monthView(month({}));
    expect(v.figures.map((f) => f.value)).toEqual(["2000 tokens", "500 tokens", "3 commands", "$0.20"]);
    expect(v.days).toEqual([{ date: "2026-12-01", input: "2000 tokens", saved: "500 tokens", commands: "3", usd: "$0.20" }]);
  });
  test.each([
    ["unsigned", {}, "Not signed."],
    ["signed, unchecked", { signature: { alg: "ed25519", key_id: "k", public_key: "p", value: "v" } }, "Signed by Corvex (not checked)."],
    ["checked", { verified: { valid: true, reason: null } }, "Signed by Corvex, and the signature checks."],
    ["failed the check", { verified: { valid: false, reason: "key unknown" } }, "Signed by Corvex, but the signature does not check: key unknown"],
  ] as const)("%s", (_n, over, signed) => expect(monthView(month(over)).signed).toBe(signed));
  test("a failed report shows its error", () => expect(monthView(month({ ok: false, error: "bad month", days: [] })).note).toBe("bad month"));
});

const report = (over: Partial<SavingsReport>): SavingsReport => ({
  at: AT,
  days: 30,
  totals: { tokens_saved: 1_500_000, input_tokens: 4_000_000, commands: 210, rate_pct: 37.5, avoided_usd: 12.345, model: null },
  spend: { available: true, total_usd: 8.5, per_model: [{ model: "big", requests: 40, cost_usd: 8, estimated: true }, { model: "small", requests: 1, cost_usd: 0.5, estimated: false }] },
  daily: null,
  projects: null,
  spend_projects: null,
  agents: null,
  capabilities: true,
  ...over,
});

describe("the evidence report", () => {
  test("its breakdowns are tables with units and dates, never item counts", () => {
    const t = evidenceTables(
      report({
        daily: [{ date: "2026-12-27", input_tokens: 120_000, tokens_saved: 45_000, commands: 12, saved_usd: 0.41 }],
        projects: [{ project: "/src/app", tokens_saved: 2_000_000, last_at: AT }, { project: "/src/web", tokens_saved: 10 }],
        spend_projects: [],
      }),
    );
    expect(t).toEqual([
      { title: "Per day", columns: ["Date", "Input tokens", "Tokens saved", "Commands", "Saved usd"], rows: [["2026-12-27", "120.0k tokens", "45.0k tokens", "12", "$0.41"]] },
      { title: "Savings per project", columns: ["Project", "Tokens saved", "Last at"], rows: [["/src/app", "2.0M tokens", local(AT)], ["/src/web", "10 tokens", "—"]] },
    ]);
    expect(evidenceTables(report({ daily: null, projects: null, spend_projects: null }))).toEqual([]);
  });
  test("figures with units and the date it was built", () => {
    const v = evidenceView(report({}));
    expect(v.at).toBe(local(AT));
    expect(v.figures).toEqual([
      { label: "Saved", value: "1.5M tokens" },
      { label: "Input", value: "4.0M tokens" },
      { label: "Commands", value: "210 commands" },
      { label: "Rate", value: "37.5 %" },
      { label: "Avoided", value: "$12.35" },
      { label: "Model spend", value: "$8.50" },
    ]);
    expect(v.models).toEqual([
      { model: "big", requests: "40 requests", cost: "$8.00 (estimated)" },
      { model: "small", requests: "1 request", cost: "$0.50" },
    ]);
  });
  test("nothing from the companion is said, not shown as zeros", () => {
    const v = evidenceView(report({ totals: null, spend: null, at: 0 }));
    expect(v).toEqual({ at: null, figures: [], models: [], note: "Corvex gave no savings or spend figures." });
  });
});

const verify = (over: Partial<EvidenceVerify>): EvidenceVerify => ({ via: "verify", audit: null, ledger: null, at: AT, ...over });

describe("verifying the chains", () => {
  test.each([
    ["intact", { valid: true, entries: 12, first_invalid_at: null, present: true }, "valid", "Intact. 12 entries."],
    ["broken at an entry", { valid: false, entries: 12, first_invalid_at: 7, present: true }, "broken", "Broken. 12 entries. First bad entry: 7."],
    ["never recorded", { valid: null, entries: null, first_invalid_at: null, present: false }, "unknown", "Not there yet: nothing was recorded."],
    ["no verdict", { valid: null, entries: 1, first_invalid_at: null, present: null }, "unknown", "No verdict. 1 entry."],
  ] as const)("%s", (_n, chain, state, line) => {
    const v = verifyView(verify({ audit: chain, ledger: null }));
    expect(v.chains[0]).toEqual({ name: "Audit record", state, line });
    expect(v.chains[1]).toEqual({ name: "Savings ledger", state: "unknown", line: "Not checked: Corvex gave nothing for it." });
    expect(v.at).toBe(local(AT));
  });
  test("no chain at all shows the sentence", () => {
    expect(verifyView(verify({ error: "cor-vex is not on the login PATH." }))).toMatchObject({ chains: [], error: "cor-vex is not on the login PATH." });
  });
});

describe("exporting the evidence", () => {
  test("the folder name is the prefix, the date and the time in digits and hyphens", () => {
    const name = exportName(new Date(2026, 2, 4, 5, 6, 7));
    expect(name).toBe("corvex-evidence-2026-03-04-050607");
    expect(name).toMatch(/^corvex-evidence-[0-9-]{1,40}$/);
  });
  test("files with bytes and digests; missing members a dash", () => {
    const v = exportView({ via: "contract", output: "/x/corvex-evidence-1", files: [{ path: "audit.jsonl", bytes: 2048, sha256: "ab12" }, { path: "ledger.json", bytes: null, sha256: null }] });
    expect(v.files).toEqual([
      { path: "audit.jsonl", size: "2048 bytes", sha256: "ab12" },
      { path: "ledger.json", size: "—", sha256: "—" },
    ]);
    expect(v.note).toBeNull();
  });
  test("an older companion lists no files", () => expect(exportView({ via: "3.12", output: "/x", files: null }).note).toMatch(/without listing its files/));
});

describe("the exchange audit", () => {
  test("one row per entry, a column per member, times as dates", () => {
    const t = auditTable({ ok: true, total: 3, entries: [{ at: AT, direction: "sent", bytes: 120 }, { at: "2026-12-27T14:30:00Z", direction: "received", peer: { host: "a" } }] });
    expect(t.columns).toEqual(["At", "Direction", "Bytes", "Peer"]);
    expect(t.rows).toEqual([
      [local(AT), "sent", "120", "—"],
      [local(AT), "received", "—", "host: a"],
    ]);
    expect(t.total).toBe("3 entries in all, 2 shown");
    expect(t.note).toBeNull();
  });
  test.each([
    ["not offered", { ok: false, code: "not_offered", error: "" }, "Your Corvex does not offer this here."],
    ["refused", { ok: false, code: "forbidden", error: "You may not read the audit." }, "You may not read the audit."],
    ["empty", { ok: true, total: 0, entries: [] }, "The audit lists no exchange yet."],
  ])("%s", (_n, doc, note) => {
    const t = auditTable(doc);
    expect(t.note).toBe(note);
    expect(t.rows).toEqual([]);
  });
});

describe("the model credit", () => {
  const DAY = 86_400_000;
  const day0 = Date.UTC(2026, 11, 20);
  test("the companion's credit figures: balance, state, limit, allowance, top-up and agent hours", () => {
    const v = creditView({
      ok: true,
      company_billed: true,
      manage_billing: false,
      model_credit: {
        left_usd_micros: 12_500_000,
        state: "soft",
        left_agent_hours: 3.5,
        limit_agent_hours: 10,
        reset_at: "2027-01-01T00:00:00Z",
        limit_usd_micros: 20_000_000,
        allowance_usd_micros: 15_000_000,
        topup_available_usd_micros: 5_000_000,
        used_pct: 38,
        top_up_url: "https://cloud.example/billing",
      },
      credit_topup: { minimum_usd_micros: 10_000_000 },
    });
    expect(v.balance).toBe("$12.50");
    expect(v.state).toEqual({ word: "running low", tone: "warn" });
    expect(v.figures).toEqual([
      { label: "Limit", value: "$20.00" },
      { label: "Allowance", value: "$15.00" },
      { label: "Top-up available", value: "$5.00" },
      { label: "Agent hours left", value: "3.5 h of 10 h" },
      { label: "Top-up minimum", value: "$10.00" },
    ]);
    expect(v.lines).toEqual([`resets ${local(Date.parse("2027-01-01T00:00:00Z"))}`, "billed to the company"]);
    expect(v.used_pct).toBe(38);
    expect(v.top_up_url).toBe("https://cloud.example/billing");
    expect(v.note).toBeNull();
  });
  test.each([
    ["figures of another type", { left_usd_micros: "12", state: "HARD", used_pct: "40", top_up_url: "http://cloud.example" }],
    ["no figures", null],
  ])("%s give no balance and say so", (_n, model_credit) => {
    const v = creditView({ ok: true, company_billed: false, manage_billing: true, model_credit, credit_topup: null });
    expect(v).toMatchObject({ balance: null, state: null, used_pct: null, top_up_url: null, figures: [], note: "Corvex gave no balance of model credit.", lines: ["billed to you", "you manage the billing"] });
  });
  test("a failed read shows its sentence", () => expect(creditView({ ok: false, code: "unknown", error: "Corvex answered with something else." }).note).toBe("Corvex answered with something else."));
  test("the history: what each day spent and the credit used by then, newest first, gaps left out", () => {
    const h = { credit: { [String(day0)]: { first: 1_000_000, last: 3_000_000 }, [String(day0 + 2 * DAY)]: { first: 3_500_000, last: 4_000_000 }, [String(day0 + 3 * DAY)]: { first: 500_000, last: 700_000 } }, tokens: {}, seen: {} };
    expect(creditHistory(h)).toEqual([
      // a reading below the one before is a new period: its spend is its own reading
      { day: "2026-12-23", spent: "$0.70", used: "$0.70" },
      { day: "2026-12-22", spent: "$1.00", used: "$4.00" },
      { day: "2026-12-20", spent: "$2.00", used: "$3.00" },
    ]);
    // a failed read still shows what this computer saw
    expect(creditView({ ok: false, code: "not_offered", error: "" }, h).history).toHaveLength(3);
  });
});

describe("the Orchestrator's memory", () => {
  test("three groups in order, texts and dates", () => {
    const v = memoryView({ ok: true, reason: null, episodes: [{ category: "episode", text: "Shipped the parser", updated: "2026-12-27T14:30:00Z" }], procedures: [{ category: "procedure", key: "release" }], gotchas: [] });
    expect(v.groups).toEqual([
      { title: "Episodes", facts: [{ text: "Shipped the parser", updated: local(AT) }] },
      { title: "Procedures", facts: [{ text: "release", updated: null }] },
      { title: "Gotchas", facts: [] },
    ]);
    expect(v.note).toBeNull();
  });
  test.each([
    ["folder missing", { ok: false, reason: "folder not found" }, "folder not found"],
    ["nothing learned", { ok: true, reason: null }, "The Orchestrator has learned nothing yet."],
  ])("%s", (_n, m, note) => expect(memoryView({ ...m, episodes: [], procedures: [], gotchas: [] }).note).toBe(note));
});

describe("merged tasks", () => {
  test("the ledger's tasks become merges with their folders, once each", () => {
    expect(mergesOf([[41, "/src/app"], [7, ""], [41, "/other"], [-1, "/x"], ["8" as unknown as number, "/y"]])).toEqual([{ task: 41, cwd: "/src/app" }, { task: 7 }]);
  });
  test.each([
    ["#41 parser", 41],
    ["#7", 7],
    ["#41: fix", 41],
    ["#41a", null],
    ["#41é", null],
    ["#", null],
    ["task #41", null],
    [" #41", null],
  ])("the task of %j", (name, task) => expect(taskOf(name)).toBe(task));
  test("a change Landing landed gives its task's merge request; a live session's landed task joins the ledger's", () => {
    const landed = [
      { number: 12, ref: "!12", session: "#41 parser", asked: { state: "landed" } },
      { number: 13, session: "#41 parser again", asked: { state: "landed" } },
      { number: 20, ref: "#20", session: "#55 docs", asked: { state: "landed" } },
      { number: 21, ref: "#21", session: "#60 tests", asked: { state: "checking" } },
      { number: 22, ref: "#22", session: "no task", asked: { state: "landed" } },
    ];
    const live = [
      { title: "#55 docs", cwd: "/src/app/wt", projectRoot: "/src/app" },
      { title: "#60 tests", cwd: "/src/app" },
      { title: "#70 other", cwd: "/src/app" },
    ];
    expect(mergesOf([[41, "/src/app"], [60, "/src/app"]], landed, live)).toEqual([
      { task: 41, mr: "!12", cwd: "/src/app" },
      { task: 60, cwd: "/src/app" },
      { task: 55, mr: "#20", cwd: "/src/app" },
    ]);
  });
  const none = { input: 0, output: 0, cache_read: 0, cache_write: 0 };
  const merge = (over: Partial<MergeTokens>): MergeTokens => ({
    task: 41,
    mr: null,
    sha: null,
    sessions: ["#41 parser"],
    counted: { sessions: 1, tokens: none, total: 30_000 },
    not_counted: { sessions: 0, tokens: none, total: 0 },
    closed: 0,
    missing: 0,
    verified: true,
    ...over,
  });
  test.each([
    ["counted in full", merge({ mr: "!12", sha: "0123456789abcdef" }), { task: "#41", merge: "!12 · 0123456789", tokens: "30.0k tokens", note: "counted in full" }],
    ["partly counted", merge({ verified: false, not_counted: { sessions: 1, tokens: none, total: 5000 }, closed: 1, missing: 1 }), { merge: "not found in git", tokens: "35.0k tokens", note: "5000 tokens not counted by the gateway; 1 session without figures; 1 closed session" }],
  ])("%s", (_n, m, row) => expect(mergeRows([m])[0]).toMatchObject(row));
});
