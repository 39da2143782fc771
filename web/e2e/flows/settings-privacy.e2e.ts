// Help & privacy, Updates and Corvex in Settings: the crash-report consent is
// saved by the native side and said so; the update check answers in place;
// the companion's pages read what the (fake) companion reports.
import { expect, test } from "vitest";
import { withApp } from "../harness/app";
import { openSection, switchSection } from "../harness/settings";

test("consent, the update check and the companion's pages", () =>
  withApp({ name: "settings-privacy", fakes: ["cor-vex"] }, async (app) => {
    await openSection(app, "Help & privacy");
    const box = await app.waitForElement("[data-test=crash-consent]");
    const before = await app.invokeInPage<{ enabled: boolean }>("crash_reports_status");
    expect(await app.execute<boolean>("return arguments[0].checked", [box])).toBe(before.enabled);
    await app.click(box);
    await app.waitForText(".toast span", before.enabled ? "No crash report is sent." : "Crash reports are sent from now on.");
    const after = await app.invokeInPage<{ enabled: boolean }>("crash_reports_status");
    expect(after.enabled).toBe(!before.enabled);
    await app.screenshot("privacy");

    await switchSection(app, "Updates");
    await app.click("[data-test=update-check]");
    const said = await app.waitForText("[data-test=update-say]", /^(?!Checking)\S/);
    expect(said.length).toBeGreaterThan(10);

    await switchSection(app, "Corvex");
    await app.waitForElement("[data-test=corvex] section");
    await app.waitFor("every companion page to be read", async () => !(await app.texts("[data-test=corvex] p.quiet")).includes("Reading…"), 90_000);
    // Each document drawn as its own card, not as a list of keys.
    expect((await app.texts("[data-test=corvex] [data-test=versions], [data-test=corvex] [data-test=services], [data-test=corvex] [data-test=posture], [data-test=corvex] [data-test=caps], [data-test=corvex] .facts, [data-test=corvex] .error")).length).toBeGreaterThanOrEqual(5);
    await app.screenshot("corvex");
  }));
