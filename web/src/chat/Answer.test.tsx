// A streamed answer grows block by block: each update parses only the block
// it changed, whatever the answer's length.
import { afterEach, expect, it, vi } from "vitest";
import { render } from "solid-js/web";
import { createStore, produce } from "solid-js/store";
import { Item, type ItemContext } from "./Items";
import { paced } from "./markdown";
import { type ChatItem, newChat } from "../state/conversation";

afterEach(() => {
  document.body.innerHTML = "";
  vi.restoreAllMocks();
});

it("each streamed update looks up only the block it changed, not every block before it", () => {
  const [s, set] = createStore({ item: { kind: "answer", n: 1, text: "", thought: false, streaming: true } as ChatItem });
  const ctx: ItemContext = { chat: newChat("s1"), cwd: () => "/r", host: () => undefined };
  const root = document.createElement("div");
  document.body.append(root);
  const dispose = render(() => <Item item={s.item} ctx={ctx} />, root);
  const looked = vi.spyOn(paced, "render");
  const per: number[] = [];
  for (let k = 0; k < 30; k++) {
    looked.mockClear();
    set(produce((st) => void ((st.item as { text: string }).text += `Paragraph ${k} of the answer.\n\n`)));
    per.push(looked.mock.calls.length);
  }
  // A new block: the one before it is whole and the new one is parsed.
  expect(Math.max(...per)).toBeLessThanOrEqual(2);
  expect(root.querySelectorAll(".md-block")).toHaveLength(30);
  expect(root.querySelector(".md-block")!.textContent).toContain("Paragraph 0 of the answer.");
  dispose();
});

it("frames a picture in an answer as the agent's, outside any card", async () => {
  const svg = `<svg xmlns="http://www.w3.org/2000/svg" width="880" height="250"><text x="10" y="40">git status</text></svg>`;
  const text = `Look:\n\n![card](data:image/svg+xml;base64,${btoa(svg)})\n\nand <img src="data:image/png;base64,iVBORw0KGgo=" width="880" height="250">`;
  const ctx: ItemContext = { chat: newChat("s1"), cwd: () => "/r", host: () => undefined };
  const root = document.createElement("div");
  document.body.append(root);
  const dispose = render(() => <Item item={{ kind: "answer", n: 1, text, thought: false, streaming: false }} ctx={ctx} />, root);
  for (let i = 0; i < 50 && root.querySelectorAll("img").length < 2; i++) await new Promise((r) => setTimeout(r, 0));
  const imgs = Array.from(root.querySelectorAll("img"));
  expect(imgs).toHaveLength(2);
  for (const img of imgs) {
    const frame = img.parentElement!;
    expect(frame.dataset.testid).toBe("agent-image");
    expect(frame.querySelector(".agent-image-from")!.textContent).toBe("Image from the agent");
  }
  dispose();
});
