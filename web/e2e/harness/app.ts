// The real app under a private X server, session bus, HOME and XDG folders,
// with the shared fakes first on PATH, driven through WebKitWebDriver. A
// flow starts it, talks to the page, and stops it; stopping ends every
// process the run started and fails when one outlived the app.
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, renameSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { execFile, spawnSync } from "node:child_process";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { firstLine, groupMembers, guardFolder, killAll, listensOn, ofDrivenRun, processesMarked, spawnOwned, startedByBus, startedUnder, webSandboxPossible, type Leftover, type Owned } from "./processes";
import { driverReady, WebDriverError, WebDriverSession, type ElementRef } from "./webdriver";

// Where a click landed, other than on its element.
interface ClickMiss {
  on: string;
  acts: boolean;
}

// Watches the next press, release and click in the page for `click`. An
// element is in the target when it matches the selector (the page may have
// drawn the target anew) or lies in the element given. A disabled target
// takes no click by design, so it is not watched.
const ARM_CLICK = `
  const [css, el] = arguments;
  window.__e2eClick?.off();
  window.__e2eClick = undefined;
  if (el.matches(":disabled")) return;
  const within = (t) => t instanceof Element && (css ? t.closest(css) !== null : el.contains(t));
  // Whether what took the click acts on it. What holds the target would
  // have had the target's click pass through it anyway (a dialog's row, its
  // backdrop), so it counts only as the very element hit, by its own handler.
  const holds = (e) => (css ? e.matches(css) || e.querySelector(css) !== null : e.contains(el));
  const acting = (t) => {
    for (let e = t instanceof Element ? t : null; e; e = e.parentElement) {
      const holding = holds(e);
      if (!holding && e.matches("a[href], button, input, select, textarea, label, summary, [role=button], [role=link], [role=checkbox], [role=menuitem], [role=option], [role=tab], [role=switch], [role=radio]")) return true;
      if ((!holding || e === t) && (e.$$click || e.$$mousedown || e.$$pointerdown || e.onclick || e.onmousedown || e.onpointerdown)) return true;
    }
    return false;
  };
  const named = (t) => !(t instanceof Element) ? String(t?.nodeName) : t.tagName.toLowerCase() + (t.id ? "#" + t.id : "") + Array.from(t.classList).slice(0, 2).map((c) => "." + c).join("");
  const seen = { down: null, up: null, click: null, pressed: null };
  const note = (kind) => (e) => {
    if (seen[kind]) return;
    seen[kind] = { within: within(e.target), on: named(e.target), acts: acting(e.target) };
    if (kind === "down") seen.pressed = e.target;
  };
  const handlers = { pointerdown: note("down"), mouseup: note("up"), click: note("click") };
  for (const [kind, handler] of Object.entries(handlers)) window.addEventListener(kind, handler, true);
  window.__e2eClick = { el, seen, off: () => { for (const [kind, handler] of Object.entries(handlers)) window.removeEventListener(kind, handler, true); } };
`;

// What the watched click did: null when it reached the target, when nothing
// was seen, when press and release both did, or when the press took the
// target away (it acted on the press); otherwise where it landed instead,
// and whether that acts on a click.
const READ_CLICK = `
  const [css] = arguments;
  const watch = window.__e2eClick;
  window.__e2eClick = undefined;
  if (!watch) return null;
  watch.off();
  const el = watch.el;
  const { down, up, click, pressed } = watch.seen;
  if (click?.within || !down) return null;
  if (down.within && (!up || up.within || (!pressed.isConnected && !(css ? document.querySelector(css) : el.isConnected)))) return null;
  const stray = [down, click].filter((s) => s && !s.within);
  const last = click ?? up ?? down;
  return { on: last.on, acts: stray.some((s) => s.acts) };
`;

export { Key } from "./webdriver";
export type { ElementRef } from "./webdriver";

// The browser name the app's automation session reports (src/shell/window.hpp).
export const BROWSER_NAME = "corvex-workspace";
const APP_ID = "com.corvex.workspace";
// The application as assistive technologies name it.
const APP_NAME = "Corvex Code";

export interface StartOptions {
  // Names the run's logs and screenshots (default: "flow").
  name?: string;
  // More variables for the app (undefined removes one).
  env?: Record<string, string | undefined>;
  // Programs of tests/fakes to put first on PATH (e.g. "claude", "cor-vex", "acp-agent").
  fakes?: string[];
  // More programs first on PATH: name → the file the link points at.
  programs?: Record<string, string>;
  // Files to write into the private HOME before the start, by relative path.
  home?: Record<string, string>;
  // Files to write into the app's data folder before the start, by relative path.
  data?: Record<string, string>;
  // The scenario each fake starts with (written as its scenario file; see
  // tests/fakes/README.md), by fake name.
  scenarios?: Record<string, unknown>;
  // The shell's own record of calls, answers and events (CORVEX_E2E_REPORT).
  // The page then also runs its self-test (?selftest).
  report?: boolean;
  // A gnome-keyring of the run's own on its bus, unlocked with a test
  // password, so the system keyring holds what the app stores.
  keyring?: boolean;
  // The accessibility bridge on: GTK and WebKit show the window to
  // assistive technologies over AT-SPI, on an accessibility bus that the
  // run's own session bus starts (app.accessible() reads it). Off by
  // default: the bridge costs every flow time and a bus of its own.
  a11y?: boolean;
  // The tree of an earlier run that stopped with `keepTree` (its `root`):
  // the app starts again on the same HOME, data and state.
  root?: string;
}

