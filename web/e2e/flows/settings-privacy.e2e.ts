// Help & privacy, Updates and Corvex in Settings: the crash-report consent is
// saved by the native side and said so; the guide for agents shows; the
// update check answers in place; the companion's pages read what the (fake)
// companion reports; the person's picture is chosen through the file chooser,
// shows at the sidebar's foot, and one over 4 MB is refused; a project's kept
// secret is forgotten from the list.
import { createHash } from "node:crypto";
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { expect, test } from "vitest";
import { withApp } from "../harness/app";
import { openSection, switchSection } from "../harness/settings";

// A 1x1 PNG.
const PNG = Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==", "base64");
// The picture kept before the start: a drawing, whose bytes are text.
const SVG = '<svg xmlns="http://www.w3.org/2000/svg" width="8" height="8"><rect width="8" height="8" fill="teal"/></svg>';
const PROJECT = "/srv/kept-project";
const projectId = (p: string) => createHash("sha256").update(p).digest("hex").slice(0, 12);

test("consent, the update check, the companion's pages, the picture and the kept secrets", () =>
  withApp(
    {
      name: "settings-privacy",
      fakes: ["cor-vex"],
      data: {
        "workspace.json": JSON.stringify({ projects: [{ root: PROJECT, name: "kept-project" }], sessions: [] }),
        "secret-grants.json": JSON.stringify({ [PROJECT]: { API_TOKEN: { source: "keychain", item: "API_TOKEN" }, DB_URL: { source: "op", reference: "op://v/db/url" } } }),
        "secret-items.json": JSON.stringify({ [projectId(PROJECT)]: ["API_TOKEN", "DB_URL", "NOT_GRANTED"] }),
        "avatar.png": SVG,
      },
    },
    async (app) => {
    // The picture kept from before shows at the sidebar's foot from the start.
    await app.waitFor("the kept picture at the foot", async () =>
      (await app.execute<string | null>("return document.querySelector('[data-testid=person-picture]')?.getAttribute('src') ?? null")) === `data:image/svg+xml;base64,${Buffer.from(SVG).toString("base64")}`,
    );
    await openSection(app, "Help & privacy");
    const box = await app.waitForElement("[data-test=crash-consent]");
    const before = await app.invokeInPage<{ enabled: boolean }>("crash_reports_status");
    expect(await app.execute<boolean>("return arguments[0].checked", [box])).toBe(before.enabled);
    await app.click(box);
    await app.waitForText(".toast span", before.enabled ? "No crash report is sent." : "Crash reports are sent from now on.");
    const after = await app.invokeInPage<{ enabled: boolean }>("crash_reports_status");
    expect(after.enabled).toBe(!before.enabled);
    await app.screenshot("privacy");
    // The guide for agents, as the app wrote it, with its version.
    const guide = await app.waitForText("[data-test=privacy] [data-testid=agents-guide-text]", "Who may call what", 60_000);
    expect(guide).toContain("Settings › Lead token");
    const version = await app.invokeInPage<{ version: string }>("agent_help");
    await app.waitForText("[data-test=privacy] [data-testid=agents-guide-version]", `Corvex Code ${version.version}`);
    await app.click("[data-test=privacy] [data-testid=agents-guide-copy]");
    await app.waitForText("[data-test=privacy] [data-testid=agents-guide-copied]", "The guide is copied.");

    await switchSection(app, "Updates");
    await app.click("[data-test=update-check]");
    // This run has no update address: it says so instead of "up to date".
    await app.waitForText("[data-test=update-say]", "No update source is set, so no update was looked for.");

    await switchSection(app, "Corvex");
    await app.waitForElement("[data-test=corvex] section");
    await app.waitFor("every companion page to be read", async () => !(await app.texts("[data-test=corvex] p.quiet")).includes("Reading…"), 90_000);
    // Each document drawn as its own card, not as a list of keys.
    expect((await app.texts("[data-test=corvex] [data-test=companion], [data-test=corvex] [data-test=versions], [data-test=corvex] [data-test=services], [data-test=corvex] [data-test=posture], [data-test=corvex] [data-test=caps], [data-test=corvex] .facts, [data-test=corvex] .error")).length).toBeGreaterThanOrEqual(5);
    await app.screenshot("corvex");

    // The person's picture: chosen in the file chooser, kept as avatar.png, shown at the sidebar's foot.
    const small = join(app.home, "me.png");
    const big = join(app.home, "big.png");
    writeFileSync(small, PNG);
    writeFileSync(big, Buffer.concat([PNG, Buffer.alloc(4 * 1024 * 1024)]));
    const choose = async (path: string) => {
      await app.click("[data-test=avatar-choose]");
      await app.xFocusWindow("Choose your picture");
      await app.xKey("ctrl+l");
      await app.xType(path);
      // The first Return may only take the field's completion; the chooser closes on the next.
      await app.waitFor("the chooser to take the file", async () => {
        if (!(await app.xWindow("Choose your picture"))) return true;
        await app.xKey("Return");
        return false;
      });
    };
    await switchSection(app, "Your picture");
    await choose(small);
    await app.waitForText(".toast span", "Your picture is saved.", 60_000);
    const kept = join(app.dataDir, "avatar.png");
    expect(readFileSync(kept).equals(PNG)).toBe(true);
    const shown = await app.execute<string>("return document.querySelector('[data-testid=person-picture]').getAttribute('src')");
    expect(shown).toBe(`data:image/png;base64,${PNG.toString("base64")}`);
    // Over 4 MB: refused in place, and the kept picture stays.
    await choose(big);
    await app.waitForText("[data-test=avatar-say]", "The picture is larger than 4 MB", 60_000);
    expect(readFileSync(kept).equals(PNG)).toBe(true);
    await app.screenshot("picture");
    await app.click("[data-test=avatar-remove]");
    await app.waitForText(".toast span", "Your picture is removed.");
    await app.waitFor("the foot without a picture", async () => (await app.find("[data-testid=person-picture]")) === null);
    expect(existsSync(kept)).toBe(false);

    // The kept secrets: the names with a kept source are listed, and a forget
    // reaches the grants file and is said once it is gone.
    await switchSection(app, "Automations");
    await app.waitForElement("[data-testid=kept-secrets] li[data-kept=DB_URL]", 60_000);
    expect(await app.texts("[data-testid=kept-secrets] li strong")).toEqual(["API_TOKEN", "DB_URL"]);
    expect((await app.texts("[data-testid=kept-secrets] li[data-kept=DB_URL]"))[0]).toContain("1Password, op://v/db/url");
    await app.click("[data-testid=kept-secrets] li[data-kept=API_TOKEN] button");
    await app.waitForText("[data-testid=kept-say]", `API_TOKEN is no longer kept for ${PROJECT}.`, 60_000);
    const grants = JSON.parse(readFileSync(join(app.dataDir, "secret-grants.json"), "utf8")) as Record<string, Record<string, unknown>>;
    expect(Object.keys(grants[PROJECT]!)).toEqual(["DB_URL"]);
    await app.waitFor("the list without the forgotten name", async () => {
      const names = await app.texts("[data-testid=kept-secrets] li strong");
      return names.length === 1 && names[0] === "DB_URL";
    });
    await app.screenshot("kept-secrets");
    },
  ));
