// Moving work to a host and back from Settings › Remote computers, against a
// loopback sshd whose host shares a bare origin with this computer: the
// preflight shows a secret-like file first and nothing moves while it is
// there; without it the folder's uncommitted work goes over exactly with
// the session working in it, which runs on in the host's tmux; host sync
// follows the folder, and Move back brings the session home and ends its
// run on the host. A move back left unfinished is listed until its run on
// the host is ended or left running there; an end the host refuses says why
// and stays listed.
import { execFileSync } from "node:child_process";
import { appendFileSync, chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, unlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { expect, test } from "vitest";
import { type App, Key, paths, withApp } from "../harness/app";
import { newSession } from "../harness/page";
import { openSection } from "../harness/settings";
import { registerHost as registered, sharedOrigin as repos, startSshd, type Sshd } from "../harness/loopback-host";

// The lines a session's terminal shows now, whichever renderer draws it.
function screen(app: App, id: string): Promise<string[]> {
  return app.execute<string[]>(
    `const box = document.querySelector('[data-testid="terminal-' + arguments[0] + '"] .term-box');
     return box && box.screenLines ? box.screenLines().map((l) => l.trimEnd()) : [];`,
    [id],
  );
}

// A shell prompt in the session's terminal that ends as `prompt` says.
async function promptIn(app: App, id: string, prompt: RegExp): Promise<boolean> {
  return (await screen(app, id)).some((l) => prompt.test(l));
}

// The host's tmux sessions on the server the app's runs use.
function tmuxSessions(sshd: Sshd): number {
  try {
    const out = execFileSync("tmux", ["-L", "cloud", "list-sessions", "-F", "#{session_name}"], {
      encoding: "utf8",
      env: { ...process.env, TMUX_TMPDIR: join(sshd.dir, "tmux") },
      stdio: ["ignore", "pipe", "ignore"],
    });
    return out.split("\n").filter(Boolean).length;
  } catch {
    return 0; // no server: no session
  }
}

// What the host's tmux panes show.
function hostPanes(sshd: Sshd): string[] {
  const env = { ...process.env, TMUX_TMPDIR: join(sshd.dir, "tmux") };
  try {
    const names = execFileSync("tmux", ["-L", "cloud", "list-sessions", "-F", "#{session_name}"], { encoding: "utf8", env, stdio: ["ignore", "pipe", "ignore"] });
    return names
      .split("\n")
      .filter(Boolean)
      .map((n) => execFileSync("tmux", ["-L", "cloud", "capture-pane", "-p", "-t", n], { encoding: "utf8", env, stdio: ["ignore", "pipe", "ignore"] }));
  } catch {
    return [];
  }
}

async function terminalIn(app: App, folder: string): Promise<void> {
  await newSession(app, { folder: folder, facts: "Git repository on main" });
  await app.waitForElement("[data-testid^=session-row-]");
}

test("a folder moves to the host after its secret-like file is gone; a move back left unfinished stays listed, with why its end was refused, until its run is left going there; and the folder comes back", async () => {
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
        const going = await app.waitForText("[data-test=move-sessions]", "Terminal · app");
        expect(going).toContain("starts again on e2e-box");
        await app.screenshot("plan");
        const id = (await app.execute<string>("return document.querySelector('[data-testid^=session-row-]').dataset.testid.replace('session-row-', '')"))!;
        await app.click("[data-test=move-confirm]");
        await app.waitForText(".toast span", "1 of 1 folder moved to e2e-box, with 1 session.", 120_000);
        expect(readFileSync(join(there, "notes.txt"), "utf8")).toBe("work in progress\n");
        await app.waitForText("[data-test=moves] .sync-row", "e2e-box");
        // The session went along: it runs in the host's tmux, in the moved folder.
        await app.waitForText(`[data-test=host-session][data-session="${id}"]`, there);
        expect(tmuxSessions(sshd)).toBe(1);
        await app.screenshot("moved");

        await app.click("button[aria-label='Close settings']");
        // The host's shell has its own HOME, so its prompt reads ~/src/app.
        await app.waitFor("the moved terminal's prompt on the host", () => promptIn(app, id, /~\/src\/app[#$]\s*$/), 90_000);
        expect(await app.texts(`[data-testid="session-row-${id}"]`)).toEqual([expect.stringContaining("e2e-box")]);
        await app.screenshot("host-terminal");

        // Its context and attachment, in a tab beside it, read to the end.
        await app.click(`[data-testid="session-row-${id}"]`);
        await app.click(".topbar .brand"); // out of the terminal, whose Ctrl+K is the shell's
        await app.keys(Key.Control, "k");
        await app.type(".palette input", "Context and Corvex");
        await app.waitForText(".palette [role=option]", "Context and Corvex of this session");
        await app.type(".palette input", Key.Enter);
        await app.waitForElement("[data-test=session-intel]");
        await app.waitFor("the session's pages", async () => !(await app.texts("[data-test=session-intel] p.quiet")).includes("Reading…"), 60_000);
        expect(await app.texts(".tab.active .tab-title")).toEqual(["Context · Terminal · app"]);
        await app.screenshot("session-intel");

        // The app stopped between bringing it back and ending its run there
        // (the mark is what the move back leaves first): it is listed on return.
        const key = readFileSync(join(app.home, ".ssh", "id_ed25519.pub"), "utf8");
        const at = await app.invokeInPage<number>("remote_back_mark", { host: "e2e-box", id });
        await openSection(app, "Remote computers");
        await app.waitForText("[data-test=pending-back]", "still running on e2e-box", 60_000);

        // The host lets nobody in: the end is refused with ssh's reason, and stays listed.
        sshd.authorize("");
        await app.click("[data-test=end-moved]");
        const refused = await app.waitForText("[data-test=pending-back] .sync-error", "The Host's agent did not end.", 60_000);
        expect(refused).toContain("Permission denied");
        expect(await app.texts("[data-test=pending-back]")).toHaveLength(1);
        expect(tmuxSessions(sshd)).toBe(1);
        expect(await app.invokeInPage("remote_back_pending")).toEqual([{ host: "e2e-box", id, at }]);
        await app.screenshot("end-refused");

        // Left running there: the list lets go of it and the host's run goes on.
        sshd.authorize(key);
        await app.click("[data-test=leave-running]");
        await app.waitForText(".toast span", "Its run on e2e-box is left alone; end it there yourself when it is done.", 60_000);
        await app.waitFor("the list to let go of it", async () => (await app.find("[data-test=pending-back]")) === null, 60_000);
        expect(await app.invokeInPage("remote_back_pending")).toEqual([]);
        expect(tmuxSessions(sshd)).toBe(1);
        await app.screenshot("left-running");

        // A move copies: this computer keeps its changes, so the move back
        // refuses until the person lets go of them here.
        writeFileSync(join(there, "notes.txt"), "done on the host\n");
        await app.click("[data-test=moves] .sync-row button");
        await app.waitForText("[data-test=back-blocked]", "has uncommitted changes of its own.", 120_000);
        expect(await app.execute<boolean>("return document.querySelector('[data-test=back-confirm]').disabled")).toBe(true);
        expect(readFileSync(join(here, "notes.txt"), "utf8")).toBe("work in progress\n");
        unlinkSync(join(here, "notes.txt"));
        await app.click(`[data-test=host-session][data-session="${id}"] [data-test=back-plan]`);
        await app.waitForText("[data-test=back-lines]", "its run on e2e-box ends after that.", 120_000);
        expect(await app.find("[data-test=back-blocked]")).toBeNull();
        await app.screenshot("back-plan");
        await app.click("[data-test=back-confirm]");
        await app.waitForText("[data-test=back-outcome]", "its run on e2e-box has ended.", 120_000);
        expect(readFileSync(join(here, "notes.txt"), "utf8")).toBe("done on the host\n");
        expect(await app.find("[data-test=moves] .sync-row")).toBeNull();
        expect(await app.find("[data-test=host-session]")).toBeNull();
        expect(await app.invokeInPage("remote_back_pending")).toEqual([]);
        expect(tmuxSessions(sshd)).toBe(0);
        await app.screenshot("back");

        // It runs here again, in its own folder.
        await app.click("button[aria-label='Close settings']");
        await app.waitFor("the terminal's prompt here", () => promptIn(app, id, /\/work\/app[#$]\s*$/), 60_000);
        expect(await app.texts(`[data-testid="session-row-${id}"]`)).toEqual([expect.not.stringContaining("e2e-box")]);
      },
    );
  } finally {
    await sshd.stop();
    rmSync(root, { recursive: true, force: true });
  }
});

// Claude Code keeps a session's conversation under its folder's slug.
const slug = (folder: string) => folder.replace(/[^A-Za-z0-9]/g, "-");
const ID = "5e0c0a11-7d6e-4b1a-9c55-0123456789ab";
const line = (n: number) => `${JSON.stringify({ type: "user", uuid: `u${n}`, message: { role: "user", content: `turn ${n}` } })}\n`;

test("a Claude Code session goes to the host with its conversation, goes on there, and comes back with what it added", async () => {
  const sshd = await startSshd();
  const root = mkdtempSync(join(tmpdir(), "corvex-e2e-movetx-"));
  try {
    const { here, there } = repos(root, sshd.hostHome);
    // Claude Code on the host: the shared fake, lingering as a terminal session does.
    const bin = join(sshd.hostHome, ".local", "bin");
    mkdirSync(bin, { recursive: true });
    writeFileSync(join(root, "host-claude.json"), JSON.stringify({ terminal: { linger: 600 } }));
    writeFileSync(join(bin, "claude"), `#!/bin/sh\nFAKE_CLAUDE_SCENARIO='${join(root, "host-claude.json")}' exec '${join(paths().source, "tests", "fakes", "claude")}' "$@"\n`);
    chmodSync(join(bin, "claude"), 0o755);
    await withApp(
      {
        name: "host-move-claude",
        fakes: ["claude"],
        scenarios: { claude: { terminal: { linger: 600 } } },
        env: { SHELL: "/bin/bash", PATH: `${sshd.wrapperDir}:${process.env.PATH ?? "/usr/bin:/bin"}` },
      },
      async (app) => {
        await registered(app, sshd);
        const mine = join(app.home, ".claude", "projects", slug(here));
        mkdirSync(mine, { recursive: true });
        writeFileSync(join(mine, `${ID}.jsonl`), line(1) + line(2));

        await newSession(app, { agent: "Claude Code", folder: here, facts: "Git repository on main", resume: ID });
        const id = await app.waitFor("the session's row", () =>
          app.execute<string | null>("const r = document.querySelector('[data-testid^=session-row-]'); return r ? r.dataset.testid.replace('session-row-', '') : null"),
        );
        await app.waitFor("Claude Code here", async () => (await screen(app, id)).some((l) => l.includes("fake claude ready")), 60_000);

        // Asked for from the session itself: the preflight names the conversation that goes with it.
        await app.click(".topbar .brand");
        await app.keys(Key.Control, "k");
        await app.type(".palette input", "Move this session");
        await app.waitForText(".palette [role=option]", "Move this session to a host");
        await app.type(".palette input", Key.Enter);
        const plan = await app.waitForText("[data-test=move-sessions]", "Its conversation goes over", 60_000);
        expect(plan).toContain(`(${line(1).length + line(2).length} bytes)`);
        await app.screenshot("claude-plan");
        await app.click("[data-test=move-confirm]");
        // Claude Code is in its turn (it never said it was done): the person need not wait for it.
        await app.waitForText("[data-test=move-progress]", "Waiting for the sessions to finish their turns", 60_000);
        expect(existsSync(join(sshd.hostHome, ".claude", "projects", slug(there), `${ID}.jsonl`))).toBe(false);
        await app.screenshot("claude-waits");
        await app.click("[data-test=move-now]");
        await app.waitForText(".toast span", "1 of 1 folder moved to e2e-box, with 1 session.", 120_000);
        const theirs = join(sshd.hostHome, ".claude", "projects", slug(there), `${ID}.jsonl`);
        expect(readFileSync(theirs, "utf8")).toBe(line(1) + line(2));
        await app.waitForText(`[data-test=host-session][data-session="${id}"]`, there);
        await app.click("button[aria-label='Close settings']");
        // Claude Code runs in the host's tmux, and its terminal here shows that pane.
        await app.waitFor("Claude Code on the host", () => hostPanes(sshd).some((p) => p.includes("fake claude ready")), 90_000);
        expect(tmuxSessions(sshd)).toBe(1);
        await app.waitFor("the host pane here", async () => {
          const rows = await screen(app, id);
          return rows.some((l) => l.includes("fake claude ready")) && !rows.some((l) => l.includes("the process ended"));
        }, 60_000);
        expect(await app.texts(`[data-testid="session-row-${id}"]`)).toEqual([expect.stringContaining("e2e-box")]);
        await app.screenshot("claude-on-host");

        // It went on there; the way back carries the new turn.
        appendFileSync(theirs, line(3));
        await openSection(app, "Remote computers");
        await app.click(`[data-test=host-session][data-session="${id}"] [data-test=back-plan]`);
        const back = await app.waitForText("[data-test=back-lines]", "This computer's copy of its conversation gains", 120_000);
        expect(back).toContain(`gains ${line(3).length} bytes`);
        await app.click("[data-test=back-confirm]");
        await app.waitForText("[data-test=back-outcome]", `its run on e2e-box has ended. ${line(3).length} bytes of conversation came back.`, 120_000);
        expect(readFileSync(join(mine, `${ID}.jsonl`), "utf8")).toBe(line(1) + line(2) + line(3));
        expect(tmuxSessions(sshd)).toBe(0);
        expect(await app.invokeInPage("remote_back_pending")).toEqual([]);
        await app.screenshot("claude-back");
      },
    );
  } finally {
    await sshd.stop();
    rmSync(root, { recursive: true, force: true });
  }
});