// What the fakes need besides being on PATH, as tests/support sets it.
const FAKE_ENV: Record<string, (root: string) => Record<string, string>> = {
  "cor-vex": (root) => ({
    COR_VEX_FAKE_SCENARIO: join(root, "cor-vex-scenario.json"),
    COR_VEX_FAKE_LOG: join(root, "cor-vex-log.jsonl"),
    COR_VEX_DATA_DIR: join(root, "cor-vex-data"),
  }),
  claude: (root) => ({
    FAKE_CLAUDE_SCENARIO: join(root, "claude-scenario.json"),
    FAKE_CLAUDE_LOG: join(root, "claude-log.jsonl"),
  }),
  // What the desktop was asked to open, one run per line: app.opened().
  "xdg-open": (root) => ({ FAKE_XDG_OPEN_LOG: join(root, "xdg-open.log") }),
};
const FAKE_FILES: Record<string, (root: string) => Record<string, string>> = {
  "cor-vex": (root) => ({ [join(root, "cor-vex-scenario.json")]: "{}" }),
  claude: (root) => ({ [join(root, "claude-scenario.json")]: "{}" }),
};

export interface Paths {
  binary: string; // the built executable
  source: string; // the source tree
  artifacts: string; // where screenshots and failure logs go
}

export function paths(): Paths {
  const here = dirname(fileURLToPath(import.meta.url));
  const binary = process.env.CORVEX_E2E_BINARY;
  if (!binary) throw new Error("CORVEX_E2E_BINARY must name the built corvex-workspace (ctest sets it)");
  return {
    binary: resolve(binary),
    source: resolve(process.env.CORVEX_E2E_SOURCE ?? join(here, "..", "..", "..")),
    artifacts: resolve(process.env.CORVEX_E2E_ARTIFACTS ?? join(dirname(binary), "test-artifacts", "e2e")),
  };
}

function freePort(): Promise<number> {
  return new Promise((resolvePort, reject) => {
    const server = createServer();
    server.unref();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const address = server.address();
      const port = typeof address === "object" && address ? address.port : 0;
      server.close(() => resolvePort(port));
    });
  });
}

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

export class TimeoutError extends Error {
  override name = "TimeoutError";
}

// Polls `condition` until it gives something other than null, undefined or
// false, for at most `limitMs`. Each look is what the page (or the system)
// shows now; there is no fixed wait.
export async function waitFor<T>(what: string, condition: () => Promise<T | null | undefined | false> | T | null | undefined | false, limitMs = 30_000): Promise<T> {
  const deadline = Date.now() + limitMs;
  let last: unknown;
  for (;;) {
    try {
      const value = await condition();
      if (value !== null && value !== undefined && value !== false) return value;
      last = value;
    } catch (error) {
      last = error instanceof Error ? error.message : error;
    }
    if (Date.now() >= deadline) throw new TimeoutError(`${what}: not so within ${limitMs} ms (last look: ${JSON.stringify(last)})`);
    await sleep(100);
  }
}

export class App {
  private session: WebDriverSession | null = null;
  private launchKeySeen = false;
  private stopped = false;
  private sessionLost = false;
  private readonly owned: Owned[] = [];
  private driver: Owned | null = null;
  private keyringDaemon: Owned | null = null;
  private viewportOrigin: { window: string; x: number; y: number } | null = null;

  private constructor(
    readonly name: string,
    readonly root: string,
    readonly env: NodeJS.ProcessEnv,
    readonly paths: Paths,
    readonly reportFile: string | null,
    private readonly standDown: () => void,
    private readonly keyring = false,
    private readonly a11y = false,
  ) {}

  get home(): string {
    return join(this.root, "home");
  }
  get dataDir(): string {
    return join(this.root, "xdg-data", APP_ID);
  }
  get log(): string {
    return join(this.root, "app.log");
  }

  static async start(options: StartOptions = {}): Promise<App> {
    const where = paths();
    const name = options.name ?? "flow";
    const root = options.root ?? mkdtempSync(join(tmpdir(), "corvex-e2e-"));
    const standDown = guardFolder(root); // the tree goes even when this process is killed
    try {
      return await App.prepare(options, where, name, root, standDown);
    } catch (error) {
      if (existsSync(root)) rmSync(root, { recursive: true, force: true });
      standDown();
      throw error;
    }
  }

