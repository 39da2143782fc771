// Escape closes the needs-you inbox and gives the focus back; a terminal
// keeps its Escape.
import { afterEach, expect, test } from "vitest";
import { Show } from "solid-js";
import { render } from "solid-js/web";
import { inboxOpen, setInboxOpen } from "../state/route";
import { NeedsInbox } from "./NeedsInbox";

afterEach(() => {
  setInboxOpen(false);
  document.body.innerHTML = "";
});

const escape = (on: Element) => on.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true }));

test("Escape inside it or on the page closes it; in a terminal it does not", () => {
  document.body.innerHTML = `<button id="needs">Needs you</button><div class="xterm"><textarea></textarea></div><div id="root"></div>`;
  const dispose = render(() => <Show when={inboxOpen()}><NeedsInbox /></Show>, document.getElementById("root")!);
  const button = document.getElementById("needs")!;
  button.focus();
  setInboxOpen(true);
  const inbox = document.querySelector<HTMLElement>(".inbox")!;
  expect(document.activeElement).toBe(inbox);
  escape(inbox);
  expect(inboxOpen()).toBe(false);
  expect(document.activeElement).toBe(button);

  setInboxOpen(true);
  escape(document.body);
  expect(inboxOpen()).toBe(false);

  setInboxOpen(true);
  const term = document.querySelector<HTMLTextAreaElement>(".xterm textarea")!;
  term.focus();
  escape(term);
  expect(inboxOpen()).toBe(true);
  dispose();
});
