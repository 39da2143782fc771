// A session on a host (a real sshd on the loopback, tmux on the "host"):
// started from the dialog, typed into, pressed Enter in and checked for a
// frozen screen from the palette without its terminal, and after the app
// restarts found still running there and attached again by itself.
import { mkdirSync, readdirSync, readFileSync, statSync } from "node:fs";
import { join, relative } from "node:path";
import { expect, test } from "vitest";
import { type App, Key, startApp } from "../harness/app";
import { firstSessionId } from "../harness/page";
import { ALIAS, Sshd } from "../harness/sshd";

function lines(app: App, id: string): Promise<string[]> {
  return app.execute<string[]>(
    `const box = document.querySelector('[data-testid="terminal-' + arguments[0] + '"] .term-box');
     return box && box.screenLines ? box.screenLines().map((l) => l.trimEnd()) : [];`,
    [id],
  );
}

function waitForLine(app: App, id: string, match: RegExp, what: string, limitMs = 45_000): Promise<string> {
  return app.waitFor(what, async () => (await lines(app, id)).find((l) => match.test(l)), limitMs);
}

// The app's data folder as text files, to start the next run with. The app
// is still running: a state file's temporary sibling may be renamed away
// between the listing and its read, and is then not there to take.
function dataFiles(dir: string): Record<string, string> {
  const out: Record<string, string> = {};
  const walk = (d: string) => {
    for (const name of readdirSync(d)) {
      const p = join(d, name);
      try {
        const st = statSync(p);
        if (st.isDirectory()) walk(p);
        else if (st.isFile() && st.size < 1 << 20) out[relative(dir, p)] = readFileSync(p, "utf8");
      } catch (error) {
        if ((error as NodeJS.ErrnoException).code !== "ENOENT") throw error;
      }
    }
  };
  walk(dir);
  return out;
}

async function fromPalette(app: App, title: string): Promise<void> {
  await app.click(".topbar .brand"); // out of the terminal, whose Ctrl+K is the shell's
  await app.keys(Key.Control, "k");
  await app.type(".palette input", title);
  await app.waitForText(".palette [role=option]", title);
  await app.type(".palette input", Key.Enter);
}

async function start(name: string, sshd: Sshd, data?: Record<string, string>): Promise<App> {
  const app = await startApp({
    name,
    // The server's client first on PATH, before the page's first host call.
    env: { SHELL: "/bin/bash", PATH: `${join(sshd.dir, "bin")}:${process.env.PATH ?? "/usr/bin:/bin"}` },
    // The alias the dialog offers; the client itself runs with the server's config.
    home: { ".ssh/config": `Host ${ALIAS}\n  HostName 127.0.0.1\n` },
    ...(data ? { data } : {}),
  });
  return app;
}

test("a host session runs in tmux there and comes back after the app restarts", async () => {
  const sshd = await Sshd.start();
  try {
    const folder = join(sshd.hostHome, "src", "app");
    mkdirSync(folder, { recursive: true });
    let app = await start("host-session", sshd);
    let id = "";
    let data: Record<string, string> = {};
    try {
      await app.click("[data-testid=new-session]");
      await app.waitFor("the host in the list", async () => (await app.texts("select[aria-label='Runs on'] option")).includes(ALIAS));
      await app.execute(
        `const s = document.querySelector("select[aria-label='Runs on']"); s.value = arguments[0]; s.dispatchEvent(new Event('change', { bubbles: true }));`,
        [ALIAS],
      );
      await app.type("input[aria-label=Folder]", folder + Key.Enter);
      id = await firstSessionId(app);
      await app.waitFor("the dialog to close", async () => (await app.find("form[aria-label='New session']")) === null, 60_000).catch(async (e) => {
        throw new Error(`${String(e)}: ${(await app.texts("[data-testid=start-error]")).join(" ")}`);
      });
      expect(await app.texts(`[data-testid="session-row-${id}"] .meta`)).toEqual([`shell · ${ALIAS}`]);
      await app.type(`[data-testid="terminal-${id}"] .xterm-helper-textarea`, `echo host-$((6*7))${Key.Enter}`);
      await waitForLine(app, id, /^host-42$/, "the host's echo");
      await app.screenshot("running");

      // Enter pressed on the host, not typed here: the waiting line runs.
      const term = `[data-testid="terminal-${id}"] .xterm-helper-textarea`;
      await app.type(term, "echo entered-$((2*3))");
      await waitForLine(app, id, /echo entered-\$\(\(2\*3\)\)$/, "the line waiting for Enter");
      await fromPalette(app, "Press Enter in this host session");
      await app.waitForText(".toast span", /^Pressed Enter in .+\.$/);
      await waitForLine(app, id, /^entered-6$/, "the line run by the host's Enter");
      // A screen that keeps changing is left alone.
      await app.type(term, `for i in $(seq 100); do echo tick-$i; sleep 0.2; done${Key.Enter}`);
      await waitForLine(app, id, /^tick-2$/, "the ticking screen");
      await fromPalette(app, "Interrupt this host session if frozen");
      await app.waitForText(".toast span", /is still changing its screen, so nothing was sent\.$/, 30_000);
      await app.execute("document.querySelector(arguments[0]).focus()", [term]);
      await app.keys(Key.Control, "c");
      await app.waitFor("the workspace saved", () => {
        try {
          return readFileSync(join(app.dataDir, "workspace.json"), "utf8").includes(id);
        } catch {
          return false;
        }
      });
      data = dataFiles(app.dataDir);
    } catch (error) {
      await app.stop({ failed: true, why: error });
      throw error;
    }
    await app.stop();

    // Still running on the host while the app is away.
    expect(Number(sshd.run("tmux -L cloud list-sessions -F '#{session_name}' 2>/dev/null | wc -l").trim())).toBe(1);

    app = await start("host-session-again", sshd, data);
    try {
      await app.waitForElement(`[data-testid="session-row-${id}"]`);
      await app.click(`[data-testid="session-row-${id}"]`);
      await app.waitForElement(`[data-testid="session-row-${id}"] .dot.idle`, 60_000);
      expect(await app.find(".term-ended")).toBeNull();
      await app.type(`[data-testid="terminal-${id}"] .xterm-helper-textarea`, `echo back-$((5*5))${Key.Enter}`);
      await waitForLine(app, id, /^back-25$/, "the re-attached session's echo");
      await app.screenshot("attached-again");
    } catch (error) {
      await app.stop({ failed: true, why: error });
      throw error;
    }
    await app.stop();
  } finally {
    sshd.stop();
  }
});