  private static async prepare(options: StartOptions, where: Paths, name: string, root: string, standDown: () => void): Promise<App> {
    const dirs = ["home", "xdg-data", "xdg-config", "xdg-cache", "xdg-state", "bin", "runtime"];
    for (const d of dirs) mkdirSync(join(root, d), { recursive: true, mode: 0o700 });
    const bin = join(root, "bin");
    const env: NodeJS.ProcessEnv = { ...process.env };
    // WebDriver's screenshot waits for a composited frame, so compositing stays
    // on; the script engine's heap is the app's to size.
    const drop = ["WAYLAND_DISPLAY", "TERM", "CORVEX_E2E_REPORT", "CORVEX_DEVTOOLS", "DBUS_SESSION_BUS_ADDRESS", "WEBKIT_DISABLE_COMPOSITING_MODE", "JSC_forceRAMSize"];
    for (const variable of drop) delete env[variable];
    Object.assign(env, {
      HOME: join(root, "home"),
      XDG_DATA_HOME: join(root, "xdg-data"),
      XDG_CONFIG_HOME: join(root, "xdg-config"),
      XDG_CACHE_HOME: join(root, "xdg-cache"),
      XDG_STATE_HOME: join(root, "xdg-state"),
      XDG_RUNTIME_DIR: join(root, "runtime"),
      PATH: `${bin}:${process.env.PATH ?? "/usr/bin:/bin"}`,
      GDK_BACKEND: "x11",
      // The sanitizer build: the web view's heap is kept until the end on purpose.
      ASAN_OPTIONS: "detect_leaks=0",
    });
    if (options.a11y) {
      delete env.NO_AT_BRIDGE;
      delete env.GTK_A11Y;
    } else Object.assign(env, { NO_AT_BRIDGE: "1", GTK_A11Y: "none" });
    if (!webSandboxPossible()) env.WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS = "1";
    // A tree kept from an earlier run has its links already.
    const link = (target: string, name: string) => {
      rmSync(join(bin, name), { force: true });
      symlinkSync(target, join(bin, name));
    };
    for (const [name, target] of Object.entries(options.programs ?? {})) link(target, name);
    for (const fake of options.fakes ?? []) {
      const program = join(where.source, "tests", "fakes", fake);
      if (!existsSync(program)) throw new Error(`no fake named ${fake} in tests/fakes`);
      link(program, fake);
      Object.assign(env, FAKE_ENV[fake]?.(root) ?? {});
      for (const [file, text] of Object.entries(FAKE_FILES[fake]?.(root) ?? {})) writeFileSync(file, text);
      if (options.scenarios?.[fake] !== undefined) writeScenario(root, fake, options.scenarios[fake]);
    }
    // The app reads the login shell's environment; the fakes lead its PATH too.
    const home: Record<string, string> = { ".profile": `PATH='${bin}':"$PATH"; export PATH\n`, ...(options.home ?? {}) };
    for (const [file, text] of Object.entries(home)) writeIn(join(root, "home"), file, text);
    for (const [file, text] of Object.entries(options.data ?? {})) writeIn(join(root, "xdg-data", APP_ID), file, text);
    let reportFile: string | null = null;
    if (options.report) {
      reportFile = join(root, "report.jsonl");
      env.CORVEX_E2E_REPORT = reportFile;
    }
    for (const [k, v] of Object.entries(options.env ?? {})) {
      if (v === undefined) delete env[k];
      else env[k] = v;
    }

    const app = new App(name, root, env, where, reportFile, standDown, options.keyring === true, options.a11y === true);
    try {
      await app.launch();
    } catch (error) {
      await app.stop({ failed: true, why: error }).catch(() => undefined);
      throw error;
    }
    return app;
  }

  private async launch(): Promise<void> {
    const plain: NodeJS.ProcessEnv = { ...process.env };
    delete plain.DISPLAY;
    const xvfb = spawnOwned("Xvfb", "Xvfb", ["-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"], {
      env: plain,
      log: join(this.root, "xvfb.log"),
      pipeStdout: true,
    });
    this.owned.push(xvfb);
    this.env.DISPLAY = `:${await firstLine(xvfb, 20_000)}`;
    // The services the bus starts (the accessibility bus among them) keep
    // their sockets in the run's own folders, not in one shared by every run.
    const busEnv = this.a11y ? { ...plain, HOME: this.home, XDG_RUNTIME_DIR: this.env.XDG_RUNTIME_DIR, DISPLAY: this.env.DISPLAY } : plain;
    const bus = spawnOwned("dbus-daemon", "dbus-daemon", ["--session", "--nofork", "--print-address=1"], {
      env: busEnv,
      log: join(this.root, "dbus.log"),
      pipeStdout: true,
    });
    this.owned.push(bus);
    this.env.DBUS_SESSION_BUS_ADDRESS = await firstLine(bus, 10_000);
    if (this.keyring) await this.startKeyring();

    // Ports are picked free and taken by the driver a moment later, and the
    // driver picks the app's inspector port the same way: under load another
    // run may take one in between. The driver then ends, or the session
    // cannot reach the app; both are tried once more on fresh ports.
    for (let attempt = 1; !this.session; attempt++) {
      const driver = await this.startDriver();
      try {
        this.session = await WebDriverSession.start(
          driver.base,
          { browserName: BROWSER_NAME, binary: this.paths.binary, args: ["--automation"] },
          120_000,
        );
        this.driver = driver.owned;
      } catch (error) {
        await driver.owned.stop();
        if (attempt >= 2) throw error;
        console.error(`the session did not start (${String(error)}); once more`);
      }
    }
    await this.session.setTimeouts({ script: 30_000 });
    // The app loads its page itself; the session's browsing context is its window's view.
    // Its views start after the first frame: until then a shortcut would find nothing to run.
    await this.waitFor(
      "the workspace's page",
      () => this.execute<boolean>("return !!document.querySelector('.app .topbar') && document.documentElement.dataset.views === 'started'"),
      60_000,
    );
    // The start-up has run by now (the page's calls are read after it).
    this.launchKeySeen = existsSync(this.launchKey);
  }

  // The per-launch key the app writes at its start and removes in its exit
  // sequence: still there after the app ended, that sequence did not run.
  private get launchKey(): string {
    const companion = this.env.COR_VEX_DATA_DIR ?? join(this.root, "xdg-data", "cor-vex");
    return join(companion, "agents", "app-launch.key");
  }

