// The steps many flows take on the page, written once: the command palette,
// the new-session dialog, and reading which session the page shows. Each
// acts as the person would and waits on what the page shows.
import { type App, Key } from "./app";

const DIALOG = "form[aria-label='New session']";

// Runs a palette command by its title: out of whatever holds the keys (a
// terminal's Ctrl+K is the shell's), Ctrl+K, the title, and Enter once the
// list offers it. A terminal that mounts just then takes the focus, and the
// chord goes to its shell: then the palette is not open, the terminal holds
// the focus, and the person presses it again.
export async function palette(app: App, what: string): Promise<void> {
  for (let attempt = 1; ; attempt++) {
    await app.click(".topbar .brand");
    await app.keys(Key.Control, "k");
    const seen = await app.waitFor("the palette, or the keys in a terminal", async () =>
      (await app.find(".palette input"))
        ? "palette"
        : (await app.execute<boolean>("return !!document.activeElement?.closest('.xterm')")) && "terminal",
    );
    if (seen === "palette") break;
    if (attempt === 3) throw new Error("Ctrl+K went to a terminal three times: the palette did not open");
  }
  await app.type(".palette input", what);
  await app.waitForText(".palette [role=option]", what);
  await app.type(".palette input", Key.Enter);
}

// Picks the option of the select named `label` whose text is `text` (or
// matches it), as a change the page hears.
export async function chooseText(app: App, label: string, text: string | RegExp): Promise<void> {
  const [source, flags] = typeof text === "string" ? [null, ""] : [text.source, text.flags];
  await app.execute(
    `const [label, exact, source, flags] = arguments;
     const s = document.querySelector('select[aria-label="' + label + '"]');
     const match = source === null ? (t) => t === exact : (t) => new RegExp(source, flags).test(t);
     s.value = Array.from(s.options).find((o) => match(o.textContent)).value;
     s.dispatchEvent(new Event('change', { bubbles: true }));`,
    [label, typeof text === "string" ? text : null, source, flags],
  );
}

// Sets the select named `label` to the option of value `value`.
export async function chooseValue(app: App, label: string, value: string): Promise<void> {
  await app.execute(
    `const s = document.querySelector('select[aria-label="' + arguments[0] + '"]'); s.value = arguments[1]; s.dispatchEvent(new Event('change', { bubbles: true }));`,
    [label, value],
  );
}

export interface SessionChoice {
  // The folder typed into the dialog (none: left as the dialog fills it).
  folder?: string;
  // The agent as the list names it ("Claude Code"), or a pattern (/gemini/i);
  // none: the dialog's first choice, a terminal.
  agent?: string | RegExp;
  // Text the folder's facts must show before the start ("Git repository on main").
  facts?: string;
  // How the session is shown, for an agent that offers both.
  shownAs?: "chat" | "terminal";
  // The conversation to resume.
  resume?: string;
}

// Opens the new-session dialog and fills it in; the dialog stays open.
export async function fillNewSession(app: App, choice: SessionChoice = {}): Promise<void> {
  await app.click("[data-testid=new-session]");
  await app.waitForElement(DIALOG);
  const agent = choice.agent;
  if (agent !== undefined) {
    const offered = (t: string) => (typeof agent === "string" ? t === agent : agent.test(t));
    await app.waitFor("the agent list", async () => (await app.texts("select[aria-label=Agent] option")).some(offered));
    await chooseText(app, "Agent", agent);
  }
  if (choice.folder !== undefined) await app.type("input[aria-label=Folder]", choice.folder);
  if (choice.facts !== undefined) await app.waitForText("[data-testid=folder-facts]", choice.facts);
  if (choice.shownAs !== undefined) {
    await app.waitForElement("select[aria-label='Shown as']");
    await chooseValue(app, "Shown as", choice.shownAs);
  }
  if (choice.resume !== undefined) await app.type("input[aria-label='Resume id']", choice.resume);
}

// Presses the open dialog's start button.
export async function startFromDialog(app: App): Promise<void> {
  await app.click(`${DIALOG} button[type=submit]`);
}

// Fills the new-session dialog and starts the session.
export async function newSession(app: App, choice: SessionChoice = {}): Promise<void> {
  await fillNewSession(app, choice);
  await startFromDialog(app);
}

// The id of the first session row, once the list shows one.
export async function firstSessionId(app: App, limitMs?: number): Promise<string> {
  const row = await app.waitForElement("[data-testid^=session-row-]", limitMs);
  return (await app.execute<string>("return arguments[0].dataset.testid", [row])).replace("session-row-", "");
}

