// Side questions: the stop names the question it stops, and an answer that
// is an error without a word still settles the question.
import { afterEach, beforeEach, expect, it, vi } from "vitest";
import { render } from "solid-js/web";
import { setNative } from "../bridge";
import { RecordingBridge } from "../bridge/recording";
import { SideQuestion } from "./SidePanel";
import { changeSession } from "../state/agentEvents";
import { chatOf, forgetChat } from "./store";
import { newChat } from "../state/conversation";
import type { ItemContext } from "./Items";

let bridge: RecordingBridge;
beforeEach(() => {
  bridge = new RecordingBridge();
  setNative(bridge);
});
afterEach(() => {
  setNative(undefined);
  document.body.innerHTML = "";
});

function mount(id: string) {
  chatOf(id);
  changeSession(id, (s) => void (s.chat!.agentSessionId = "7f0c2b1e-1111-4222-8333-944445555666"));
  const ctx: ItemContext = { chat: newChat(id), cwd: () => "/w", host: () => undefined };
  const root = document.createElement("div");
  document.body.append(root);
  const dispose = render(() => <SideQuestion sessionId={id} ctx={ctx} />, root);
  const ask = async (q: string) => {
    const box = root.querySelector("textarea")!;
    box.value = q;
    box.dispatchEvent(new InputEvent("input", { bubbles: true }));
    root.querySelector<HTMLButtonElement>(".chat-composer button")!.click();
  };
  return {
    root,
    ask,
    done: () => {
      dispose();
      forgetChat(id);
    },
  };
}

it("a stop names the question's turn, so a stop before the process starts is not lost", async () => {
  let settle: (v: unknown) => void = () => {};
  bridge.on("side_ask", () => new Promise((r) => (settle = r)));
  bridge.on("side_stop", false);
  const v = mount("side-stop");
  try {
    await v.ask("What did it change?");
    await vi.waitFor(() => expect(v.root.querySelector(".chat-composer button")!.textContent).toBe("Stop"));
    v.root.querySelector<HTMLButtonElement>(".chat-composer button")!.click();
    const [asked] = bridge.callsOf("side_ask") as { sideId: string; turn: number }[];
    expect(bridge.callsOf("side_stop")).toEqual([{ sideId: asked!.sideId, turn: asked!.turn }]);
    expect(asked!.turn).toBe(1);
    settle({ text: "", session_id: null, is_error: false });
  } finally {
    v.done();
  }
});

it.each([
  ["empty", "", "Claude Code ended this side question with an error and gave no reason. Ask again, or ask in other words."],
  ["blank", "  \n", "Claude Code ended this side question with an error and gave no reason. Ask again, or ask in other words."],
  ["its own words", "Prompt is too long", "Prompt is too long"],
])("an error answer with %s text ends the question's Thinking… with a sentence", async (_, text, said) => {
  bridge.on("side_ask", { text, session_id: null, is_error: true });
  const v = mount(`side-err-${_}`);
  try {
    await v.ask("Why?");
    await vi.waitFor(() => expect(v.root.querySelector(".side-qa .error")?.textContent).toBe(said));
    expect(v.root.textContent).not.toContain("Thinking…");
    expect(v.root.querySelector(".chat-composer button")!.textContent).toBe("Ask");
  } finally {
    v.done();
  }
});