  private async startDriver(): Promise<{ owned: Owned; base: string }> {
    for (let attempt = 1; ; attempt++) {
      const port = await freePort();
      const driver = spawnOwned("WebKitWebDriver", "WebKitWebDriver", [`--port=${port}`], {
        env: this.env,
        log: this.log,
        cwd: this.root,
      });
      this.owned.push(driver);
      const base = `http://127.0.0.1:${port}`;
      const up = await waitFor(
        `WebKitWebDriver on port ${port}`,
        async () => (driver.hasExited() ? "ended" : listensOn(driver.pid, port) && (await driverReady(base)) && "ready"),
        20_000,
      );
      if (up === "ready") return { owned: driver, base };
      if (attempt >= 3) throw new Error(`WebKitWebDriver did not start (see ${this.log})`);
    }
  }

  // The daemon makes the login keyring from the password a moment after it
  // starts; a call before that would leave the collection missing, so the
  // app starts only once the file is there and the daemon owns its name.
  private async startKeyring(): Promise<void> {
    const env = { ...this.env, XDG_RUNTIME_DIR: join(this.root, "runtime") };
    // The password from a file, so the daemon is the process started here (a pipe would fork it off).
    const password = join(this.root, "keyring-password");
    writeFileSync(password, "test-password", { mode: 0o600 });
    const daemon = spawnOwned("gnome-keyring-daemon", "/bin/sh", ["-c", 'exec gnome-keyring-daemon --foreground --unlock --components=secrets < "$1"', "keyring", password], {
      env,
      log: join(this.root, "keyring.log"),
    });
    this.owned.push(daemon);
    this.keyringDaemon = daemon;
    const login = join(this.root, "xdg-data", "keyrings", "login.keyring");
    await this.waitFor("the login keyring", () => {
      if (daemon.hasExited()) throw new Error(`gnome-keyring-daemon ended (see ${join(this.root, "keyring.log")})`);
      return existsSync(login);
    }, 30_000);
    await this.waitFor("the keyring on the bus", () => {
      const r = spawnSync(
        "dbus-send",
        ["--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"],
        { env, encoding: "utf8", timeout: 5000 },
      );
      return r.status === 0 && r.stdout.includes("boolean true");
    }, 30_000);
  }

  private get driven(): WebDriverSession {
    if (!this.session) throw new Error("the app is not running");
    return this.session;
  }

  waitFor<T>(what: string, condition: () => Promise<T | null | undefined | false> | T | null | undefined | false, limitMs = 30_000): Promise<T> {
    return waitFor(what, condition, limitMs);
  }

  // The first element matching `css` now, or null.
  find(css: string): Promise<ElementRef | null> {
    return this.driven.find(css);
  }

  findAll(css: string): Promise<ElementRef[]> {
    return this.driven.findAll(css);
  }

  // The first element matching `css`, once there is one.
  waitForElement(css: string, limitMs = 30_000): Promise<ElementRef> {
    return this.waitFor(`an element ${css}`, () => this.find(css), limitMs);
  }

  // The texts of every element matching `css`, as the page shows them now.
  async texts(css: string): Promise<string[]> {
    return this.execute<string[]>("return Array.from(document.querySelectorAll(arguments[0]), (e) => e.textContent ?? '')", [css]);
  }

  // Waits until some element matching `css` shows `text` (a part of it, or a match).
  waitForText(css: string, text: string | RegExp, limitMs = 30_000): Promise<string> {
    const matches = (t: string) => (typeof text === "string" ? t.includes(text) : text.test(t));
    return this.waitFor(`${css} showing ${String(text)}`, async () => (await this.texts(css)).find(matches), limitMs);
  }

  private async element(target: string | ElementRef): Promise<ElementRef> {
    return typeof target === "string" ? this.waitForElement(target) : target;
  }

  // Acts on `target`. An element named by its selector that the page drew
  // anew between the look and the act (a stale reference) is looked up
  // again: a person's click lands on what the page shows now.
  private async onElement<T>(target: string | ElementRef, act: (element: ElementRef) => Promise<T>): Promise<T> {
    for (let attempt = 1; ; attempt++) {
      try {
        return await act(await this.element(target));
      } catch (error) {
        const stale = error instanceof WebDriverError && error.code === "stale element reference";
        if (!stale || typeof target !== "string" || attempt === 5) throw error;
      }
    }
  }

  // WebDriver looks up the element's centre, then presses and releases
  // there; the page may move the element in between (an answer drawn above
  // it), and the click lands on what took its place. A click that reached
  // nothing that acts is made again, as a person clicks again on a button
  // that moved; one that another control took fails the flow, saying so.
  async click(target: string | ElementRef): Promise<void> {
    const what = typeof target === "string" ? target : "the element";
    for (let attempt = 1; ; attempt++) {
      const missed = await this.onElement(target, (element) => this.clickOnce(element, typeof target === "string" ? target : null));
      if (!missed) return;
      const landed = `the click on ${what} landed on ${missed.on} instead: the page moved ${what} under the pointer`;
      if (missed.acts || attempt === 5) throw new Error(landed);
      console.warn(`${landed}; clicking again`);
    }
  }

