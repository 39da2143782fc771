// The palette lists every action before a word is typed, keeps the selected
// entry in view, opens empty after Escape, and names an entry's group once.
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { render } from "solid-js/web";
import { labelOf, registerAction } from "../state/palette";
import { Palette, closePalette, openPalette, paletteOpen } from "./Palette";

const stops: (() => void)[] = [];
let scrolled: string[] = [];

beforeEach(() => {
  scrolled = [];
  vi.spyOn(Element.prototype, "scrollIntoView").mockImplementation(function (this: Element) {
    scrolled.push(this.textContent ?? "");
  });
});

afterEach(() => {
  closePalette();
  while (stops.length) stops.pop()!();
  vi.restoreAllMocks();
  document.body.innerHTML = "";
});

const tick = () => new Promise((r) => setTimeout(r, 0));
const input = () => document.querySelector<HTMLInputElement>(".palette input")!;
const options = () => Array.from(document.querySelectorAll<HTMLElement>(".palette [role=option]"));
const key = (k: string) => input().dispatchEvent(new KeyboardEvent("keydown", { key: k, bubbles: true, cancelable: true }));

function mount(): void {
  const root = document.createElement("div");
  document.body.append(root);
  stops.push(render(() => <Palette />, root));
}

describe("labels", () => {
  test.each([
    [{ title: "Settings: Roles", group: "Settings" }, "Roles"],
    [{ title: "Team: cloud link, stop and decisions", group: "Team" }, "cloud link, stop and decisions"],
    [{ title: "settings:Roles", group: "Settings" }, "Roles"],
    [{ title: "Source Control of this folder", group: "Git" }, "Source Control of this folder"],
    [{ title: "Settings", group: "Settings" }, "Settings"],
    [{ title: "Settings:", group: "Settings" }, "Settings:"],
    [{ title: "Settings of the team", group: "Settings" }, "Settings of the team"],
    [{ title: "Roles" }, "Roles"],
  ])("%o reads %s", (action, label) => {
    expect(labelOf(action)).toBe(label);
  });
});

