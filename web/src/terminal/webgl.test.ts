// The focused terminal's WebGL renderer: started on focus, dropped on blur,
// on a lost context and with the terminal, and never where WebGL is missing.
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";

// A stand-in for the add-on: this test's page has no WebGL; `failing` makes
// it refuse as the real one does without a WebGL2 context.
const made: FakeWebgl[] = [];
let failing = false;
class FakeWebgl {
  disposed = 0;
  private lost: (() => void)[] = [];
  onContextLoss = (f: () => void) => {
    this.lost.push(f);
    return { dispose: () => {} };
  };
  constructor() {
    made.push(this);
  }
  activate() {
    if (failing) throw new Error("WebGL2 not supported");
  }
  dispose() {
    this.disposed++;
  }
  loseContext() {
    for (const f of this.lost) f();
  }
}
vi.mock("@xterm/addon-webgl", () => ({ WebglAddon: FakeWebgl }));

async function settle(): Promise<void> {
  for (let i = 0; i < 5; i++) await new Promise((r) => setTimeout(r, 0));
}

function host(): HTMLElement {
  const el = document.createElement("div");
  Object.defineProperty(el, "clientWidth", { value: 400 });
  Object.defineProperty(el, "clientHeight", { value: 200 });
  document.body.append(el);
  return el;
}

const noop = { onData: () => {}, onResize: () => {}, onLink: () => {}, light: false, scrollback: 1000 };

describe("an xterm's renderer", () => {
  beforeEach(() => {
    made.length = 0;
    failing = false;
    vi.resetModules();
  });

  test("WebGL while focused, the DOM again on blur, on a lost context and on dispose", async () => {
    const { createXterm } = await import("./xterm");
    const el = host();
    const x = createXterm(el, noop);
    expect(el.dataset.renderer).toBe("dom");
    x.gpu(true);
    await settle();
    expect(el.dataset.renderer).toBe("webgl");
    expect(made).toHaveLength(1);

    x.gpu(false);
    expect(made[0]!.disposed).toBe(1);
    expect(el.dataset.renderer).toBe("dom");

    x.gpu(true);
    await settle();
    expect(made).toHaveLength(2);
    made[1]!.loseContext();
    expect(made[1]!.disposed).toBe(1);
    expect(el.dataset.renderer).toBe("dom");

    // A later focus may have a context again.
    x.gpu(true);
    await settle();
    expect(el.dataset.renderer).toBe("webgl");
    x.dispose();
    expect(made[2]!.disposed).toBe(1);
    expect(el.dataset.renderer).toBeUndefined();
  });

  test("focus lost before the add-on's chunk came starts nothing", async () => {
    const { createXterm } = await import("./xterm");
    const el = host();
    const x = createXterm(el, noop);
    x.gpu(true);
    x.gpu(false);
    await settle();
    expect(made).toHaveLength(0);
    expect(el.dataset.renderer).toBe("dom");
    x.dispose();
  });

  test("without WebGL the DOM renderer draws, and no terminal tries again", async () => {
    failing = true;
    const { createXterm, webglAvailable } = await import("./xterm");
    const el = host();
    const x = createXterm(el, noop);
    x.write(new TextEncoder().encode("still drawn\r\n"));
    x.gpu(true);
    await settle();
    expect(el.dataset.renderer).toBe("dom");
    expect(made[0]!.disposed).toBe(1);
    expect(webglAvailable()).toBe(false);
    await new Promise<void>((r) => x.write(new Uint8Array(), r));
    expect((el as import("./xterm").TermHost).screenLines?.()[0]).toBe("still drawn");

    const other = createXterm(host(), noop);
    other.gpu(true);
    await settle();
    expect(made).toHaveLength(1);
    x.dispose();
    other.dispose();
  });
});

describe("the page's terminals", () => {
  // Stand-in xterms that record what they were told.
  const calls: string[] = [];
  beforeEach(() => {
    calls.length = 0;
    vi.resetModules();
    vi.doMock("./xterm", () => ({
      createXterm: (el: HTMLElement) => {
        const id = el.id;
        return {
          term: {},
          write: (_d: Uint8Array, parsed?: () => void) => parsed?.(),
          fit: () => {},
          focus: () => {},
          gpu: (on: boolean) => calls.push(`${id} ${on ? "on" : "off"}`),
          dispose: () => calls.push(`${id} disposed`),
        };
      },
    }));
  });
  afterEach(() => {
    vi.doUnmock("./xterm");
    localStorage.removeItem("corvex.terminal.webgl");
  });

  test("only the focused, shown terminal holds a WebGL context", async () => {
    localStorage.setItem("corvex.terminal.webgl", "1");
    const t = await import("./terminals");
    const a = host();
    a.id = "a";
    const b = host();
    b.id = "b";
    t.mountTerminal("a", a);
    t.mountTerminal("b", b);
    t.showTerminal("a", true, true);
    t.showTerminal("b", true, false);
    await settle();
    expect(t.gpuTerminals()).toEqual(["a"]);
    expect(calls).toContain("a on");

    // The other pane takes the focus: the first gives its context up first.
    calls.length = 0;
    t.showTerminal("b", true, true);
    expect(calls).toEqual(["a off", "b on"]);
    expect(t.gpuTerminals()).toEqual(["b"]);

    // Its pane loses the focus, then the tab is shown again focused and closed.
    calls.length = 0;
    t.showTerminal("b", true, false);
    t.showTerminal("b", true, true);
    t.forgetTerminal("b");
    expect(calls).toEqual(["b off", "b on", "b off", "b disposed"]);
    expect(t.gpuTerminals()).toEqual([]);

    // Hidden: no context.
    t.showTerminal("a", true, true);
    t.showTerminal("a", false, false);
    expect(t.gpuTerminals()).toEqual([]);
    t.forgetTerminal("a");
  });

  test("off until turned on in Settings; turned off, the focused terminal gives its context up", async () => {
    localStorage.removeItem("corvex.terminal.webgl");
    const t = await import("./terminals");
    const a = host();
    a.id = "a";
    t.mountTerminal("a", a);
    t.showTerminal("a", true, true);
    await settle();
    expect(t.gpuTerminals()).toEqual([]);
    t.setTerminalWebgl(true);
    expect(t.gpuTerminals()).toEqual(["a"]);
    expect(localStorage.getItem("corvex.terminal.webgl")).toBe("1");
    t.setTerminalWebgl(false);
    expect(t.gpuTerminals()).toEqual([]);
    // Kept for the next start, and focus alone does not turn it on again.
    expect(localStorage.getItem("corvex.terminal.webgl")).toBe("0");
    t.showTerminal("a", true, true);
    expect(t.gpuTerminals()).toEqual([]);
    t.setTerminalWebgl(true);
    expect(t.gpuTerminals()).toEqual(["a"]);
    expect(calls.filter((c) => c.startsWith("a ")).slice(-3)).toEqual(["a on", "a off", "a on"]);
    t.forgetTerminal("a");
  });
});