  // One WebDriver click, and where its press, release and click landed:
  // null when it reached the element (or the page cannot tell, as when the
  // click loaded the page anew).
  private async clickOnce(element: ElementRef, css: string | null): Promise<ClickMiss | null> {
    await this.driven.execute(ARM_CLICK, [css, element]);
    await this.driven.click(element);
    try {
      return await this.driven.execute<ClickMiss | null>(READ_CLICK, [css]);
    } catch {
      // The click ended the page or its session (a quit, a reload): what it did is the flow's to check.
      return null;
    }
  }

  async type(target: string | ElementRef, text: string): Promise<void> {
    await this.onElement(target, (element) => this.driven.sendKeys(element, text));
  }

  // The pointer to (x, y) of the viewport, as the person's mouse goes there.
  pointAt(x: number, y: number): Promise<void> {
    return this.driven.pointer(x, y);
  }

  // A click at (x, y) of the viewport with `keys` held, e.g. clickAt(x, y, Key.Control).
  clickAt(x: number, y: number, ...keys: string[]): Promise<void> {
    return this.driven.pointer(x, y, { click: true, keys });
  }

  // A chord on whatever has the focus, e.g. keys(Key.Control, "k").
  keys(...keys: string[]): Promise<void> {
    return this.driven.chord(keys);
  }

  // Moves the mouse over a point of the viewport (a hover).
  pointTo(x: number, y: number): Promise<void> {
    return this.driven.pointTo(x, y);
  }

  // Runs a function body in the page; `arguments` holds `args`.
  execute<T>(body: string, args: unknown[] = []): Promise<T> {
    return this.driven.execute<T>(body, args);
  }

  // Runs a function body in the page that calls its last argument with the result.
  executeAsync<T>(body: string, args: unknown[] = []): Promise<T> {
    return this.driven.executeAsync<T>(body, args);
  }

  // A command through the page's own bridge, for a flow's setup: its answer,
  // or an Error with the command's sentence.
  async invokeInPage<T = unknown>(command: string, args: unknown = {}): Promise<T> {
    const settled = await this.driven.executeAsync<{ ok: boolean; value?: T; error?: string }>(
      `const [cmd, args, done] = arguments;
       window.corvex.invoke(cmd, args).then(
         (value) => done({ ok: true, value: value === undefined ? null : value }),
         (e) => done({ ok: false, error: String((e && e.message) || e) }));`,
      [command, args],
    );
    if (!settled.ok) throw new Error(settled.error);
    return settled.value as T;
  }

  // Runs axe-core (web/'s pinned copy, read from node_modules and handed to
  // the page through the driver: nothing loads from elsewhere, and the
  // page's policy, which forbids any other script, stays as it is) on the
  // page, or on the part that `within` selects; the violations of the
  // impacts asked for.
  async axe(impacts: string[] = ["serious", "critical"], within: string | null = null): Promise<AxeViolation[]> {
    const loaded = await this.execute<boolean>("return typeof window.axe === 'object'");
    if (!loaded) await this.execute(`${axeSource()}\n;return typeof window.axe;`);
    return this.executeAsync<AxeViolation[]>(
      `const [impacts, within, done] = arguments;
       window.axe.run(within ? document.querySelector(within) : document, { resultTypes: ["violations"] }).then(
         (r) => done(r.violations.filter((v) => impacts.includes(v.impact)).map((v) => ({
           id: v.id, impact: v.impact, help: v.help,
           nodes: v.nodes.slice(0, 8).map((n) => ({ target: n.target.join(" "), html: n.html.slice(0, 200), summary: n.failureSummary })),
         }))),
         (e) => done([{ id: "axe-failed", impact: "critical", help: String(e), nodes: [] }]));`,
      [impacts, within],
    );
  }

  // The app's AT-SPI tree, as an assistive technology reads it over the
  // run's accessibility bus (needs `a11y: true`): each object's role, name
  // and depth, in document order.
  async accessible(): Promise<AccessibleNode[]> {
    if (!this.a11y) throw new Error("the accessibility bridge is off: start the app with a11y: true");
    const script = join(dirname(fileURLToPath(import.meta.url)), "atspi_tree.py");
    const env = { PATH: this.env.PATH, HOME: this.home, DISPLAY: this.env.DISPLAY, DBUS_SESSION_BUS_ADDRESS: this.env.DBUS_SESSION_BUS_ADDRESS, XDG_RUNTIME_DIR: this.env.XDG_RUNTIME_DIR };
    // The system's Python: the bindings are Debian's (python3-pyatspi).
    return new Promise((resolveTree, reject) => {
      execFile("/usr/bin/python3", [script, APP_NAME], { env, encoding: "utf8", timeout: 60_000, killSignal: "SIGKILL", maxBuffer: 64 << 20 }, (error, stdout, stderr) => {
        if (error) reject(new Error(`the AT-SPI tree: ${stdout.trim().slice(0, 500)} ${stderr.trim() || error.message}`));
        else resolveTree(JSON.parse(stdout) as AccessibleNode[]);
      });
    });
  }

  // Saves what the window shows as <artifacts>/<flow>-<name>.png; its path.
  async screenshot(name: string): Promise<string> {
    mkdirSync(this.paths.artifacts, { recursive: true });
    const file = join(this.paths.artifacts, `${this.name}-${name}.png`);
    // The driver takes the last painted frame: two frames first, so what the
    // page shows now is painted (bounded: a page that no longer paints still
    // gets its screenshot).
    await this.driven
      .executeAsync("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)))")
      .catch(() => undefined);
    writeFileSync(file, await this.driven.screenshot());
    return file;
  }

