// The chat as it starts in the page: its store, marks and held-message
// sender together, over a recording bridge.
import { describe, expect, it } from "vitest";
import { setNative } from "../bridge";
import { RecordingBridge } from "../bridge/recording";
import { upsertSession } from "../state/sessions";
import { needs } from "../state/needs";
import { sendPrompt } from "./actions";
import { env } from "./fixtures/streams";
import { startChat } from "./index";
import { marksSettled } from "./marks";
import { chatOf } from "./store";

describe("the chat started", () => {
  it("sends a held message when its turn ends, marking that turn's end before the next one's start", async () => {
    const bridge = new RecordingBridge();
    setNative(bridge);
    startChat();
    upsertSession({ id: "a1", kind: "acp", agent: "gemini", title: "Gemini", cwd: "/w", state: "idle", createdAt: 0 });
    const ev = (e: Parameters<typeof env>[0]) => bridge.emit("agent-event", env(e, "acp", null, "a1"));

    await sendPrompt("a1", "first");
    ev({ type: "turn_start", prompt: "first" });
    await sendPrompt("a1", "second"); // the driver refuses prompts during a turn: held here
    expect(chatOf("a1").queue.map((q) => [q.text, q.state])).toEqual([["second", "held"]]);
    ev({ type: "question", request_id: "ask-1", text: "Which?", options: ["a"], questions: null });
    expect(needs.items.map((n) => n.key)).toEqual(["agent:a1:ask-1"]);
    // The session is out of view (no window has the focus here): a notification says where to look.
    expect(bridge.callsOf("plugin:notification|notify")).toEqual([
      { title: "Gemini asks: Which?", body: "a\nOpen the Needs you list to answer." },
    ]);
    ev({ type: "turn_end", summary: null, stop_reason: "end_turn" });
    expect(needs.items).toEqual([]);
    await marksSettled("a1");
    ev({ type: "turn_start", prompt: "second" });
    await marksSettled("a1");

    const prompts = bridge.callsOf("agent_prompt").map((a) => (a as { text: string }).text);
    expect(prompts).toEqual(["first", "second"]);
    const marks = bridge.callsOf("review_mark").map((a) => (a as { phase: string }).phase);
    expect(marks).toEqual(["start", "end", "start"]);
    setNative(undefined);
  });
});
