// Editing a role in Settings › Roles: the prompt changes in the form, is
// saved on Save, and the catalogue on disk and a fresh read carry it.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { expect, test } from "vitest";
import { withApp } from "../harness/app";
import { fill, openSection } from "../harness/settings";

test("a role's prompt is edited and saved", () =>
  withApp({ name: "settings-roles" }, async (app) => {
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

    // "Enforce role rights" is saved at once and says so.
    const before = fresh as unknown as { enforce_rights: boolean };
    await app.click("[data-test=enforce-rights]");
    await app.waitForText(".toast span", before.enforce_rights ? "no longer enforced" : "enforced for new sessions");
    const after = await app.invokeInPage<{ enforce_rights: boolean }>("roles_load");
    expect(after.enforce_rights).toBe(!before.enforce_rights);
    await app.screenshot("saved");
  }));
