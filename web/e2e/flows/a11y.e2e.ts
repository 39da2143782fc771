// The workspace on the keyboard alone and through a screen reader's eyes.
// Every view the palette opens is reached by its own keyboard path (Ctrl+K,
// its title, Enter), and in each: axe-core finds nothing serious or
// critical, every control has a name, Tab reaches the view's controls and
// each shows a focus ring (its look focused differs from its look without
// the focus: a shadow it always has is no ring). Dialogs (Settings, the
// new-session dialog) hold the focus while open, close on Escape and give
// the focus back; a new chat's composer takes it after the dialog, and the
// composer again after the card's Allow. The views have content: a git
// folder with changes (Source Control with its rows and a file's diff), the
// open palette, a terminal, the editor with a file, a chat with a card. The
// accessibility bridge is on: the window read through AT-SPI is the
// application "Corvex Code" and shows the top bar's buttons, the session
// list, a permission card's Allow and Deny and Source Control's Stage by
// name and role, with no object of an unknown role; the card answers Tab
// and Enter.
import { execFileSync } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { expect, test } from "vitest";
import { type AccessibleNode, type App, Key, withApp } from "../harness/app";
import { newSession, shownChatId } from "../harness/page";

// Each view: its palette title and what shows it is open.
const TAB_VIEWS: Array<{ title: string; tab: string }> = [
  { title: "Open the Orchestrator", tab: "Orchestrator" },
  { title: "Landing queue", tab: "Landing" },
  { title: "Team: cloud link, stop and decisions", tab: "Team" },
  { title: "Agents' bus and team chat", tab: "Agents' bus" },
  { title: "Shared tasks", tab: "Shared tasks" },
  { title: "Runs in the cloud and CI runners", tab: "Cloud runs" },
  { title: "Usage, tokens and the logbook", tab: "Usage" },
  { title: "Keyboard shortcuts", tab: "Keyboard Shortcuts" },
  { title: "Getting started", tab: "Getting Started" },
  { title: "Help for agents", tab: "Help for Agents" },
];

// The views of the shown session, by their palette titles.
const SESSION_VIEWS = [
  "Review this session's turns",
  "Checkpoints of this session",
  "Source Control of this session's folder",
  "Files and search of this session's project",
  "Pull requests of this session's project",
  "Open reviews of this session's project",
  "Knowledge, docs and memory of this session's project",
  "Intel of this session's project: search, call graph, impact, index",
  "Context and Corvex of this session",
];

// What the page holds that a person cannot use: a finding per line.
type Findings = string[];

// The keyboard path to a palette entry: Ctrl+K wherever the focus is, the
// title, Enter.
async function byPalette(app: App, title: string): Promise<void> {
  await app.keys(Key.Control, "k");
  await app.waitFor("the palette's input to hold the focus", () => app.execute<boolean>("return document.activeElement?.closest('.palette') !== null"));
  await app.type(".palette input", title);
  await app.waitForText(".palette [role=option]", title);
  await app.keys(Key.Enter);
  await app.waitFor("the palette to close", async () => (await app.find(".palette")) === null);
}

// axe-core's serious and critical findings, and the controls without a name.
async function audit(app: App, where: string, within: string | null = null): Promise<Findings> {
  const found: Findings = [];
  for (const v of await app.axe(["serious", "critical"], within))
    found.push(`${where}: ${v.id} (${v.impact}) ${v.help}: ${v.nodes.map((n) => n.target).join(", ")}`);
  const unnamed = await app.execute<string[]>(
    `const root = arguments[0] ? document.querySelector(arguments[0]) : document;
     const controls = root.querySelectorAll("button, a[href], input:not([type=hidden]), select, textarea, [role=button], [role=tab], [role=option], [role=checkbox], [role=switch], [role=menuitem], [tabindex]:not([tabindex='-1'])");
     // axe-core's own name computation, on the tree it sets up for it.
     window.axe.setup(document);
     try {
       return Array.from(controls)
         .filter((el) => el.getClientRects().length > 0 && window.axe.commons.dom.isVisibleToScreenReaders(el) && !window.axe.commons.text.accessibleText(el).trim())
         .map((el) => el.outerHTML.slice(0, 120));
     } finally {
       window.axe.teardown();
     }`,
    [within],
  );
  for (const html of unnamed) found.push(`${where}: a control without a name: ${html}`);
  return found;
}

