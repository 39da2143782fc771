// Moving work to a host and back from Settings › Remote computers, against a
// loopback sshd whose host shares a bare origin with this computer: the
// preflight shows a secret-like file first and nothing moves while it is
// there; without it the folder's uncommitted work goes over exactly, host
// sync follows it, and Move back brings it home.
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, unlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { expect, test } from "vitest";
import { type App, Key, withApp } from "../harness/app";
import { openSection } from "../harness/settings";
import { registerHost as registered, sharedOrigin as repos, startSshd } from "../harness/loopback-host";

async function terminalIn(app: App, folder: string): Promise<void> {
  await app.click("[data-testid=new-session]");
  await app.waitForElement("form[aria-label='New session']");
  await app.type("input[aria-label=Folder]", folder);
  await app.waitForText(".facts", "Git repository on main");
  await app.click("form[aria-label='New session'] button[type=submit]");
  await app.waitForElement("[data-testid^=session-row-]");
}

test("a folder moves to the host after its secret-like file is gone, and back", async () => {
  const sshd = await startSshd();
  const root = mkdtempSync(join(tmpdir(), "corvex-e2e-move-"));
  try {
    const { here, there } = repos(root, sshd.hostHome);
    await withApp(
      { name: "host-move", env: { SHELL: "/bin/bash", PATH: `${sshd.wrapperDir}:${process.env.PATH ?? "/usr/bin:/bin"}` } },
      async (app) => {
        await registered(app, sshd);
        writeFileSync(join(here, "notes.txt"), "work in progress\n");
        writeFileSync(join(here, "id_rsa"), "not really a key\n");
        await terminalIn(app, here);

        await openSection(app, "Remote computers");
        await app.click("[data-test=move-everything]");
        const blocked = await app.waitForText("[data-test=move-blocked]", "look like secrets", 60_000);
        expect(blocked).toContain("id_rsa");
        expect(await app.execute<boolean>("return document.querySelector('[data-test=move-confirm]').disabled")).toBe(true);
        await app.screenshot("secret-first");
        expect(existsSync(join(there, "notes.txt"))).toBe(false);

        unlinkSync(join(here, "id_rsa"));
        await app.click("[data-test=move-plan] .row button:not(.primary)");
        await app.click("[data-test=move-everything]");
        await app.waitForText("[data-test=move-plan]", "src/app on main.", 60_000);
        expect(await app.find("[data-test=move-blocked]")).toBeNull();
        await app.click("[data-test=move-confirm]");
        await app.waitForText(".toast span", "1 of 1 folders moved to e2e-box.", 120_000);
        expect(readFileSync(join(there, "notes.txt"), "utf8")).toBe("work in progress\n");
        await app.waitForText("[data-test=moves] .sync-row", "e2e-box");
        await app.screenshot("moved");

        // A terminal session there, in the moved folder, runs in the host's tmux.
        await app.click("button[aria-label='Close settings']");
        await app.click("[data-testid=new-session]");
        await app.waitForElement("form[aria-label='New session']");
        await app.execute(
          `const s = document.querySelector('select[aria-label="Runs on"]');
           s.value = 'e2e-box';
           s.dispatchEvent(new Event('change', { bubbles: true }));`,
        );
        await app.type("input[aria-label=Folder]", there);
        await app.click("form[aria-label='New session'] button[type=submit]");
        await app.waitFor("the dialog to close", async () => (await app.find("form[aria-label='New session']")) === null, 90_000);
        const id = await app.waitFor("the host session's row", () =>
          app.execute<string | null>(
            "const r = Array.from(document.querySelectorAll('[data-testid^=session-row-]')).find((e) => e.textContent.includes('e2e-box')); return r ? r.dataset.testid.replace('session-row-', '') : null",
          ),
        );
        await app.waitFor("the host terminal's prompt", async () => {
          const rows = await app.execute<string[]>(
            `const box = document.querySelector('[data-testid="terminal-' + arguments[0] + '"] .term-box');
             return box && box.screenLines ? box.screenLines() : [];`,
            [id],
          );
          return rows.some((l) => /[$#]\s*$/.test(l));
        }, 90_000);
        await app.screenshot("host-terminal");

        // Its context and attachment, in a tab beside it, read to the end.
        await app.click(".topbar .brand");
        await app.keys(Key.Control, "k");
        await app.type(".palette input", "Context and Corvex");
        await app.waitForText(".palette [role=option]", "Context and Corvex of this session");
        await app.type(".palette input", Key.Enter);
        await app.waitForElement("[data-test=session-intel]");
        await app.waitFor("the session's pages", async () => !(await app.texts("[data-test=session-intel] p.quiet")).includes("Reading…"), 60_000);
        expect(await app.texts(".tab.active .tab-title")).toEqual(["Context · Terminal · app"]);
        await app.screenshot("session-intel");
        await openSection(app, "Remote computers");

        // A move copies: this computer keeps its changes, so Move back refuses
        // until the person lets go of them here.
        writeFileSync(join(there, "notes.txt"), "done on the host\n");
        await app.click("[data-test=moves] .sync-row button");
        await app.waitForText("[data-test=move-back-error]", "has uncommitted changes of its own.", 120_000);
        expect(readFileSync(join(here, "notes.txt"), "utf8")).toBe("work in progress\n");
        unlinkSync(join(here, "notes.txt"));
        await app.click("[data-test=moves] .sync-row button");
        await app.waitForText(".toast span", "is back on this computer.", 120_000);
        expect(readFileSync(join(here, "notes.txt"), "utf8")).toBe("done on the host\n");
        expect(await app.find("[data-test=moves] .sync-row")).toBeNull();
        await app.screenshot("back");
      },
    );
  } finally {
    await sshd.stop();
    rmSync(root, { recursive: true, force: true });
  }
});
