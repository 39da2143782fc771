// The Fork action on the person's messages: shown for a message with its
// transcript stamp only, and it forks before that message.
import { afterEach, expect, it } from "vitest";
import { render } from "solid-js/web";
import { Item, type ItemContext } from "./Items";
import { type ChatItem, type StampedPrompt, newChat } from "../state/conversation";

afterEach(() => {
  document.body.innerHTML = "";
});

it("offers Fork on stamped messages and forks before the one chosen", () => {
  const stamps = new Map<number, StampedPrompt>([[2, { ts: "2026-12-19T10:01:00Z", text: "now test" }]]);
  const asked: StampedPrompt[] = [];
  const ctx: ItemContext = { chat: newChat("s1"), cwd: () => "/r", host: () => undefined, fork: { stamp: (n) => stamps.get(n), busy: () => false, run: (p) => asked.push(p) } };
  const items: ChatItem[] = [
    { kind: "user", n: 1, text: "fix it" }, // sent, its turn not written yet
    { kind: "user", n: 2, text: "now test" },
    { kind: "answer", n: 3, text: "Done.", thought: false, streaming: false },
  ];
  const root = document.createElement("div");
  document.body.append(root);
  const dispose = render(() => items.map((item) => <div data-n={item.n}>{<Item item={item} ctx={ctx} />}</div>), root);
  const forks = () => Array.from(root.querySelectorAll<HTMLButtonElement>("[data-testid=fork-message]"));
  expect(forks().map((b) => b.closest<HTMLElement>("[data-n]")!.dataset.n)).toEqual(["2"]);
  expect(forks()[0]!.getAttribute("aria-label")).toBe("Fork the conversation before this message");
  forks()[0]!.click();
  expect(asked).toEqual([{ ts: "2026-12-19T10:01:00Z", text: "now test" }]);
  dispose();
});

it("offers no Fork where the chat cannot fork", () => {
  const ctx: ItemContext = { chat: newChat("s1"), cwd: () => "/r", host: () => undefined };
  const root = document.createElement("div");
  document.body.append(root);
  const dispose = render(() => <Item item={{ kind: "user", n: 1, text: "fix it" }} ctx={ctx} />, root);
  expect(root.textContent).toContain("fix it");
  expect(root.querySelector("[data-testid=fork-message]")).toBeNull();
  dispose();
});