// Whether the focused element shows that it has the focus: its outline,
// shadow, border or ground with the focus differ from the same without it
// (read with the focus taken away for a moment and given back). Its
// markup, for the finding.
const RING = `const el = document.activeElement;
  if (!el || el === document.body) return { body: true, inside: false, ring: true, html: "body" };
  const look = () => {
    const s = getComputedStyle(el);
    const outline = s.outlineStyle !== "none" && parseFloat(s.outlineWidth) > 0 ? [s.outlineStyle, s.outlineWidth, s.outlineColor].join(" ") : "none";
    return [outline, s.boxShadow, s.borderTopColor, s.borderBottomColor, s.backgroundColor];
  };
  const focused = look();
  el.blur();
  const plain = look();
  el.focus({ preventScroll: true });
  return { body: false, inside: !!(arguments[0] && el.closest(arguments[0])), ring: focused.some((v, i) => v !== plain[i]), html: el.outerHTML.slice(0, 120) };`;
const ringAt = (app: App, within: string | null = null) => app.execute<{ body: boolean; inside: boolean; ring: boolean; html: string }>(RING, [within]);

// Presses Tab until the focus is inside `within` (at most `limit` presses)
// and checks that every control it passes shows a focus ring. Whether it got there.
async function tabInto(app: App, within: string, where: string, found: Findings, limit = 120): Promise<boolean> {
  for (let i = 0; i < limit; i++) {
    await app.keys(Key.Tab);
    const at = await ringAt(app, within);
    if (!at.ring) found.push(`${where}: no visible focus ring on ${at.html}`);
    if (at.inside) return true;
  }
  found.push(`${where}: Tab does not reach ${within} in ${limit} presses`);
  return false;
}

// The shown view's own controls (when it has any) are on the Tab path from its tab.
async function fromTabIntoView(app: App, where: string, found: Findings): Promise<void> {
  const body = ".pane .tab-view:not([hidden])";
  const controls = await app.execute<number>(
    `return Array.from(document.querySelector(arguments[0])?.querySelectorAll("button, a[href], input, select, textarea, [tabindex='0']") ?? []).filter((el) => el.getClientRects().length > 0).length;`,
    [body],
  );
  if (controls === 0) return;
  await app.execute("document.querySelector('.tab.active .tab-title').focus()");
  await tabInto(app, body, where, found, 40);
}

// The focus stays in the dialog through a round of Tab and one Shift+Tab.
async function holdsFocus(app: App, dialog: string, where: string, found: Findings): Promise<void> {
  const count = await app.execute<number>(
    `return Array.from(document.querySelector(arguments[0]).querySelectorAll("a[href], button:not(:disabled), input:not(:disabled), select:not(:disabled), textarea:not(:disabled), [tabindex]:not([tabindex='-1'])")).filter((el) => el.getClientRects().length > 0).length;`,
    [dialog],
  );
  const inside = () => app.execute<boolean>("return !!document.activeElement?.closest(arguments[0])", [dialog]);
  for (let i = 0; i < count + 2; i++) {
    await app.keys(Key.Tab);
    if (!(await inside())) {
      found.push(`${where}: Tab left the dialog after ${i + 1} presses`);
      return;
    }
  }
  await app.keys(Key.Shift, Key.Tab);
  if (!(await inside())) found.push(`${where}: Shift+Tab left the dialog`);
}

