// The usage page as a person reads it: the team's quotas with how full each
// is, the model credit left, where the balance stands for sessions, what the credit cost day by day, and the
// logbook drawn as events per day, with its query narrowing both the chart
// and the list. The companion's documents each show as their own card:
// the audit's entries, today's and the month's savings, the evidence report
// with its chain checks and export, the Orchestrator's memory and the tokens
// per merged task.
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { expect, test } from "vitest";
import { withApp } from "../harness/app";

const DAY = 86_400_000;

const pad = (n: number) => String(n).padStart(2, "0");
const now0 = new Date();
const localToday = `${now0.getFullYear()}-${pad(now0.getMonth() + 1)}-${pad(now0.getDate())}`;
const AUDIT_AT = Date.UTC(2026, 11, 27, 9, 15);
const DIGEST = "9f".repeat(32);

// What the companion answers: the capabilities that offer each read, and
// the documents themselves.
// The same capabilities come from the command line and, once it runs, the service.
const local = (doc: Record<string, unknown>) => ({ contract: "local-read/1", ...doc });
// The team's cloud computers and their writes, and the model credit, come
// from the service alone. The credit's first read gets no document (so it is
// not offered), a refresh gets the companion's figures. A create is first
// held for the person's yes with its terms, then acknowledged; starting the
// stopped computer is refused; stopping the running one gets no answer.
const SERVICE_ROUTES = [
  {
    method: "GET",
    path: "/v1/local/cloud/computers",
    kind: "cloud.computers",
    status: 200,
    json: local({
      kind: "cloud.computers",
      available: true,
      computers: [
        { id: "c1", name: "build-1", state: "running", role: "general", price: { usd_per_hour: 0.5 }, balance: { usd: 4, state: "ok", free_hours_left: 2, usd_per_hour: 0.5 } },
        { id: "c2", name: "lander", state: "stopped", role: "weave_host", stop_reason: "idle_timeout" },
      ],
    }),
  },
  {
    method: "POST",
    path: "/v1/local/cloud/computers",
    kind: "cloud.computer.ack",
    status: 409,
    json: local({ kind: "error", error: { code: "confirmation_required", message: "Creating a computer is billed.", details: { basis: "billed", usd_per_hour: 0.75, free_hours_left: 0, topup_usd: 5, topup_state: "auto" } } }),
    then: [{ status: 200, json: local({ kind: "cloud.computer.ack", action: "create", id: "c3", name: "build-2", state: "provisioning", billing: { basis: "billed", usd_per_hour: 0.75 } }) }],
  },
  { method: "POST", path: "/v1/local/cloud/computers/{id}/start", kind: "cloud.computer.ack", status: 403, json: local({ kind: "error", error: { code: "quota_exceeded", message: "Your team has used its computer hours for this month." } }) },
  { method: "POST", path: "/v1/local/cloud/computers/{id}/stop", kind: "cloud.computer.ack", close_unanswered: true },
  {
    method: "GET",
    path: "/v1/local/cloud/billing/credit",
    kind: "cloud.billing.credit",
    status: 503,
    body: "busy",
    then: [
      {
        status: 200,
        json: local({
          kind: "cloud.billing.credit",
          company_billed: true,
          manage_billing: false,
          model_credit: { left_usd_micros: 12_500_000, state: "soft", limit_usd_micros: 20_000_000, allowance_usd_micros: 15_000_000, topup_available_usd_micros: 5_000_000, used_pct: 38 },
          credit_topup: null,
        }),
      },
    ],
  },
];
const CAPS = {
  kind: "capabilities",
  routes: SERVICE_ROUTES.map((r) => ({ kind: r.kind, path: r.path, method: r.method, params: [], project: false })),
  kinds: ["cloud.exchange.audit"],
  commands: { audit: ["verify"], ledger: ["verify"], evidence: ["export"], gain: ["daily"] },
};
const SERVICE = { capabilities: CAPS, routes: SERVICE_ROUTES };
const companion = [
  { args: ["capabilities", "--json"], json: CAPS },
  {
    args: ["cloud", "exchange", "audit", "--json"],
    json: {
      kind: "cloud.exchange.audit",
      total: 3,
      entries: [
        { at: AUDIT_AT, direction: "sent", peer: "team/app", bytes: 512 },
        { at: AUDIT_AT + 60_000, direction: "received", peer: "team/app", bytes: 2048 },
      ],
    },
  },
  { args: ["gain", "--daily", "--json"], match: "prefix", json: { kind: "gain.daily", days: [{ date: localToday, input_tokens: 120_000, tokens_saved: 45_000, commands: 12, saved_usd: 0.41 }] } },
  { args: ["gain", "--json"], json: { summary: { tokens_saved: 1_500_000, input_tokens: 4_000_000, total_commands: 210, gain_rate_pct: 37.5, avoided_usd: 12.35 } } },
  { args: ["spend", "--json"], json: { available: true, total_usd: 8.5, per_model: [{ model: "fake-large", requests: 40, cost_usd: 8, pricing_estimated: true }] } },
  { args: ["audit", "verify", "--json"], json: { kind: "audit.verify", valid: true, total_entries: 12, source_present: true } },
  { args: ["savings", "verify", "--json"], json: { kind: "ledger.verify", valid: false, total: 30, first_invalid_at: 17 } },
  { args: ["evidence-export", "--json"], match: "prefix", json: { kind: "evidence.export", files: [{ path: "audit.jsonl", bytes: 2048, sha256: DIGEST }] } },
  {
    args: ["knowledge", "export", "--format", "json"],
    json: { facts: [{ category: "episode", value: "Shipped the parser", key: "e1" }, { category: "procedure", value: "Release after the nightly run", key: "p1" }, { category: "gotcha", value: "The forge fake needs a token", key: "g1" }] },
  },
];