// The session of the chat the page shows, once it shows one.
export async function shownChatId(app: App, limitMs?: number): Promise<string> {
  const chat = await app.waitForElement("[data-testid=chat]", limitMs);
  return app.execute<string>("return arguments[0].dataset.session", [chat]);
}

// Whether the new-session dialog is open.
export async function dialogOpen(app: App): Promise<boolean> {
  return (await app.find(DIALOG)) !== null;
}

// What the page shows once WebDriver can no longer read it (after its web
// process died and it loaded again): the texts of the window's objects as
// an assistive technology reads them (needs `a11y: true`).
export async function shownTexts(app: App): Promise<string[]> {
  return (await app.accessible()).flatMap((n) => [n.name, n.text ?? ""]).filter((t) => t.length > 0);
}

// Kills the page's web process and waits until the page is loaded again and
// shows every one of `texts` (read as `shownTexts` reads them), and never
// the words of an empty chat. Needs `report: true` and `a11y: true`.
export async function killPageAndSee(app: App, texts: string[], limitMs = 60_000): Promise<string[]> {
  const from = app.report().length;
  app.killWebProcess();
  await app.waitFor(
    "the page loaded again after its process ended",
    () => {
      const after = app.report().slice(from);
      const died = after.findIndex((l) => l.kind === "web-process-terminated");
      return died >= 0 && after.slice(died).some((l) => l.kind === "load-finished");
    },
    limitMs,
  );
  let last: string[] = [];
  try {
    return await app.waitFor(
      `the chat showing ${JSON.stringify(texts)} again`,
      async () => {
        last = await shownTexts(app);
        const empty = last.some((t) => t.includes("Nothing said yet"));
        return !empty && texts.every((want) => last.some((t) => t.includes(want))) && last;
      },
      limitMs,
    );
  } catch (error) {
    throw new Error(`${String(error)}; the page shows: ${JSON.stringify(last.filter((t) => t.length < 400).slice(-80))}`);
  }
}

// The Orchestrator's view, from whatever holds the keys, through the palette.
export async function openOrchestrator(app: App): Promise<void> {
  await app.click(".topbar .brand");
  await app.keys(Key.Control, "k");
  const input = await app.waitForElement(".palette input");
  await app.type(input, "Orchestrator");
  await app.waitForText(".palette [role=option]", "Open the Orchestrator");
  await app.type(input, Key.Enter);
  await app.waitForElement("[data-testid=orchestrator-view]");
}

// Starts an Orchestrator conversation on `agent` that asks first or not.
export async function startConversation(app: App, title: string, agent: "goose" | "claude", asks: boolean): Promise<void> {
  const boxTicked = () => app.execute<boolean>("return document.querySelector('[data-testid=orch-new-ask]').checked");
  await app.waitFor("the ACP agents in the list", async () => (await app.texts("[data-testid=orch-new-agent] option")).includes("Goose"));
  await app.execute(
    `const s = document.querySelector('[data-testid=orch-new-agent]'); s.value = arguments[0]; s.dispatchEvent(new Event('change', { bubbles: true }));
     const t = document.querySelector('[data-testid=orch-new-title]'); t.value = arguments[1]; t.dispatchEvent(new Event('input', { bubbles: true }));`,
    [agent, title],
  );
  // The cards above grow as conversations report in: the box is clicked
  // until it shows the choice, and the form is sent from the keyboard.
  await app.waitFor("the box to show the choice", async () => {
    if ((await boxTicked()) === asks) return true;
    await app.click("[data-testid=orch-new-ask]");
    return null;
  });
  await app.type("[data-testid=orch-new-title]", Key.Enter);
  await app.waitForElement(`[data-testid=orch-conv-${title}]`);
  await app.waitFor(`the tab of ${title}`, async () => (await app.texts(".tab, [role=tab]")).some((t) => t.includes(title)), 90_000);
  await openOrchestrator(app);
  await app.waitForElement(`[data-testid=orch-conv-${title}]`);
}

// Waits for the Orchestrator's tool call `what` to be answered (`get` gives
// the answer once the agent logged it). Until then each look names the
// approval cards the Orchestrator's view shows, so a call that became a card
// instead of an answer says so when the wait fails.
export function answerOf<T>(app: App, what: string, get: () => T | undefined, limitMs = 90_000): Promise<T> {
  return app.waitFor(what, async () => {
    const got = get();
    if (got !== undefined) return got;
    const cards = await app.texts("[data-testid=orch-card-approval]").catch(() => []);
    throw new Error(`no answer yet; approval cards shown: ${cards.length ? cards.map((c) => `“${c.slice(0, 80)}”`).join(", ") : "none"}`);
  }, limitMs);
}
