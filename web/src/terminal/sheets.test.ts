// The DOM renderer's stylesheets: one per set of rules for all the page's
// terminals, none of a terminal's own in the page, through resizes, option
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

// The renderer's stylesheets in the page: the colours' and the size's (the
// scroll bar's own is left alone), and their text.
function sheets(): string[] {
  return [...document.querySelectorAll("style")].map((s) => s.textContent ?? "").filter((t) => t.includes("xterm-fg-") || t.includes(".xterm-rows span"));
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
    expect(a.querySelectorAll(".xterm-screen style").length).toBeLessThanOrEqual(1);
    expect([...a.querySelectorAll(".xterm-screen style")].every((s) => !s.textContent?.includes("xterm-fg-"))).toBe(true);
    expect(sheets()).toHaveLength(2);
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
    expect(sheets()).toHaveLength(2);
    expect(sharedClasses(a)).toEqual(classes);

    // A light terminal's colours differ: a sheet of its own.
    const c = host();
    const xc = createXterm(c, { ...noop, light: true });
    expect(sheets()).toHaveLength(3);
    const light = sharedClasses(c);
    expect(light).toHaveLength(2);
    expect(light.filter((l) => classes.includes(l))).toHaveLength(1); // the size's is the same
    expect(sheets().find((t) => t.includes("xterm-fg-") && t.includes("#1c2027"))).toBeDefined();

    xa.dispose();
    expect(sheets()).toHaveLength(3);
    xc.dispose();
    expect(sheets()).toHaveLength(2);
    xb.dispose();
    expect(sheets()).toHaveLength(0);
  });
});