const today = Math.floor(Date.now() / DAY) * DAY;
// Two earlier days of readings, as the page kept them in the logbook's state.
// One closed session that worked on task 41.
const ledger = [
  { tokens: { input: 20_000, cache_read: 5_000, cache_write: 0, output: 5_000 }, key: "k41", name: "#41 parser", role: "worker", spawned_by: null, cwd: "/tmp/corvex-e2e-task-41", proxy: null, closed_at: 1_766_000_000, claude_id: "c41" },
];
const history = {
  usage_history: {
    credit: { [String(today - 2 * DAY)]: { first: 1_000_000, last: 3_000_000 }, [String(today - DAY)]: { first: 3_000_000, last: 5_000_000 } },
    tokens: {},
    seen: {},
  },
  kept_by_another_view: true,
};

test("the usage page: quotas, credit, cost over time and the logbook's chart", () =>
  withApp({ name: "usage", fakes: ["cor-vex"], data: { "logbook/state.json": JSON.stringify(history), "token-ledger.json": JSON.stringify(ledger) } }, async (app) => {
    const usage = {
      contract: "local-read/1",
      kind: "cloud.usage",
      quotas: { bus_messages: { limit: 1000, used: 850 }, storage_bytes: { limit: 1_000_000_000, used: 200_000_000, reset_at: "2027-01-01" }, model_credit_usd_micros: { limit: 20_000_000, used: 7_500_000 } },
      model_credit: { left_usd_micros: 12_500_000, state: "ok", limit_usd_micros: 20_000_000 },
    };
    writeFileSync(join(app.root, "cor-vex-scenario.json"), JSON.stringify({ cli: [{ args: ["cloud", "usage", "--json"], json: usage }, ...companion], service: SERVICE }));
    const now = Date.now();
    const events = [
      { kind: "tool.refused", t: now - 2 * DAY, summary: "rm -rf refused" },
      { kind: "tool.refused", t: now - 2 * DAY + 1000, summary: "push to main refused" },
      { kind: "secret.request", t: now - DAY, summary: "GITHUB_TOKEN asked" },
      { kind: "tool.refused", t: now, summary: "curl to an unknown host refused" },
    ];
    for (const event of events) await app.invokeInPage("logbook_append", { event });

    await app.click("[data-testid=team-side] .team-links button:nth-child(4)");
    await app.waitForElement("[data-testid=usage-view]");
    await app.waitForText("[data-testid=usage-quota] .quota", /Bus messages\s*850 of 1000/);
    const full = await app.texts("[data-testid=usage-quota] .quota");
    expect(full).toHaveLength(3);

    // Today's reading joins the two kept days: $2, $2 and $2.50 of credit spent.
    await app.waitForElement("[data-testid=chart-cost] .uplot canvas");
    expect(await app.texts("[data-testid=chart-cost] .u-legend .u-series .u-label")).toContain("model credit ($)");
    await app.waitForText("[data-testid=usage-over-time] p.quiet", "$6.50 of model credit in the days shown.");
    await app.waitFor("today's reading to be kept", () => {
      const kept = JSON.parse(readFileSync(join(app.dataDir, "logbook", "state.json"), "utf8")) as typeof history;
      return kept.kept_by_another_view && kept.usage_history.credit[String(today)]?.last === 7_500_000;
    });
    expect(await app.texts("[data-testid=usage-over-time] .chart-empty")).toEqual(["No reading of this app's tokens yet."]);
    expect(await app.execute<string>("return document.querySelector('[data-testid=usage-quota] .quota.warn .meter').getAttribute('aria-valuenow')")).toBe("85");
    await app.waitForText("[data-testid=usage-quota] .credit", /\$12\.50 of model credit left \(of \$20\.00\)/);
    // The balance for sessions, as a sentence: ready, then refused once a
    // refusal is on record and the person refreshes.
    await app.waitForText("[data-testid=usage-gateway] p", "Ready: Claude Code sessions can run on your Corvex balance.");
    writeFileSync(join(app.dataDir, "gateway-refusal.json"), JSON.stringify({ state: "forbidden", expires_at_us: (Date.now() + 30 * 60_000) * 1000 }));
    await app.click("[data-testid=usage-gateway] button[aria-label='Refresh Model gateway']");
    await app.waitForText("[data-testid=usage-gateway] p.warn-line", "Refused: you may not use your team's Corvex balance. Ask an owner of the team.");

    // The logbook's chart is drawn: one series per kind, a column per day.
    await app.waitForElement("[data-testid=chart-logbook] .uplot canvas");
    const legend = await app.texts("[data-testid=chart-logbook] .u-legend .u-series .u-label");
    expect(legend).toEqual(expect.arrayContaining(["tool.refused", "secret.request"]));
    await app.waitForText("[data-testid=usage-logbook] p.quiet.small", "4 shown of 4");
    await app.screenshot("usage");

    // The query narrows the list and the chart.
    await app.type("input[aria-label='Search the logbook']", "GITHUB");
    await app.execute("document.querySelector(\"input[aria-label='Search the logbook']\").dispatchEvent(new Event('change', { bubbles: true }))");
    await app.waitForText("[data-testid=usage-logbook] p.quiet.small", "1 shown of 1");
    await app.waitFor("the chart to redraw with one kind", async () => {
      const labels = await app.texts("[data-testid=chart-logbook] .u-legend .u-series .u-label");
      return labels.includes("secret.request") && !labels.includes("tool.refused");
    });
    expect(await app.texts("[data-testid=usage-logbook] ul.logbook li")).toEqual([expect.stringContaining("GITHUB_TOKEN asked")]);
  
    // The audit lists its entries, with their times as dates.
    await app.waitForText("[data-testid=usage-audit] p.quiet", "3 entries in all, 2 shown");
    expect(await app.texts("[data-testid=audit-entries] th")).toEqual(["At", "Direction", "Peer", "Bytes"]);
    const audited = await app.texts("[data-testid=audit-entries] tbody tr");
    expect(audited).toHaveLength(2);
    const localAt = await app.execute<string>(`return new Date(${AUDIT_AT}).toLocaleString()`);
    expect(audited[0]).toContain(localAt);
    expect(audited[0]).not.toContain(String(AUDIT_AT));

    // The model credit comes from the companion's service alone; before the
    // service is up, and while it is busy (it answers no document), the card
    // says in a sentence that it is not offered.
    const creditReads = () => app.fakeLog("cor-vex").filter((e) => e.type === "http" && e.path === "/v1/local/cloud/billing/credit").length;
    const refreshCredit = "[data-testid=usage-credit] button[aria-label='Refresh Model credit']";
    await app.waitForText("[data-testid=usage-credit] p.quiet", "Your Corvex does not offer this here.");
    if (creditReads() === 0) {
      await app.click(refreshCredit);
      await app.waitFor("the busy service to be asked", () => creditReads() === 1);
      await app.waitForText("[data-testid=usage-credit] p.quiet", "Your Corvex does not offer this here.");
    }
    // Read again, it is a balance with its state and figures, and the days' readings as its history.
    await app.click(refreshCredit);
    await app.waitForText("[data-testid=usage-credit] .credit-balance", /\$12\.50 left\s*running low/);
    expect(await app.texts("[data-testid=usage-credit] .usage-figures div")).toEqual(["Limit$20.00", "Allowance$15.00", "Top-up available$5.00"]);
    expect(await app.execute<string>("return document.querySelector('[data-testid=usage-credit] .meter').getAttribute('aria-valuenow')")).toBe("38");
    await app.waitForText("[data-testid=usage-credit] p.quiet", "billed to the company");
    await app.waitForText("[data-testid=credit-history] tbody tr", new RegExp(`${new Date(today).toISOString().slice(0, 10)}\\s*\\$2\\.50\\s*\\$7\\.50`));

    // Today's savings, in tokens and dollars.
    await app.waitForText("[data-testid=usage-today] .usage-figures", /Input\s*120\.0k tokens\s*Saved\s*45\.0k tokens\s*Commands\s*12 commands\s*Dollars saved\s*\$0\.41/);
    // The month's savings from the same daily figures, day by day.
    await app.waitForText("[data-testid=savings-days] tbody tr", new RegExp(`${localToday}\\s*120\\.0k tokens\\s*45\\.0k tokens\\s*12\\s*\\$0\\.41`));

    // The evidence report: figures with units, when it was built, never a raw millisecond count.
    await app.waitForText("[data-testid=usage-evidence] .usage-figures", /Saved\s*1\.5M tokens[\s\S]*Rate\s*37\.5 %[\s\S]*Model spend\s*\$8\.50/);
    expect(await app.texts("[data-testid=evidence-models] tbody tr")).toEqual([expect.stringMatching(/fake-large\s*40 requests\s*\$8\.00 \(estimated\)/)]);
    // Its days are a table with units, the day as the companion names it.
    await app.click("[data-testid=usage-evidence] details[data-table='Per day'] summary");
    await app.waitForText("[data-testid=usage-evidence] details[data-table='Per day'] tbody tr", new RegExp(`^${localToday}120\\.0k tokens45\\.0k tokens12\\$0\\.41$`));
    const built = (await app.texts("[data-testid=usage-evidence] p.quiet"))[0];
    expect(built).toMatch(/^Built .*\d{4}/);
    expect(built).not.toMatch(/\d{10,}/);

    // Verifying both chains reaches the companion and shows each verdict.
    await app.click("[data-testid=evidence-verify] button");
    await app.waitForText("[data-testid=evidence-verify] li[data-state=valid]", /Audit record\s*intact\s*Intact\. 12 entries\./);
    await app.waitForText("[data-testid=evidence-verify] li[data-state=broken]", /Savings ledger\s*broken\s*Broken\. 30 entries\. First bad entry: 17\./);
    const ran = (words: string[]) => app.fakeLog("cor-vex").filter((e) => e.type === "cli" && Array.isArray(e.argv) && words.every((w, i) => (e.argv as string[])[i] === w));
    expect(ran(["audit", "verify", "--json"]).length).toBeGreaterThan(0);
    // A companion that gives no verification: the sentence, and no chain.
    app.scenario("cor-vex", { cli: companion.filter((c) => !["audit", "savings"].includes(c.args[0]!)), service: SERVICE });
    await app.click("[data-testid=evidence-verify] button");
    await app.waitForText("[data-testid=evidence-verify] p.error", "Corvex gave no verification document.");
    expect(await app.texts("[data-testid=evidence-verify] li")).toEqual([]);

    // An export into a folder that is not there is refused with its sentence;
    // one into a real folder lists the files the companion wrote.
    const exportInput = "[data-testid=evidence-export] input";
    await app.type(exportInput, "not/a/folder");
    await app.click("[data-testid=evidence-export] button:last-of-type");
    await app.waitForText("[data-testid=evidence-export] p.error", "Choose a folder that exists.");
    const parent = join(app.root, "evidence");
    mkdirSync(parent, { recursive: true });
    await app.execute(`const i = document.querySelector(${JSON.stringify(exportInput)}); i.value = ${JSON.stringify(parent)}; i.dispatchEvent(new Event('input', { bubbles: true }));`);
    await app.click("[data-testid=evidence-export] button:last-of-type");
    await app.waitForText("[data-testid=export-files] tbody tr", new RegExp(`audit\\.jsonl\\s*2048 bytes\\s*${DIGEST}`));
    const exported = ran(["evidence-export", "--json", "--output"]);
    expect(exported).toHaveLength(1);
    expect((exported[0]!.argv as string[])[3]).toMatch(new RegExp(`^${parent}/corvex-evidence-[0-9-]+$`));

    // The Orchestrator's memory beside the logbook.
    await app.waitForText("[data-testid=usage-memory]", /Episodes\s*1\s*Shipped the parser[\s\S]*Procedures\s*1\s*Release after the nightly run[\s\S]*Gotchas\s*1\s*The forge fake needs a token/);

    // Tokens per merged task, from the ledger's closed session.
    await app.waitForText("[data-testid=usage-merges] tbody tr", /#41[\s\S]*#41 parser\s*30\.0k tokens/);

    // Cloud computers: each with its price and balance, Start and Stop where offered.
    const computers = "[data-testid=usage-computers]";
    // Its first read may have come before the service was up (the credit's read shows it is up now).
    await app.click(`${computers} button[aria-label='Refresh Cloud computers']`);
    await app.waitForText(`${computers} li[data-computer=c1]`, /build-1\s*running\s*general · \$0\.50 an hour · 2 hours free left · \$4\.00 balance \(ok\)/);
    await app.waitForText(`${computers} li[data-computer=c2]`, /lander\s*stopped\s*Landing host · stopped: idle timeout/);
    const posts = (path: string) => app.fakeLog("cor-vex").filter((e) => e.type === "http" && e.method === "POST" && e.path === path).map((e) => JSON.parse(String(e.body)) as Record<string, unknown>);
    const lists = () => app.fakeLog("cor-vex").filter((e) => e.type === "http" && e.method === "GET" && e.path === "/v1/local/cloud/computers").length;

    // A create that costs money shows its terms and waits for the person's yes;
    // confirmed, the same create goes again with the yes.
    await app.type(`${computers} input[aria-label="New computer's name"]`, "build-2");
    await app.click(`${computers} form button[type=submit]`);
    await app.waitForText(`${computers} [data-outcome=confirm] p`, "Creating build-2 costs money. Look at the terms, then confirm to go on.");
    expect(await app.texts(`${computers} [data-outcome=confirm] .computer-terms div`)).toEqual(["Paid byyour team's balance", "Price$0.75 an hour", "Free hours left0 hours", "Top-up$5.00 (auto)"]);
    const asked = posts("/v1/local/cloud/computers");
    expect(asked).toEqual([{ request_id: expect.stringMatching(/^[A-Za-z0-9_-]{8,64}$/), name: "build-2", role: "general" }]);
    const listedBefore = lists();
    await app.click(`${computers} [data-outcome=confirm] button.primary`);
    await app.waitForText(`${computers} [data-outcome=done]`, "Corvex created build-2; it is provisioning now.");
    const sent = posts("/v1/local/cloud/computers");
    expect(sent).toHaveLength(2);
    expect(sent[1]).toEqual({ request_id: expect.stringMatching(/^[A-Za-z0-9_-]{8,64}$/), name: "build-2", role: "general", yes: true });
    await app.waitFor("the list to be read again after the create", () => lists() > listedBefore);

    // A refused start says the service's sentence where it was asked.
    await app.click(`${computers} li[data-computer=c2] .row button:nth-of-type(1)`);
    await app.waitForText(`${computers} li[data-computer=c2] [data-outcome=refused]`, "Your team has used its computer hours for this month.");
    expect(posts("/v1/local/cloud/computers/c2/start")).toEqual([{ request_id: expect.stringMatching(/^[A-Za-z0-9_-]{8,64}$/) }]);

    // A stop that got no answer is not sent again: the person is told to look at the list, which is read afresh.
    const listedBeforeStop = lists();
    await app.click(`${computers} li[data-computer=c1] .row button:nth-of-type(2)`);
    await app.waitForText(`${computers} li[data-computer=c1] [data-outcome=unknown]`, /It may have been done: check the list before you start it again\./);
    await app.waitFor("the list to be read again after the stop", () => lists() > listedBeforeStop);
    expect(posts("/v1/local/cloud/computers/c1/stop")).toEqual([{ request_id: expect.stringMatching(/^[A-Za-z0-9_-]{8,64}$/) }]);
  }));
