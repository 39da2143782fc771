// xterm's stylesheets: one per set of rules for all the page's terminals,
// none with rules of a terminal's own in the page, through resizes, option
// changes, a second theme and the terminals' end.
import { describe, expect, test, vi } from "vitest";

function host(): HTMLElement {
  const el = document.createElement("div");
  Object.defineProperty(el, "clientWidth", { value: 400 });
  Object.defineProperty(el, "clientHeight", { value: 200 });
  document.body.append(el);
  return el;
}

const noop = { onData: () => {}, onResize: () => {}, onLink: () => {}, scrollback: 1000 };

// xterm's stylesheets in the page (the colours', the size's, the scroll
// bar's), by their text.
function sheets(): string[] {
  return [...document.querySelectorAll("style")].map((s) => s.textContent ?? "").filter((t) => /xterm-fg-|\.xterm-rows span|xterm-scrollable-element/.test(t));
}

// The style elements inside a terminal that hold any rules.
function ownRules(el: HTMLElement): Element[] {
  return [...el.querySelectorAll("style")].filter((s) => s.textContent);
}

function sharedClasses(el: HTMLElement): string[] {
  return [...(el.querySelector(".xterm")?.classList ?? [])].filter((c) => c.startsWith("xterm-shared-"));
}

describe("the terminals' stylesheets", () => {
  test("terminals drawn alike share one sheet of each kind, which their own rows match", async () => {
    vi.resetModules();
    const { createXterm } = await import("./xterm");
    const [a, b] = [host(), host()];
    const xa = createXterm(a, { ...noop, light: false });
    const xb = createXterm(b, { ...noop, light: false });
    expect(ownRules(a)).toEqual([]);
    expect(ownRules(b)).toEqual([]);
    expect(sheets()).toHaveLength(3);
    const classes = sharedClasses(a);
    expect(classes).toHaveLength(2);
    expect(sharedClasses(b)).toEqual(classes);
    const colours = sheets().find((t) => t.includes("xterm-fg-"))!;
    const cls = classes.find((c) => colours.includes(`.${c} `))!;
    expect(colours).toContain(`.${cls} .xterm-fg-1 {`);
    expect(colours).not.toMatch(/xterm-dom-renderer-owner-\d/);
    expect(a.querySelector(`.${cls} .xterm-rows`)).not.toBeNull();

    // Written again on a resize and an option change: still the same sheets.
    xa.term.resize(60, 20);
    xb.term.options.scrollback = 5000;
    expect(sheets()).toHaveLength(3);
    expect(sharedClasses(a)).toEqual(classes);

    // A light terminal's colours differ: a sheet of its own.
    const c = host();
    const xc = createXterm(c, { ...noop, light: true });
    expect(ownRules(c)).toEqual([]);
    // Its colours and its scroll bar's.
    expect(sheets()).toHaveLength(5);
    const light = sharedClasses(c);
    expect(light).toHaveLength(2);
    expect(light.filter((l) => classes.includes(l))).toHaveLength(1); // the size's is the same
    expect(sheets().find((t) => t.includes("xterm-fg-") && t.includes("#1c2027"))).toBeDefined();

    xa.dispose();
    expect(sheets()).toHaveLength(5);
    xc.dispose();
    expect(sheets()).toHaveLength(3);
    xb.dispose();
    expect(sheets()).toHaveLength(0);
  });
});