describe("the palette", () => {
  test("lists all of 120 actions before typing, each group once, and keeps the selection in view", async () => {
    for (let i = 0; i < 120; i++) stops.push(registerAction({ id: `t.${i}`, title: `Settings: Entry ${i}`, group: "Settings", run: () => {} }));
    mount();
    openPalette();
    // A screenful at once, the rest over the next frames.
    expect(options()).toHaveLength(40);
    await tick();
    for (let f = 0; f < 10 && options().length < 120; f++) await new Promise((r) => requestAnimationFrame(r));
    expect(options()).toHaveLength(120);
    expect(options()[7]!.textContent).toBe("Settings: Entry 7");
    for (let i = 0; i < 30; i++) key("ArrowDown");
    expect(options()[30]!.getAttribute("aria-selected")).toBe("true");
    // Every move brought the newly selected entry into view.
    expect(scrolled).toHaveLength(30);
    expect(scrolled.at(-1)).toBe("Settings: Entry 30");
    key("ArrowUp");
    expect(scrolled.at(-1)).toBe("Settings: Entry 29");
  });

  test("opened again, or given a word, it draws a screenful first again", async () => {
    for (let i = 0; i < 120; i++) stops.push(registerAction({ id: `t.${i}`, title: `Entry ${i}`, run: () => {} }));
    mount();
    const all = async () => {
      for (let f = 0; f < 10 && options().length < 120; f++) await new Promise((r) => requestAnimationFrame(r));
      return options().length;
    };
    openPalette();
    expect(await all()).toBe(120);
    key("Escape");
    // Frames go by while it is closed.
    for (let f = 0; f < 3; f++) await new Promise((r) => requestAnimationFrame(r));
    openPalette();
    expect(options()).toHaveLength(40);
    expect(await all()).toBe(120);
    input().value = "Entry";
    input().dispatchEvent(new InputEvent("input", { bubbles: true }));
    expect(options()).toHaveLength(40);
    expect(await all()).toBe(120);
  });

  test("an entry the keys reach before its frame is drawn at once, selected", async () => {
    for (let i = 0; i < 120; i++) stops.push(registerAction({ id: `t.${i}`, title: `Entry ${i}`, run: () => {} }));
    mount();
    openPalette();
    await tick();
    for (let i = 0; i < 5; i++) key("PageDown");
    expect(options()[50]?.getAttribute("aria-selected")).toBe("true");
    expect(input().getAttribute("aria-activedescendant")).toBe("palette-option-50");
    expect(document.getElementById("palette-option-50")?.textContent).toBe("Entry 50");
  });

  test("Escape closes it, gives the focus back, and it opens again with an empty input and the first entry", async () => {
    const ran: string[] = [];
    stops.push(registerAction({ id: "t.a", title: "Alpha", run: () => ran.push("a") }));
    stops.push(registerAction({ id: "t.b", title: "Beta", run: () => ran.push("b") }));
    const before = document.createElement("button");
    document.body.append(before);
    before.focus();
    mount();
    openPalette();
    await tick();
    input().value = "bet";
    input().dispatchEvent(new InputEvent("input", { bubbles: true }));
    expect(options().map((o) => o.textContent)).toEqual(["Beta"]);
    key("Escape");
    expect(paletteOpen()).toBe(false);
    expect(document.activeElement).toBe(before);
    openPalette();
    await tick();
    expect(input().value).toBe("");
    expect(options().map((o) => o.textContent)).toEqual(["Alpha", "Beta"]);
    key("Enter");
    expect(ran).toEqual(["a"]);
  });

  test("the input is a combobox whose active descendant is the highlighted entry of the named list", async () => {
    for (const t of ["Alpha", "Beta", "Gamma"]) stops.push(registerAction({ id: `t.${t}`, title: t, run: () => {} }));
    mount();
    openPalette();
    await tick();
    const list = document.querySelector<HTMLElement>(".palette [role=listbox]")!;
    expect(input().getAttribute("role")).toBe("combobox");
    expect(input().getAttribute("aria-controls")).toBe(list.id);
    expect(list.getAttribute("aria-label")).toBe("Commands");
    const active = () => document.getElementById(input().getAttribute("aria-activedescendant") ?? "")?.textContent;
    expect(active()).toBe("Alpha");
    key("ArrowDown");
    key("ArrowDown");
    expect(active()).toBe("Gamma");
    // The ids follow the filtered list: the first match is the active one.
    input().value = "bet";
    input().dispatchEvent(new InputEvent("input", { bubbles: true }));
    expect(active()).toBe("Beta");
    input().value = "nothing like it";
    input().dispatchEvent(new InputEvent("input", { bubbles: true }));
    expect(input().hasAttribute("aria-activedescendant")).toBe(false);
    expect(document.querySelector(".palette [role=status]")?.textContent?.trim()).toBe("No command matches.");
  });

  test("opened from a terminal it shows the chords that work there", async () => {
    stops.push(registerAction({ id: "t.close", title: "Close this tab", keys: "Ctrl+W", run: () => {} }));
    stops.push(registerAction({ id: "t.inbox", title: "Inbox", keys: "Ctrl+Shift+N", run: () => {} }));
    document.body.insertAdjacentHTML("beforeend", `<div class="xterm"><textarea></textarea></div>`);
    mount();
    document.querySelector<HTMLTextAreaElement>(".xterm textarea")!.focus();
    openPalette();
    await tick();
    expect(Array.from(document.querySelectorAll(".palette kbd"), (k) => k.textContent)).toEqual(["Ctrl+Shift+W", "Ctrl+Shift+N"]);
    key("Escape");
    document.body.querySelector<HTMLElement>(".xterm")!.remove();
    openPalette();
    await tick();
    expect(Array.from(document.querySelectorAll(".palette kbd"), (k) => k.textContent)).toEqual(["Ctrl+W", "Ctrl+Shift+N"]);
  });
});