  // The address of one of the hook receiver's routes, as the app wrote it for
  // its sessions ("hook", "permit", "overlap").
  hookUrl(route: "hook" | "permit" | "overlap"): string {
    const text = readFileSync(join(this.dataDir, `${route}.curl`), "utf8");
    const url = /url = "([^"]+)"/.exec(text)?.[1];
    if (!url) throw new Error(`${route}.curl names no address`);
    return url;
  }

  // Replaces a fake's scenario; the fakes read it afresh on every run and request.
  scenario(fake: string, doc: unknown): void {
    writeScenario(this.root, fake, doc);
  }

  // What a fake logged (cor-vex, claude), one object per whole line.
  fakeLog(fake: string): Array<Record<string, unknown>> {
    return readLines(join(this.root, `${fake}-log.jsonl`));
  }

  // What the fake xdg-open was asked to open (with the fake "xdg-open"), in order.
  opened(): string[] {
    const log = join(this.root, "xdg-open.log");
    return existsSync(log) ? readFileSync(log, "utf8").split("\n").filter(Boolean) : [];
  }

  // Real X input on the run's own display (Debian's xdotool), for what
  // WebDriver cannot do, such as acting on the page after its web process
  // died. Each run of xdotool is bounded.
  private async xdotool(args: string[]): Promise<string> {
    const env = { PATH: this.env.PATH, DISPLAY: this.env.DISPLAY, HOME: this.home };
    return new Promise((resolveRun, reject) => {
      execFile("xdotool", args, { env, encoding: "utf8", timeout: 20_000, killSignal: "SIGKILL" }, (error, stdout, stderr) => {
        if (error) reject(new Error(`xdotool ${args.join(" ")}: ${stderr.trim() || error.message}`));
        else resolveRun(stdout);
      });
    });
  }

  // The app's window and where its web view's viewport starts on the
  // screen. The view fills the window below anything packed above it, so
  // the viewport sits at the window's bottom right. Measured through
  // WebDriver while the page can be driven and kept: the window and its
  // layout stay the same when the page is loaded again.
  private async xViewport(): Promise<{ window: string; x: number; y: number }> {
    if (!this.session) {
      if (this.viewportOrigin) return this.viewportOrigin;
      throw new Error("the viewport's place on the screen is measured while the page can be driven: use X input once before its process dies");
    }
    const pids = this.appPids();
    const windows = await this.waitFor("the app's window on the display", async () => {
      const found: string[] = [];
      for (const pid of pids) {
        const out = await this.xdotool(["search", "--onlyvisible", "--pid", String(pid)]).catch(() => "");
        found.push(...out.split("\n").filter(Boolean));
      }
      return found.length ? found : null;
    }, 20_000);
    const inner = await this.execute<{ width: number; height: number; ratio: number }>(
      "return { width: window.innerWidth, height: window.innerHeight, ratio: window.devicePixelRatio };",
    );
    if (inner.ratio !== 1) throw new Error(`X input expects one device pixel per CSS pixel, not ${inner.ratio}`);
    let best: { window: string; x: number; y: number; area: number } | null = null;
    for (const window of windows) {
      const shell = await this.xdotool(["getwindowgeometry", "--shell", window]);
      const field = (name: string) => Number(new RegExp(`^${name}=(-?\\d+)$`, "m").exec(shell)?.[1] ?? NaN);
      const [x, y, width, height] = [field("X"), field("Y"), field("WIDTH"), field("HEIGHT")];
      if (![x, y, width, height].every(Number.isFinite) || width < inner.width || height < inner.height) continue;
      if (!best || width * height > best.area)
        best = { window, x: x + width - inner.width, y: y + height - inner.height, area: width * height };
    }
    if (!best) throw new Error(`no window of the app holds its ${inner.width}x${inner.height} viewport (windows: ${windows.join(", ")})`);
    this.viewportOrigin = { window: best.window, x: best.x, y: best.y };
    return this.viewportOrigin;
  }

  // A real click of the first button at (x, y) of the viewport: the X
  // pointer moves there, the window gets the keyboard focus, and the
  // button goes down and up.
  async xClick(x: number, y: number): Promise<void> {
    const at = await this.xViewport();
    const [sx, sy] = [Math.round(at.x + x), Math.round(at.y + y)];
    // `mousemove --sync` to where the pointer already is waits some 15 s for
    // a motion that never comes: a second click on one spot skips the move.
    const now = await this.xdotool(["getmouselocation", "--shell"]);
    const field = (name: string) => Number(new RegExp(`^${name}=(-?\\d+)$`, "m").exec(now)?.[1] ?? NaN);
    if (field("X") !== sx || field("Y") !== sy) await this.xdotool(["mousemove", "--sync", String(sx), String(sy)]);
    await this.xdotool(["windowfocus", "--sync", at.window]);
    await this.xdotool(["click", "1"]);
  }

  // Types `text` with real X key events into whatever has the focus.
  async xType(text: string): Promise<void> {
    await this.xdotool(["type", "--delay", "20", "--", text]);
  }

  // Gives the keyboard focus to the app's own window named `title` (a file
  // chooser it opened, say), once it is on the display.
  async xFocusWindow(title: string): Promise<void> {
    const found = await this.waitFor(`a window named ${title}`, () => this.xWindow(title));
    await this.xdotool(["windowfocus", "--sync", found]);
  }

  // The id of the shown window named `title`, or null.
  async xWindow(title: string): Promise<string | null> {
    const out = await this.xdotool(["search", "--onlyvisible", "--name", `^${title}$`]).catch(() => "");
    return out.split("\n").filter(Boolean)[0] ?? null;
  }

  // Presses keys by their X names with real key events, e.g. xKey("Return"), xKey("ctrl+c").
  async xKey(...keys: string[]): Promise<void> {
    await this.xdotool(["key", "--", ...keys]);
  }

  // Kills the page's web process, as an out-of-memory kill would; the app
  // loads its page again. WebKit ends the automation session of a page
  // whose process died, so after this the page can no longer be driven or
  // read through WebDriver: the flow looks at the shell's record and the
  // processes, and `stop()` asks the app to quit in order by SIGTERM.
  // Only the web processes this run's app started are killed: found by
  // their parent (the app's own process, or the sandbox it runs them in),
  // not by their name alone.
  killWebProcess(): number[] {
    const apps = this.appPids();
    const pids = processesMarked(this.root)
      .filter((p) => /WebKitWebProcess/.test(p.command) && startedBy(p.pid, apps))
      .map((p) => p.pid);
    if (!pids.length) throw new Error(`no web process of this run's app (${apps.join(", ") || "not running"}) to kill`);
    for (const pid of pids) process.kill(pid, "SIGKILL");
    this.session = null;
    this.sessionLost = true;
    return pids;
  }

  // A click that quits the app (the page's own quit): the browser may go
  // with the app before WebDriver answers the click, so only the end of the
  // app's processes tells; a click that never arrived fails at that wait.
  async clickToQuit(target: string, limitMs = 20_000): Promise<void> {
    try {
      await this.click(target);
    } catch (error) {
      if (!(error instanceof WebDriverError)) throw error;
    }
    await this.waitForQuit(limitMs);
  }

  // The app quit by itself (the page's own quit): waits for its processes
  // to end. The WebDriver session went with its browser, so the flow reads
  // only the disk and the processes from here on; `stop()` then checks the
  // orderly exit and what outlived it as after any other end.
  async waitForQuit(limitMs = 20_000): Promise<void> {
    const driver = this.driver;
    if (!driver) throw new Error("the app is not running");
    await waitFor("the app to quit", () => groupMembers(driver.pid).length === 0, limitMs);
    this.session = null;
  }

  // The terminal the app was started from closes: SIGHUP to the app's own
  // process, which quits as on SIGTERM; waits for its processes to end.
  async hangUp(limitMs = 20_000): Promise<void> {
    const pids = this.appPids();
    if (!pids.length) throw new Error("the app is not running");
    for (const pid of pids) process.kill(pid, "SIGHUP");
    await this.waitForQuit(limitMs);
  }

  // The display goes (its X server ends, as when the session that ran it
  // closes); waits for the app's processes to end. The page can no longer
  // be driven: the flow reads the disk and the processes from here on.
  async loseDisplay(limitMs = 20_000): Promise<void> {
    const xvfb = this.owned.find((o) => o.name === "Xvfb");
    if (!xvfb) throw new Error("no X server of this run to end");
    await xvfb.stop();
    await this.waitForQuit(limitMs);
  }

  // The app's own process (the driver's child that is not a web process).
  private appPids(): number[] {
    if (!this.driver) return [];
    return groupMembers(this.driver.pid).filter((pid) => {
      try {
        return /corvex-workspace/.test(readFileSync(`/proc/${pid}/cmdline`, "latin1").split("\0")[0] ?? "");
      } catch {
        return false;
      }
    });
  }

  // The shell's record (with `report: true`), one object per line.
  report(): Array<Record<string, unknown>> {
    return this.reportFile ? readLines(this.reportFile) : [];
  }

  // Ends the session (the app quits on its view's close), then the driver,
  // the bus and the X server; any process of this run still there is ended
  // and, unless the flow already failed, reported as a failure. With
  // `keepTree` the run's tree stays for `startApp({ root })`.
  // `beforeKill` sees what outlived the app before it is ended.
  async stop(how: { failed?: boolean; why?: unknown; keepTree?: boolean; beforeKill?: (left: Leftover[]) => Promise<void> } = {}): Promise<void> {
    if (this.stopped) return;
    this.stopped = true;
    const problems: string[] = [];
    if (how.failed && this.session) {
      try {
        console.error(`screenshot: ${await this.screenshot("failure")}`);
      } catch (error) {
        console.error(`no screenshot: ${String(error)}`);
      }
    }
    if (this.session) {
      try {
        await this.session.end();
      } catch (error) {
        problems.push(`the session did not end: ${String(error)}`);
      }
      this.session = null;
    }
    // Without its automation session the app is asked to quit as a desktop would.
    if (this.sessionLost)
      for (const pid of this.appPids()) {
        try {
          process.kill(pid, "SIGTERM");
        } catch {
          // gone meanwhile
        }
      }
    // The app and what it started end on their own after the close.
    const driver = this.driver;
    const appGone = !driver || (await waitFor("the app's end", () => groupMembers(driver.pid).length === 0, 20_000).catch(() => false));
    if (!appGone) problems.push("the app did not end within 20 s of its view's close");
    if (appGone && this.launchKeySeen && existsSync(this.launchKey))
      problems.push("the app ended without its orderly exit (its per-launch key is still there)");
    // With the shell's record on, its exit sequence must have run (not a kill).
    if (this.reportFile && !this.report().some((l) => l.kind === "exit" && l.code === 0))
      problems.push("the app ended without its orderly exit (no exit with code 0 in its record)");
    // What the app left running is looked for as soon as it has gone, while
    // the display, the bus and the driver are still there: looked for after
    // they are stopped, a process that outlives the app by a second or two
    // (an agent's job, say) would have ended unseen. Half a second is given
    // to processes the app ended at its very end to finish going. A
    // terminal's programs end on their hang-up in their own time, which on a
    // loaded machine is longer: those of no driven run get five seconds. The
    // services the run's buses started end with their bus: they are looked
    // for once it has gone.
    const harness = () => this.owned.filter((o) => !o.hasExited()).map((o) => o.pid);
    const leftByApp = () => processesMarked(this.root).filter((p) => !startedUnder(p.pid, harness()) && !startedByBus(p.pid));
    let left: Leftover[] = [];
    if (appGone && !(await waitFor("what the app started to end", () => leftByApp().length === 0, 500).catch(() => false))) {
      const ofRuns = () => leftByApp().filter((p) => ofDrivenRun(p.pid));
      if (ofRuns().length === 0) await waitFor("a terminal's programs to end on their hang-up", () => leftByApp().length === 0, 5000).catch(() => false);
      left = leftByApp();
    }
    let told = false;
    const seen = async (found: Leftover[]) => {
      if (!found.length) return;
      if (how.beforeKill && !told) await how.beforeKill(found).catch((error: unknown) => problems.push(String(error)));
      told = true;
      killAll(found);
      problems.push(`${found.length} processes outlived the run: ${found.map((p) => `${p.pid} ${p.command}`).join("; ")}`);
    };
    await seen(left);
    for (const owned of [...this.owned].reverse()) await owned.stop();
    await seen(processesMarked(this.root).filter((p) => !left.some((l) => l.pid === p.pid)));
    if (how.failed || problems.length) this.keepLogs();
    if (!how.keepTree || how.failed) rmSync(this.root, { recursive: true, force: true, maxRetries: 3 });
    this.standDown();
    if (problems.length && !how.failed) throw new Error(problems.join("\n"));
    if (problems.length) console.error(problems.join("\n"));
  }

  private keepLogs(): void {
    const folder = join(this.paths.artifacts, this.name);
    mkdirSync(folder, { recursive: true });
    for (const file of ["app.log", "report.jsonl", "xvfb.log", "dbus.log"]) {
      const from = join(this.root, file);
      if (existsSync(from)) copyFileSync(from, join(folder, file));
    }
    console.error(`logs: ${folder}`);
  }
}

