// A dialog that holds the focus: it takes the focus when it opens, Tab and
// Shift+Tab wrap round its shown controls, and on closing the focus goes
// back to the control that opened it, unless the closing action put it
// somewhere else; a palette action that opens a dialog gives it back where
// the focus was before the palette.
import { afterEach, beforeEach, expect, test, vi } from "vitest";
import { Show, createSignal } from "solid-js";
import { render } from "solid-js/web";
import { focusWhenShown, holdFocus } from "./focus";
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

const tab = (shift = false) => {
  const event = new KeyboardEvent("keydown", { key: "Tab", shiftKey: shift, bubbles: true, cancelable: true });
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
