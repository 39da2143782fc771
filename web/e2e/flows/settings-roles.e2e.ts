// Editing a role in Settings › Roles: the prompt changes in the form, is
// saved on Save, and the catalogue on disk and a fresh read carry it; so do a
// rights profile's paths. The
// switches beside the roles say what this computer can do; Settings › Agents
// rewrites the hook settings and opens a missing agent's install page. On a
// computer without Corvex, Settings opens on a section that shows no error,
// and the rights line says Corvex is missing as a note.
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { expect, test } from "vitest";
import { Key, withApp } from "../harness/app";
import { INSTALL_PAGES } from "../../src/settings/checks";
import { fill, openSection, switchSection } from "../harness/settings";

const opened = mkdtempSync(join(tmpdir(), "roles-e2e-open-"));
const openLog = join(opened, "xdg-open.log");

test("a role's prompt is edited and saved", () =>
  withApp({ name: "settings-roles", fakes: ["xdg-open"], env: { FAKE_XDG_OPEN_LOG: openLog } }, async (app) => {
    // Opened from the top bar, Settings shows a section that works without
    // Corvex: what needs it says so quietly.
    await app.click(".topbar button[aria-label=Settings]");
    await app.waitForText(".settings-head h2", "Agents & models");
    // The costs, Corvex's record, once read: whatever they say, no error.
    await app.waitFor("the costs read", () =>
      app.execute<boolean>("const h = Array.from(document.querySelectorAll('.settings-body h3')).find((e) => e.textContent === 'Costs today'); return !!h?.nextElementSibling && h.nextElementSibling.tagName !== 'H3';"),
    90_000);
    expect(await app.texts(".settings-body .error, .settings-body [role=alert]")).toEqual([]);
    await app.keys(Key.Escape);
    await app.waitFor("Settings to close", async () => (await app.find(".settings")) === null);
    await openSection(app, "Roles");
    const first = await app.waitForElement(".role-list .nav-item");
    const name = (await app.texts(".role-list .nav-item"))[0]!;
    await app.click(first);
    await app.waitForElement("[data-test=role-skill]");
    expect(await app.execute<boolean>("return document.querySelector('[data-test=roles-save]').disabled")).toBe(true);
    const prompt = "Review every change twice before you hand it on.";
    await fill(app, "[data-test=role-skill]", prompt);
    await fill(app, "[data-test=role-name]", `${name} (edited)`);
    await app.waitForText(".role-list .nav-item.active", `${name} (edited)`);
    await app.screenshot("edited");
    await app.click("[data-test=roles-save]");
    await app.waitForText(".toast span", "Roles saved.");
    const saved = JSON.parse(readFileSync(join(app.dataDir, "roles.json"), "utf8")) as { roles: { name: string; skill: string }[] };
    expect(saved.roles.find((r) => r.name === `${name} (edited)`)?.skill).toBe(prompt);
    const fresh = await app.invokeInPage<{ roles: { name: string; skill: string }[] }>("roles_load");
    expect(fresh.roles.find((r) => r.name === `${name} (edited)`)?.skill).toBe(prompt);
    expect(await app.execute<boolean>("return document.querySelector('[data-test=roles-save]').disabled")).toBe(true);

    // A rights profile's paths: a class ticked under "May write" and one
    // unticked under "May read" reach the catalogue on Save.
    const profiled = fresh.roles.findIndex((r) => (r as { profile?: { read?: string[] } }).profile?.read?.length);
    expect(profiled).toBeGreaterThanOrEqual(0);
    const target = fresh.roles[profiled] as unknown as { id: string; name: string; profile: { read: string[]; write: string[] } };
    await app.click(`.role-list .nav-item[data-role="${target.id}"]`);
    await app.waitForElement("[data-test=path-classes]");
    const dropRead = target.profile.read[0]!;
    const addWrite = ["docs", "drafts", "log", "sandbox"].find((c) => !target.profile.write.includes(c))!;
    await app.click(`[data-path="read:${dropRead}"]`);
    await app.click(`[data-path="write:${addWrite}"]`);
    await app.click("[data-test=roles-save]");
    await app.waitForText(".toast span", "Roles saved.");
    const edited = (await app.invokeInPage<{ roles: { id: string; profile?: { read: string[]; write: string[] } }[] }>("roles_load")).roles.find((r) => r.id === target.id)!;
    expect(edited.profile!.read).toEqual(target.profile.read.slice(1));
    expect(edited.profile!.write).toEqual([...target.profile.write, addWrite]);
    await app.screenshot("paths");

    // "Enforce role rights" is saved at once and says so.
    const before = fresh as unknown as { enforce_rights: boolean };
    await app.click("[data-test=enforce-rights]");
    await app.waitForText(".toast span", before.enforce_rights ? "no longer enforced" : "enforced for new sessions");
    const after = await app.invokeInPage<{ enforce_rights: boolean }>("roles_load");
    expect(after.enforce_rights).toBe(!before.enforce_rights);
    // Whether Corvex here enforces rights: none is on this computer's path,
    // which the person never asked for: a note, not an error.
    await app.waitForText("[data-test=rights-status]", "Corvex isn't installed on this computer: role rights are checked by Corvex, so they hold here once it is installed.", 90_000);
    expect(await app.execute<string>("return document.querySelector('[data-test=rights-status]').className")).toBe("quiet");
    // Without sccache nothing is shared, whatever the setting: the switch
    // shows off and cannot be turned on, and says what to install.
    await app.waitForText("[data-test=sccache-hint]", "Builds are not shared: sccache was not found on this computer. Install sccache to share builds between worktrees.", 90_000);
    const shared = (fresh as unknown as { share_builds: boolean }).share_builds;
    expect(await app.execute<boolean[]>("const b = document.querySelector('[data-test=share-builds]'); return [b.checked, b.disabled]")).toEqual([false, true]);
    // Once sccache is on the login PATH, the switch shows the setting and is saved at once.
    writeFileSync(join(app.root, "bin", "sccache"), "#!/bin/sh\nexit 0\n", { mode: 0o755 });
    await switchSection(app, "Agents & models");
    await switchSection(app, "Roles");
    await app.waitFor("the switch to follow the setting", async () =>
      (await app.execute<boolean[]>("const b = document.querySelector('[data-test=share-builds]'); return b ? [b.checked, b.disabled] : []")).join() === `${shared},false`,
    90_000);
    expect(await app.find("[data-test=sccache-hint]")).toBeNull();
    await app.click("[data-test=share-builds]");
    await app.waitForText(".toast span", shared ? "New sessions build on their own." : "New sessions share their builds between worktrees.");
    expect((await app.invokeInPage<{ share_builds: boolean }>("roles_load")).share_builds).toBe(!shared);
    await app.screenshot("saved");
    // The catalogue's own words stay, and the terms they use are explained beside them.
    const terms = await app.waitForText("[data-test=role-terms]", "the Derar");
    expect(terms).toContain("the Orchestrator");

    // Settings › Agents: the hook settings are written again on request, and
    // a file in the way gives the writer's sentence where the button is.
    await switchSection(app, "Agents & models");
    // Once the agents are listed, so the page no longer moves under the click.
    const missing = await app.waitForElement("[data-test=not-installed] [data-test=install-page]", 90_000);
    await app.click("[data-test=refresh-settings]");
    await app.waitForText("[data-test=refresh-say]", "The agents' hook settings are written again", 90_000);
    const hooks = await app.invokeInPage<{ settings_path: string }>("ws_info");
    expect(existsSync(hooks.settings_path)).toBe(true);
    rmSync(hooks.settings_path);
    mkdirSync(join(hooks.settings_path, "in-the-way"), { recursive: true });
    writeFileSync(join(hooks.settings_path, "in-the-way", "x"), "");
    await app.click("[data-test=refresh-settings]");
    await app.waitForText("[data-test=refresh-say] .error-line > .error", "The agents' hook settings were not written again.", 90_000);
    // The writer's own text, as the native side words it, below the page's sentence.
    expect((await app.texts("[data-test=refresh-say] .error-detail"))[0]).toContain("directory");
    // A missing agent's install page opens in the browser.
    await app.click(missing);
    await app.waitFor("the browser asked", async () => existsSync(openLog) && readFileSync(openLog, "utf8").includes("https://"));
    const url = readFileSync(openLog, "utf8").trim();
    const agent = await app.execute<string>("return document.querySelector('[data-test=not-installed] [data-agent-missing]').getAttribute('data-agent-missing')");
    expect(url).toBe(INSTALL_PAGES[agent]);
    await app.screenshot("agents");
  }).finally(() => rmSync(opened, { recursive: true, force: true })));
