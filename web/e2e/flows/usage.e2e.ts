// The usage page as a person reads it: the team's quotas with how full each
// is, the model credit left, and the logbook drawn as events per day, with
// its query narrowing both the chart and the list.
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { expect, test } from "vitest";
import { withApp } from "../harness/app";

const DAY = 86_400_000;

test("the usage page: quotas, credit and the logbook's chart", () =>
  withApp({ name: "usage", fakes: ["cor-vex"] }, async (app) => {
    const usage = {
      contract: "local-read/1",
      kind: "cloud.usage",
      quotas: { bus_messages: { limit: 1000, used: 850 }, storage_bytes: { limit: 1_000_000_000, used: 200_000_000, reset_at: "2027-01-01" } },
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
    await app.waitForText("[data-testid=usage-quota] .quota", /bus messages\s*850 of 1000/);
    const full = await app.texts("[data-testid=usage-quota] .quota");
    expect(full).toHaveLength(2);
    expect(await app.execute<string>("return document.querySelector('[data-testid=usage-quota] .quota.warn .meter').getAttribute('aria-valuenow')")).toBe("85");
    await app.waitForText("[data-testid=usage-quota] .credit", /\$12\.50 of model credit left \(of \$20\.00\)/);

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
