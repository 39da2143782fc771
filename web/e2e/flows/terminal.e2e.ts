// A terminal session end to end: started from the new-session dialog in a
// git repository with bash, typed into and read back, resized with its pane,
// hidden behind another tab while it prints and found whole when shown,
// scrolled back past the lines its xterm keeps to the first of 3,000,
// ended by its shell ("pty-exit"), and found again in the list after the
// app restarts, where it restarts under the same id. On the way: the shell
// gets its own Ctrl+W while the app's shortcuts are Ctrl+Shift there, the
// palette keeps its selection in view and opens empty after Escape, Escape
// closes Needs you, and a strip of more tabs than fit takes clicks.
// A link the shell prints (OSC 8) shows its target under the pointer and
// opens on Ctrl+click only.
// The Source Control, Files and file tabs come back on their folder and the
// chat ended until restarted; then the page's web process dies and the page,
// loaded again, leaves the shell and the chat running: real X keys typed
// into it then reach the same shell, whose `sleep` still runs.
import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { expect, test } from "vitest";
import { type App, Key, startApp } from "../harness/app";
import { firstSessionId, newSession, palette, shownChatId } from "../harness/page";
import { openSection } from "../harness/settings";

// The login shell's prompt ends in "$ " or "# " (its last blank is trimmed).
const PROMPT = /[$#]$/;

// The lines the terminal's xterm shows now (its rows, not its scrollback).
function lines(app: App, id: string): Promise<string[]> {
  return app.execute<string[]>(
    `const box = document.querySelector('[data-testid="terminal-' + arguments[0] + '"] .term-box');
     return box && box.screenLines ? box.screenLines().map((l) => l.trimEnd()) : [];`,
    [id],
  );
}

// Each terminal's renderer ("webgl" or "dom"), by session id.
function renderers(app: App): Promise<Record<string, string | undefined>> {
  return app.execute<Record<string, string | undefined>>(
    `return Object.fromEntries(Array.from(document.querySelectorAll('[data-testid^="terminal-"]'),
       (t) => [t.dataset.testid.replace('terminal-', ''), t.querySelector('.term-box')?.dataset.renderer]));`,
  );
}

function waitForLine(app: App, id: string, match: RegExp, what: string, limitMs = 30_000): Promise<string> {
  return app.waitFor(what, async () => (await lines(app, id)).find((l) => match.test(l)), limitMs);
}

async function typeInTerminal(app: App, id: string, text: string): Promise<void> {
  await app.type(`[data-testid="terminal-${id}"] .xterm-helper-textarea`, text);
}

// Shows the tab of that title.
async function showTab(app: App, title: string): Promise<void> {
  const shown = await app.execute<boolean>(
    `const t = Array.from(document.querySelectorAll('.tab')).find((t) => t.querySelector('.tab-title')?.textContent === arguments[0]);
     t?.querySelector('.tab-title')?.click(); return !!t;`,
    [title],
  );
  expect(shown, `a tab "${title}"`).toBe(true);
  await app.waitForText(".tab.active .tab-title", title);
}

// A chat with the fake Claude Code: it answers one message and lives on
// (the first run sends none).
const CHAT_SCENARIO = {
  stream: {
    steps: [
      { expect: { type: "user", "message.content": "after the restart" }, timeout: 240 },
      { out: { type: "assistant", session_id: "$session", message: { content: [{ type: "text", text: "Heard you." }] } } },
      { out: { type: "result", subtype: "success", is_error: false, stop_reason: "end_turn" } },
      { expect: { type: "user", "message.content": "after the reload" }, timeout: 240 },
      { out: { type: "assistant", session_id: "$session", message: { content: [{ type: "text", text: "Still here." }] } } },
      { out: { type: "result", subtype: "success", is_error: false, stop_reason: "end_turn" } },
    ],
  },
};

// The centre of the first element matching `css`, in viewport coordinates.
function centreOf(app: App, css: string): Promise<{ x: number; y: number }> {
  return app.execute<{ x: number; y: number }>(
    `const r = document.querySelector(arguments[0]).getBoundingClientRect();
     return { x: r.left + r.width / 2, y: r.top + r.height / 2 };`,
    [css],
  );
}

// The centre of the tab of that title.
function tabCentre(app: App, title: string): Promise<{ x: number; y: number }> {
  return app.execute<{ x: number; y: number }>(
    `const t = Array.from(document.querySelectorAll('.tab .tab-title')).find((t) => t.textContent === arguments[0]);
     const r = t.getBoundingClientRect();
     return { x: r.left + r.width / 2, y: r.top + r.height / 2 };`,
    [title],
  );
}

async function startChat(app: App, folder: string): Promise<string> {
  await newSession(app, { agent: "Claude Code", folder: folder, shownAs: "chat" });
  return shownChatId(app);
}

// Outside the app's own folders, so that it outlives the first run.
function gitRepo(): string {
  const repo = join(mkdtempSync(join(tmpdir(), "corvex-e2e-")), "repo");
  execFileSync("git", ["init", "-q", "-b", "main", repo]);
  writeFileSync(join(repo, "README.md"), "hello\n");
  execFileSync("git", ["-C", repo, "-c", "user.name=e2e", "-c", "user.email=e2e@example.invalid", "add", "."]);
  execFileSync("git", ["-C", repo, "-c", "user.name=e2e", "-c", "user.email=e2e@example.invalid", "commit", "-qm", "first"]);
  return repo;
}

test("a terminal session: start, type, resize, hide and show, exit, and back after a restart", async () => {
  const repo = gitRepo();
  try {
    await flow(repo);
  } finally {
    rmSync(join(repo, ".."), { recursive: true, force: true });
  }
});

async function flow(repo: string): Promise<void> {
  let app = await startApp({ name: "terminal", env: { SHELL: "/bin/bash" }, fakes: ["xdg-open", "claude"], scenarios: { claude: CHAT_SCENARIO } });
  let workspace = "";
  let id = "";
  try {
    // WebGL is off until the person turns it on in Settings › Terminals.
    await openSection(app, "Terminals");
    const box = await app.waitForElement("[data-test=terminal-webgl]");
    expect(await app.execute<boolean>("return arguments[0].checked", [box])).toBe(false);
    await app.click("[data-test=terminal-webgl]");
    await app.screenshot("settings-terminals");
    await app.click("button[aria-label='Close settings']");

    await newSession(app, { folder: repo, facts: "Git repository on main" });
    id = await firstSessionId(app);
    await waitForLine(app, id, PROMPT, "the shell's prompt");
    expect(await app.texts(".tab .tab-title")).toEqual(["Terminal · repo"]);

    // Typed keys reach the shell; its answer comes back as it printed it.
    await typeInTerminal(app, id, `echo hello${Key.Enter}`);
    await waitForLine(app, id, /^hello$/, "the echo");
    await app.screenshot("echo");

    // A link whose text says one thing and whose target is another.
    await typeInTerminal(app, id, `printf '\\e]8;;https://example.invalid/osc-target\\e\\\\the docs\\e]8;;\\e\\\\\\n'${Key.Enter}`);
    await waitForLine(app, id, /^the docs$/, "the printed link");
    // Its first cells (8 wide), on the row the terminal shows it on.
    const cell = await app.execute<[number, number]>(
      `const tab = document.querySelector('[data-testid="terminal-' + arguments[0] + '"]');
       const rows = tab.querySelector('.term-box').screenLines().map((l) => l.trimEnd());
       const r = tab.querySelector('.xterm-screen').getBoundingClientRect();
       return [r.left + 3, r.top + (rows.indexOf('the docs') + 0.5) * (r.height / rows.length)];`,
      [id],
    );
    await app.pointAt(cell[0], cell[1]);
    await app.pointAt(cell[0] + 8, cell[1]);
    await app.waitForText("[data-testid=terminal-link]", "https://example.invalid/osc-target");
    await app.screenshot("link-target");
    await app.clickAt(cell[0] + 8, cell[1]);
    await app.clickAt(cell[0] + 8, cell[1], Key.Control);
    await app.waitFor("the link handed to the desktop", () => app.opened().length > 0);
    // The plain click came first and opened nothing.
    expect(app.opened()).toEqual(["https://example.invalid/osc-target"]);

    // The focused terminal draws with WebGL where the engine has it; when its
    // context is lost the DOM renderer takes over and the terminal goes on.
    const webgl = await app.execute<boolean>(
      "const g = document.createElement('canvas').getContext('webgl2'); g?.getExtension('WEBGL_lose_context')?.loseContext(); return !!g",
    );
    if (webgl) {
      await app.waitFor("the WebGL renderer", async () => (await renderers(app))[id] === "webgl");
      await app.execute(
        `for (const c of document.querySelectorAll('[data-testid="terminal-' + arguments[0] + '"] .term-box canvas')) c.getContext('webgl2')?.getExtension('WEBGL_lose_context')?.loseContext();`,
        [id],
      );
      await app.waitFor("the DOM renderer after the lost context", async () => (await renderers(app))[id] === "dom");
      await typeInTerminal(app, id, `echo after-the-loss${Key.Enter}`);
      await waitForLine(app, id, /^after-the-loss$/, "the echo drawn by the DOM renderer");
    } else {
      expect((await renderers(app))[id]).toBe("dom");
    }
    // The DOM renderer's colours (kept in a sheet shared by the terminals)
    // reach its rows, also in one made again after WebGL.
    await typeInTerminal(app, id, `printf '\\e[31mred-word\\e[0m\\n'${Key.Enter}`);
    await waitForLine(app, id, /^red-word$/, "the red word");
    const red = await app.waitFor("the red word's colour", () =>
      app.execute<string | null>(
        `const span = [...document.querySelectorAll('[data-testid="terminal-' + arguments[0] + '"] .xterm-rows span')].find((s) => s.textContent === 'red-word');
         return span ? getComputedStyle(span).color : null;`,
        [id],
      ),
    );
    // The light theme's red, or xterm's own on a dark ground.
    const light = await app.execute<boolean>("return matchMedia('(prefers-color-scheme: light)').matches");
    expect(red).toBe(light ? "rgb(201, 42, 42)" : "rgb(205, 49, 49)");

    // The pane's size reaches the terminal: half the width after a split.
    await typeInTerminal(app, id, `stty size${Key.Enter}`);
    const before = Number((await waitForLine(app, id, /^\d+ \d+$/, "stty's answer")).split(" ")[1]);
    await app.click(".topbar .brand");
    await app.keys(Key.Control, "k");
    await app.type(".palette input", "keyboard shortcuts");
    await app.type(".palette input", Key.Enter);
    await app.waitForText(".tab .tab-title", "Keyboard Shortcuts");
    await app.keys(Key.Control, "\\");
    await app.waitForElement("section[aria-label='Right pane'] .tab.active");
    await app.click(`[data-testid="terminal-${id}"] .xterm-screen`);
    await typeInTerminal(app, id, `clear; stty size${Key.Enter}`);
    const after = await app.waitFor("a narrower terminal", async () => {
      const answer = (await lines(app, id)).find((l) => /^\d+ \d+$/.test(l));
      const cols = answer ? Number(answer.split(" ")[1]) : NaN;
      return cols < before * 0.7 ? cols : null;
    });
    expect(after).toBeGreaterThan(10);
    await app.screenshot("split");
    // Focused again after the other pane had the focus: WebGL again, and never two contexts.
    if (webgl) await app.waitFor("WebGL for the focused terminal again", async () => (await renderers(app))[id] === "webgl");
    expect(Object.values(await renderers(app)).filter((r) => r === "webgl").length).toBeLessThanOrEqual(1);

    // Hidden behind another tab while it prints, then shown: every line is there.
    await app.click("section[aria-label='Right pane'] button[aria-label='Close Keyboard Shortcuts']");
    await app.waitFor("one pane again", async () => (await app.find("section[aria-label='Right pane']")) === null);
    await app.click(`[data-testid="terminal-${id}"] .xterm-screen`);
    await typeInTerminal(app, id, `clear; sleep 1; seq 1 400; echo printed-while-hidden${Key.Enter}`);
    // In a terminal the palette is Ctrl+Shift+K (Ctrl+K is the shell's).
    await app.keys(Key.Control, Key.Shift, "k");
    await app.type(".palette input", "getting started");
    await app.type(".palette input", Key.Enter);
    await app.waitForText(".tab.active .tab-title", "Getting Started");
    expect(await app.execute<boolean>(`return document.querySelector('[data-testid="terminal-' + arguments[0] + '"]').offsetParent === null`, [id])).toBe(true);
    // A hidden terminal holds no WebGL context.
    expect((await renderers(app))[id]).not.toBe("webgl");
    await app.click(".tab .tab-title");
    await waitForLine(app, id, /^printed-while-hidden$/, "the output printed while hidden");
    // The screen as it would be had the terminal been shown all along: the
    // rows above the marker are the last of seq's lines, in order, none lost.
    const screen = await lines(app, id);
    const numbers = screen.slice(0, screen.indexOf("printed-while-hidden")).filter((l) => l !== "").slice(-10);
    expect(numbers).toEqual(Array.from({ length: 10 }, (_, i) => String(391 + i)));
    // Scrolled back as a wheel does, to the top of its scrollback. A turn
    // moves some ten lines however far it says, so each look turns it ten times.
    const wheel = (dy: number, turns = 1) =>
      app.execute(
        "const screen = document.querySelector('[data-testid=\"terminal-' + arguments[0] + '\"] .xterm-screen'); for (let i = 0; i < arguments[2]; i++) screen.dispatchEvent(new WheelEvent('wheel', { deltaY: arguments[1], deltaMode: 1, bubbles: true, cancelable: true }))",
        [id, dy, turns],
      );
    await app.waitFor("the scrollback's top", async () => {
      await wheel(-500, 10);
      return (await lines(app, id)).includes("1");
    });
    await waitForLine(app, id, /^1$/, "the scrollback's first line");
    expect((await lines(app, id)).filter((l) => /^\d+$/.test(l)).slice(0, 3)).toEqual(["1", "2", "3"]);
    await wheel(5000);
    // More lines than the xterm keeps above its screen: scrolled up past its
    // top, it is drawn afresh with the rest from the log, and the view moves
    // on from where it was (never jumping) down to the first line.
    await typeInTerminal(app, id, `clear; seq 1 3000; echo printed-long${Key.Enter}`);
    await waitForLine(app, id, /^printed-long$/, "the long output");
    const topNumber = async () => Number((await lines(app, id)).find((l) => /^\d+$/.test(l)) ?? NaN);
    let last = await topNumber();
    const steps: number[] = [];
    await app.waitFor("the long output's first line", async () => {
      await wheel(-500, 10);
      const now = await topNumber();
      steps.push(last - now);
      last = now;
      return now === 1;
    });
    expect(steps.every((s) => s >= 0 && s <= 200), `lines moved by each look: ${steps.join(" ")}`).toBe(true);
    expect((await lines(app, id)).filter((l) => /^\d+$/.test(l)).slice(0, 3)).toEqual(["1", "2", "3"]);
    await wheel(5000);

    // A flood the xterm cannot keep up with, whose early part the log lets
    // go before the xterm reaches it: the alternate screen, a line on its
    // top row and a scroll region below it come before 3 MiB of lines in
    // the region. The xterm goes on from the log's start and takes the
    // state the worker parsed the rest into: the top row stays.
    const flood = join(repo, "..", "flood.txt");
    const row = (i: number) => `\x1b[3${i % 8}m${String(i).padStart(8, "0")}\x1b[0m the quick brown fox jumps over the lazy dog\n`;
    const body: string[] = [];
    for (let i = 0; i < 60_000; i++) body.push(row(i));
    writeFileSync(flood, `\x1b[?1049h\x1b[2J\x1b[1;1HALT-TOP\x1b[3r\x1b[3;1H${body.join("")}`);
    await typeInTerminal(app, id, `clear; cat ${flood}; echo FLOOD-$((1+1))-END${Key.Enter}`);
    // The tail the xterm drew can show before the worker's state comes: wait for that too.
    const skipping = () =>
      app.execute<string>(`return document.querySelector('[data-testid="terminal-' + arguments[0] + '"] .term-box')?.dataset.skipping ?? ""`, [id]);
    await app.waitFor("the flood's end below the row it never scrolled, the parsed state taken", async () => {
      const now = await lines(app, id);
      return now[0] === "ALT-TOP" && now.includes("FLOOD-2-END") && (await skipping()) !== "1";
    }, 120_000);
    const { restores, undrawn } = await app.execute<{ restores: number; undrawn: number }>(
      `const d = document.querySelector('[data-testid="terminal-' + arguments[0] + '"] .term-box')?.dataset ?? {};
       return { restores: Number(d.restores ?? 0), undrawn: Number(d.undrawn ?? 0) };`,
      [id],
    );
    // Where the machine let the xterm keep up it drew every byte itself (the
    // units cover falling behind for sure); bytes it never drew it has from
    // the parsed state.
    if (undrawn > 0) expect(restores, `times the xterm took the parsed state, with ${undrawn} bytes never drawn`).toBeGreaterThan(0);
    await typeInTerminal(app, id, `printf '\\033[r\\033[?1049l'; clear; echo flood-left${Key.Enter}`);
    await waitForLine(app, id, /^flood-left$/, "the main screen again");

    await keysAndTabs(app, id);

    // A chat, Source Control, Files and a file are open when the app quits: they come back below.
    const chatId = await startChat(app, repo);
    await app.waitForText("[data-testid=chat-state]", "idle");
    await showTab(app, "Terminal · repo");
    await palette(app, "Source Control of this session's folder");
    await app.waitForText(".scm-branch", "main");
    await showTab(app, "Terminal · repo");
    await palette(app, "Files and search of this session's project");
    await app.click(".tree-row[data-path='README.md']");
    await app.waitForText("[data-testid=editor] .cm-content", "hello");
    await showTab(app, "Terminal · repo");
    await app.waitFor("the workspace saved with the chat and the file", () => {
      const text = readFileSync(join(app.dataDir, "workspace.json"), "utf8");
      return text.includes(chatId) && text.includes("README.md");
    });

    // The shell ends: "pty-exit" shows the session ended, with a restart.
    await typeInTerminal(app, id, `exit${Key.Enter}`);
    await app.waitForText(".term-ended span", "The process ended.");
    await app.waitForElement(`[data-testid="session-row-${id}"] .dot.ended`);
    await app.screenshot("ended");

    await app.waitFor("the workspace saved", () => {
      const text = readFileSync(join(app.dataDir, "workspace.json"), "utf8");
      return text.includes(id) && text;
    });
    workspace = readFileSync(join(app.dataDir, "workspace.json"), "utf8");
  } catch (error) {
    await app.stop({ failed: true, why: error });
    throw error;
  }
  await app.stop();

  // After a restart the session is listed again, ended, and restarts as itself.
  const saved = JSON.parse(workspace) as { sessions: { id: string }[]; projects: { root: string }[] };
  expect(saved.sessions.map((s) => s.id)).toHaveLength(2);
  expect(saved.sessions[0]!.id).toBe(id);
  expect(saved.projects.map((p) => p.root)).toEqual([repo]);
  app = await startApp({
    name: "terminal-restart",
    env: { SHELL: "/bin/bash" },
    fakes: ["claude"],
    scenarios: { claude: CHAT_SCENARIO },
    report: true,
    data: { "workspace.json": workspace },
  });
  try {
    await app.waitForElement(`[data-testid="session-row-${id}"]`);
    expect(await app.texts(".side-row.project .name")).toEqual(["repo"]);
    // Each tab is back on its folder and file; the chat says it ended and takes no message.
    await showTab(app, "Source Control: repo");
    await app.waitForText(".scm-branch", "main");
    await showTab(app, "Files: repo");
    await app.waitForElement(".tree-row[data-path='README.md']");
    await showTab(app, "README.md");
    await app.waitForText("[data-testid=editor] .cm-content", "hello");
    await showTab(app, "Claude Code · repo");
    await app.waitForText("[data-testid=chat-ended]", "It ended when the app closed.");
    expect(await app.texts("[data-testid=chat-ended] button")).toEqual(["Restart"]);
    await app.waitForText("[data-testid=chat-state]", "ended");
    expect(await app.execute<boolean>("return document.querySelector('[data-testid=chat-input]').disabled")).toBe(true);
    await app.screenshot("chat-after-restart");
    await showTab(app, "Terminal · repo");
    await app.waitForText(".term-ended span", "It ended when the app closed.");
    await app.screenshot("after-restart");
    await app.click(".term-ended button");
    await waitForLine(app, id, PROMPT, "the prompt of the restarted shell");
    await app.waitFor("the restart's focus in the terminal", () =>
      app.execute<boolean>("return document.activeElement?.classList.contains('xterm-helper-textarea') ?? false"),
    );
    await typeInTerminal(app, id, `echo again${Key.Enter}`);
    await waitForLine(app, id, /^again$/, "the restarted shell's echo");
    expect(await app.find(".term-ended")).toBeNull();

    // The chat restarts as itself and takes a message again.
    await showTab(app, "Claude Code · repo");
    await app.click("[data-testid=chat-ended] button");
    await app.waitFor("the chat running again", async () => (await app.find("[data-testid=chat-ended]")) === null);
    await app.waitForText("[data-testid=chat-state]", "idle");
    await app.click("[data-testid=chat-input]");
    await app.type("[data-testid=chat-input]", "after the restart");
    await app.type("[data-testid=chat-input]", Key.Enter);
    await app.waitForText("[data-testid=chat-answer]", "Heard you.");

    // The page's web process dies (as an out-of-memory kill would) while a
    // `sleep` runs in the shell and the chat runs: the page loads again,
    // finds both still running and ends or starts nothing. WebKit ends the
    // automation session with the process, so the shell's record and the
    // processes say what the page did, and real X input types into the
    // terminal, which the page lays out in the same place after the reload.
    // Where the tabs, the chat's input and the terminal are, for after the reload.
    const chatTab = await tabCentre(app, "Claude Code · repo");
    const chatInput = await centreOf(app, "[data-testid=chat-input]");
    await showTab(app, "Terminal · repo");
    const termTab = await tabCentre(app, "Terminal · repo");
    const centre = await centreOf(app, `[data-testid="terminal-${id}"] .xterm-screen`);
    // The same X input while the page can still be read: the real keys reach this shell.
    await app.xClick(centre.x, centre.y);
    await app.xType(`clear; sleep 900 & echo "sleeper=$! shell=$$"`);
    await app.xKey("Return");
    const [sleeper, shell] = (await waitForLine(app, id, /^sleeper=\d+ shell=\d+$/, "the sleeper's pid")).match(/\d+/g)!.map(Number);
    const crashAt = app.report().length;
    app.killWebProcess();
    const after = () => app.report().slice(crashAt);
    const callsAfterLoad = () => {
      const lines = after();
      const loaded = lines.findIndex((l) => l.kind === "load-finished");
      return loaded < 0 ? [] : lines.slice(loaded).filter((l) => l.kind === "call").map((l) => String(l.name));
    };
    await app.waitFor("the page loaded again after its process ended", () => after().some((l) => l.kind === "web-process-terminated") && callsAfterLoad().includes("load_workspace"), 60_000);
    // It asks what still runs: the terminal by a resize, the chat by its driver.
    await app.waitFor("the page's look at what still runs", () => callsAfterLoad().includes("resize_pty") && callsAfterLoad().includes("agent_respond"), 60_000);
    await app.waitFor("the terminal's resize accepted after the reload", () => {
      const lines = after();
      const loaded = lines.findIndex((l) => l.kind === "load-finished");
      return loaded >= 0 && lines.slice(loaded).some((l) => l.kind === "answer" && l.name === "resize_pty" && l.ok === true);
    }, 60_000);
    // Typing into the reloaded page reaches the same shell, its `sleep` still its child.
    const proof = join(repo, "..", "alive");
    const token = `alive-${process.pid}-${Date.now()}`;
    await app.xClick(termTab.x, termTab.y);
    await app.xClick(centre.x, centre.y);
    // Showing the tab may draw the terminal afresh, and a key typed while it
    // is drawn is lost: type a probe until the shell echoes it, then clear
    // the line and type the command. The echo counts only after the key was
    // written, since a redrawn prompt holds the same character.
    await app.waitFor("the shell's echo of a probe key", async () => {
      const from = app.report().length;
      // Focus is set again each time in case the click landed while the terminal was drawn.
      await app.xClick(centre.x, centre.y);
      await app.xType("#");
      const echoed = () => {
        const lines = app.report().slice(from);
        const written = lines.findIndex((l) => l.kind === "call" && l.name === "write_pty");
        return written >= 0 && lines.slice(written).some((l) => l.kind === "emit" && l.event === "pty-output" && Buffer.from(String((l.payload as { data?: string }).data ?? ""), "base64").toString("latin1").includes("#"));
      };
      for (let i = 0; i < 20 && !echoed(); i++) await new Promise((r) => setTimeout(r, 100));
      return echoed();
    }, 60_000);
    await app.xKey("ctrl+u");
    await app.xType(`kill -0 ${sleeper} && echo "${token} $$" > ${proof}`);
    await app.xKey("Return");
    const written = await app.waitFor("the file the typed command writes", () => existsSync(proof) && readFileSync(proof, "utf8").endsWith("\n") && readFileSync(proof, "utf8"), 60_000);
    expect(written).toBe(`${token} ${shell}\n`);
    // The chat is shown running: its input takes a message, which reaches the same agent.
    // As with the terminal, keys typed before the shown chat's input has the
    // focus are lost on a loaded machine: the message is typed again, into a
    // cleared input, until the page hands one to the agent.
    await app.xClick(chatTab.x, chatTab.y);
    const heard = () => app.fakeLog("claude").filter((l) => typeof l.in === "string").map((l) => String(l.in));
    const heardBefore = heard().length;
    await app.waitFor("the page's sending of the message typed after the reload", async () => {
      const from = app.report().length;
      await app.xClick(chatInput.x, chatInput.y);
      await app.xKey("ctrl+a", "BackSpace");
      await app.xType("after the reload");
      await app.xKey("Return");
      const sent = () => app.report().slice(from).some((l) => l.kind === "call" && l.name === "agent_prompt");
      for (let i = 0; i < 50 && !sent(); i++) await new Promise((r) => setTimeout(r, 100));
      return sent();
    }, 60_000);
    await app
      .waitFor("the message typed after the reload at the agent", () => heard().slice(heardBefore).some((m) => m.includes('"after the reload"')), 60_000)
      .catch((error: unknown) => {
        throw new Error(`${String(error)}; the agent heard: ${JSON.stringify(heard().slice(heardBefore))}`);
      });
    const calls = callsAfterLoad();
    expect(calls, "the typed keys through the reloaded page").toContain("write_pty");
    for (const ending of ["kill_pty", "spawn_session", "agent_start", "agent_stop"]) expect(calls, `${ending} after the reload`).not.toContain(ending);
    expect(existsSync(`/proc/${sleeper}`)).toBe(true);
    expect(existsSync(`/proc/${shell}`)).toBe(true);
    // The workspace file still has both sessions.
    const again = JSON.parse(readFileSync(join(app.dataDir, "workspace.json"), "utf8")) as { sessions: { id: string }[] };
    expect(again.sessions.map((s) => s.id).sort()).toEqual(saved.sessions.map((s) => s.id).sort());
    process.kill(sleeper!, "SIGTERM");
  } catch (error) {
    await app.stop({ failed: true, why: error });
    throw error;
  }
  await app.stop();
}

// Whether the palette's selected entry lies inside its list's visible box.
function selectionInView(app: App): Promise<{ index: number; inView: boolean }> {
  return app.execute<{ index: number; inView: boolean }>(
    `const list = document.querySelector('.palette [role=listbox]');
     const options = Array.from(list.querySelectorAll('[role=option]'));
     const index = options.findIndex((o) => o.getAttribute('aria-selected') === 'true');
     const box = list.getBoundingClientRect(), row = options[index].getBoundingClientRect();
     return { index, inView: row.top >= box.top - 1 && row.bottom <= box.bottom + 1 };`,
  );
}

async function keysAndTabs(app: App, id: string): Promise<void> {
  const term = `[data-testid="terminal-${id}"]`;
  // Ctrl+W in the terminal is bash's word-erase, not the tab's close.
  await app.click(`${term} .xterm-screen`);
  await typeInTerminal(app, id, "clear; echo abc def");
  await waitForLine(app, id, /echo abc def$/, "the typed line");
  await app.keys(Key.Control, "w");
  await typeInTerminal(app, id, Key.Enter);
  await waitForLine(app, id, /^abc$/, "the echo without its last word");
  expect(await lines(app, id)).not.toContain("abc def");
  expect(await app.texts(".tab .tab-title")).toContain("Terminal · repo");

  // The top bar names the chord that opens the palette from here.
  await app.waitForText("[data-testid=palette-chord]", "Ctrl+Shift+K");
  // Ctrl+Shift+K opens the palette from the terminal; it lists every action
  // and shows the terminal's chords; the arrow keys keep the selection in view.
  await app.keys(Key.Control, Key.Shift, "k");
  await app.waitForElement(".palette [role=option]");
  const count = await allOptions(app);
  expect(count).toBeGreaterThan(20);
  expect(await app.texts(".palette [role=option] kbd")).toContain("Ctrl+Shift+W");
  // The presses in one go, each a key of its own, as a held-down arrow gives them.
  await app.type(".palette input", Key.ArrowDown.repeat(count - 1));
  expect(await selectionInView(app)).toEqual({ index: count - 1, inView: true });
  await app.type(".palette input", Key.ArrowUp.repeat(count - 1));
  expect(await selectionInView(app)).toEqual({ index: 0, inView: true });
  // No entry names its group twice.
  expect((await app.texts(".palette [role=option]")).filter((t) => /^(\w+): \1:/.test(t))).toEqual([]);
  await app.type(".palette input", "getting");
  await app.waitFor("the palette filtered", async () => (await app.texts(".palette [role=option]")).length < count);
  await app.keys(Key.Escape);
  await app.waitFor("the palette closed", async () => (await app.find(".palette")) === null);
  // Escape gave the terminal its focus back; the palette opens empty again.
  await app.keys(Key.Control, Key.Shift, "k");
  await app.waitForElement(".palette input");
  expect(await app.execute<string>("return document.querySelector('.palette input').value")).toBe("");
  expect(await allOptions(app)).toBe(count);
  await app.keys(Key.Escape);
  await app.waitFor("the palette closed", async () => (await app.find(".palette")) === null);

  // Escape closes Needs you.
  await app.click("[data-testid=needs-button]");
  await app.waitForElement(".inbox");
  await app.keys(Key.Escape);
  await app.waitFor("Needs you closed", async () => (await app.find(".inbox")) === null);

  // More tabs than fit: clicks on a label and on a close button switch and close.
  const pages = ["Keyboard shortcuts", "Help for agents", "Usage, tokens and the logbook", "Landing queue", "Shared tasks", "Agents' bus and team chat", "Runs in the cloud and CI runners", "Open the Orchestrator", "Team: cloud link, stop and decisions"];
  for (const page of pages) {
    const before = (await app.texts(".tab .tab-title")).length;
    await app.click(".topbar .brand");
    await app.keys(Key.Control, "k");
    await app.type(".palette input", page);
    await app.waitForElement(".palette [role=option]");
    await app.type(".palette input", Key.Enter);
    await app.waitFor(`the tab of ${page}`, async () => (await app.texts(".tab .tab-title")).length > before);
  }
  const overflow = await app.execute<{ scroll: number; client: number }>(
    "const bar = document.querySelector('.tabbar'); return { scroll: bar.scrollWidth, client: bar.clientWidth };",
  );
  expect(overflow.scroll).toBeGreaterThan(overflow.client);
  await app.screenshot("many-tabs");
  const titles = await app.texts(".tab .tab-title");
  // The last one opened is active and in view, the first scrolled away; a
  // wheel over the strip brings it back.
  const inStrip = (css: string) =>
    app.execute<boolean>(
      "const bar = document.querySelector('.tabbar').getBoundingClientRect(), t = document.querySelector(arguments[0]).getBoundingClientRect(); return t.left >= bar.left - 1 && t.right <= bar.right + 1;",
      [css],
    );
  expect(await inStrip(".tab.active")).toBe(true);
  expect(await inStrip(".tab:first-child")).toBe(false);
  await app.waitFor("the first tab wheeled into view", async () => {
    await app.execute("document.querySelector('.tabbar').dispatchEvent(new WheelEvent('wheel', { deltaY: -3, deltaMode: 1, bubbles: true, cancelable: true }))");
    return inStrip(".tab:first-child");
  });
  await app.click(".tab:first-child .tab-title");
  await app.waitForText(".tab.active .tab-title", "Terminal · repo");
  const second = titles[1]!;
  await app.click(".tab:nth-child(2) .tab-title");
  await app.waitForText(".tab.active .tab-title", second);
  const third = titles[2]!;
  await app.click(`.tab:nth-child(3) button[aria-label="Close ${third}"]`);
  await app.waitFor(`${third} closed`, async () => !(await app.texts(".tab .tab-title")).includes(third));
  expect(await app.texts(".tab.active .tab-title")).toEqual([second]);
  const last = titles[titles.length - 1]!;
  await app.click(".tab:last-child .tab-title");
  await app.waitForText(".tab.active .tab-title", last);
  await app.click(`.tab:last-child button[aria-label="Close ${last}"]`);
  await app.waitFor(`${last} closed`, async () => !(await app.texts(".tab .tab-title")).includes(last));
  // The rest go with Ctrl+W, which outside a terminal still closes the tab.
  await app.click(".tab:first-child .tab-title");
  await app.waitForText(".tab.active .tab-title", "Terminal · repo");
  for (const title of (await app.texts(".tab .tab-title")).filter((t) => t !== "Terminal · repo")) {
    await app.click(`.tab .tab-title[title="${title.replace(/"/g, '\\"')}"]`);
    await app.waitForText(".tab.active .tab-title", title);
    await app.keys(Key.Control, "w");
    await app.waitFor(`${title} closed by Ctrl+W`, async () => !(await app.texts(".tab .tab-title")).includes(title));
  }
  expect(await app.texts(".tab .tab-title")).toEqual(["Terminal · repo"]);
  await app.click(`${term} .xterm-screen`);
}

// The palette's entries once all are drawn (a screenful comes at once, the
// rest over the next frames): their count, when three frames in a row add none.
async function allOptions(app: App): Promise<number> {
  return app.executeAsync<number>(`
    const done = arguments[0];
    let last = -1, still = 0;
    const look = () => {
      const n = document.querySelectorAll(".palette [role=option]").length;
      still = n === last ? still + 1 : 0;
      last = n;
      if (still >= 3) done(n); else requestAnimationFrame(look);
    };
    requestAnimationFrame(look);`);
}