const focusedHtml = (app: App) => app.execute<string>("const el = document.activeElement; return el ? el.outerHTML.slice(0, 160) : 'none';");
const markFocused = (app: App) => app.execute("document.querySelectorAll('[data-a11y-opener]').forEach((e) => e.removeAttribute('data-a11y-opener')); document.activeElement?.setAttribute('data-a11y-opener', '');");
const openerFocused = (app: App) => app.execute<boolean>("return document.activeElement?.hasAttribute('data-a11y-opener') === true");

// Escape closes the dialog and the focus is back on what had it before.
async function escapes(app: App, dialog: string, where: string, found: Findings): Promise<void> {
  await app.keys(Key.Escape);
  await app.waitFor(`${where} to close on Escape`, async () => (await app.find(dialog)) === null, 10_000).catch(() => found.push(`${where}: Escape does not close it`));
  if (!(await openerFocused(app))) found.push(`${where}: the focus did not go back to what opened it (it is on ${await focusedHtml(app)})`);
}

const claudeScenario = {
  stream: {
    steps: [
      { expect: { type: "user", "message.content": "Tidy the notes" }, timeout: 90 },
      { out: { type: "system", subtype: "init", permissionMode: "default", session_id: "$session" } },
      { out: { type: "assistant", session_id: "$session", message: { content: [{ type: "tool_use", id: "toolu_1", name: "Bash", input: { command: "make tidy" } }] } } },
      {
        out: {
          type: "control_request",
          request_id: "p1",
          request: { subtype: "can_use_tool", tool_name: "Bash", input: { command: "make tidy" }, tool_use_id: "toolu_1", permission_suggestions: [{ type: "addRules" }] },
        },
      },
      { expect: { type: "control_response", "response.request_id": "p1", "response.response.behavior": "allow" }, timeout: 90 },
      { out: { type: "user", session_id: "$session", message: { content: [{ type: "tool_result", tool_use_id: "toolu_1", content: "tidied" }] } } },
      { out: { type: "result", subtype: "success", is_error: false, stop_reason: "end_turn" } },
    ],
  },
};

const has = (tree: AccessibleNode[], role: string, name: string | RegExp) =>
  tree.some((n) => n.role === role && (typeof name === "string" ? n.name === name : name.test(n.name)));

// Objects a screen reader cannot say what they are: of role "unknown", with
// a name or text of their own.
const unknowns = (tree: AccessibleNode[]) =>
  tree.flatMap((n, i) => {
    if (n.role !== "unknown" || !(n.name || n.text)) return [];
    const parent = tree.slice(0, i).reverse().find((p) => p.depth === n.depth - 1);
    const child = tree[i + 1]?.depth === n.depth + 1 ? tree[i + 1] : undefined;
    return [`"${n.name || n.text?.slice(0, 60)}" (in a ${parent?.role ?? "nothing"}${child ? `, holding a ${child.role}` : ""})`];
  });

// Where the keys are when a person could not find them: on the page's body,
// or on an element removed or not shown. Null when they are somewhere seen.
const focusNowhere = (app: App) =>
  app.execute<string | null>(
    `const el = document.activeElement;
     if (!el || el === document.body) return "the page's body";
     if (!el.isConnected || el.getClientRects().length === 0) return "a hidden " + el.outerHTML.slice(0, 100);
     return null;`,
  );

// The focus is on what `selector` finds (waits for it a while). Where it is, when not.
async function focusOn(app: App, selector: string, limitMs = 10_000): Promise<string | null> {
  const on = () => app.execute<boolean>("return !!document.activeElement?.matches(arguments[0])", [selector]);
  return (await app.waitFor(`the focus on ${selector}`, on, limitMs).then(() => true, () => false)) ? null : focusedHtml(app);
}

