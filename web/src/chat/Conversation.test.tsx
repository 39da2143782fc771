import { afterEach, expect, test } from "vitest";
import { createMemo } from "solid-js";
import { render } from "solid-js/web";
import { createStore, produce } from "solid-js/store";
import { Conversation } from "./Conversation";

afterEach(() => {
  document.body.innerHTML = "";
});

interface Row {
  n: number;
  text: string;
}

// A resumed session shows its history and its live items as one list made
// for the view; the live items must still update in place.
test("rows of a list joined from store arrays follow changes to their items", () => {
  const [chat, setChat] = createStore({ history: [{ n: -2, text: "earlier" }] as Row[], items: [{ n: 1, text: "working" }] as Row[] });
  const root = document.createElement("div");
  document.body.append(root);
  const dispose = render(() => {
    const shown = createMemo(() => [...chat.history, ...chat.items]);
    return <Conversation items={shown()} render={(r: Row) => <p class="row-text">{r.text}</p>} />;
  }, root);
  const texts = () => Array.from(root.querySelectorAll(".row-text")).map((p) => p.textContent);
  expect(texts()).toEqual(["earlier", "working"]);
  setChat(produce((s) => void (s.items[0]!.text = "done")));
  expect(texts()).toEqual(["earlier", "done"]);
  setChat(produce((s) => void s.items.push({ n: 2, text: "next" })));
  expect(texts()).toEqual(["earlier", "done", "next"]);
  dispose();
});
