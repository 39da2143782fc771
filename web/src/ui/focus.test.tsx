// A dialog that holds the focus: it takes the focus when it opens, Tab and
// Shift+Tab wrap round its shown controls, and on closing the focus goes
// back to the control that opened it, unless the closing action put it
// somewhere else; a palette action that opens a dialog gives it back where
// the focus was before the palette.
import { afterEach, beforeEach, expect, test, vi } from "vitest";
import { Show, createSignal } from "solid-js";
import { render } from "solid-js/web";
import { focusHomeIfLost, focusLost, focusWhenShown, holdFocus, setFocusHome } from "./focus";
import { registerAction } from "../state/palette";
import { Palette, closePalette, openPalette } from "./Palette";

const tick = () => new Promise((r) => setTimeout(r, 0));
const stops: (() => void)[] = [];
const [open, setOpen] = createSignal(false);

beforeEach(() => {
  // The test page lays nothing out: a control is shown unless it (or what holds it) is hidden.
  vi.spyOn(Element.prototype, "getClientRects").mockImplementation(function (this: Element) {
    return (this.closest("[hidden]") ? [] : [{}]) as unknown as DOMRectList;
  });
  vi.spyOn(Element.prototype, "scrollIntoView").mockImplementation(() => {});
});

afterEach(() => {
  setOpen(false);
  closePalette();
  while (stops.length) stops.pop()!();
  vi.restoreAllMocks();
  document.body.innerHTML = "";
});

function mount(): { opener: HTMLButtonElement; outside: HTMLInputElement } {
  const root = document.createElement("div");
  document.body.appendChild(root);
  stops.push(
    render(
      () => (
        <>
          <button id="opener">Open</button>
          <input id="outside" aria-label="Elsewhere" />
          <Show when={open()}>
            <div role="dialog" aria-label="Test" ref={(el) => holdFocus(el, () => el.querySelector<HTMLElement>("#second"))}>
              <button id="first">First</button>
              <button id="second">Second</button>
              <button id="gone" hidden>
                Hidden
              </button>
              <input id="last" aria-label="Last" />
            </div>
          </Show>
        </>
      ),
      root,
    ),
  );
  return { opener: document.querySelector("#opener")!, outside: document.querySelector("#outside")! };
}

// Shift+Tab as WebKitGTK sends it: its key unnamed, its code Tab's.
const tab = (shift = false) => {
  const event = new KeyboardEvent("keydown", { key: shift ? "Unidentified" : "Tab", code: "Tab", shiftKey: shift, bubbles: true, cancelable: true });
  document.activeElement!.dispatchEvent(event);
  return event.defaultPrevented;
};
const focused = () => (document.activeElement as HTMLElement | null)?.id;

test("the dialog takes the focus, Tab wraps round its shown controls, and closing gives it back", async () => {
  const { opener } = mount();
  opener.focus();
  setOpen(true);
  await tick();
  expect(focused()).toBe("second");

  document.querySelector<HTMLElement>("#last")!.focus();
  expect(tab()).toBe(true);
  expect(focused()).toBe("first");
  expect(tab(true)).toBe(true);
  expect(focused()).toBe("last"); // the hidden button is passed over
  // Between the ends the browser moves the focus itself.
  document.querySelector<HTMLElement>("#second")!.focus();
  expect(tab()).toBe(false);

  setOpen(false);
  expect(focused()).toBe("opener");
});

test("what the closing action focused keeps the focus", async () => {
  const { opener, outside } = mount();
  opener.focus();
  setOpen(true);
  await tick();
  outside.focus();
  setOpen(false);
  expect(focused()).toBe("outside");
});

test("a palette action that opens a dialog gives the focus back to where it was before the palette", async () => {
  const { opener } = mount();
  const root = document.createElement("div");
  document.body.appendChild(root);
  stops.push(render(() => <Palette />, root));
  stops.push(registerAction({ id: "test.dialog", title: "Open the test dialog", run: () => setOpen(true) }));
  opener.focus();
  openPalette();
  await tick();
  const input = document.querySelector<HTMLInputElement>(".palette input")!;
  expect(document.activeElement).toBe(input);
  input.value = "Open the test dialog";
  input.dispatchEvent(new InputEvent("input", { bubbles: true }));
  input.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true, cancelable: true }));
  await tick();
  expect(focused()).toBe("second");
  setOpen(false);
  expect(focused()).toBe("opener");
});

