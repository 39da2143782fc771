// A small client of the WebDriver protocol (the classic HTTP one) as
// WebKitWebDriver speaks it: sessions, elements, scripts, keys, screenshots.
// Every request has a time limit; a refusal becomes an error that says what
// the driver said.

const ELEMENT = "element-6066-11e4-a52e-4f735466cecf";

export type ElementRef = { [ELEMENT]: string };

export class WebDriverError extends Error {
  constructor(
    readonly code: string,
    message: string,
  ) {
    super(message);
    this.name = "WebDriverError";
  }
}

async function request(base: string, method: string, path: string, body?: unknown, limitMs = 60_000): Promise<unknown> {
  const init: RequestInit = { method, signal: AbortSignal.timeout(limitMs) };
  if (body !== undefined) {
    init.body = JSON.stringify(body);
    init.headers = { "Content-Type": "application/json; charset=utf-8" };
  }
  const response = await fetch(base + path, init);
  const text = await response.text();
  let doc: { value?: unknown } = {};
  try {
    doc = text ? (JSON.parse(text) as { value?: unknown }) : {};
  } catch {
    throw new WebDriverError("invalid answer", `${method} ${path}: ${response.status} ${text.slice(0, 200)}`);
  }
  const value = doc.value as { error?: string; message?: string } | undefined;
  // Only the status tells a refusal: a script's own result may well hold an "error" member.
  if (!response.ok) {
    throw new WebDriverError(value?.error ?? String(response.status), `${method} ${path}: ${value?.error}: ${value?.message ?? text}`);
  }
  return doc.value;
}

// Whether the driver at `base` answers its status.
export async function driverReady(base: string): Promise<boolean> {
  try {
    const status = (await request(base, "GET", "/status", undefined, 2000)) as { ready?: boolean };
    return status?.ready !== false;
  } catch {
    return false;
  }
}

export interface Capabilities {
  browserName: string;
  binary: string;
  args: string[];
}

export class WebDriverSession {
  private constructor(
    private readonly base: string,
    readonly id: string,
  ) {}

  static async start(base: string, caps: Capabilities, limitMs: number): Promise<WebDriverSession> {
    const value = (await request(
      base,
      "POST",
      "/session",
      {
        capabilities: {
          alwaysMatch: {
            browserName: caps.browserName,
            "webkitgtk:browserOptions": { binary: caps.binary, args: caps.args },
          },
        },
      },
      limitMs,
    )) as { sessionId: string };
    return new WebDriverSession(base, value.sessionId);
  }

  private call(method: string, path: string, body?: unknown, limitMs?: number): Promise<unknown> {
    return request(this.base, method, `/session/${this.id}${path}`, body, limitMs);
  }

  async end(limitMs = 30_000): Promise<void> {
    await this.call("DELETE", "", undefined, limitMs);
  }

  async setTimeouts(t: { script?: number; implicit?: number; pageLoad?: number }): Promise<void> {
    await this.call("POST", "/timeouts", t);
  }

  // The first element matching `css`, or null.
  async find(css: string): Promise<ElementRef | null> {
    const found = (await this.call("POST", "/elements", { using: "css selector", value: css })) as ElementRef[];
    return found[0] ?? null;
  }

  async findAll(css: string): Promise<ElementRef[]> {
    return (await this.call("POST", "/elements", { using: "css selector", value: css })) as ElementRef[];
  }

  async click(element: ElementRef): Promise<void> {
    await this.call("POST", `/element/${element[ELEMENT]}/click`, {});
  }

  async sendKeys(element: ElementRef, text: string): Promise<void> {
    await this.call("POST", `/element/${element[ELEMENT]}/value`, { text });
  }

  async text(element: ElementRef): Promise<string> {
    return (await this.call("GET", `/element/${element[ELEMENT]}/text`)) as string;
  }

  // Presses the keys in order and lets them go in reverse: a chord such as Ctrl+K.
  async chord(keys: string[]): Promise<void> {
    const actions = [...keys.map((value) => ({ type: "keyDown", value })), ...[...keys].reverse().map((value) => ({ type: "keyUp", value }))];
    await this.call("POST", "/actions", { actions: [{ type: "key", id: "keyboard", actions }] });
    await this.call("DELETE", "/actions");
  }

  // Moves the mouse to a point of the viewport, as a person's pointer would.
  async pointTo(x: number, y: number): Promise<void> {
    await this.pointer(x, y);
  }

  // Moves the pointer to (x, y) of the viewport and, with `click`, clicks
  // there while `keys` (modifiers such as Key.Control) are held.
  async pointer(x: number, y: number, how: { click?: boolean; keys?: string[] } = {}): Promise<void> {
    const keys = how.keys ?? [];
    const pointer: object[] = [{ type: "pointerMove", x: Math.round(x), y: Math.round(y), origin: "viewport", duration: 0 }];
    if (how.click) pointer.push({ type: "pointerDown", button: 0 }, { type: "pointerUp", button: 0 });
    // One tick per action across the sources: the keys go down before the
    // pointer moves and come up after it is done.
    const sources: object[] = [{ type: "pointer", id: "mouse", parameters: { pointerType: "mouse" }, actions: [...keys.map(() => ({ type: "pause" })), ...pointer] }];
    if (keys.length) {
      sources.push({
        type: "key",
        id: "keyboard",
        actions: [...keys.map((value) => ({ type: "keyDown", value })), ...pointer.map(() => ({ type: "pause" })), ...[...keys].reverse().map((value) => ({ type: "keyUp", value }))],
      });
    }
    await this.call("POST", "/actions", { actions: sources });
    await this.call("DELETE", "/actions");
  }

  async execute<T>(script: string, args: unknown[] = []): Promise<T> {
    return (await this.call("POST", "/execute/sync", { script, args })) as T;
  }

  async executeAsync<T>(script: string, args: unknown[] = []): Promise<T> {
    return (await this.call("POST", "/execute/async", { script, args })) as T;
  }

  async url(): Promise<string> {
    return (await this.call("GET", "/url")) as string;
  }

  // The browsing context as a PNG.
  async screenshot(): Promise<Buffer> {
    return Buffer.from((await this.call("GET", "/screenshot", undefined, 30_000)) as string, "base64");
  }
}

// The WebDriver names of the keys the flows press.
export const Key = {
  Control: "\uE009",
  Shift: "\uE008",
  Alt: "\uE00A",
  Enter: "\uE007",
  Escape: "\uE00C",
  Tab: "\uE004",
  Space: "\uE00D",
  Backspace: "\uE003",
  ArrowDown: "\uE015",
  ArrowUp: "\uE013",
  ArrowRight: "\uE014",
  ArrowLeft: "\uE012",
  End: "\uE010",
  Home: "\uE011",
  F12: "\uE03C",
} as const;
