// The usage page as a person reads it: the team's quotas with how full each
// is, the model credit left, where the balance stands for sessions, what the credit cost day by day, and the
// logbook drawn as events per day, with its query narrowing both the chart
// and the list.
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { expect, test } from "vitest";
import { withApp } from "../harness/app";

const DAY = 86_400_000;

const today = Math.floor(Date.now() / DAY) * DAY;
// Two earlier days of readings, as the page kept them in the logbook's state.
const history = {
  usage_history: {
    credit: { [String(today - 2 * DAY)]: { first: 1_000_000, last: 3_000_000 }, [String(today - DAY)]: { first: 3_000_000, last: 5_000_000 } },
    tokens: {},
    seen: {},
  },
  kept_by_another_view: true,
};

test("the usage page: quotas, credit, cost over time and the logbook's chart", () =>
  withApp({ name: "usage", fakes: ["cor-vex"], data: { "logbook/state.json": JSON.stringify(history) } }, async (app) => {
    const usage = {
      contract: "local-read/1",
      kind: "cloud.usage",
      quotas: { bus_messages: { limit: 1000, used: 850 }, storage_bytes: { limit: 1_000_000_000, used: 200_000_000, reset_at: "2027-01-01" }, model_credit_usd_micros: { limit: 20_000_000, used: 7_500_000 } },
      model_credit: { left_usd_micros: 12_500_000, state: "ok", limit_usd_micros: 20_000_000 },
    };
    writeFileSync(join(app.root, "cor-vex-scenario.json"), JSON.stringify({ cli: [{ args: ["cloud", "usage", "--json"], json: usage }] }));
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
  }));