test.each([
  ["the focus stays where the dialog left it", false, "composer"],
  ["the person moved the focus on meanwhile", true, "elsewhere"],
])("a new chat's composer drawn after its dialog takes the focus unless %s", async (_what, moved, holder) => {
  const opener = document.createElement("button");
  const elsewhere = Object.assign(document.createElement("button"), { id: "elsewhere" });
  document.body.append(opener, elsewhere);
  opener.focus();
  focusWhenShown("[data-session=s1] textarea");
  if (moved) elsewhere.focus();
  document.body.insertAdjacentHTML("beforeend", `<div data-session="s1"><textarea id="composer"></textarea></div>`);
  await tick();
  expect(document.activeElement?.id).toBe(holder);
});

test("the palette holds the keys: Tab stays in it, Escape closes it from anywhere inside, Ctrl+K again gives its input the typing", async () => {
  const { opener } = mount();
  const root = document.createElement("div");
  document.body.appendChild(root);
  stops.push(render(() => <Palette />, root));
  opener.focus();
  openPalette();
  await tick();
  const input = document.querySelector<HTMLInputElement>(".palette input")!;
  expect(document.activeElement).toBe(input);
  expect(tab()).toBe(true);
  expect(document.activeElement).toBe(input);
  expect(tab(true)).toBe(true);
  expect(document.activeElement).toBe(input);

  // A click on the palette's list puts the focus on the palette itself.
  const palette = document.querySelector<HTMLElement>(".palette")!;
  palette.focus();
  expect(document.activeElement).toBe(palette);
  openPalette();
  expect(document.activeElement).toBe(input);
  palette.focus();
  palette.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true }));
  expect(document.querySelector(".palette")).toBeNull();
  expect(focused()).toBe("opener");
});

test.each([
  ["a palette action", "palette"],
  ["a dialog's Escape", "dialog"],
])("when %s leaves the keys on a hidden control, they go to the shell's home", async (_what, how) => {
  const root = document.createElement("div");
  document.body.appendChild(root);
  const [shown, setShown] = createSignal<"a" | "b">("a");
  stops.push(
    render(
      () => (
        <>
          <button id="home">The shown tab</button>
          <div hidden={shown() !== "a"}>
            <button id="in-a">In tab a</button>
          </div>
          <Show when={open()}>
            <div role="dialog" aria-label="Test" ref={(el) => holdFocus(el)}>
              <button id="first">First</button>
            </div>
          </Show>
          <Palette />
        </>
      ),
      root,
    ),
  );
  setFocusHome(() => document.querySelector<HTMLElement>("#home"));
  stops.push(() => setFocusHome(() => null));
  stops.push(registerAction({ id: "test.show-b", title: "Show tab b", run: () => setShown("b") }));
  document.querySelector<HTMLElement>("#in-a")!.focus();
  if (how === "palette") {
    openPalette();
    await tick();
    const input = document.querySelector<HTMLInputElement>(".palette input")!;
    input.value = "Show tab b";
    input.dispatchEvent(new InputEvent("input", { bubbles: true }));
    input.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true, cancelable: true }));
    await tick();
  } else {
    setOpen(true);
    await tick();
    expect(focused()).toBe("first");
    setShown("b");
    setOpen(false);
  }
  expect(focused()).toBe("home");
  expect(focusLost()).toBe(false);
});

test("a view waiting to take the keys keeps them from the shell's home until it is drawn", async () => {
  const home = Object.assign(document.createElement("button"), { id: "home" });
  document.body.append(home);
  setFocusHome(() => home);
  stops.push(() => setFocusHome(() => null));
  focusWhenShown("#editor");
  expect(focusHomeIfLost()).toBe(false);
  document.body.insertAdjacentHTML("beforeend", `<div hidden><textarea id="editor"></textarea></div>`);
  await tick();
  // Only a shown one takes them.
  expect(focused()).not.toBe("editor");
  document.body.insertAdjacentHTML("beforeend", `<textarea id="editor"></textarea>`);
  await tick();
  expect(focused()).toBe("editor");
});
