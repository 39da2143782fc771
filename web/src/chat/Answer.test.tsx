// A streamed answer grows block by block: each update parses only the block
// it changed, whatever the answer's length.
import { afterEach, expect, it, vi } from "vitest";
import { render } from "solid-js/web";
import { createStore, produce } from "solid-js/store";
import { Item, type ItemContext, RUN, runsOf } from "./Items";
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

it("a piece streamed into a long answer touches its last run only, and looks into no block before it", async () => {
  const text = Array.from({ length: 300 }, (_, k) => `Paragraph ${k}.\n\n`).join("");
  const [s, set] = createStore({ item: { kind: "answer", n: 1, text, thought: false, streaming: true } as ChatItem });
  const ctx: ItemContext = { chat: newChat("s1"), cwd: () => "/r", host: () => undefined };
  const root = document.createElement("div");
  document.body.append(root);
  const dispose = render(() => <Item item={s.item} ctx={ctx} />, root);
  // Every block parsed first (the rest of a long answer comes in later tasks).
  for (let i = 0; i < 200 && root.querySelector(".md-pending"); i++) await new Promise((r) => setTimeout(r, 0));
  expect(root.querySelector(".md-pending")).toBeNull();
  const runs = () => Array.from(root.querySelectorAll(".md-run"));
  expect(runs()).toHaveLength(Math.ceil(300 / RUN));
  const first = runs()[0]!;
  const changed = new Set<Node>();
  const watch = new MutationObserver((records) => records.forEach((r) => changed.add(r.target)));
  watch.observe(root, { subtree: true, childList: true, characterData: true, attributes: true });
  const looks = vi.spyOn(Element.prototype, "querySelectorAll");
  for (const piece of ["More of the last", " paragraph.\n\nA new one.", "\n\nAnd another."]) {
    looks.mockClear();
    set(produce((st) => void ((st.item as { text: string }).text += piece)));
    // The block streamed, the one it replaced as the last, the new one.
    expect(looks.mock.calls.length).toBeLessThanOrEqual(3);
  }
  for (const r of watch.takeRecords()) changed.add(r.target);
  watch.disconnect();
  const last = runs()[runs().length - 1]!;
  for (const node of changed) expect(node === root.querySelector(".chat-md") || last.contains(node)).toBe(true);
  expect(runs()[0]).toBe(first);
  expect(root.querySelectorAll(".md-block")).toHaveLength(303);
  dispose();
});

it.each<[string, string[], string[][], boolean[]]>([
  // name, blocks, the runs (of two) before, whether each run is the same array as before
  ["a whole run unchanged is kept", ["a", "b", "c"], [["a", "b"], ["c"]], [true, true]],
  ["a run whose last block grew is new", ["a", "b", "c2"], [["a", "b"], ["c"]], [true, false]],
  ["a run that took another block is new", ["a", "b", "c", "d"], [["a", "b"], ["c"]], [true, false]],
  ["nothing before: every run new", ["a", "b", "c"], [], [false, false]],
])("runsOf: %s", (_, blocks, before, same) => {
  const runs = runsOf(blocks, before, 2);
  expect(runs.flat()).toEqual(blocks);
  expect(runs.map((r, i) => r === before[i])).toEqual(same);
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
