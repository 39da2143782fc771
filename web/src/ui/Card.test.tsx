// A card answered while it holds the focus hands it on, to the next card
// shown and after the last to the place it names; a card that goes while
// the focus is elsewhere leaves the focus where it is.
import { afterEach, expect, test } from "vitest";
import { For, createSignal } from "solid-js";
import { render } from "solid-js/web";
import { Card } from "./Card";

const tick = () => new Promise((r) => setTimeout(r, 0));
let dispose = () => {};
afterEach(() => {
  dispose();
  document.body.innerHTML = "";
});

function mount(ids: string[]) {
  const [open, setOpen] = createSignal(ids);
  const root = document.createElement("div");
  document.body.append(root);
  dispose = render(
    () => (
      <div>
        <For each={open()}>{(id) => <Card title={`Card ${id}`} testid={`card-${id}`} onAllow={() => setOpen(open().filter((o) => o !== id))} focusAfter={() => document.querySelector<HTMLElement>("#composer")} />}</For>
        <textarea id="composer" />
        <button id="elsewhere">elsewhere</button>
      </div>
    ),
    root,
  );
  return { answer: (id: string) => setOpen(open().filter((o) => o !== id)) };
}
const allow = (id: string) => document.querySelector<HTMLButtonElement>(`[data-testid=card-${id}] [data-testid=card-allow]`)!;

test("the focus goes from an answered card to the next one, then to the composer", async () => {
  mount(["a", "b"]);
  allow("a").focus();
  allow("a").click();
  await tick();
  expect(document.activeElement).toBe(document.querySelector("[data-testid=card-b]"));
  allow("b").focus();
  allow("b").click();
  await tick();
  expect(document.activeElement).toBe(document.querySelector("#composer"));
});

test("a card that goes while the focus is elsewhere leaves it there", async () => {
  const cards = mount(["a", "b"]);
  document.querySelector<HTMLElement>("#elsewhere")!.focus();
  cards.answer("a");
  await tick();
  expect(document.activeElement).toBe(document.querySelector("#elsewhere"));
});