export interface AxeViolation {
  id: string;
  impact: string;
  help: string;
  nodes: Array<{ target: string; html: string; summary: string }>;
}

// The parent of a process, or 0 when it is gone.
function parentOf(pid: number): number {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, "latin1");
    return Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
  } catch {
    return 0;
  }
}

// Whether one of `parents` started `pid`, itself or through a process
// between them (a sandbox's launcher), at most three levels up.
function startedBy(pid: number, parents: number[]): boolean {
  let at = pid;
  for (let level = 0; level < 3 && at > 1; level++) {
    at = parentOf(at);
    if (parents.includes(at)) return true;
  }
  return false;
}

export interface AccessibleNode {
  role: string;
  name: string;
  depth: number;
  // The object's own text (a paragraph's words), when it has any.
  text?: string;
}

let axeText: string | null = null;
function axeSource(): string {
  axeText ??= readFileSync(join(dirname(fileURLToPath(import.meta.url)), "..", "..", "node_modules", "axe-core", "axe.min.js"), "utf8");
  return axeText;
}

// Every whole line of a JSON-lines file (a line still being written is left out).
function readLines(file: string): Array<Record<string, unknown>> {
  if (!existsSync(file)) return [];
  const text = readFileSync(file, "utf8");
  const whole = text.endsWith("\n") ? text : text.slice(0, text.lastIndexOf("\n") + 1);
  return whole
    .split("\n")
    .filter(Boolean)
    .flatMap((line) => {
      try {
        return [JSON.parse(line) as Record<string, unknown>];
      } catch {
        return [];
      }
    });
}

// Written whole and renamed, so a fake never reads half a scenario.
function writeScenario(root: string, fake: string, doc: unknown): void {
  const file = join(root, `${fake}-scenario.json`);
  writeFileSync(`${file}.tmp`, JSON.stringify(doc, null, 2));
  renameSync(`${file}.tmp`, file);
}

function writeIn(folder: string, file: string, text: string): void {
  const path = join(folder, file);
  mkdirSync(dirname(path), { recursive: true, mode: 0o700 });
  writeFileSync(path, text, { mode: 0o600 });
}

export function startApp(options: StartOptions = {}): Promise<App> {
  return App.start(options);
}

// Starts the app, runs `body`, and stops the app whatever happens; on a
// failure the window's screenshot and the run's logs are kept.
export async function withApp(options: StartOptions, body: (app: App) => Promise<void>): Promise<void> {
  const app = await startApp(options);
  try {
    await body(app);
  } catch (error) {
    await app.stop({ failed: true, why: error });
    throw error;
  }
  await app.stop();
}