// Tab goes the way the eye does in `within`: each stop is below the one
// before or to its right on the same line.
async function tabOrderFollowsSight(app: App, within: string, where: string, found: Findings): Promise<void> {
  const out = await app.execute<string[]>(
    `const root = document.querySelector(arguments[0]);
     const stops = Array.from(root.querySelectorAll("a[href], button:not(:disabled), input:not(:disabled), select:not(:disabled), textarea:not(:disabled), [tabindex]:not([tabindex='-1'])"))
       .filter((el) => el.getClientRects().length > 0);
     const bad = [];
     for (let i = 1; i < stops.length; i++) {
       const a = stops[i - 1].getBoundingClientRect(), b = stops[i].getBoundingClientRect();
       const sameLine = Math.abs(a.top - b.top) < 4;
       if (sameLine ? b.left < a.left : b.top < a.top) bad.push(stops[i - 1].textContent.trim().slice(0, 30) + " -> " + stops[i].textContent.trim().slice(0, 30) + " goes back up");
     }
     return bad;`,
    [within],
  );
  for (const o of out) found.push(`${where}: ${o}`);
}

test("every view by the keyboard, checked by axe-core, and the window through AT-SPI", () =>
  withApp(
    { name: "a11y", fakes: ["claude", "cor-vex"], scenarios: { claude: claudeScenario }, env: { SHELL: "/bin/bash" }, a11y: true },
    async (app) => {
      const found: Findings = [];
      // A git folder with changes: one file changed, one new.
      const notes = join(app.home, "notes");
      mkdirSync(notes, { recursive: true });
      const git = (...args: string[]) =>
        execFileSync("git", ["-c", "user.name=Flow", "-c", "user.email=flow@example.invalid", ...args], { cwd: notes, timeout: 20_000, stdio: "pipe" });
      git("init", "-q", "-b", "main");
      writeFileSync(join(notes, "notes.txt"), "first line\n");
      git("add", "notes.txt");
      git("commit", "-q", "-m", "notes");
      writeFileSync(join(notes, "notes.txt"), "first line\nsecond line\n");
      writeFileSync(join(notes, "todo.txt"), "tidy\n");

      found.push(...(await audit(app, "the workspace at its start")));
      // From the start, Tab alone reaches the top bar, every stop with a ring.
      await tabInto(app, ".topbar", "the workspace at its start", found);
      // The sidebar is on the Tab path in the order it shows.
      await tabOrderFollowsSight(app, ".sidebar", "the sidebar", found);

      // The open palette: its input a combobox whose active descendant is
      // the highlighted command, which the arrows move.
      await app.keys(Key.Control, "k");
      await app.waitFor("the palette's input to hold the focus", () => app.execute<boolean>("return document.activeElement?.closest('.palette') !== null"));
      await app.type(".palette input", "Settings");
      await app.waitForText(".palette [role=option]", "Settings");
      found.push(...(await audit(app, "the open palette (Ctrl+K, \"Settings\")", ".palette")));
      await app.screenshot("palette");
      const highlighted = () =>
        app.execute<string | null>(
          `const input = document.querySelector(".palette input");
           const option = document.getElementById(input.getAttribute("aria-activedescendant") ?? "");
           return input.getAttribute("role") === "combobox" && option?.getAttribute("role") === "option" && option.getAttribute("aria-selected") === "true" ? option.textContent.trim() : null;`,
        );
      const first = await highlighted();
      await app.keys(Key.ArrowDown);
      const second = await highlighted();
      if (!first || !second || first === second) found.push(`the open palette: the input's active descendant does not follow the highlighted command (${first} then ${second})`);
      // It holds the keys: Tab and Shift+Tab stay in it, Ctrl+K gives its
      // input the typing again, and Escape closes it from anywhere inside.
      const inPalette = () => app.execute<boolean>("return !!document.activeElement?.closest('.palette')");
      await app.keys(Key.Tab);
      if (!(await inPalette())) found.push(`the open palette: Tab left it for ${await focusedHtml(app)}`);
      await app.keys(Key.Shift, Key.Tab);
      if (!(await inPalette())) found.push(`the open palette: Shift+Tab left it for ${await focusedHtml(app)}`);
      // As a click on the palette's frame does.
      await app.execute("document.querySelector('.palette').focus()");
      await app.keys(Key.Control, "k");
      if (!(await app.execute<boolean>("return document.activeElement === document.querySelector('.palette input')"))) found.push("the open palette: Ctrl+K does not give its input the typing again");
      await app.execute("document.querySelector('.palette').focus()");
      await app.keys(Key.Escape);
      await app.waitFor("the palette to close on Escape from its frame", async () => (await app.find(".palette")) === null, 10_000).catch(async () => {
        found.push("the open palette: Escape from its frame does not close it");
        await app.execute("document.querySelector('.palette input')?.focus()");
        await app.keys(Key.Escape);
      });

      for (const view of TAB_VIEWS) {
        await byPalette(app, view.title);
        const where = `${view.title} (Ctrl+K, "${view.title}", Enter)`;
        await app.waitForText(".tab.active .tab-title", view.tab);
        found.push(...(await audit(app, where)));
        await fromTabIntoView(app, where, found);
        await byPalette(app, "Close this tab");
      }

      // Settings: a dialog, opened from the top bar's first button so that
      // the focus has somewhere to go back to.
      await app.execute("document.querySelector('.topbar button')?.focus()");
      await markFocused(app);
      await byPalette(app, "Open Settings");
      await app.waitForElement(".settings[role=dialog]");
      await app.waitFor("the focus inside Settings", () => app.execute<boolean>("return !!document.activeElement?.closest('.settings')"), 10_000).catch(() =>
        found.push("Settings: it does not take the focus when it opens"),
      );
      await app.screenshot("settings");
      const sections = await app.texts(".settings-nav .nav-item");
      expect(sections.length).toBeGreaterThan(0);
      // Each section: Tab round the dialog to its entry, then Enter or
      // Space (in turns, so both are tried).
      for (const [i, section] of sections.entries()) {
        const press = i % 2 ? Key.Space : Key.Enter;
        const where = `Settings: ${section} (Tab to "${section}" in Settings, ${i % 2 ? "Space" : "Enter"})`;
        const reached = await app
          .waitFor(`Tab to ${section}`, async () => {
            const on = await app.execute<boolean>("const el = document.activeElement; return !!el?.matches('.settings-nav .nav-item') && el.textContent.trim() === arguments[0];", [section]);
            if (!on) await app.keys(Key.Tab);
            return on;
          }, 30_000)
          .catch(() => false);
        if (!reached) {
          found.push(`${where}: Tab does not reach it`);
          continue;
        }
        await app.keys(press);
        await app.waitForText(".settings-head h2", section);
        found.push(...(await audit(app, where, ".settings")));
      }
      await holdsFocus(app, ".settings[role=dialog]", "Settings", found);
      await escapes(app, ".settings[role=dialog]", "Settings", found);

      // The new-session dialog.
      await app.execute("document.querySelector('.topbar button')?.focus()");
      await markFocused(app);
      await byPalette(app, "New session");
      const dialog = "form[aria-label='New session']";
      await app.waitForElement(dialog);
      found.push(...(await audit(app, "New session (Ctrl+K, \"New session\", Enter)", dialog)));
      // The folder's facts wrap inside the dialog (Settings, opened above,
      // brought its own styles).
      await app.type("input[aria-label=Folder]", join(app.home, "a folder that is not there yet"));
      await app.waitForText("[data-testid=folder-facts]", "does not exist yet");
      const cut = await app.execute<string | null>(
        `const p = document.querySelector("[data-testid=folder-facts]"), box = document.querySelector(arguments[0]).getBoundingClientRect();
         const r = p.getBoundingClientRect(), shown = getComputedStyle(p).display;
         // Laid out as a grid of one column as wide as its text, a longer
         // sentence (git missing) ran past the dialog's edge.
         if (shown !== "block") return "laid out as " + shown + ", not as text that wraps";
         return p.scrollWidth > p.clientWidth + 1 || r.right > box.right + 1 ? p.scrollWidth + " px of text in " + p.clientWidth + " px, its right edge at " + Math.round(r.right) + " of the dialog's " + Math.round(box.right) : null;`,
        [dialog],
      );
      if (cut) found.push(`New session: the folder's facts are cut at the dialog's edge (${cut})`);
      await app.screenshot("new-session-facts");
      await app.execute("document.querySelector(arguments[0]).focus()", ["input[aria-label=Folder]"]);
      await holdsFocus(app, dialog, "New session", found);
      await escapes(app, dialog, "New session", found);

      // "Show what needs you" puts the focus on the inbox.
      await byPalette(app, "Show what needs you");
      await app.waitFor("the focus on the needs-you list", () => app.execute<boolean>("return !!document.activeElement?.closest('.inbox')"), 10_000).catch(() =>
        found.push("Show what needs you: the focus does not go to the list"),
      );
      found.push(...(await audit(app, "Show what needs you (Ctrl+K, \"Show what needs you\", Enter)")));
      const inbox = await ringAt(app);
      if (!inbox.ring) found.push(`Show what needs you: the list shows no focus ring (${inbox.html})`);

      // A terminal in the git folder.
      await newSession(app, { folder: notes, facts: "Git repository on main" });
      await app.waitFor("the terminal drawn", () => app.execute<boolean>("return !!document.querySelector('.pane .tab-view:not([hidden]) .xterm-screen')"), 60_000);
      found.push(...(await audit(app, "a terminal in a git folder")));

      // A chat whose agent asks to run a command: the permission card. The
      // new chat's composer has the keys once the dialog is gone.
      await newSession(app, { agent: "Claude Code", folder: notes, shownAs: "chat" });
      await shownChatId(app);
      const afterStart = await focusOn(app, "[data-testid=chat-input]");
      if (afterStart) found.push(`a new chat: the focus is not on its composer but on ${afterStart}`);
      await app.click("[data-testid=chat-input]");
      await app.type("[data-testid=chat-input]", "Tidy the notes");
      await app.type("[data-testid=chat-input]", Key.Enter);
      await app.waitForText("[data-testid=permission-card]", "make tidy");
      found.push(...(await audit(app, "a chat with a permission card")));

      // Through AT-SPI, as a screen reader reads the window.
      const tree = await app.waitFor(
        "the card's buttons in the AT-SPI tree",
        async () => {
          const t = await app.accessible();
          return has(t, "push button", "Allow") && has(t, "push button", "Deny") ? t : null;
        },
        60_000,
      );
      expect(tree[0]).toMatchObject({ role: "application", name: "Corvex Code" });
      expect(has(tree, "frame", "Corvex Code")).toBe(true);
      expect(has(tree, "push button", "Settings")).toBe(true);
      expect(has(tree, "push button", /^Commands/)).toBe(true);
      expect(has(tree, "push button", /^Needs you/)).toBe(true);
      expect(has(tree, "landmark", "Sessions")).toBe(true);
      // The session list, its row named by the session's title.
      expect(has(tree, "list box", "Sessions")).toBe(true);
      expect(has(tree, "list item", /Claude Code · notes/)).toBe(true);
      expect(has(tree, "panel", "Claude wants to use Bash")).toBe(true);
      for (const u of unknowns(tree)) found.push(`a chat with a permission card, through AT-SPI: an object of unknown role: ${u}`);

      // The card on the keyboard: Tab reaches Allow, Enter answers.
      await app.execute("document.querySelector('[data-testid=chat-input]').focus()");
      const allow = "[data-testid=permission-card] .card-actions button";
      await app.waitFor("Allow on the Tab path", async () => {
        await app.keys(Key.Shift, Key.Tab);
        return app.execute<boolean>("const el = document.activeElement; return !!el?.closest('[data-testid=permission-card]') && el.textContent.trim() === 'Allow';");
      }, 30_000).catch(() => found.push(`the permission card: Shift+Tab from the chat input does not reach Allow (${allow})`));
      await app.keys(Key.Enter);
      await app.waitForText("[data-testid=permission-done]", "Allow");
      // The answered card is gone; its keys go to the composer.
      const afterAllow = await focusOn(app, "[data-testid=chat-input], [data-testid=permission-card]");
      if (afterAllow) found.push(`the permission card: after Allow the focus is on ${afterAllow}, not the composer`);
      await app.screenshot("chat-after-allow");

      // "Go to the session list" puts the focus on the list, with its ring.
      await byPalette(app, "Go to the session list");
      const list = await ringAt(app, ".side-list");
      if (!list.inside) found.push("Go to the session list: the focus is not on the list");
      else if (!list.ring) found.push("Go to the session list: the list shows no focus ring");
      await app.execute("document.querySelector('[data-testid=chat-input]').focus()");

      // The views of a session, each from the session's own tab.
      const sessionTab = (await app.texts(".tab.active .tab-title"))[0] ?? "";
      for (const title of SESSION_VIEWS) {
        const where = `${title} (Ctrl+K, "${title}", Enter, from the session's tab)`;
        await byPalette(app, title);
        const tab = await app
          .waitFor(`${title} to open its tab`, async () => {
            const shown = (await app.texts(".tab.active .tab-title"))[0];
            return shown && shown !== sessionTab ? shown : null;
          }, 20_000)
          .catch(() => null);
        if (!tab) {
          found.push(`${where}: no view opened`);
          continue;
        }
        // The session's tab is hidden now, and with it what had the keys.
        const nowhere = await app.waitFor("the keys somewhere shown", async () => ((await focusNowhere(app)) === null ? true : null), 5_000).then(() => null, () => focusNowhere(app));
        if (nowhere) found.push(`${where}: the focus is left on ${nowhere}`);
        found.push(...(await audit(app, `${where} [${tab}]`)));
        await fromTabIntoView(app, where, found);
        const view = ".pane .tab-view:not([hidden])";
        if (title.startsWith("Source Control")) {
          // A file's diff.
          await app.click(`${view} .scm-file[data-path='notes.txt'] .scm-name`);
          await app.waitForText(`${view} .cm-content`, "second line");
          found.push(...(await audit(app, `${where}, notes.txt's diff`)));
          await app.screenshot("source-control");
          // Its rows: list items whose Stage and Discard (shown on the chosen
          // row) are buttons of their own.
          const rows = await app.waitFor("Stage notes.txt through AT-SPI", async () => {
            const t = await app.accessible();
            return has(t, "push button", "Stage notes.txt") ? t : null;
          }, 30_000).catch(() => null);
          if (!rows) found.push(`${where}: AT-SPI shows no push button "Stage notes.txt"`);
          else {
            for (const n of rows.filter((n) => (n.role === "list item" || n.role === "option") && /Stage notes\.txt/.test(n.name))) found.push(`${where}: one item reads "${n.name}"`);
            for (const u of unknowns(rows)) found.push(`${where}, through AT-SPI: an object of unknown role: ${u}`);
            // Named in words: the group's head and the rows, not their glyphs.
            if (!has(rows, "push button", "Changes, 1 file")) found.push(`${where}: AT-SPI shows no group head "Changes, 1 file"`);
            // The words for the eye's letter are text of their own, which
            // WebKit reads with a space before them ("notes.txt , modified").
            if (!rows.some((n) => n.role === "push button" && n.name.replace(/\s+,/g, ",") === "notes.txt, modified"))
              found.push(`${where}: AT-SPI shows no row "notes.txt, modified" (its buttons: ${rows.filter((n) => n.role === "push button" && /notes/.test(n.name)).map((n) => `"${n.name}"`).join(", ")})`);
          }
          // Each action by the keyboard: the rows are drawn again and the
          // keys stay in the file list (not on the page's body, nor where the
          // row was). Enter on the focused control, as a person presses it.
          const scm = `${view} .scm-files`;
          const act = async (what: string, control: string, done: () => Promise<unknown>) => {
            await app.waitForElement(control);
            await app.execute("document.querySelector(arguments[0]).focus()", [control]);
            await app.keys(Key.Enter);
            await done();
            const kept = await app.waitFor(`the keys in the file list after ${what}`, () => app.execute<boolean>("return !!document.activeElement?.closest(arguments[0]) && document.activeElement.getClientRects().length > 0", [scm]), 10_000).catch(() => false);
            if (!kept) found.push(`${where}: after ${what} the focus is on ${(await focusNowhere(app)) ?? (await focusedHtml(app))}, not in the file list`);
          };
          const header = `${view} .scm-diff .file-head`;
          await act("Stage", `${scm} .scm-file[data-group=changed][data-path='notes.txt'] button[title=Stage]`, () => app.waitForElement(`${scm} .scm-file[data-group=staged][data-path='notes.txt']`));
          await app.waitForText(`${view} .scm-outcome`, "notes.txt is staged.");
          await app.screenshot("source-control-staged");
          await act("Unstage", `${scm} .scm-file[data-group=staged][data-path='notes.txt'] button[title=Unstage]`, () => app.waitForElement(`${scm} .scm-file[data-group=changed][data-path='notes.txt']`));
          // The chosen file's diff follows it back to the working tree.
          await app.waitForText(header, "notes.txt").catch(() => {});
          const side = (await app.texts(`${header} .quiet`))[0];
          if (side !== "working tree") found.push(`${where}: after Unstage the diff's header says "${side}"`);
          await act("Stage all", `${scm} .scm-group[data-group=changed] button:not(.scm-fold)`, () => app.waitForText(`${view} .scm-outcome`, "1 file staged."));
          const fold = `${scm} .scm-group[data-group=staged] .scm-fold`;
          await act("folding Staged", fold, () => app.waitFor("Staged folded", () => app.execute<boolean>("return document.querySelector(arguments[0])?.getAttribute('aria-expanded') === 'false'", [fold])));
          await app.screenshot("source-control-folded");
          await act("unfolding Staged", fold, () => app.waitFor("Staged unfolded", () => app.execute<boolean>("return document.querySelector(arguments[0])?.getAttribute('aria-expanded') === 'true'", [fold])));
          await act("Unstage all", `${scm} .scm-group[data-group=staged] button:not(.scm-fold)`, () => app.waitForText(`${view} .scm-outcome`, "1 file is no longer staged."));
        } else if (title.startsWith("Files and search")) {
          // The editor with a file.
          await app.click(`${view} .tree-row[data-path='notes.txt']`);
          await app.waitForText(`${view} [data-testid=editor] .cm-content`, "second line");
          // The file's text has the keys, in its own tab.
          const inEditor = await focusOn(app, ".pane .tab-view:not([hidden]) [data-testid=editor] .cm-content");
          if (inEditor) found.push(`${where}: after opening notes.txt from the tree the focus is on ${inEditor}, not its text`);
          found.push(...(await audit(app, `${where}, notes.txt in the editor`)));
          await app.screenshot("editor");
          // Settings from the palette, and Escape: the keys come back to a
          // place shown.
          await byPalette(app, "Open Settings");
          await app.waitForElement(".settings[role=dialog]");
          await app.keys(Key.Escape);
          await app.waitFor("Settings to close", async () => (await app.find(".settings[role=dialog]")) === null);
          const back = await focusNowhere(app);
          if (back) found.push(`${where}: after Escape from Settings opened by the palette the focus is on ${back}`);
          // The file has a tab of its own: Ctrl+W closes it first.
          await app.keys(Key.Control, "w");
          await app.waitFor("the file closed", async () => (await app.find(`${view} [data-testid=editor] .cm-content`)) === null);
        }
        // Ctrl+W closes it, and the session's tab is shown again.
        await app.keys(Key.Control, "w");
        await app.waitForText(".tab.active .tab-title", sessionTab);
      }

      expect(found).toEqual([]);
    },
  ));
